/*
 * Sends one PING to the control plane's Redis port and turns the outcome of the exchange into a
 * RedisAnswer. A reply goes through classify_redis_reply, while the other outcomes keep the
 * connection's own description; redis_problem then words the result for the operator. No state is
 * kept between calls.
 */
#include "operate/control_plane.h"

namespace fennrow {

namespace {

/// PING as a RESP array, as redis-cli sends it.
constexpr const char* kPingRequest = "*1\r\n$4\r\nPING\r\n";
constexpr size_t kShownReply = 80;

std::string shown(const std::string& line) {
  std::string out;
  for (char c : line.substr(0, kShownReply)) {
    // A plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    auto b = static_cast<unsigned char>(c);
    out += b >= 0x20 && b < 0x7f ? c : '?';
  }
  if (line.size() > kShownReply) out += "...";
  return out;
}

}  // namespace

RedisAnswer classify_redis_reply(const std::string& line) {
  std::string text = line;
  // A CRLF reply still carries its carriage return here, which shown would print as "?".
  if (text.ends_with('\r')) text.pop_back();
  // A simple string (+PONG) or an error (-NOAUTH, -DENIED, -LOADING, ...):
  // either way Redis itself is answering.
  bool redis = text.size() >= 2 && (text[0] == '+' || text[0] == '-');
  return {.kind = redis ? RedisAnswer::Kind::Answers : RedisAnswer::Kind::NotRedis,
          .reply = shown(text),
          .description = {}};
}

std::string redis_problem(const RedisAnswer& answer) {
  switch (answer.kind) {
    case RedisAnswer::Kind::NotRedis:
      return "answered PING with '" + answer.reply + "', which is not Redis";
    case RedisAnswer::Kind::Silent:
      return "accepts connections but Redis does not answer: " + answer.description;
    // Answers lands here too and gives an empty string, as classify_redis_reply leaves its
    // description empty.
    default:
      return answer.description;
  }
}

RedisAnswer ping_control_plane(Context& ctx, const std::string& control_plane) {
  TcpExchange x =
      ctx.net.exchange_ipv4(control_plane, kRedisPort, kPingRequest, kRedisConnectLimit, kRedisReplyLimit);
  switch (x.kind) {
    case TcpExchange::Kind::Answered:
      return classify_redis_reply(x.reply);
    case TcpExchange::Kind::Silent:
      return {.kind = RedisAnswer::Kind::Silent, .reply = {}, .description = x.description};
    case TcpExchange::Kind::Failed:
      return {.kind = RedisAnswer::Kind::Failed, .reply = {}, .description = x.description};
    case TcpExchange::Kind::Error:
      break;
  }
  return {.kind = RedisAnswer::Kind::Error, .reply = {}, .description = x.description};
}

}  // namespace fennrow
