#pragma once

// The functions this program calls in the libraries it loads on first use
// (platform/shared_library.h), one list per library. Each list drives the
// typed table its library file fills, and the unshipped program
// packaging/loaded_libraries.cpp, which links these libraries and calls
// these functions so that dpkg-shlibdeps computes the package's
// dependencies on them. A function used but missing here fails to link.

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
  X(curl_free)                    \
  X(curl_strnequal)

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

#define FENNROW_ISAL_FUNCTIONS(X) \
  X(isal_inflate_init)            \
  X(isal_inflate)

// pcre2.h maps these names to the 8-bit library's (pcre2_compile_8, ...).
#define FENNROW_PCRE2_FUNCTIONS(X)        \
  X(pcre2_get_error_message)              \
  X(pcre2_compile_context_create)         \
  X(pcre2_compile_context_free)           \
  X(pcre2_set_newline)                    \
  X(pcre2_compile)                        \
  X(pcre2_code_free)                      \
  X(pcre2_match_data_create_from_pattern) \
  X(pcre2_match_data_free)                \
  X(pcre2_match)                          \
  X(pcre2_get_ovector_pointer)

// Helpers for the tables: a member typed by the library header's own
// declaration, and its initialiser, which looks the function up by its
// name after macro expansion (pcre2_compile -> "pcre2_compile_8").
#define FENNROW_LIBRARY_SLOT(name) decltype(&::name) name;
#define FENNROW_LIBRARY_NAME_(name) #name
#define FENNROW_LIBRARY_NAME(name) FENNROW_LIBRARY_NAME_(name)
#define FENNROW_LIBRARY_RESOLVE(name) .name = library.function<decltype(&::name)>(FENNROW_LIBRARY_NAME(name)),
