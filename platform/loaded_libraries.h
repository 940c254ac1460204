#pragma once

// The functions this program calls in the libraries it loads on first use
// (platform/shared_library.h), one list per library. Each list drives the
// typed table its library file fills, and the unshipped program
// packaging/loaded_libraries.cpp, which links these libraries and calls
// these functions so that dpkg-shlibdeps computes the package's
// dependencies on them. A function called without a forwarder fails to
// link: the executable does not link the library itself.

#define FENNROW_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_setopt)             \
  X(curl_easy_strerror)           \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_info_read)         \
  X(curl_multi_strerror)          \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_url)                     \
  X(curl_url_set)                 \
  X(curl_url_get)                 \
  X(curl_url_cleanup)             \
  X(curl_free)

#define FENNROW_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new)                \
  X(archive_read_support_format_tar) \
  X(archive_read_open)               \
  X(archive_read_next_header)        \
  X(archive_read_data_block)         \
  X(archive_read_data_skip)          \
  X(archive_read_free)               \
  X(archive_error_string)            \
  X(archive_entry_pathname)          \
  X(archive_entry_pathname_utf8)     \
  X(archive_entry_hardlink)          \
  X(archive_entry_symlink)           \
  X(archive_entry_filetype)          \
  X(archive_entry_perm)              \
  X(archive_entry_size_is_set)       \
  X(archive_entry_size)              \
  X(archive_entry_mtime_is_set)      \
  X(archive_entry_mtime)             \
  X(archive_entry_mtime_nsec)

// Helpers for the tables: a member typed by the library header's own
// declaration, and its initialiser, which looks the function up by name in
// the SharedLibrary called `library`.
#define FENNROW_LIBRARY_SLOT(name) decltype(&::name) name;
#define FENNROW_LIBRARY_RESOLVE(name) .name = library.function<decltype(&::name)>(#name),
