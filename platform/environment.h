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
  /// Waits `d`; an interrupt ends the wait at once (ExitRequest).
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  void sleep(std::chrono::milliseconds d) override;
};

}  // namespace fennrow
