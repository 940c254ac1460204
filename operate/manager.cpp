/*
 * Finds a worker directory's managers and supervisors in a single snapshot of the process table.
 * find_manager_chain first collects supervisors by working directory, then matches managers by
 * their command line and adds any supervising parent not yet listed.
 */
#include "operate/manager.h"

#include <algorithm>
#include <filesystem>

namespace fennrow {

namespace {

bool is_supervise(const ProcessEntry& p) {
  return p.argv.size() >= 2 && p.argv[1] == "supervise" &&
         std::filesystem::path(p.argv[0]).filename() == "fennrow_cli";
}

}  // namespace

bool ManagerChain::supervised_as(unsigned uid) const {
  return std::any_of(supervisors.begin(), supervisors.end(),
                     [&](const SupervisorProcess& s) { return s.uid == uid; });
}

bool is_manager_of(const ProcessEntry& p, const WorkerPaths& paths) {
  // The interpreter path must match exactly as text, so a manager started through a relative path
  // is not recognised.
  return p.argv.size() >= 2 && p.argv[0] == paths.venv_program("python").string() &&
         p.argv[1] == kManagerScript;
}

ManagerChain find_manager_chain(HostOs& host, const WorkerPaths& paths) {
  const std::vector<ProcessEntry> all = host.processes();
  ManagerChain chain;
  // A supervisor can be found both by its directory and as a manager's parent; comparing pids
  // keeps it listed once.
  auto add_supervisor = [&](const ProcessEntry& p) {
    for (const SupervisorProcess& s : chain.supervisors)
      if (s.pid == p.pid) return;
    chain.supervisors.push_back({.pid = p.pid, .uid = p.uid});
  };
  for (const ProcessEntry& p : all)
    if (is_supervise(p) && p.cwd && *p.cwd == paths.work_dir.string()) add_supervisor(p);
  for (const ProcessEntry& p : all) {
    if (!is_manager_of(p, paths)) continue;
    ManagerProcess m{.pid = p.pid, .parent = p.ppid, .uid = p.uid};
    // A manager whose parent is something else, such as a shell, is still listed, with supervised
    // left false.
    for (const ProcessEntry& parent : all) {
      if (parent.pid != p.ppid || !is_supervise(parent)) continue;
      m.supervised = true;
      add_supervisor(parent);
    }
    chain.managers.push_back(m);
  }
  return chain;
}

std::string account_name(HostOs& host, unsigned uid) {
  return host.user_name(uid).value_or("uid " + std::to_string(uid));
}

}  // namespace fennrow
