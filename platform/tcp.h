#pragma once

#include "platform/host.h"

namespace fennrow {

/// Real sockets: getaddrinfo (AF_INET, first address) and a non-blocking
/// connect bounded by the limit, closed at once. Any refusal of the connect
/// itself (refused, unreachable, no answer in time) is Failed; an empty host,
/// an IPv6 literal, a host with a port attached or a name without an IPv4
/// address is Error, decided before any connection is tried.
class RealNetwork : public Network {
 public:
  TcpProbe probe_ipv4(const std::string& host, int port, std::chrono::milliseconds limit) override;
  /// The request goes out with MSG_NOSIGNAL (a peer that closed cannot end
  /// the process); a reset or a close before any byte arrived is Silent.
  TcpExchange exchange_ipv4(const std::string& host, int port, const std::string& request,
                            std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds reply_limit) override;
};

}  // namespace fennrow
