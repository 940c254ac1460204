/*
 * Checks the uninstall command as a sequence of steps against a host that exists only as scripted
 * answers: boot unit, containers, tmux session, daemon.json, Docker's apt source, then the worker
 * directory. Host builds the state after a full setup, a test overrides single answers, and run()
 * passes uninstall_worker through run_command to get an exit status. The checks then read the
 * console text and the recorded commands, since system files are touched only through commands.
 * The worker directory is the exception: it really exists in a temporary directory, so keeping or
 * purging it is checked on disk.
 */
#include "operate/uninstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "platform/command.h"
#include "platform/interrupt.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/interrupts.h"
#include "worker/host_record.h"

namespace fennrow {
namespace {

using testing::FakeWorld;
using testing::spit;
using testing::TempDir;
namespace hr = host_record;

// A fixed name although the worker directory is a new temporary one each time: the scripted
// systemd-escape answer supplies it, so expected texts need not depend on the path.
const std::string kUninstallUnit = "fennrow-worker@-srv-worker.service";
const std::string kDaemon = "/etc/docker/daemon.json";
// The two records have different jobs. This one holds what to put back; the .written one holds the
// bytes last written, and comparing it with the present daemon.json shows whether somebody edited
// the file since.
const std::string kBefore = "/var/lib/fennrow_cli/daemon.json.before";
const std::string kWritten = "/var/lib/fennrow_cli/daemon.json.written";
const std::string kApt = "/var/lib/fennrow_cli/docker-apt.written";
// The bytes go to a temporary file beside daemon.json, which replaces it in
// one rename.
const std::string kTmp = "/etc/docker/.daemon.json.k3Tq9z";
// The new content reaches the file through the standard input of tee, so input_of with this
// command gives exactly the bytes that were written.
const std::string kTeeTmp = "sudo tee " + kTmp;
const std::string kOriginal = "{\n  \"log-driver\": \"json-file\"\n}\n";
const std::string kOurs =
    "{\n  \"log-driver\": \"json-file\",\n  \"default-ulimits\": {\"nofile\": {\"Hard\": 1048576}}\n}\n";

/// A host after configure and provision: systemd runs, the boot unit is
/// installed, the session runs, daemon.json holds what configure wrote over
/// kOriginal, and configure wrote Docker's apt source.
struct Host {
  // Must stay declared before paths: members are initialised in the order of declaration, and
  // paths is built from dir.path().
  TempDir dir;
  FakeWorld w;
  WorkerPaths paths{dir.path() / "work", dir.path() / "work/.env", dir.path()};
  Host() {
    std::filesystem::create_directories(paths.work_dir);
    spit(paths.work_dir / "docker-compose.yaml", "services: {}\n");
    spit(paths.config_file, "HW_TOKEN=secret-token-1234\n");
    // The presence of this entry is what tells the code that systemd runs; a test erases it to get
    // a host without systemd.
    w.sysfiles.files["/run/systemd/system"] = "";
    w.runner.answer(
        {"systemd-escape", "--path", "--template=fennrow-worker@.service", paths.work_dir.string()}, 0,
        kUninstallUnit + "\n");
    w.runner.answer({"systemctl", "show", "-p", "LoadState", "--value", kUninstallUnit}, 0, "loaded\n");
    // The record keeps a flag for existence beside the bytes, so that a file that was empty can be
    // told from one that was not there.
    file(kBefore, hr::encode({.existed = true, .bytes = kOriginal}));
    file(kDaemon, kOurs);
    // The same bytes as daemon.json now holds, which means nobody has edited it and the restore
    // may go ahead.
    file(kWritten, kOurs);
    file(kApt, "x\n");
  }
  void file(const std::string& path, const std::string& bytes) {
    w.runner.answer({"sudo", "cat", path}, 0, bytes);
  }
  // Makes a path missing for each way the code may ask: cat fails with the usual message, "test !
  // -e" succeeds and "test -e" fails. Leaving one out could make the same path look present to one
  // check and absent to another.
  void absent(const std::string& path) {
    w.runner.answer({"sudo", "cat", path}, 1, "", "cat: " + path + ": No such file or directory\n");
    w.runner.answer({"sudo", "test", "!", "-e", path}, 0);
    w.runner.answer({"sudo", "test", "-e", path}, 1);
  }
  // Gives the exit status a user would see: 0 when the steps went through, 1 when some failed, and
  // 128 plus the signal number after an interrupt.
  int run(UninstallOptions o = {}) {
    return run_command(w.console, [&] { uninstall_worker(w.ctx, paths, o); });
  }
  // Compares the whole joined command line, so a command with one more argument does not count as
  // a match.
  bool ran(const std::string& command) const {
    auto all = w.runner.commands();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  /// The text given on standard input to a run.
  std::string input_of(const std::string& command) const {
    // Takes the first run of that command. The marker returned when there is none keeps "never
    // written" apart from "written with no bytes", which the empty-file case relies on.
    for (const auto& c : w.runner.calls)
      if (join_argv(c.spec.argv) == command) return c.spec.input_text;
    return "<not run>";
  }
};

TEST(Uninstall, TakesEverythingDownAndPutsDaemonJsonBack) {
  Host h;
  // Status 0 means the session exists, so the step goes on to kill it. The equals sign makes tmux
  // match the name exactly and not as a prefix, so a session with a longer name is not hit.
  h.w.runner.answer({"tmux", "has-session", "-t", "=fennrow_k3s:"}, 0);
  EXPECT_EQ(h.run(), 0) << h.w.console.output;
  const std::string dir = h.paths.work_dir.string();
  EXPECT_EQ(h.w.console.output,
            "🧹 Uninstalling Fennrow Worker...\n"
            "✅ Boot unit " +
                kUninstallUnit +
                ": disabled and stopped\n"
                "✅ Containers and network: taken down\n"
                "✅ tmux session fennrow_k3s: ended\n"
                "✅ /etc/docker/daemon.json: put back as it was before configure; Docker restarted\n"
                "✅ Docker apt source and keyring: removed (/etc/apt/sources.list.d/docker.list, "
                "/usr/share/keyrings/docker-archive-keyring.gpg)\n"
                "ℹ️  Docker itself stays installed: other software may use it\n"
                "ℹ️  Worker directory " +
                dir +
                " kept: .env and docker-compose.yaml in it still hold the hardware "
                "token (--purge removes it)\n"
                "✅ Uninstall finished\n");
  EXPECT_TRUE(h.ran("sudo systemctl disable --now " + kUninstallUnit));
  EXPECT_TRUE(h.ran("docker compose down -v --remove-orphans"));
  EXPECT_TRUE(h.ran("tmux kill-session -t =fennrow_k3s:"));
  EXPECT_EQ(h.input_of(kTeeTmp), kOriginal);
  // The original bytes replace the file in one rename, keeping its owner and
  // mode; then the records go and Docker restarts.
  const std::vector<std::string> all = h.w.runner.commands();
  // Starts at the existence check of daemon.json, the first command of the replacement, so the
  // reads that led to the decision stay out of the comparison.
  auto from = std::find(all.begin(), all.end(), "sudo test -e " + kDaemon);
  ASSERT_NE(from, all.end());
  // Ten commands in a row are compared as one list, so nothing may come in between. The temporary
  // file gets its owner, mode and a sync before the move, because from the rename on it is the
  // live file. The records are deleted only after the move, as they are the only way to repeat it,
  // and Docker restarts last so that it reads the restored file.
  EXPECT_EQ(
      std::vector<std::string>(from, std::min(from + 10, all.end())),
      (std::vector<std::string>{"sudo test -e " + kDaemon, "sudo mktemp /etc/docker/.daemon.json.XXXXXX",
                                kTeeTmp, "sudo chown --reference " + kDaemon + " " + kTmp,
                                "sudo chmod --reference " + kDaemon + " " + kTmp, "sudo sync " + kTmp,
                                "sudo mv -f -T " + kTmp + " " + kDaemon, "sudo sync /etc/docker",
                                "sudo rm -f " + kBefore + " " + kWritten, "sudo systemctl restart docker"}));
  EXPECT_TRUE(
      h.ran("sudo rm -f /etc/apt/sources.list.d/docker.list /usr/share/keyrings/docker-archive-keyring.gpg"));
  // Without purge the settings file outlives the uninstall, as the notice in the output says.
  EXPECT_TRUE(std::filesystem::exists(h.paths.config_file));
  // The compose project is taken down from the worker directory.
  for (const auto& c : h.w.runner.calls) {
    // Compose finds its project through the current directory, so a docker command started
    // elsewhere would not reach this worker's containers.
    if (c.spec.argv[0] == "docker") {
      EXPECT_EQ(c.spec.cwd, dir);
    }
  }
}

TEST(Uninstall, DaemonJsonOnlyWhereThisToolLeftIt) {
  struct Case {
    const char* name;
    std::function<void(Host&)> arrange;
    std::string line;
    std::string tee_input;  // "<not run>" when it is not written
    bool removed;           // sudo rm -f daemon.json
    bool restarted;
  };
  const std::string none = "<not run>";
  // The rows show the order of the decisions. No record, or an unreadable one, leaves the file
  // alone. Next the present bytes are compared with the earlier version: in the "already back" row
  // they equal kOriginal but not the written record, so checking the written record first would
  // report an edit. Only a file equal to the written record is put back or removed; a single added
  // space is enough to keep it.
  const std::vector<Case> cases = {
      {"no earlier version kept", [](Host& h) { h.absent(kBefore); },
       "✅ /etc/docker/daemon.json: this tool kept no earlier version, left as it is", none, false, false},
      {"it did not exist before",
       [](Host& h) { h.file(kBefore, hr::encode({.existed = false, .bytes = ""})); },
       "✅ /etc/docker/daemon.json: removed, as before configure; Docker restarted", none, true, true},
      {"an empty file before is not a missing one",
       [](Host& h) { h.file(kBefore, hr::encode({.existed = true, .bytes = ""})); },
       "✅ /etc/docker/daemon.json: put back as it was before configure; Docker restarted", "", false, true},
      {"already back as before", [](Host& h) { h.file(kDaemon, kOriginal); },
       "✅ /etc/docker/daemon.json: already as before configure", none, false, false},
      {"an operator edited it after configure", [](Host& h) { h.file(kDaemon, kOurs + " "); },
       "⚠️  /etc/docker/daemon.json was changed after this tool last wrote it: kept as it is (the "
       "version "
       "from before configure is in /var/lib/fennrow_cli/daemon.json.before)",
       none, false, false},
      {"an operator removed it after configure", [](Host& h) { h.absent(kDaemon); },
       "⚠️  /etc/docker/daemon.json was changed after this tool last wrote it: kept as it is (the "
       "version "
       "from before configure is in /var/lib/fennrow_cli/daemon.json.before)",
       none, false, false},
      {"a record that is not one", [](Host& h) { h.file(kBefore, "garbage\n"); },
       "❌ /etc/docker/daemon.json: the kept earlier version /var/lib/fennrow_cli/daemon.json.before is not "
       "readable",
       none, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Runs after the constructor of Host, so the answers it sets take the place of the ones given
    // there for the same command.
    c.arrange(h);
    // The exit status is not compared, since the rows differ in it by nature: one of them ends in
    // an error line.
    h.run();
    // The newlines on both sides make this a match of a complete line, so extra text before or
    // after it fails the test.
    EXPECT_NE(h.w.console.output.find("\n" + c.line + "\n"), std::string::npos) << h.w.console.output;
    EXPECT_EQ(h.input_of(kTeeTmp), c.tee_input);
    EXPECT_EQ(h.ran("sudo rm -f /etc/docker/daemon.json"), c.removed);
    EXPECT_EQ(h.ran("sudo systemctl restart docker"), c.restarted);
  }
}

TEST(Uninstall, AFailedStepIsReportedAndTheRestStillRun) {
  Host h;
  // Two steps fail at once, to show that they are counted and that the first failure does not hide
  // the second. The text given here as error output must appear after the exit status in the
  // step's own line.
  h.w.runner.answer({"docker", "compose", "down", "-v", "--remove-orphans"}, 1, "",
                    "Cannot connect to the Docker daemon\n");
  h.w.runner.answer({"sudo", "systemctl", "disable", "--now", kUninstallUnit}, 1, "", "Access denied\n");
  EXPECT_EQ(h.run(), 1);
  const std::string out = h.w.console.output;
  EXPECT_NE(out.find("\n❌ Boot unit: Command 'sudo systemctl disable --now " + kUninstallUnit +
                     "' returned non-zero exit status 1.: Access denied\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n❌ Containers and network: Command 'docker compose down -v --remove-orphans' returned "
                     "non-zero exit status 1.: Cannot connect to the Docker daemon\n"),
            std::string::npos)
      << out;
  // The steps after them ran all the same.
  EXPECT_TRUE(h.ran("sudo systemctl restart docker"));
  // The count is part of the text and takes a plural here, "2 failed steps"; a single failure
  // reads "1 failed step".
  EXPECT_TRUE(out.ends_with("❌ Uninstall finished with 2 failed steps\n")) << out;
}

// A restore that cannot replace the file leaves it, the records and Docker
// as they are, so that a second run tries again.
TEST(Uninstall, DaemonJsonNotReplacedKeepsTheRecords) {
  Host h;
  // Only the move fails, so the temporary file has already been created and filled by then, and
  // the step has something to clean up.
  h.w.runner.answer({"sudo", "mv", "-f", "-T", kTmp, kDaemon}, 1, "",
                    "mv: cannot move: Read-only file system\n");
  EXPECT_EQ(h.run(), 1);
  const std::string out = h.w.console.output;
  EXPECT_NE(out.find("\n❌ /etc/docker/daemon.json: Command 'sudo mv -f -T " + kTmp + " " + kDaemon +
                     "' returned non-zero exit status 1.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(h.ran("sudo rm -f " + kTmp));
  // Without the records a second run would find no earlier version and leave the file as it is,
  // and the original bytes would be lost.
  EXPECT_FALSE(h.ran("sudo rm -f " + kBefore + " " + kWritten));
  // The live file has not changed, so a restart would interrupt the host's containers for nothing.
  EXPECT_FALSE(h.ran("sudo systemctl restart docker"));
  EXPECT_TRUE(out.ends_with("❌ Uninstall finished with 1 failed step\n")) << out;
}

TEST(Uninstall, NothingLeftIsNothingToDo) {
  // A second run: the unit, the session and the records are gone.
  Host h;
  // systemctl show exits with 0 even for a unit it does not know, so the decision has to come from
  // the printed LoadState and not from the status.
  h.w.runner.answer({"systemctl", "show", "-p", "LoadState", "--value", kUninstallUnit}, 0, "not-found\n");
  h.w.runner.answer({"tmux", "has-session", "-t", "=fennrow_k3s:"}, 1, "", "can't find session\n");
  // The missing record alone is enough to leave daemon.json untouched, although the other answers
  // of Host still describe a file this tool wrote.
  h.absent(kBefore);
  h.absent(kApt);
  EXPECT_EQ(h.run(), 0) << h.w.console.output;
  const std::string out = h.w.console.output;
  for (const std::string& line :
       {"✅ Boot unit " + kUninstallUnit + ": not installed, nothing to do",
        std::string("✅ tmux session fennrow_k3s: not running, nothing to do"),
        std::string("✅ Docker apt source and keyring: not written by this tool, left as they are")})
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
  // Lists the prefixes of commands that change the host. The plain systemctl show passes because
  // only the form with sudo is refused, and docker compose down is not on the list: the records do
  // not tell whether containers are left, so it may run again.
  for (const auto& c : h.w.runner.commands()) {
    EXPECT_FALSE(c.starts_with("sudo systemctl") || c.starts_with("sudo rm") || c.starts_with("sudo tee") ||
                 c.starts_with("sudo mktemp") || c.starts_with("sudo mv") || c.starts_with("tmux kill"))
        << c;
  }
}

TEST(Uninstall, WithoutSystemdThereIsNoBootUnit) {
  Host h;
  h.w.sysfiles.files.erase("/run/systemd/system");
  h.run();
  EXPECT_NE(h.w.console.output.find("\n✅ Boot unit: systemd does not run here, nothing to do\n"),
            std::string::npos);
  // Not even the unit name is worked out, since systemd-escape comes with systemd and may be
  // missing on such a host.
  for (const auto& c : h.w.runner.commands()) EXPECT_EQ(c.find("systemd-escape"), std::string::npos);
}

TEST(Uninstall, DryRunChangesNothing) {
  Host h;
  h.w.runner.answer({"tmux", "has-session", "-t", "=fennrow_k3s:"}, 0);
  // Purge and yes are both set so that nothing but the dry-run flag stands between this call and
  // the removal of the directory; it also shows that no question is asked.
  EXPECT_EQ(h.run({.dry_run = true, .purge = true, .yes = true}), 0) << h.w.console.output;
  const std::string dir = h.paths.work_dir.string();
  EXPECT_EQ(
      h.w.console.output,
      "🧹 Uninstalling Fennrow Worker (dry run: nothing is changed)...\n"
      "🔎 Would disable and stop the boot unit " +
          kUninstallUnit +
          "\n"
          "🔎 Would take the containers and network down (docker compose down -v --remove-orphans)\n"
          "🔎 Would end the tmux session fennrow_k3s and the K3s manager in it\n"
          "🔎 Would put back the bytes it had before configure for /etc/docker/daemon.json, then restart "
          "Docker\n"
          "🔎 Would remove /etc/apt/sources.list.d/docker.list and "
          "/usr/share/keyrings/docker-archive-keyring.gpg\n"
          "ℹ️  Docker itself stays installed: other software may use it\n"
          "🔎 Would remove the worker directory " +
          dir +
          " and everything in it\n"
          "✅ Dry run finished: nothing was changed\n");
  // Only reads ran.
  for (const auto& c : h.w.runner.commands()) {
    // A list of permitted commands, not of refused ones, so any new command in a dry run fails
    // here until it is added as a read. The docker compose down of a real run is not among them.
    const bool read = c.starts_with("sudo cat ") || c.starts_with("systemd-escape ") ||
                      c.starts_with("systemctl show ") || c.starts_with("tmux has-session ");
    EXPECT_TRUE(read) << c;
  }
  EXPECT_TRUE(std::filesystem::exists(h.paths.config_file));
}

TEST(Uninstall, PurgeAsksUnlessYes) {
  struct Case {
    const char* name;
    bool yes;
    std::optional<std::string> answer;
    bool removed;
  };
  const Case cases[] = {
      {"--yes", true, std::nullopt, true},
      {"answered y", false, "y", true},
      {"answered no", false, "no", false},
      {"no answer", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // A row without an answer leaves the input queue empty, as when standard input has ended; that
    // must count as a no.
    if (c.answer) h.w.console.input.push_back(*c.answer);
    // Declining is a choice and not a failed step, so the status is 0 in each row, whether the
    // directory goes or stays.
    EXPECT_EQ(h.run({.dry_run = false, .purge = true, .yes = c.yes}), 0) << h.w.console.output;
    EXPECT_EQ(std::filesystem::exists(h.paths.work_dir), !c.removed);
    const bool asked = h.w.console.output.find("Remove the worker directory " + h.paths.work_dir.string() +
                                               " and everything in it? [y/N] ") != std::string::npos;
    // The question has to appear exactly when --yes is absent; checking only the directory would
    // miss a prompt shown despite --yes.
    EXPECT_EQ(asked, !c.yes);
  }
}

using UninstallInterrupted = testing::InterruptsCaught;

// A signal during one step ends the run there, as the real runner does: it
// notes the signal, throws the interrupt and starts nothing more. No later
// step runs, --purge without --yes does not ask (an answer waits that would
// remove the directory), and the command ends with the one interrupted line.
TEST_F(UninstallInterrupted, NoStepRunsAfterTheSignalAndNothingIsAsked) {
  const std::string boot = "✅ Boot unit " + kUninstallUnit + ": disabled and stopped";
  const std::string down = "✅ Containers and network: taken down";
  const std::string session = "✅ tmux session fennrow_k3s: ended";
  struct Case {
    std::string during;
    int sig;
    std::vector<std::string> steps_before;  // the lines of the steps that finished
    const char* name;
  };
  // Each row stops in a different step with a different signal. The last one arrives during the
  // Docker restart, the final command of the daemon.json step, so that step has no line of its own
  // yet and only the three before it are expected.
  const Case cases[] = {
      {"sudo systemctl disable --now " + kUninstallUnit, SIGINT, {}, "SIGINT"},
      {"docker compose down -v --remove-orphans", SIGTERM, {boot}, "SIGTERM"},
      {"sudo systemctl restart docker", SIGHUP, {boot, down, session}, "SIGHUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    // The noted signal is state of the whole process and outlasts a row; left set, it would make
    // the handler throw at the first command of the next one.
    clear_interrupt();
    Host h;
    h.w.runner.answer({"tmux", "has-session", "-t", "=fennrow_k3s:"}, 0);
    h.w.console.input.push_back("y");
    // Stands in for the real runner on each command. It sends the signal to this very process, so
    // the installed signal handling is exercised too, then throws if a signal was noted. Returning
    // nothing lets the scripted answers serve the commands before the chosen one.
    h.w.runner.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
      if (join_argv(spec.argv) == c.during) ::kill(::getpid(), c.sig);
      throw_if_interrupted();
      return std::nullopt;
    };
    // The shell's convention for a command ended by a signal: SIGINT is 2 and gives 130, SIGTERM
    // is 15 and gives 143, SIGHUP is 1 and gives 129.
    EXPECT_EQ(h.run({.dry_run = false, .purge = true, .yes = false}), 128 + c.sig);
    std::vector<std::string> expected = {"🧹 Uninstalling Fennrow Worker..."};
    expected.insert(expected.end(), c.steps_before.begin(), c.steps_before.end());
    expected.push_back(std::string("❌ Interrupted by ") + c.name +
                       ": the run was stopped; run the command again");
    // The complete list of lines is compared, so a summary, a failed-step line or the purge
    // question after the interrupt would show up as a difference.
    EXPECT_EQ(h.w.console.lines(), expected) << h.w.console.output;
    const std::vector<std::string> all = h.w.runner.commands();
    ASSERT_FALSE(all.empty());
    // The runner records a command even when its handler throws, so the interrupted command itself
    // must be the last entry.
    EXPECT_EQ(all.back(), c.during) << "a command ran after the signal";
    EXPECT_TRUE(std::filesystem::exists(h.paths.work_dir));
  }
}

}  // namespace
}  // namespace fennrow
