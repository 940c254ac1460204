/*
 * Waits for the worker directory's lock by trying LockFile::try_take about once a second until it
 * succeeds or the limit passes. The limit is read before the first try, so a malformed setting
 * fails even when the lock is free.
 */
#include "worker/run_lock.h"

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/errors.h"
#include "platform/text.h"

namespace fennrow {

namespace {

constexpr int kRetrySeconds = 1;

std::string holder_text(const std::optional<long>& pid) {
  return pid ? "process " + std::to_string(*pid) : std::string("process not known");
}

std::string seconds_text(int seconds) {
  return duration_text(std::chrono::seconds(seconds), WholeSeconds::Singular);
}

}  // namespace

int lock_wait_seconds(Environment& env) {
  const std::optional<std::string> value = env.get(kLockWaitSetting);
  if (!value || value->empty()) return kDefaultLockWaitSeconds;
  int seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // from_chars stops at the first character it cannot use, so "30s" is caught by the end check,
  // "-5" by the sign check, and a number too large for int by ec.
  if (ec != std::errc() || end != value->data() + value->size() || seconds < 0)
    throw Error(std::string(kLockWaitSetting) + " must be a whole number of seconds, not '" + *value + "'");
  return seconds;
}

std::optional<LockFile> hold_worker_directory(Context& ctx, const WorkerPaths& paths) {
  const int limit = lock_wait_seconds(ctx.env);
  const auto file = paths.work_dir / kRunLockFile;
  bool told = false;
  // waited counts the sleeps, not the time measured. With a limit of 2 the lock is tried at 0, 1
  // and 2, and the third failure throws; with 0 the first failure does.
  for (int waited = 0;; waited += kRetrySeconds) {
    LockAttempt attempt;
    try {
      attempt = LockFile::try_take(file);
    } catch (const Error& e) {
      // These three codes mean that the lock file cannot be made or opened here, which waiting
      // would not cure; other errors go to the caller.
      if (e.sys_errno() == EACCES || e.sys_errno() == EROFS || e.sys_errno() == EPERM) return std::nullopt;
      throw;
    }
    // Ownership of the lock passes to the caller, who has to keep the returned object for as long
    // as the directory must stay held.
    if (attempt.lock) return std::move(attempt.lock);
    if (waited >= limit)
      throw exit_with(
          1, {"❌ Another run (" + holder_text(attempt.holder) + ") still holds this worker directory after " +
              seconds_text(waited) + "; run the command again when it has finished"});
    if (!told) {
      ctx.console.line("⏳ Another run (" + holder_text(attempt.holder) +
                       ") is using this worker directory; waiting up to " + seconds_text(limit) +
                       " for it to finish...");
      told = true;
    }
    ctx.clock.sleep(std::chrono::seconds(kRetrySeconds));
  }
}

}  // namespace fennrow
