// `status` in words: the renderer of WorkerStatus as console lines.
#include "operate/status.h"
#include "platform/console.h"

namespace fennrow {

namespace {

// The order of the tests matters: enabled is consulted only when systemd is present and the look
// gave no error, so a failed look reads as "unknown" and not as "stays down".
std::string boot_unit_text(const BootUnit& unit) {
  if (!unit.systemd) return "stays down (no systemd on this host)";
  if (!unit.error.empty()) return "unknown (" + unit.error + ")";
  return unit.enabled ? "comes back (" + unit.unit + " enabled)"
                      : "stays down (" + unit.unit + " not enabled)";
}

}  // namespace

// Two managers, of which one is unsupervised, read "running (PID 12, as op; PID 34, as op): 2
// managers of one worker without supervision: nothing starts it again when it ends". A single
// unsupervised manager is enough for that ending.
std::string manager_text(const std::vector<ManagerStatus>& managers) {
  if (managers.empty()) return "not running";
  std::string text = "running (";
  bool all_supervised = true;
  for (size_t i = 0; i < managers.size(); ++i) {
    const ManagerStatus& m = managers[i];
    text += (i ? "; PID " : "PID ") + std::to_string(m.pid) + ", as " + m.user;
    all_supervised = all_supervised && m.supervised;
  }
  text += ")";
  if (managers.size() > 1) text += ": " + std::to_string(managers.size()) + " managers of one worker";
  return text +
         (all_supervised ? ", supervised" : " without supervision: nothing starts it again when it ends");
}

std::vector<std::string> status_heading() { return {"📊 Fennrow Worker Status", rule(40)}; }

std::vector<std::string> status_text(const WorkerStatus& status) {
  // The heading must stay at the front and unchanged, because show_status has already printed it
  // and skips that many lines.
  std::vector<std::string> lines = status_heading();
  if (!status.configured) {
    lines.push_back("❌ Not configured");
    return lines;
  }
  lines.push_back("✅ Configured");
  lines.push_back("   Control Plane: " + status.control_plane.value_or("Unknown"));
  lines.push_back("   Worker IP: " + status.worker_ip.value_or("Unknown"));
  lines.push_back("   Hardware Token: " + status.hw_token.value_or("Unknown"));
  lines.push_back("   After a reboot: " + boot_unit_text(status.boot_unit));
  lines.push_back("   K3s Manager: " + manager_text(status.managers));
  // The table is also absent when Compose could not run or exited with an error, so the else line
  // covers those cases too. An empty table from a successful run still takes this branch.
  if (status.container_table) {
    lines.push_back("\n🐳 Container Status:");
    lines.push_back(*status.container_table);
  } else {
    lines.push_back("❌ Containers not running");
  }
  return lines;
}

}  // namespace fennrow
