// The ntpdate command lines against the ntpdate that setup installs (on
// Debian 12 NTPsec's wrapper around ntpdig, which refuses some classic
// options), with a small SNTP responder on a loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "check/parse.h"
#include "operate/clock_sync.h"
#include "platform/process.h"
#include "tests/support/e2e.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;

/// Answers every SNTP request on address:123 with a server clock that runs
/// `offset` seconds ahead of ours (stratum 2, mode 4, version 4).
class SntpResponder {
 public:
  SntpResponder(const std::string& address, double offset) : offset_(offset) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      bind_error_ = std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  /// Empty when the responder listens; else why it does not.
  const std::string& bind_error() const { return bind_error_; }
  int answered() const { return answered_; }

 private:
  static void put_timestamp(unsigned char* at, double unix_seconds) {
    const double ntp = unix_seconds + 2208988800.0;
    const uint32_t secs = static_cast<uint32_t>(ntp);
    const uint32_t frac = static_cast<uint32_t>((ntp - secs) * 4294967296.0);
    const uint32_t s = htonl(secs), f = htonl(frac);
    std::memcpy(at, &s, 4);
    std::memcpy(at + 4, &f, 4);
  }
  static double now() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char req[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 48) continue;
      unsigned char pkt[48] = {};
      pkt[0] = (0 << 6) | (4 << 3) | 4;  // no leap warning, version 4, server
      pkt[1] = 2;                        // stratum
      pkt[2] = 4;                        // poll
      pkt[3] = static_cast<unsigned char>(-20);
      std::memcpy(pkt + 12, "LOCL", 4);  // reference id
      const double t = now() + offset_;
      put_timestamp(pkt + 16, t - 10);     // reference time
      std::memcpy(pkt + 24, req + 40, 8);  // origin: the client's transmit time
      put_timestamp(pkt + 32, t);          // receive
      put_timestamp(pkt + 40, t);          // transmit
      ::sendto(fd_, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&peer), len);
      ++answered_;
    }
  }

  int fd_ = -1;
  double offset_;
  std::string bind_error_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

/// A loopback address of its own, so runs side by side do not share port 123.
std::string own_loopback() { return "127.0.123." + std::to_string(2 + ::getpid() % 250); }

bool ntpdate_installed() {
  RealProcessRunner runner;
  return runner.run({.argv = {"sh", "-c", "command -v ntpdate"}}).ok();
}

TEST(RealNtpdate, QueryReadsTheOffsetWithoutAComplaint) {
  if (!ntpdate_installed()) GTEST_SKIP() << "ntpdate is not installed (scripts/setup.sh installs it)";
  const std::string server = own_loopback();
  SntpResponder responder(server, 3.25);
  if (!responder.bind_error().empty())
    GTEST_SKIP() << "cannot listen on " << server << ":123: " << responder.bind_error();

  RealProcessRunner runner;
  const RunSpec spec{.argv = ntp::query(server), .input = Input::Closed, .timeout = std::chrono::seconds(20)};
  RunResult r = runner.run(spec);
  ASSERT_TRUE(r.ok()) << run_failure_text(spec, r) << "\nstdout: " << r.out << "\nstderr: " << r.err;
  // NTPsec's wrapper goes on after an option it no longer supports, but says so.
  EXPECT_EQ(r.err.find("no longer supported"), std::string::npos) << r.err;
  std::optional<double> offset = check::ntpdate_offset(r.out);
  ASSERT_TRUE(offset.has_value()) << r.out;
  EXPECT_NEAR(*offset, 3.25, 0.2) << r.out;
  EXPECT_GE(responder.answered(), 1);
}

TEST(RealNtpdate, QueryOfAServerThatDoesNotAnswerFailsWithinItsLimit) {
  if (!ntpdate_installed()) GTEST_SKIP() << "ntpdate is not installed (scripts/setup.sh installs it)";
  // Nothing listens on this address's port 123: the query fails, and gives
  // no offset, well within the check's own 8 s limit for a probe.
  RealProcessRunner runner;
  const RunSpec spec{
      .argv = ntp::query("127.0.124.9"), .input = Input::Closed, .timeout = std::chrono::seconds(8)};
  RunResult r = runner.run(spec);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(check::ntpdate_offset(r.out), std::nullopt) << r.out;
}

/// The real ntpdate is NTPsec's wrapper script when its first bytes are "#!":
/// it finds ntpdig on PATH, so a recording ntpdig shows what the wrapper
/// makes of an argument list, and the clock stays untouched.
TEST(RealNtpdate, ProvisionSyncLineIsOneTheInstalledNtpdateTakes) {
  if (!ntpdate_installed()) GTEST_SKIP() << "ntpdate is not installed (scripts/setup.sh installs it)";
  RealProcessRunner runner;
  std::string path = runner.run({.argv = {"sh", "-c", "command -v ntpdate"}}).out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  const std::string head = testing::slurp(path).substr(0, 2);
  if (head != "#!") GTEST_SKIP() << path << " is the classic program, which would set the clock";

  testing::TempDir dir;
  const fs::path log = dir.path() / "ntpdig.args";
  testing::spit(dir.path() / "ntpdig", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n");
  fs::permissions(dir.path() / "ntpdig", fs::perms::owner_all);
  const std::vector<std::string> sync = ntp::sync("127.0.0.1");
  ASSERT_EQ(sync.front(), "sudo");
  const RunSpec spec{.argv = std::vector<std::string>(sync.begin() + 1, sync.end()),
                     .input = Input::Closed,
                     .timeout = std::chrono::seconds(10),
                     .env = {"PATH=" + dir.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  RunResult r = runner.run(spec);
  ASSERT_TRUE(r.ok()) << run_failure_text(spec, r) << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  const std::string args = testing::slurp(log);
  // A sync: ntpdig is told to set the clock, and asks the one server given.
  EXPECT_NE(args.find("-S\n"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with("\n127.0.0.1\n")) << args;
}

}  // namespace
}  // namespace fennrow
