#pragma once

#include <chrono>
#include <string>

#include "platform/context.h"

namespace fennrow {

/// The control plane's Redis port, which provision, status --json and check
/// test alike.
inline constexpr int kRedisPort = 6379;
/// Limit on one connection attempt to it.
inline constexpr std::chrono::milliseconds kRedisConnectLimit{5000};

/// One bounded IPv4 TCP connection to the control plane's Redis port, closed
/// at once without sending anything.
inline TcpProbe probe_control_plane(Context& ctx, const std::string& control_plane) {
  return ctx.net.probe_ipv4(control_plane, kRedisPort, kRedisConnectLimit);
}

}  // namespace fennrow
