#include <cstring>

#include "cli/grammar.h"
#include "worker/settings.h"

namespace fennrow {

void scrub_secrets_from_argv(int argc, char** argv, const CommandLine& line) {
  for (const CommandLine::ArgPlace& place : line.secret_places) {
    if (place.arg < 1 || place.arg >= argc) continue;
    char* arg = argv[place.arg];
    size_t len = std::strlen(arg);
    if (place.offset > len) continue;
    char* tok = arg + place.offset;
    // mask_token keeps the last four characters in clear (none of a short
    // token) and never more bytes than the token has: overwrite every byte
    // before the part it keeps.
    std::string masked = mask_token(tok);
    size_t tlen = len - place.offset;
    size_t keep = masked.size() - masked.find_first_not_of('*');
    if (masked.find_first_not_of('*') == std::string::npos) keep = 0;
    for (size_t k = 0; k + keep < tlen; ++k) tok[k] = '*';
  }
}

}  // namespace fennrow
