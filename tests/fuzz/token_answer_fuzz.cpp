// Fuzzes the reader of the vendor backend's token answer (JSON, Base64,
// "user:password"). Whatever the body, the reader returns credentials
// split at the one ":" or throws the project's Error with a one-line text.
// (That no text holds the password is the unit tests' to show: a body can
// always be a piece of the reader's own fixed words.)

#include <cstdint>
#include <string>

#include "configure/registry_token.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const fennrow::RegistryCredentials c = fennrow::parse_token_answer(body);
    if (c.user.find(':') != std::string::npos || c.password.find(':') != std::string::npos) __builtin_trap();
  } catch (const fennrow::Error& e) {
    const std::string what = e.what();
    if (what.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
