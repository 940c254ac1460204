/*
 * Tests whether an IPv4 TCP port accepts a connection and, in exchange_ipv4, sends a request and
 * reads one line back. Both methods use connect_ipv4, which checks the host, resolves it and
 * connects without blocking. Failed means the connection attempt itself was refused or timed out,
 * Error that it could not be made or judged. After connecting, trouble with the exchange is
 * reported as Silent, unless part of a reply came before the connection ended.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace fennrow {

namespace {

using SteadyClock = std::chrono::steady_clock;

TcpProbe failed(std::string text) { return {TcpProbe::Kind::Failed, std::move(text)}; }
TcpProbe error(std::string text) { return {TcpProbe::Kind::Error, std::move(text)}; }

std::string errno_text(int e) { return std::strerror(e); }

/// Checks what getaddrinfo would mishandle or send off the machine: nothing,
/// IPv6 literals and host:port forms are refused here with a clear reason.
std::optional<std::string> reject_host(const std::string& host) {
  if (host.empty()) return "no host address given";
  std::string bare = host;
  // Unwraps "[::1]" to "::1", so that the bracketed form is recognised as IPv6 too.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6;
  // Must come before the colon test, since an IPv6 literal contains colons and would get the
  // message about ports.
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
    return "'" + host + "' is an IPv6 address; an IPv4 address or host name is needed";
  if (host.find(':') != std::string::npos)
    return "'" + host + "' is not a host address (a port cannot be attached; 6379 is used)";
  // unsigned char matters: as signed values, bytes from 0x80 up would be negative and fall under c
  // <= ' '.
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f) return "'" + host + "' is not a valid host name";
  return std::nullopt;
}

}  // namespace

namespace {

/// Opens the connection of probe_ipv4; `sock` holds it when the outcome is
/// Connected.
TcpProbe connect_ipv4(const std::string& host, int port, std::chrono::milliseconds limit, UniqueFd& sock) {
  if (auto reason = reject_host(host)) return error(*reason);
  if (port <= 0 || port > 65535) return error("port " + std::to_string(port) + " is out of range");

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (gai != 0 || !found) {
    // For EAI_SYSTEM the real reason is in errno, so it is read before freeaddrinfo can change it.
    std::string why = gai == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(gai);
    if (found) ::freeaddrinfo(found);
    return error("cannot resolve '" + host + "' to an IPv4 address: " + why);
  }
  sockaddr_in target{};
  // The AF_INET hint makes this a sockaddr_in. Only the first address found is tried.
  std::memcpy(&target, found->ai_addr, sizeof target);
  ::freeaddrinfo(found);
  target.sin_port = htons(static_cast<uint16_t>(port));

  sock = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock) return error("cannot create a socket: " + errno_text(errno));

  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return {TcpProbe::Kind::Connected, ""};
  if (errno != EINPROGRESS) return failed(errno_text(errno));

  // The clock starts after the name lookup, so limit covers the connection attempt alone.
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return failed("no answer within " + duration_text(limit));
    pollfd p{sock.get(), POLLOUT, 0};
    // left is rounded down, so 7.9 ms becomes 7. Adding one lets poll() sleep past the deadline
    // instead of spinning through zero-length waits just before it.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error("cannot wait for the connection: " + errno_text(errno));
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    // poll() also wakes for a failed connection; SO_ERROR holds the actual outcome.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      return error("cannot read the connection state: " + errno_text(errno));
    if (so_error == 0) return {TcpProbe::Kind::Connected, ""};
    return failed(errno_text(so_error));
  }
}

/// Waits until `fd` is ready for `events` or the deadline passes; false on
/// the deadline. Throws nothing: a poll error counts as ready, and the
/// following call reports it.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return true;
  }
}

TcpExchange silent(std::string text) { return {TcpExchange::Kind::Silent, "", std::move(text)}; }

}  // namespace

TcpProbe RealNetwork::probe_ipv4(const std::string& host, int port, std::chrono::milliseconds limit) {
  UniqueFd sock;
  return connect_ipv4(host, port, limit, sock);
}

TcpExchange RealNetwork::exchange_ipv4(const std::string& host, int port, const std::string& request,
                                       std::chrono::milliseconds connect_limit,
                                       std::chrono::milliseconds reply_limit) {
  UniqueFd sock;
  TcpProbe connected = connect_ipv4(host, port, connect_limit, sock);
  switch (connected.kind) {
    case TcpProbe::Kind::Connected:
      break;
    case TcpProbe::Kind::Failed:
      return {TcpExchange::Kind::Failed, "", connected.description};
    case TcpProbe::Kind::Error:
      return {TcpExchange::Kind::Error, "", connected.description};
  }
  // One deadline covers sending and receiving, so a peer that trickles bytes cannot stretch the
  // wait.
  const auto deadline = SteadyClock::now() + reply_limit;
  const std::string no_reply = "no reply within " + duration_text(reply_limit);
  for (size_t sent = 0; sent < request.size();) {
    if (!wait_ready(sock.get(), POLLOUT, deadline)) return silent(no_reply);
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    // A short send is continued from sent.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      // Readiness can be out of date by the time of the call, so these codes go back to waiting.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return silent("the connection ended before the request was sent: " + errno_text(errno));
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  for (;;) {
    if (!wait_ready(sock.get(), POLLIN, deadline))
      return reply.empty() ? silent(no_reply) : silent(no_reply + " (an unfinished line arrived)");
    char buf[TcpExchange::kMaxReplyBytes];
    // Asks only for the room left under kMaxReplyBytes. The check at the loop's end keeps that
    // above zero; a zero-length recv would return 0 and look like a closed connection.
    ssize_t n = ::recv(sock.get(), buf, sizeof buf - reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (reply.empty()) return silent("the connection ended without a reply: " + errno_text(errno));
      break;
    }
    // A close after some bytes ends the reply without a line feed and still counts as Answered,
    // whereas a deadline at that point gives Silent.
    if (n == 0) {
      if (reply.empty()) return silent("the connection was closed without a reply");
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
    size_t lf = reply.find('\n');
    if (lf != std::string::npos) {
      // Drops the line feed and what follows it but keeps a carriage return: "OK\r\n" becomes
      // "OK\r".
      reply.resize(lf);
      break;
    }
    if (reply.size() >= TcpExchange::kMaxReplyBytes) break;
  }
  return {TcpExchange::Kind::Answered, std::move(reply), ""};
}

}  // namespace fennrow
