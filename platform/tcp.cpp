// Not built yet: fails clearly instead of pretending success.
#include "platform/tcp.h"

namespace fennrow {

TcpProbe RealNetwork::probe_ipv4(const std::string&, int, std::chrono::milliseconds) {
  return {TcpProbe::Kind::Error, "the connection test is not built yet"};
}

}  // namespace fennrow
