/*
 * Tells a daemon that answered from a client that merely exited 0 by whether the first output line
 * is empty, and words the failure.
 */
#include "docker/commands.h"

#include "platform/text.h"

namespace fennrow::docker {

bool daemon_answered(const RunResult& r) { return r.ok() && !first_line(r.out).empty(); }

std::string daemon_silence_text(const RunSpec& spec, const RunResult& r) {
  if (!r.ok()) return run_failure_text(spec, r);
  std::string text = "Command '" + join_argv(spec.argv) + "' named no server";
  const std::string said = first_line(r.err);
  if (!said.empty()) text += ": " + said;
  return text;
}

}  // namespace fennrow::docker
