// libarchive, loaded on first use (see shared_library.h): the functions of
// FENNROW_ARCHIVE_FUNCTIONS, each forwarding to the library's own.

#include <archive.h>
#include <archive_entry.h>

#include "platform/loaded_libraries.h"
#include "platform/shared_library.h"

namespace fennrow {
namespace {

// Defines libarchive's functions under their own names and passes each call through a table of
// addresses taken from the shared library. The first call of any of them loads the library and
// fills the table; later calls only read it. Slots and addresses are expanded from one list, so
// they stay in step, and a function newly needed by a caller such as ArchiveReader wants both an
// entry in that list and a forwarder here.
struct Archive {
  FENNROW_ARCHIVE_FUNCTIONS(FENNROW_LIBRARY_SLOT)
};

// The static is set up once, even when threads make the first call together. If setting it up
// throws, it stays unset and the next call tries again.
const Archive& libarchive() {
  static const Archive table = [] {
    SharedLibrary library(FENNROW_ARCHIVE_SONAME);
    return Archive{FENNROW_ARCHIVE_FUNCTIONS(FENNROW_LIBRARY_RESOLVE)};
  }();
  return table;
}

}  // namespace
}  // namespace fennrow

using fennrow::libarchive;

extern "C" {

// This calls the pointer held in the table, not itself, although the names are the same.
struct archive* archive_read_new(void) {
  return libarchive().archive_read_new();
}
int archive_read_support_format_tar(struct archive* a) {
  return libarchive().archive_read_support_format_tar(a);
}
int archive_read_open(struct archive* a, void* client_data, archive_open_callback* on_open,
                      archive_read_callback* on_read, archive_close_callback* on_close) {
  return libarchive().archive_read_open(a, client_data, on_open, on_read, on_close);
}
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  return libarchive().archive_read_next_header(a, entry);
}
int archive_read_data_block(struct archive* a, const void** buff, size_t* size, la_int64_t* offset) {
  return libarchive().archive_read_data_block(a, buff, size, offset);
}
int archive_read_data_skip(struct archive* a) { return libarchive().archive_read_data_skip(a); }
int archive_read_free(struct archive* a) { return libarchive().archive_read_free(a); }
const char* archive_error_string(struct archive* a) { return libarchive().archive_error_string(a); }

const char* archive_entry_pathname(struct archive_entry* e) { return libarchive().archive_entry_pathname(e); }
const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  return libarchive().archive_entry_pathname_utf8(e);
}
const char* archive_entry_hardlink(struct archive_entry* e) { return libarchive().archive_entry_hardlink(e); }
const char* archive_entry_symlink(struct archive_entry* e) { return libarchive().archive_entry_symlink(e); }
// The return type is archive.h's own macro: a C function defined with another type than its
// declaration would not compile.
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return libarchive().archive_entry_filetype(e); }
__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return libarchive().archive_entry_perm(e); }
int archive_entry_size_is_set(struct archive_entry* e) { return libarchive().archive_entry_size_is_set(e); }
la_int64_t archive_entry_size(struct archive_entry* e) { return libarchive().archive_entry_size(e); }
int archive_entry_mtime_is_set(struct archive_entry* e) { return libarchive().archive_entry_mtime_is_set(e); }
time_t archive_entry_mtime(struct archive_entry* e) { return libarchive().archive_entry_mtime(e); }
long archive_entry_mtime_nsec(struct archive_entry* e) { return libarchive().archive_entry_mtime_nsec(e); }

}  // extern "C"
