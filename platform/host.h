#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fennrow {

/// One process of the host, as /proc shows it to us.
struct ProcessEntry {
  long pid = 0;
  long ppid = 0;
  unsigned uid = 0;  // real user ID
  std::vector<std::string> argv{};
  /// Its working directory; nothing where we may not read it (another
  /// account's process, when we are not root).
  std::optional<std::string> cwd{};
};

struct UnameInfo {
  std::string sysname, nodename, release, version, machine;
};

/// Facts and settings of the host operating system, as a seam.
class HostOs {
 public:
  virtual ~HostOs() = default;
  virtual UnameInfo uname() = 0;
  /// The C library's name and version ("glibc", "2.36"); empty when unknown.
  virtual std::pair<std::string, std::string> libc_version() = 0;
  /// Word size of the running program in bits (64 on x86_64).
  virtual int word_size_bits() = 0;
  /// Number of logical processors, or nothing.
  virtual std::optional<long> logical_cpus() = 0;
  /// Number of physical cores (hardware threads of one core count once), or
  /// nothing when the system does not say.
  virtual std::optional<long> physical_cores() { return std::nullopt; }
  /// Size of the file system at "/" in bytes (block count times fragment
  /// size), or nothing.
  virtual std::optional<unsigned long long> root_fs_bytes() = 0;
  /// The open-files limit of this process: soft, hard (RLIM_INFINITY as the
  /// largest value).
  virtual std::pair<unsigned long long, unsigned long long> get_nofile() = 0;
  /// Sets the open-files limit of this process; throws Error with the OS's
  /// text when refused.
  virtual void set_nofile(unsigned long long soft, unsigned long long hard) = 0;
  /// Home directory of the current user from the user database, or nothing.
  virtual std::optional<std::string> home_from_passwd() = 0;
  /// Every process of the host that can be read at the moment of the call
  /// (one that ends meanwhile is left out).
  virtual std::vector<ProcessEntry> processes() = 0;
  /// Sends `signal` to process `pid`; false when it is gone or not ours to signal.
  virtual bool send_signal(long pid, int signal) = 0;
  /// The effective user ID of this process.
  virtual unsigned effective_uid() = 0;
  /// The account's name from the user database, or nothing.
  virtual std::optional<std::string> user_name(unsigned uid) = 0;
};

class RealHostOs : public HostOs {
 public:
  UnameInfo uname() override;
  std::pair<std::string, std::string> libc_version() override;
  int word_size_bits() override;
  std::optional<long> logical_cpus() override;
  std::optional<long> physical_cores() override;
  std::optional<unsigned long long> root_fs_bytes() override;
  std::pair<unsigned long long, unsigned long long> get_nofile() override;
  void set_nofile(unsigned long long soft, unsigned long long hard) override;
  std::optional<std::string> home_from_passwd() override;
  std::vector<ProcessEntry> processes() override;
  bool send_signal(long pid, int signal) override;
  unsigned effective_uid() override;
  std::optional<std::string> user_name(unsigned uid) override;
};

/// Outcome of one TCP connection attempt.
struct TcpProbe {
  enum class Kind {
    Connected,
    Failed,  // refused, unreachable, or no answer within the limit
    Error    // anything else: no IPv4 address for the name, bad address, ...
  } kind = Kind::Failed;
  std::string description;  // one line, for Failed and Error
};

/// Outcome of a request sent on one TCP connection and the first line of
/// what came back.
struct TcpExchange {
  enum class Kind {
    Answered,  // a reply arrived: `reply`
    Silent,    // connected, but no reply within the limit, or closed without one
    Failed,    // the connection attempt failed, as for TcpProbe
    Error      // as for TcpProbe
  } kind = Kind::Failed;
  /// Answered: the bytes up to the first line feed (without it), or all that
  /// came before the peer closed, at most kMaxReplyBytes.
  std::string reply;
  std::string description;  // one line, for every kind but Answered
  static constexpr size_t kMaxReplyBytes = 512;
};

/// Network reachability, as a seam.
class Network {
 public:
  virtual ~Network() = default;
  /// One IPv4 TCP connection to host (literal IPv4 or a name resolved to its
  /// first IPv4 address) on port, with a limit on the attempt; closed at once
  /// without sending anything.
  virtual TcpProbe probe_ipv4(const std::string& host, int port, std::chrono::milliseconds limit) = 0;
  /// Connects as probe_ipv4 does (the same limit and outcomes), sends
  /// `request` and waits for the first line of the reply; sending and
  /// waiting together are bounded by `reply_limit`.
  virtual TcpExchange exchange_ipv4(const std::string& host, int port, const std::string& request,
                                    std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds reply_limit) = 0;
};

}  // namespace fennrow
