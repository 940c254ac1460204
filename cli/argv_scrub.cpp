#include <cstring>

#include "cli/grammar.h"
#include "worker/settings.h"

namespace fennrow {

void scrub_token_from_argv(int argc, char** argv, const CommandLine& line) {
  if (line.hw_token_arg < 1 || line.hw_token_arg >= argc) return;
  char* arg = argv[line.hw_token_arg];
  size_t len = std::strlen(arg);
  if (line.hw_token_offset > len) return;
  char* tok = arg + line.hw_token_offset;
  std::string masked = mask_token(line.hw_token);
  // The masked form is never longer than the token in bytes; fill what is
  // left with asterisks so no byte of the hidden part remains.
  size_t tlen = std::strlen(tok);
  size_t keep = masked.size() - masked.find_first_not_of('*');
  if (masked.find_first_not_of('*') == std::string::npos) keep = 0;
  for (size_t k = 0; k + keep < tlen; ++k) tok[k] = '*';
}

}  // namespace fennrow
