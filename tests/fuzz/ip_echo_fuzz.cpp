// Fuzzes the reading of the IP-echo service's answer: the body of a fake
// HTTPS answer goes through get_real_ip_address. It returns one well-formed
// address without blanks, or throws the project's Error whose text is one
// line of printable ASCII: nothing of the body can reach the terminal as a
// control sequence.

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "tests/support/fakes.h"
#include "worker/ip_address.h"
#include "worker/public_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fennrow::testing::FakeWorld w;
  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://echo.test";
  fennrow::HttpResponse answer;
  answer.status = 200;
  answer.body.assign(reinterpret_cast<const char*>(data), size);
  w.http.responses["https://echo.test/"] = answer;
  try {
    const std::string address = fennrow::get_real_ip_address(w.ctx);
    if (address.empty() || !fennrow::is_ip_address(address)) __builtin_trap();
    for (char c : address)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) __builtin_trap();
  } catch (const fennrow::Error& e) {
    for (const char* p = e.what(); *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7f) __builtin_trap();
  }
  return 0;
}
