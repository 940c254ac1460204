/*
 * Serves environment variables, wall-clock and monotonic time, and an interruptible sleep from the
 * running process.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/errors.h"
#include "platform/interrupt.h"

namespace fennrow {

std::optional<std::string> RealEnvironment::get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied, since a later change to the environment may invalidate the pointer. A variable set to
  // nothing yields an empty string, not nullopt.
  return std::string(v);
}

std::chrono::system_clock::time_point RealClock::now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point RealClock::monotonic() { return std::chrono::steady_clock::now(); }

void RealClock::sleep(std::chrono::milliseconds d) {
  // In short steps, so that an interrupt ends the wait at once.
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Checked before the time left, so even a zero or negative wait notices an interrupt.
    throw_if_interrupted();
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

}  // namespace fennrow
