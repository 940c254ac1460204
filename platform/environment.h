#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace fennrow {

/// The process environment, as a seam.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
};

class RealEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override;
};

/// Wall clock and fixed waits, as a seam.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep_seconds(int seconds) = 0;
};

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  void sleep_seconds(int seconds) override;
};

/// Base address of a vendor or public service: the environment variable of
/// that name when set and non-empty, else the value fixed at build time.
/// Names: FENNROW_IP_ECHO_URL, FENNROW_BACKEND_URL, FENNROW_CONTENT_URL,
/// FENNROW_DOCKER_REPO_URL, FENNROW_NTP_SERVER.
std::string service_setting(Environment& env, const std::string& name);

}  // namespace fennrow
