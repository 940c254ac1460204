#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/errors.h"
#include "platform/interrupt.h"

namespace fennrow {

std::optional<std::string> RealEnvironment::get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::chrono::system_clock::time_point RealClock::now() { return std::chrono::system_clock::now(); }

void RealClock::sleep_seconds(int seconds) {
  // In short steps, so that an interrupt ends the wait at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    throw_if_interrupted();
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

std::string service_setting(Environment& env, const std::string& name) {
  static const std::map<std::string, std::string> defaults = {
      {"FENNROW_IP_ECHO_URL", FENNROW_DEFAULT_IP_ECHO_URL},
      {"FENNROW_BACKEND_URL", FENNROW_DEFAULT_BACKEND_URL},
      {"FENNROW_CONTENT_URL", FENNROW_DEFAULT_CONTENT_URL},
      {"FENNROW_DOCKER_REPO_URL", FENNROW_DEFAULT_DOCKER_REPO_URL},
      {"FENNROW_NTP_SERVER", FENNROW_DEFAULT_NTP_SERVER},
  };
  auto v = env.get(name);
  if (v && !v->empty()) return *v;
  auto it = defaults.find(name);
  if (it == defaults.end()) throw Error("unknown service setting " + name);
  return it->second;
}

}  // namespace fennrow
