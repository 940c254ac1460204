#pragma once

#include "platform/host.h"

namespace fennrow {

/// Real sockets: getaddrinfo (AF_INET) and a non-blocking connect with a limit.
class RealNetwork : public Network {
 public:
  TcpProbe probe_ipv4(const std::string& host, int port, std::chrono::milliseconds limit) override;
};

}  // namespace fennrow
