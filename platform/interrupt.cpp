#include "platform/interrupt.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace fennrow {

namespace {

std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

extern "C" void note_interrupt(int sig) {
  int none = 0;
  g_caught.compare_exchange_strong(none, sig);  // the first signal counts
}

}  // namespace

void catch_interrupts() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR and looks at the note
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller set to be ignored (nohup, a background job) stays ignored.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &sa, nullptr) != 0) throw Error(std::string("sigaction: ") + std::strerror(errno));
  }
}

int caught_interrupt() { return g_caught.load(); }

void throw_if_interrupted() {
  if (int sig = caught_interrupt()) throw interrupted_report(sig);
}

ExitRequest interrupted_report(int sig) {
  const bool stop = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
  const std::string which = stop ? "SIG" + signal_name(sig) : "signal " + std::to_string(sig);
  return exit_with(128 + sig, {"❌ Interrupted by " + which + ": the run was stopped; run the command again"});
}

void clear_interrupt() { g_caught.store(0); }

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? abbrev : std::to_string(sig);
}

}  // namespace fennrow
