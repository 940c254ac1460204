// The two renderers of the status model, from built models: no runner, no
// process table. The collection is tested against fakes in
// status_json_test.cpp, status_stop_test.cpp and manager_test.cpp.
#include <gtest/gtest.h>

#include <functional>

#include "operate/status.h"

namespace fennrow {
namespace {

/// A configured worker with every part up.
WorkerStatus worker_all_up() {
  // The shared baseline: each test takes its own copy and changes only what it is about, so a new
  // value here moves the expected texts in both the text and the JSON tests. Members not named
  // keep their defaults. The first container carries no health value on purpose: together with the
  // healthy second one it shows that running without a health check counts as up.
  return {
      .configured = true,
      .control_plane = "10.1.2.3",
      .worker_ip = "203.0.113.9",
      .hw_token = "****7f3a",
      .boot_unit = {.systemd = true, .unit = "fennrow-worker@srv-w.service", .enabled = true},
      .managers = {{.pid = 12, .user = "op", .supervised = true}},
      .container_table = "NAME  STATUS\nfennrow_worker up\n",
      .containers =
          {.containers =
               {{.service = "fennrow-worker", .name = "fennrow_worker", .state = "running"},
                {.service = "info-worker", .name = "info_worker", .state = "running", .health = "healthy"}},
           .source = "compose ps"},
      .session_exists = true,
      .control_plane_redis = {.reachable = true},
      .accelerators = AcceleratorStatus{.platform = "NVIDIA", .gpu_count = 2, .gpu_size = 79.5},
  };
}

// --- status ----------------------------------------------------------------

TEST(StatusText, WholeLinesOfAConfiguredAndAnUnconfiguredWorker) {
  // Built with parentheses, so it is 40 equals signs; with braces the two arguments would be taken
  // as a list of two characters.
  const std::string rule40(40, '=');
  EXPECT_EQ(status_text(worker_all_up()),
            (std::vector<std::string>{"📊 Fennrow Worker Status", rule40, "✅ Configured",
                                      "   Control Plane: 10.1.2.3", "   Worker IP: 203.0.113.9",
                                      "   Hardware Token: ****7f3a",
                                      "   After a reboot: comes back (fennrow-worker@srv-w.service enabled)",
                                      "   K3s Manager: running (PID 12, as op), supervised",
                                      "\n🐳 Container Status:", "NAME  STATUS\nfennrow_worker up\n"}));

  // Only the configured flag is set here, so the rest shows what the defaults render as: absent
  // optionals become Unknown, a default boot unit reads as a host without systemd, an empty
  // manager list reads as not running, and without a container table the heading and table are
  // replaced by a single line.
  WorkerStatus unset;
  unset.configured = true;
  EXPECT_EQ(status_text(unset),
            (std::vector<std::string>{"📊 Fennrow Worker Status", rule40, "✅ Configured",
                                      "   Control Plane: Unknown", "   Worker IP: Unknown",
                                      "   Hardware Token: Unknown",
                                      "   After a reboot: stays down (no systemd on this host)",
                                      "   K3s Manager: not running", "❌ Containers not running"}));

  // Not configured: the heading and one line, whatever else the model holds.
  WorkerStatus none = worker_all_up();
  none.configured = false;
  EXPECT_EQ(status_text(none),
            (std::vector<std::string>{"📊 Fennrow Worker Status", rule40, "❌ Not configured"}));
  // The heading on its own must equal the two lines that open the texts above, so a change to one
  // has to be made in the other.
  EXPECT_EQ(status_heading(), (std::vector<std::string>{"📊 Fennrow Worker Status", rule40}));
}

// Checks the manager line twice per case: as manager_text returns it, without a label, and as
// status_text places it after its label. The line is made of a list of processes, a count once
// there is more than one, and one verdict on supervision for them together.
TEST(StatusText, K3sManagerLine) {
  // The leading space belongs to the text: it is appended straight after the closing parenthesis
  // or after "one worker", while the supervised ending starts with a comma instead.
  const std::string unsupervised = " without supervision: nothing starts it again when it ends";
  struct Case {
    const char* name;
    std::vector<ManagerStatus> managers;
    std::string line;
  };
  // One orphan is enough to turn the whole line to "without supervision", and the two mixed rows
  // put it first and then second so that looking at a single entry would fail one of them. With
  // PIDs 12 and 40 the entries are joined by "; " inside one pair of parentheses, followed by "2
  // managers of one worker"; a lone manager gets no count.
  const std::vector<Case> cases = {
      {"none", {}, "not running"},
      {"one supervised",
       {{.pid = 12, .user = "op", .supervised = true}},
       "running (PID 12, as op), supervised"},
      {"one orphan",
       {{.pid = 12, .user = "op", .supervised = false}},
       "running (PID 12, as op)" + unsupervised},
      {"account without a name",
       {{.pid = 7, .user = "uid 1234", .supervised = true}},
       "running (PID 7, as uid 1234), supervised"},
      {"two, both supervised",
       {{.pid = 12, .user = "op", .supervised = true}, {.pid = 40, .user = "root", .supervised = true}},
       "running (PID 12, as op; PID 40, as root): 2 managers of one worker, supervised"},
      {"two, the second an orphan",
       {{.pid = 12, .user = "op", .supervised = true}, {.pid = 40, .user = "root", .supervised = false}},
       "running (PID 12, as op; PID 40, as root): 2 managers of one worker" + unsupervised},
      {"two, the first an orphan",
       {{.pid = 12, .user = "op", .supervised = false}, {.pid = 40, .user = "root", .supervised = true}},
       "running (PID 12, as op; PID 40, as root): 2 managers of one worker" + unsupervised},
      {"three",
       {{.pid = 1, .user = "a", .supervised = true},
        {.pid = 2, .user = "b", .supervised = true},
        {.pid = 3, .user = "c", .supervised = true}},
       "running (PID 1, as a; PID 2, as b; PID 3, as c): 3 managers of one worker, supervised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerStatus st = worker_all_up();
    st.managers = c.managers;
    EXPECT_EQ(manager_text(c.managers), c.line);
    const std::vector<std::string> lines = status_text(st);
    // An assertion that stops the test, because the next line indexes the vector. The ten are
    // heading, rule, configured line, three settings, reboot line, manager line, container heading
    // and table, which puts the manager line at index 7.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[7], "   K3s Manager: " + c.line);
  }
}

TEST(StatusText, AfterARebootLine) {
  struct Case {
    const char* name;
    BootUnit unit;
    std::string line;
  };
  // The rows fix the order of the checks: a host without systemd is decided first, even when an
  // error is set, then an error gives "unknown", and only then does the enabled flag choose
  // between coming back and staying down. In the "unknown" row enabled keeps its default, so
  // testing that flag before the error would wrongly say "stays down".
  const std::vector<Case> cases = {
      {"no systemd", {.systemd = false}, "stays down (no systemd on this host)"},
      {"enabled", {.systemd = true, .unit = "u.service", .enabled = true}, "comes back (u.service enabled)"},
      {"not enabled",
       {.systemd = true, .unit = "u.service", .enabled = false},
       "stays down (u.service not enabled)"},
      {"unknown",
       {.systemd = true, .error = "systemd-escape: timed out"},
       "unknown (systemd-escape: timed out)"},
      {"no systemd wins over an error",
       {.systemd = false, .error = "x"},
       "stays down (no systemd on this host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerStatus st = worker_all_up();
    st.boot_unit = c.unit;
    // Index 6 is the line straight after the three settings and before the manager line; a new
    // line above it in status_text shifts this index and the one in the manager test.
    EXPECT_EQ(status_text(st)[6], "   After a reboot: " + c.line);
  }
}

// --- status --json ---------------------------------------------------------

TEST(StatusJsonRender, UpNeedsContainersManagerAndRedis) {
  struct Case {
    const char* name;
    // Receives a fresh copy of the all-up worker and spoils one part of it, so a wrong verdict
    // points to that part alone.
    std::function<void(WorkerStatus&)> change;
    bool up;
  };
  // The rows split the model in two. Being configured, a successful listing, a running container
  // for each of the two services, at least one manager process and an answering Redis decide the
  // verdict. Supervision, the tmux session, the boot unit and the accelerator figures are reported
  // but leave it true. Containers are matched by service and not counted: two containers of
  // fennrow-worker still leave info-worker missing, so the result is false.
  const std::vector<Case> cases = {
      {"everything up", [](WorkerStatus&) {}, true},
      {"not configured", [](WorkerStatus& s) { s.configured = false; }, false},
      {"containers could not be listed", [](WorkerStatus& s) { s.containers.error = "docker: not found"; },
       false},
      {"a service without a container", [](WorkerStatus& s) { s.containers.containers.pop_back(); }, false},
      {"a container exited", [](WorkerStatus& s) { s.containers.containers[1].state = "exited"; }, false},
      {"a container still starting", [](WorkerStatus& s) { s.containers.containers[1].health = "starting"; },
       false},
      {"both containers of one service, the other missing",
       [](WorkerStatus& s) { s.containers.containers[1].service = "fennrow-worker"; }, false},
      {"an extra container down beside both up",
       [](WorkerStatus& s) {
         // Service x is not one of the two the worker needs, so its exited state must not pull the
         // verdict down.
         s.containers.containers.push_back({.service = "x", .name = "x", .state = "exited"});
       },
       true},
      {"no manager process, its session left", [](WorkerStatus& s) { s.managers.clear(); }, false},
      {"manager without supervision", [](WorkerStatus& s) { s.managers[0].supervised = false; }, true},
      {"no tmux session for this account", [](WorkerStatus& s) { s.session_exists = false; }, true},
      {"redis does not answer",
       [](WorkerStatus& s) { s.control_plane_redis = {.reachable = false, .error = "Connection refused"}; },
       false},
      {"boot unit not enabled", [](WorkerStatus& s) { s.boot_unit.enabled = false; }, true},
      {"no survey figures",
       [](WorkerStatus& s) {
         s.accelerators.reset();
         s.accelerators_error = "no such file";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerStatus st = worker_all_up();
    c.change(st);
    EXPECT_EQ(worker_up(st), c.up);
    // The document has to carry the same verdict as worker_up, since a caller may read either one.
    EXPECT_EQ(status_json(st)["up"], c.up);
  }
}

TEST(StatusJsonRender, DocumentOfAConfiguredWorker) {
  WorkerStatus st = worker_all_up();
  // With one supervised and one unsupervised process the manager object as a whole says supervised
  // false, while each entry in processes keeps its own value.
  st.managers.push_back({.pid = 40, .user = "root", .supervised = false});
  st.containers.containers[1].health.reset();
  st.containers.containers[1].state = "exited";
  // Assigning a whole new struct also drops the unit name and the enabled flag, which is why the
  // document shows unit null and enabled false beside the error.
  st.boot_unit = {.systemd = true, .error = "systemd-escape: timed out"};
  st.control_plane_redis = {.reachable = false, .error = "Connection refused"};
  st.accelerators->platform.reset();
  // The two cleared accelerator values render differently: a missing platform becomes null, but a
  // missing gpu_size becomes the number 0.
  st.accelerators->gpu_size.reset();
  st.worker_ip.reset();
  // The comparison is on the dumped string, so it fixes the order of the keys and the compact form
  // as well as the values; an added or moved key must be changed here too. The exited info-worker
  // is listed as a container and also named in missing_services, because a service counts as
  // present only through a container that is up.
  EXPECT_EQ(
      status_json(st).dump(),
      R"({"configured":true,"control_plane":"10.1.2.3","worker_ip":null,"hw_token":"****7f3a",)"
      R"("containers":[{"service":"fennrow-worker","name":"fennrow_worker","state":"running","health":null,)"
      R"("up":true},{"service":"info-worker","name":"info_worker","state":"exited","health":null,"up":false}],)"
      R"("containers_source":"compose ps","containers_error":null,"missing_services":["info-worker"],)"
      R"("k3s_manager":{"session":"fennrow_k3s","running":true,"supervised":false,"session_exists":true,)"
      R"("processes":[{"pid":12,"user":"op","supervised":true},{"pid":40,"user":"root","supervised":false}]},)"
      R"("boot_unit":{"systemd":true,"unit":null,"enabled":false,"error":"systemd-escape: timed out"},)"
      R"("control_plane_redis":{"port":6379,"reachable":false,"error":"Connection refused"},)"
      R"("accelerators":{"platform":null,"gpu_count":2,"gpu_size":0},"accelerators_error":null,"up":false})");

  // The figures as found, and a listing that failed.
  st = worker_all_up();
  // Replacing the whole listing leaves no containers and no source, so both services are expected
  // as missing next to the error text.
  st.containers = {.error = "Command 'docker compose ps' timed out after 10 seconds"};
  // The session flag stays true while the processes go, which shows that running is taken from the
  // process list and not from the tmux session.
  st.managers.clear();
  // The document is const, and the const operator[] of nlohmann::json does not add a missing key
  // but requires it to exist, so each key looked up below has to be in the document, even where
  // its value is null.
  const nlohmann::ordered_json doc = status_json(st);
  EXPECT_EQ(doc["accelerators"].dump(), R"({"platform":"NVIDIA","gpu_count":2,"gpu_size":79.5})");
  EXPECT_EQ(doc["containers"].dump(), "[]");
  EXPECT_EQ(doc["containers_source"], nullptr);
  EXPECT_EQ(doc["containers_error"], "Command 'docker compose ps' timed out after 10 seconds");
  EXPECT_EQ(doc["missing_services"].dump(), R"(["fennrow-worker","info-worker"])");
  EXPECT_EQ(
      doc["k3s_manager"].dump(),
      R"({"session":"fennrow_k3s","running":false,"supervised":false,"session_exists":true,"processes":[]})");
}

TEST(StatusJsonRender, DocumentOfAnUnconfiguredWorker) {
  // Whatever else the model holds, an unconfigured worker is all nulls.
  WorkerStatus st = worker_all_up();
  // The two lists are the exception to the nulls: containers and missing_services are empty
  // arrays, so a reader can loop over them without a check. Nothing is named as missing here,
  // unlike after a failed listing on a configured worker, where both services are.
  st.configured = false;
  EXPECT_EQ(
      status_json(st).dump(),
      R"({"configured":false,"control_plane":null,"worker_ip":null,"hw_token":null,"containers":[],)"
      R"("containers_source":null,"containers_error":null,"missing_services":[],"k3s_manager":null,)"
      R"("boot_unit":null,"control_plane_redis":null,"accelerators":null,"accelerators_error":null,"up":false})");
}

}  // namespace
}  // namespace fennrow
