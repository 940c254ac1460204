#include "worker/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace fennrow {

bool is_ip_address(std::string_view text) {
  // inet_pton reads up to a NUL: "1.2.3.4\0junk" must not pass as 1.2.3.4.
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

}  // namespace fennrow
