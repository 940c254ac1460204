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

/// Limit on sending PING and waiting for Redis's reply, once connected.
inline constexpr std::chrono::milliseconds kRedisReplyLimit{5000};

/// What a Redis PING on the control plane's port found.
struct RedisAnswer {
  enum class Kind {
    Answers,   // a simple-string or error reply: "+PONG", "-NOAUTH ...", ...
    NotRedis,  // something answered, but not in Redis's protocol
    Silent,    // connected, and no reply within the limit (or closed without one)
    Failed,    // the connection attempt failed, as for provision
    Error      // as for provision: no IPv4 address for the name, bad address, ...
  } kind = Kind::Failed;
  /// Answers and NotRedis: the first line of the reply, shortened to 80
  /// characters, bytes outside printable ASCII shown as "?".
  std::string reply;
  std::string description;  // Silent, Failed, Error: one line
};

/// Sends Redis's PING on one connection to the control plane's Redis port
/// (connection limited as provision's, the reply by kRedisReplyLimit).
/// check and status --json use it; provision only connects.
RedisAnswer ping_control_plane(Context& ctx, const std::string& control_plane);

/// What is wrong, in one line, for every kind but Answers: for NotRedis and
/// Silent a phrase that follows the address ("answered PING with '...',
/// which is not Redis"; "accepts connections but Redis does not answer:
/// ..."), else the connection's own description.
std::string redis_problem(const RedisAnswer& answer);

/// Sorts the first line of a reply to PING (without its line feed).
RedisAnswer classify_redis_reply(const std::string& line);

/// One bounded IPv4 TCP connection to the control plane's Redis port, closed
/// at once without sending anything.
inline TcpProbe probe_control_plane(Context& ctx, const std::string& control_plane) {
  return ctx.net.probe_ipv4(control_plane, kRedisPort, kRedisConnectLimit);
}

}  // namespace fennrow
