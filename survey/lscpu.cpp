// Extracts the model name, cores per socket and socket count from lscpu's text with PCRE2.
// parse_lscpu runs three compiled patterns over the same text, and count turns a captured digit
// run into an integer. A label that is not found leaves its fact empty, while a failed search or
// an unusable count throws. The code unit width must be defined before pcre2.h is included, since
// the header picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "survey/lscpu.h"

#include <pcre2.h>

#include <memory>

#include "platform/errors.h"
#include "survey/text.h"

namespace fennrow {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

/// One compiled pattern: UTF-8 text, line feed as the only line end, so that
/// `.` matches everything else (carriage returns included). `\s` and `\d` are
/// the ASCII classes, which is what lscpu prints around its labels.
class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    // Needed only while compiling; the unique_ptr also frees it when the constructor throws.
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cctx(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    // Has to come before pcre2_compile, which reads the line-end convention from this context.
    pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err,
                          &offset, cctx.get());
    if (!code_) throw Error(std::string("bad pattern ") + pattern + ": " + pcre2_message(err));
  }
  ~Pattern() { pcre2_code_free(code_); }
  // A copy would free the same compiled code twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  /// The first group of the first match, or nothing.
  std::optional<std::string> first_group(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    // An empty view may hold a null pointer, so an empty literal stands in for it.
    const char* subject = text.empty() ? "" : text.data();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw Error("cannot search the lscpu output: " + pcre2_message(rc));
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // ov[0] and ov[1] bound the whole match, ov[2] and ov[3] the first group: "Socket(s):   2"
    // gives 13 and 14. The pattern must have a group that takes part in every match, as the three
    // in lscpu.h do. The copy is made before the match data is freed.
    return std::string(text.substr(ov[2], ov[3] - ov[2]));
  }

 private:
  pcre2_code* code_ = nullptr;
};

std::optional<long long> count(const Pattern& p, std::string_view text, const char* label) {
  auto digits = p.first_group(text);
  if (!digits) return std::nullopt;
  auto value = parse_integer(strip(*digits));
  if (!value) throw Error(std::string("lscpu reports an out-of-range ") + label + ": " + *digits);
  return value;
}

}  // namespace

LscpuFacts parse_lscpu(std::string_view text) {
  // Compiled once, on the first call, and only read afterwards; match data is created per search.
  static const Pattern model_name(kModelNamePattern);
  static const Pattern cores_per_socket(kCoresPerSocketPattern);
  static const Pattern sockets(kSocketsPattern);
  LscpuFacts facts;
  if (auto name = model_name.first_group(text)) facts.model_name = strip(*name);
  facts.cores_per_socket = count(cores_per_socket, text, "core count per socket");
  facts.sockets = count(sockets, text, "socket count");
  return facts;
}

}  // namespace fennrow
