// PCRE2 (8-bit), loaded on first use (see platform/shared_library.h): the
// functions of FENNROW_PCRE2_FUNCTIONS, each forwarding to the library's own.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/loaded_libraries.h"
#include "platform/shared_library.h"

namespace fennrow {
namespace {

// The same macro list produces the members here and the initialisers in libpcre2, so both keep one
// order, which the aggregate initialisation depends on.
struct Pcre2 {
  FENNROW_PCRE2_FUNCTIONS(FENNROW_LIBRARY_SLOT)
};

// The static table is filled by the first caller, and concurrent first callers wait for it. If
// filling it throws, the next call tries again.
const Pcre2& libpcre2() {
  static const Pcre2 table = [] {
    // This object ends with the lambda while the table lives on, so the resolved pointers depend
    // on the library staying loaded after it.
    SharedLibrary library(FENNROW_PCRE2_SONAME);
    return Pcre2{FENNROW_PCRE2_FUNCTIONS(FENNROW_LIBRARY_RESOLVE)};
  }();
  return table;
}

}  // namespace
}  // namespace fennrow

using fennrow::libpcre2;

extern "C" {

int pcre2_get_error_message(int code, PCRE2_UCHAR* buffer, PCRE2_SIZE size) {
  return libpcre2().pcre2_get_error_message(code, buffer, size);
}
// In parse_lscpu this is the first PCRE2 call made, from Pattern's constructor, so loading
// normally happens here.
pcre2_compile_context* pcre2_compile_context_create(pcre2_general_context* general) {
  return libpcre2().pcre2_compile_context_create(general);
}
void pcre2_compile_context_free(pcre2_compile_context* context) {
  libpcre2().pcre2_compile_context_free(context);
}
int pcre2_set_newline(pcre2_compile_context* context, uint32_t newline) {
  return libpcre2().pcre2_set_newline(context, newline);
}
// Returns null on a bad pattern, with the reason in error_code; Pattern turns that into an Error.
pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, uint32_t options, int* error_code,
                          PCRE2_SIZE* error_offset, pcre2_compile_context* context) {
  return libpcre2().pcre2_compile(pattern, length, options, error_code, error_offset, context);
}
void pcre2_code_free(pcre2_code* code) { libpcre2().pcre2_code_free(code); }
pcre2_match_data* pcre2_match_data_create_from_pattern(const pcre2_code* code,
                                                       pcre2_general_context* general) {
  return libpcre2().pcre2_match_data_create_from_pattern(code, general);
}
void pcre2_match_data_free(pcre2_match_data* data) { libpcre2().pcre2_match_data_free(data); }
int pcre2_match(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start,
                uint32_t options, pcre2_match_data* data, pcre2_match_context* context) {
  return libpcre2().pcre2_match(code, subject, length, start, options, data, context);
}
// The offsets belong to the match data and must not be used after it is freed.
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data* data) {
  return libpcre2().pcre2_get_ovector_pointer(data);
}

}  // extern "C"
