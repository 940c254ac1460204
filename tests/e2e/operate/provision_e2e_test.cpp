// `provision` run as the built binary: a real redis-server on loopback as the
// control plane, real tmux on a private socket, real python3 for the venv
// probe, stand-ins for docker, sudo, apt and ntpdate, and in .venv a
// stand-in pip and a python that answers the package check from
// module-report (every module from the distribution by default) and is the
// real one otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/e2e.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"
#include "tests/support/transcripts.h"

namespace fennrow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRule50(50, '=');
// The summary shows this value masked: of its 19 characters the first 15 become asterisks and
// "cdef" stays readable, which the first test spells out.
const std::string kToken = "hw-0123456789abcdef";

// Matches the whole argument list joined by spaces, so a changed option falls through to a silent
// exit 0. The working directory is logged before the match, failing calls included. `stop` fails
// on purpose: a worker that was not running must not end provisioning. With fail-up present,
// `compose up` writes one line to each stream, so a test can tell where the two end up in the
// error text.
const char* const kDockerStandin = R"(echo "$PWD" >> "$STANDIN_DIR/docker-cwd.log"
case "$*" in
  "compose up --build --force-recreate -d")
    if [ -e "$STANDIN_DIR/fail-up" ]; then
      echo "Step 1/4 : FROM fennrow/base"
      echo "failed to solve: fennrow/base: not found" >&2
      exit 17
    fi
    echo " Container fennrow_worker  Started" ;;
  "compose ps")
    printf 'NAME             IMAGE            STATUS\nfennrow_worker   fennrow-worker   Up 5 seconds\ninfo_worker      info-worker      Up 5 seconds\n' ;;
  "stop fennrow_worker info_worker")
    echo "Error response from daemon: No such container: fennrow_worker" >&2; exit 1 ;;
  "info --format {{.ServerVersion}}")
    echo "26.1.5+dfsg1" ;;
esac
exit 0)";

/// Records "tmux args..." like every stand-in, keeps each typed text on a
/// line of typed.txt, then hands over to the real tmux.
const char* const kTmuxWrapper = R"([ "$1" = send-keys ] && printf '%s\n' "$4" >> "$STANDIN_DIR/typed.txt"
exec /usr/bin/tmux "$@")";

// Writes its working directory, sys.prefix and arguments one per line. sys.prefix is the root of
// the environment in use, so it shows whether the script ran under .venv or the system's python.
const char* const kSutScript = R"(import os, sys
with open(os.environ["STANDIN_DIR"] + "/sut.txt", "w") as f:
    f.write("\n".join([os.getcwd(), sys.prefix] + sys.argv) + "\n")
print("sut: system info sent")
)";

// Writes to a .part file and renames it, so a reader that finds manager.txt finds it complete. The
// long sleep keeps the process alive to be counted and killed, yet lets a stray one end by itself.
const char* const kManagerScript = R"(import os, time
out = os.environ["STANDIN_DIR"] + "/manager.txt"
with open(out + ".part", "w") as f:
    f.write(os.getcwd() + "\n" + os.environ.get("VIRTUAL_ENV", "") + "\n")
os.replace(out + ".part", out)
time.sleep(600)
)";

/// .venv/bin/python: the package check (python -c TEXT MODULE...) is
/// recorded and answered from module-report, or with every module from the
/// distribution; anything else is the real interpreter of the environment.
const char* const kVenvPython = R"(#!/bin/bash
if [ "$1" = -c ]; then
  shift 2
  { printf 'python -c CHECK'; printf ' %q' "$@"; printf '\n'; } >> "$STANDIN_LOG"
  if [ -f "$STANDIN_DIR/module-report" ]; then /bin/cat "$STANDIN_DIR/module-report"; exit 0; fi
  for m in "$@"; do printf '%s\tok\t/usr/lib/python3/dist-packages/%s/__init__.py\n' "$m" "$m"; done
  exit 0
fi
exec -a "$0" /usr/bin/python3 "$@"
)";

/// The recording line a stand-in writes for one argument (bash's %q).
std::string q(const std::string& arg) {
  RealProcessRunner runner;
  RunResult r = runner.run({.argv = {"/bin/bash", "-c", "printf %q \"$1\"", "_", arg}});
  return r.out;
}

// A final newline adds no empty element, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "", "b". Empty text gives an empty list.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unterminated last line runs to the end of the text; start then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Ends every line with a newline, the last one too, so an empty string in the list stands for a
// blank line in the expected output.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// An empty worker_ip leaves "WORKER_IP=" blank, which makes provision look the address up; an
// empty server_ip makes it stop with an incomplete configuration. The comment and the blank keys
// give the rewrite test something that must survive unchanged.
std::string env_file(const std::string& server_ip, const std::string& worker_ip, const fs::path& home) {
  return "SERVER_IP=" + server_ip + "\nWORKER_IP=" + worker_ip + "\nHW_TOKEN=" + kToken +
         "\nGPU_COUNT=0\nGPU_SIZE=0\nWORKER_HOME=" + home.string() +
         "\n\n# API Keys for model access (set your actual keys here if needed)\nNGC_API_KEY=\nHF_TOKEN=\n";
}

// Gives each test its own sandbox, tmux server and, on request, redis. Member order matters:
// tmux_dir is computed from sb, and members are destroyed in reverse, so redis goes before the
// sandbox that holds its working directory.
class ProvisionE2E : public ::testing::Test {
 protected:
  Sandbox sb;
  fs::path tmux_dir = sb.root() / "tmux";
  // Null until start_redis is called; tests that need an unreachable control plane leave it so.
  std::unique_ptr<BackgroundProcess> redis;

  ProvisionE2E() {
    fs::create_directories(tmux_dir);
    // The tool's tmux, the wrapper and the tmux() helper have to share this directory, or they
    // would talk to different servers. It also keeps sessions of the user running the tests out of
    // reach.
    sb.env["TMUX_TMPDIR"] = tmux_dir.string();
    // Cuts pip off from the host's configuration and from package indexes, so results do not
    // depend on the machine or the network.
    sb.env["PIP_CONFIG_FILE"] = "/dev/null";
    sb.env["PIP_NO_INDEX"] = "1";
    sb.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
    sb.standin("docker", kDockerStandin);
    // Runs its arguments after being recorded, so one privileged command shows up twice in the
    // log: "sudo apt update -y", then "apt update -y".
    sb.standin("sudo", "exec \"$@\"");
    sb.standin("apt");
    sb.standin("apt-get");
    // Fails like a host without a reachable time server; provisioning must print a warning and
    // carry on.
    sb.standin("ntpdate", "echo 'no server suitable for synchronization found' >&2; exit 1");
    sb.standin("tmux", kTmuxWrapper);
    sb.link_host_program("python3");
  }

  // Ends sessions a test left running, with the manager inside. The body runs before members are
  // destroyed, so tmux_dir and its socket still exist. Without a server the command fails, and
  // that is ignored.
  ~ProvisionE2E() override { tmux({"kill-server"}); }

  /// The real tmux on the test's private socket; its trimmed output.
  std::string tmux(std::vector<std::string> args) const {
    // The absolute path goes around the wrapper, so the tests' own queries do not appear in the
    // recorded calls or in typed.txt.
    args.insert(args.begin(), "/usr/bin/tmux");
    const RunSpec spec{
        .argv = std::move(args),
        .input = Input::Closed,
        .env = {"TMUX_TMPDIR=" + tmux_dir.string(), "PATH=/usr/bin:/bin", "HOME=" + sb.home().string()}};
    RunResult r = RealProcessRunner().run(spec);
    // The exit status is not looked at: with no server running the result is simply "", which
    // tests use to show that no session exists. Newlines between several lines of output stay.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  /// A real redis-server on a loopback address of its own, port 6379.
  std::string start_redis() {
    // The settings file names a host but no port, so tests running side by side need different
    // addresses rather than different ports.
    std::string address = free_loopback_address(6379);
    // Saving is turned off in both forms, so no data file is written. Staying in the foreground
    // keeps the server a child that the handle refers to.
    redis = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/redis-server", "--bind", address, "--port", "6379", "--save", "",
                                 "--appendonly", "no", "--dir", sb.root().string(), "--daemonize", "no"});
    // Without this wait provision could reach its connection test before the server listens. It
    // throws because an ASSERT macro cannot be used in a function that returns a value.
    if (!wait_until_accepting(address, 6379, 10s)) throw std::runtime_error("redis-server did not start");
    return address;
  }

  /// A configured worker directory: settings, the two scripts, and a .venv
  /// whose pip is a stand-in.
  void make_worker(const fs::path& dir, const std::string& server_ip, bool with_venv = true) {
    // Also creates dir itself, so a test may pass a path that does not exist yet.
    fs::create_directories(dir / "fennrow_worker");
    spit(dir / ".env", env_file(server_ip, "203.0.113.7", dir));
    // The rewrite test later expects this mode to survive an update of the file.
    fs::permissions(dir / ".env", fs::perms(0600));
    spit(dir / "fennrow_worker" / "sut.py", kSutScript);
    spit(dir / "k3s_manager.py", kManagerScript);
    // For tests that end before the environment is needed, or that want provision to deal with a
    // missing or broken one.
    if (!with_venv) return;
    RunResult made =
        RealProcessRunner().run(RunSpec{.argv = {"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                                                 "--without-pip", (dir / ".venv").string()}});
    // A failure here returns from make_worker only; the calling test goes on.
    ASSERT_TRUE(made.ok()) << made.err;
    // provision takes an environment without bin/pip for broken and rebuilds it, so the file has
    // to exist. It also records its calls: no expected list contains a pip line, so any use of it
    // would show.
    fs::path pip = dir / ".venv" / "bin" / "pip";
    spit(pip,
         "#!/bin/bash\n{ printf 'pip'; for a in \"$@\"; do printf ' %q' \"$a\"; done; printf '\\n'; } >> "
         "\"$STANDIN_LOG\"\n");
    fs::permissions(pip, fs::perms(0755));
    const fs::path python = dir / ".venv" / "bin" / "python";
    // venv makes this a symbolic link to the system's interpreter. Writing without removing it
    // first would follow the link and aim at the target instead of replacing the entry.
    fs::remove(python);
    spit(python, kVenvPython);
    fs::permissions(python, fs::perms(0755));
  }

  /// Polls the pane's current directory until it is `want` (or 30 s pass).
  std::string wait_for_pane_path(const fs::path& want) const {
    std::string seen;
    // 300 rounds of 100 ms make the 30 s, plus the time the tmux calls take. On a timeout the last
    // path seen is returned, so the failed comparison shows where the pane was.
    for (int i = 0; i < 300; ++i) {
      // "=" asks for the exact session name instead of a prefix match, and the trailing colon
      // selects that session's current window.
      seen = tmux({"display-message", "-p", "-t", "=fennrow_k3s:", "#{pane_current_path}"});
      if (seen == want.string()) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  /// Waits (up to 30 s) for a file that its writer moves into place whole.
  std::string wait_for_file(const fs::path& p) const {
    // Returns at once if the file is already there, so a caller waiting for a new manager must
    // remove the old manager.txt before triggering the start.
    for (int i = 0; i < 300 && !fs::exists(p); ++i) std::this_thread::sleep_for(100ms);
    return slurp(p);
  }

  // Fits only a run whose .env holds the worker address make_worker writes. The last line is
  // printed before the connection result is known, so failing runs show it too.
  std::vector<std::string> head_lines(const std::string& server_ip) const {
    return {"🚀 Provisioning Fennrow Worker...", kRule50, "📍 Using configured worker IP: 203.0.113.7",
            "🔗 Testing connection to control plane " + server_ip + "..."};
  }

  /// The run ended at the connection test with the tool's two lines, before any Docker run.
  void expect_cannot_connect(const CliRun& run, const std::string& address) const {
    // An empty call log rules out more than Docker: sudo, apt and tmux would have been recorded
    // there as well.
    EXPECT_EQ(run.status, 1);
    auto expected = head_lines(address);
    expected.push_back("❌ Cannot connect to Redis on " + address + ":6379");
    expected.push_back("   Please check if the control plane is running and accessible.");
    EXPECT_EQ(run.out, join_lines(expected));
    EXPECT_TRUE(sb.calls().empty());
  }
};

TEST_F(ProvisionE2E, StartsTheWorkerAgainstARealRedisAndReplacesTheSessionNextTime) {
  const std::string redis_ip = start_redis();
  const fs::path work = sb.work();
  make_worker(work, redis_ip);
  // Without --worker_ip the run must leave the settings file byte for byte as it was.
  const std::string env_before = slurp(work / ".env");

  CliRun run = sb.run({"provision"});

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // What the real programs add: the stand-in's container table, the clock
  // sync that fails here (sudo ntpdate), the survey script's own line; the
  // worker directory already has its .venv.
  std::vector<std::string> bootstrap = erased(kBootstrapLines, {"📦 Creating Python virtual environment..."});
  bootstrap = inserted_after(bootstrap, "✅ ntpdate is installed",
                             {"⚠️  Warning: Could not sync the clock: Command 'sudo ntpdate 127.0.0.1' "
                              "returned non-zero exit status 1."});
  bootstrap =
      inserted_after(bootstrap, "🔍 Running system info collection (sut.py)...", {"sut: system info sent"});
  // Compares the whole output, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(run.out, lines_text(provision_lines({.worker_ip = "203.0.113.7",
                                                 .server_ip = redis_ip,
                                                 .table = {"NAME             IMAGE            STATUS",
                                                           "fennrow_worker   fennrow-worker   Up 5 seconds",
                                                           "info_worker      info-worker      Up 5 seconds"},
                                                 .bootstrap = bootstrap,
                                                 .masked_token = "***************cdef"})));
  EXPECT_EQ(run.err, "");

  const std::string cd_text = "cd '" + work.string() + "'";
  // The text typed into the session holds the resolved path of the binary, so symbolic links have
  // to be resolved here too.
  const std::string supervise_text = "'" + fs::canonical(built_binary()).string() + "' supervise";
  // Fixes the order as well as the set: cleanup comes before the start, the package check before
  // the session, and the old session is killed before the new one is made, even on a first run
  // with nothing to kill.
  EXPECT_EQ(sb.calls(), (std::vector<std::string>{
                            "docker stop fennrow_worker info_worker",
                            "docker rm -f fennrow_worker info_worker",
                            "docker network rm fennrow-worker-network",
                            "docker compose down -v --remove-orphans",
                            "docker compose up --build --force-recreate -d",
                            "docker compose ps",
                            "sudo apt install ntpdate -y",
                            "apt install ntpdate -y",
                            "sudo ntpdate 127.0.0.1",
                            "ntpdate 127.0.0.1",
                            "python -c CHECK psutil docker uvicorn fastapi",
                            "tmux kill-session -t =fennrow_k3s:",
                            "tmux new-session -d -s fennrow_k3s",
                            "tmux send-keys -t =fennrow_k3s: " + q(cd_text) + " C-m",
                            "tmux send-keys -t =fennrow_k3s: " + q("source .venv/bin/activate") + " C-m",
                            "tmux send-keys -t =fennrow_k3s: " + q(supervise_text) + " C-m",
                        }));
  // typed.txt keeps the raw text that reached tmux, while the call log above holds it quoted by
  // bash.
  EXPECT_EQ(slurp(sb.root() / "typed.txt"),
            cd_text + "\nsource .venv/bin/activate\n" + supervise_text + "\n");
  // Six entries for the six docker calls above; compose finds its project through the working
  // directory, so none may run elsewhere.
  EXPECT_EQ(split_lines(slurp(sb.root() / "docker-cwd.log")), std::vector<std::string>(6, work.string()));
  // The survey script runs from its own directory, under .venv, with the control plane's address
  // as its option.
  EXPECT_EQ(slurp(sb.root() / "sut.txt"),
            join_lines({(work / "fennrow_worker").string(), (work / ".venv").string(),
                        (work / "fennrow_worker" / "sut.py").string(), "--server-ip", redis_ip}));

  // The session changed into the worker directory, activated .venv and runs the manager.
  EXPECT_EQ(wait_for_file(sb.root() / "manager.txt"), join_lines({work.string(), (work / ".venv").string()}));
  EXPECT_EQ(wait_for_pane_path(work), work.string());
  // The throwaway environment used to probe for venv support must not stay behind.
  EXPECT_FALSE(fs::exists(work / ".test-venv"));
  EXPECT_EQ(slurp(work / ".env"), env_before);

  // A second provisioning kills the first manager's session before starting its own.
  const std::string first_pane = tmux({"display-message", "-p", "-t", "=fennrow_k3s:", "#{pane_pid}"});
  // Otherwise the wait below would be satisfied by the first manager's file.
  fs::remove(sb.root() / "manager.txt");
  CliRun again = sb.run({"provision"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, run.out);
  wait_for_file(sb.root() / "manager.txt");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "fennrow_k3s");
  // One session with an unchanged name could still be the old one; a new pane PID shows it was
  // replaced.
  EXPECT_NE(tmux({"display-message", "-p", "-t", "=fennrow_k3s:", "#{pane_pid}"}), first_pane);
}

/// The PIDs of the processes whose argument list is exactly `argv`.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string want;
  // /proc lists arguments each followed by a NUL byte. Adding the character '\0' keeps that byte,
  // where adding the string "\0" would add nothing. {"a", "b"} becomes the four bytes a, NUL, b,
  // NUL.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Names that are not purely digits, such as "self" or "meminfo", are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit during the scan. The read then gives an empty string, which cannot equal
    // the text built from a non-empty argv.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == want) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

TEST_F(ProvisionE2E, AKilledManagerComesBackBootAndItsWatchBringBackAllButAStoppedWorker) {
  const std::string redis_ip = start_redis();
  const fs::path work = sb.work();
  make_worker(work, redis_ip);
  // The .venv/bin/python script replaces itself using `exec -a "$0"`, so the real interpreter
  // shows this path as its first argument. The full path also tells this sandbox's manager from
  // those of other tests.
  const std::vector<std::string> manager = {(work / ".venv" / "bin" / "python").string(), "k3s_manager.py"};
  CliRun provisioned = sb.run({"provision"});
  ASSERT_EQ(provisioned.status, 0) << provisioned.out << provisioned.err;
  wait_for_file(sb.root() / "manager.txt");
  std::vector<pid_t> first = processes_running(manager);
  ASSERT_EQ(first.size(), 1u);

  // kill -9 of the manager: the supervisor in the session starts a new one
  // and says why the old one ended.
  fs::remove(sb.root() / "manager.txt");
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  EXPECT_EQ(wait_for_file(sb.root() / "manager.txt"), join_lines({work.string(), (work / ".venv").string()}));
  std::vector<pid_t> second = processes_running(manager);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_NE(
      tmux({"capture-pane", "-p", "-t", "=fennrow_k3s:"}).find("K3s Manager was killed by signal 9 (KILL)"),
      std::string::npos);

  // A reboot loses the tmux server; boot starts the session again.
  tmux({"kill-server"});
  // Clears the traces of provisioning, so what is found afterwards comes from boot.
  fs::remove(sb.root() / "manager.txt");
  fs::remove(sb.root() / "calls.log");
  CliRun boot = sb.run({"boot"});
  ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
  EXPECT_EQ(boot.out,
            join_lines({"🔁 Bringing the Fennrow Worker back up...", "✅ Docker answers",
                        "✅ Control plane connection successful", "🐳 Starting Docker containers (no build)...",
                        "✅ Containers running", "🚀 Starting K3s Manager...",
                        "✅ K3s Manager started in tmux session 'fennrow_k3s'", "🎉 Worker is back up"}));
  wait_for_file(sb.root() / "manager.txt");
  const std::vector<std::string> calls = sb.calls();
  // boot must reuse the existing images; only this call is looked for, and the others are left
  // open.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "docker compose up -d --no-build"), calls.end());

  // Run by its unit (INVOCATION_ID, as systemd sets it), boot stays to
  // watch the supervision: it starts the session again when the supervisor
  // is killed, and a stop signal ends the session, the supervisor and the
  // manager, and the watch with 128 + the signal.
  // Other tests' supervisors run the same command line elsewhere.
  auto supervisors = [&] {
    std::vector<pid_t> here;
    for (pid_t pid : processes_running({fs::canonical(built_binary()).string(), "supervise"})) {
      std::error_code ec;
      // A supervisor works in its own worker directory, which tells it from others. If the process
      // is gone by now, the error code variant returns an empty path instead of throwing, and the
      // PID is skipped.
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == work) here.push_back(pid);
    }
    return here;
  };
  // Set around this one start: the later boot goes through sb.run and has to return instead of
  // staying to watch.
  sb.env["INVOCATION_ID"] = "e2e-unit";
  BackgroundRun unit(sb, {"boot"}, std::nullopt, "unit");
  sb.env.erase("INVOCATION_ID");
  const std::string watching =
      "👀 Keeping the K3s Manager's supervision running in tmux session 'fennrow_k3s' (looked at every "
      "second)\n";
  ASSERT_TRUE(eventually([&] { return unit.out().find(watching) != std::string::npos; }, 60s)) << unit.out();
  // Once the watch has seen the supervisor, it starts a session again at
  // once when that is gone (before, it gives the session boot found 15 s).
  std::this_thread::sleep_for(1500ms);
  const std::vector<pid_t> killed = supervisors();
  // Exactly one is required, because the test kills the first entry and compares its PID with the
  // successor's.
  ASSERT_EQ(killed.size(), 1u);
  fs::remove(sb.root() / "manager.txt");
  ASSERT_EQ(::kill(killed[0], SIGKILL), 0);
  // The new supervisor ends the orphaned manager before it starts its own.
  wait_for_file(sb.root() / "manager.txt");
  // Polled because the old manager and the new one may briefly be alive together.
  EXPECT_TRUE(eventually([&] { return processes_running(manager).size() == 1; }, 30s));
  const std::vector<pid_t> again = supervisors();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], killed[0]);
  unit.signal(SIGTERM);
  const CliRun unit_end = unit.wait(60s);
  // SIGTERM is 15, so the expected status is 143.
  EXPECT_EQ(unit_end.status, 128 + SIGTERM) << unit_end.out << unit_end.err;
  // Starting the match at the watching line also shows that exactly one restart was reported
  // between the start of the watch and the signal.
  EXPECT_TRUE(
      unit_end.out.ends_with(watching +
                             "⚠️  The K3s Manager's supervision is not running: starting tmux session "
                             "'fennrow_k3s' again\n"
                             "✅ K3s Manager started in tmux session 'fennrow_k3s'\n"
                             "🛑 Ending tmux session 'fennrow_k3s' and the K3s Manager in it\n"
                             "❌ Interrupted by SIGTERM: the run was stopped; run the command again\n"))
      << unit_end.out;
  EXPECT_EQ(unit_end.err, "");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "");
  EXPECT_TRUE(eventually([&] { return processes_running(manager).empty(); }, 30s));
  EXPECT_TRUE(supervisors().empty());

  // After stop, boot leaves the worker down: no containers, no session.
  ASSERT_EQ(sb.run({"stop"}).status, 0);
  tmux({"kill-server"});
  // `stop` may have recorded calls of its own; dropping the log makes the empty list below speak
  // for boot alone.
  fs::remove(sb.root() / "calls.log");
  boot = sb.run({"boot"});
  ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
  EXPECT_EQ(boot.out, join_lines({"🔁 Bringing the Fennrow Worker back up...",
                                  "🛑 The worker was stopped with 'fennrow_cli stop'; it stays down until "
                                  "'fennrow_cli provision'"}));
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "");
}

TEST_F(ProvisionE2E, SessionLandsInAWorkerDirectoryWithAwkwardCharacters) {
  const std::string redis_ip = start_redis();
  // Spaces, a single quote, a dollar sign, backslashes, double quotes and backticks would each be
  // split or interpreted by the session's shell if the path were typed unquoted.
  const fs::path work = sb.root() / "-lead it's $HOME \\back\\ \"dq\" `x` dir";
  make_worker(work, redis_ip);

  CliRun run = sb.run_in(work, {"provision"});

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✅ K3s Manager started in tmux session 'fennrow_k3s'\n"), std::string::npos)
      << run.out;
  // Inside single quotes the shell takes everything literally except the single quote itself. That
  // one is written as '\'' (close, escaped quote, reopen), so "it's" becomes "it'\''s".
  EXPECT_EQ(split_lines(slurp(sb.root() / "typed.txt"))[0],
            "cd '" + sb.root().string() + "/-lead it'\\''s $HOME \\back\\ \"dq\" `x` dir'");
  EXPECT_EQ(wait_for_pane_path(work), work.string());
}

TEST_F(ProvisionE2E, GivenAddressRewritesTheSettingsFileAndAFailedStartEndsTheRun) {
  const std::string redis_ip = start_redis();
  const fs::path work = sb.work();
  make_worker(work, redis_ip, false);
  const std::string env_before = slurp(work / ".env");
  spit(sb.root() / "fail-up", "");

  CliRun run = sb.run({"provision", "--worker_ip", "198.51.100.9"});

  EXPECT_EQ(run.status, 1);
  // Docker's stderr follows the error heading and its stdout comes after it. The empty strings are
  // the blank lines that follow the two captured texts.
  EXPECT_EQ(run.out, join_lines({"🚀 Provisioning Fennrow Worker...", kRule50,
                                 "📍 Using user-provided worker IP: 198.51.100.9",
                                 "📝 Updating .env file with custom worker IP...", "✅ .env file updated",
                                 "🔗 Testing connection to control plane " + redis_ip + "...",
                                 "✅ Control plane connection successful",
                                 "🧹 Cleaning up existing containers and networks...",
                                 "✅ Cleanup completed", "🐳 Starting Docker containers...",
                                 "❌ Error starting containers: failed to solve: fennrow/base: not found", "",
                                 "   stdout: Step 1/4 : FROM fennrow/base", ""}));
  EXPECT_EQ(run.err, "");
  std::string env_after = env_before;
  env_after.replace(env_after.find("WORKER_IP=203.0.113.7"), 21, "WORKER_IP=198.51.100.9");
  EXPECT_EQ(slurp(work / ".env"), env_after);
  EXPECT_EQ(mode_of(work / ".env"), 0600u);
  // The list ends at the failed start: no `compose ps`, no clock sync and no session.
  EXPECT_EQ(sb.calls(),
            (std::vector<std::string>{
                "docker stop fennrow_worker info_worker", "docker rm -f fennrow_worker info_worker",
                "docker network rm fennrow-worker-network", "docker compose down -v --remove-orphans",
                "docker compose up --build --force-recreate -d"}));
}

TEST_F(ProvisionE2E, ClosedRedisPortEndsBeforeAnyDockerRun) {
  // Nothing listens on this address, so the connection is refused at once, unlike the silent case
  // below.
  const std::string address = free_loopback_address(6379);
  make_worker(sb.work(), address, false);
  expect_cannot_connect(sb.run({"provision"}), address);
}

TEST_F(ProvisionE2E, SilentControlPlaneFailsAfterTheFiveSecondLimit) {
  const std::string address = free_loopback_address(6379);
  // With the smallest backlog already filled, the kernel leaves further connection attempts
  // unanswered, so the client neither connects nor gets a refusal.
  Listener full(address, 6379, 0);
  full.fill_backlog();
  make_worker(sb.work(), address, false);

  // The steady clock is not moved by time adjustments, so the measured span is real elapsed time.
  auto start = std::chrono::steady_clock::now();
  CliRun run = sb.run({"provision"});
  auto waited = std::chrono::steady_clock::now() - start;

  expect_cannot_connect(run, address);
  // The attempt waited out its limit: not less, and far from the kernel's own minutes.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 30s);
}

TEST_F(ProvisionE2E, ControlPlaneWithoutAnIPv4AddressIsAnError) {
  // A DNS label may have at most 63 characters; 64 is the shortest one that is too long.
  const std::string long_label(64, 'c');
  struct Case {
    std::string server_ip;
    std::string line;
  };
  // The four cases cover an empty label, an overlong label, an address with a port attached and an
  // IPv6 address. The last two are refused with a message of their own, without a resolver error.
  const Case cases[] = {
      {"bad..name",
       "❌ Error testing connection: cannot resolve 'bad..name' to an IPv4 address: Name or service not "
       "known"},
      {long_label + ".example", "❌ Error testing connection: cannot resolve '" + long_label +
                                    ".example' to an IPv4 address: Name or service not known"},
      {"127.0.0.1:6379",
       "❌ Error testing connection: '127.0.0.1:6379' is not a host address (a port cannot be attached; 6379 "
       "is used)"},
      {"::1", "❌ Error testing connection: '::1' is an IPv6 address; an IPv4 address or host name is needed"},
  };
  for (const auto& c : cases) {
    // The settings file alone is enough here, because these runs end before a script or an
    // environment is touched.
    spit(sb.work() / ".env", env_file(c.server_ip, "203.0.113.7", sb.work()));
    CliRun run = sb.run({"provision"});
    EXPECT_EQ(run.status, 1) << c.server_ip;
    auto expected = head_lines(c.server_ip);
    expected.push_back(c.line);
    EXPECT_EQ(run.out, join_lines(expected)) << c.server_ip;
  }
  // A blank server address is caught earlier than the cases above: the "Testing connection" line
  // is not printed.
  spit(sb.work() / ".env", env_file("", "203.0.113.7", sb.work()));
  CliRun run = sb.run({"provision"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, join_lines({"🚀 Provisioning Fennrow Worker...", kRule50,
                                 "📍 Using configured worker IP: 203.0.113.7",
                                 "❌ Configuration incomplete. Please run configure command again."}));
  // Covers all five runs of this test, since the log is never cleared in between.
  EXPECT_TRUE(sb.calls().empty());
}

TEST_F(ProvisionE2E, MissingVenvModuleThatAptCannotInstallEndsWithTheErrorBlock) {
  const std::string redis_ip = start_redis();
  make_worker(sb.work(), redis_ip, false);
  // Takes the place of the linked interpreter, so creating the probe environment fails both before
  // and after the apt attempt.
  sb.standin("python3", "exit 1");

  CliRun run = sb.run({"provision"});

  EXPECT_EQ(run.status, 1);
  const std::string tail = lines_text(venv_missing_lines());
  // Guards the subtraction below, which would wrap around for output shorter than the tail.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  auto calls = sb.calls();
  ASSERT_GE(calls.size(), 6u);
  // The first six calls are the docker ones: four for cleanup, then `compose up` and `compose ps`.
  // Comparing through to the end shows that nothing ran after the second failed probe.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.end()),
            (std::vector<std::string>{"python3 -m venv .test-venv", "sudo apt update -y", "apt update -y",
                                      "sudo apt install python3-venv -y", "apt install python3-venv -y",
                                      "python3 -m venv .test-venv"}));
}

// A package that fails its check: its distribution package is installed
// with apt, and when it still fails provision ends with the error block,
// status 1, no manager and no summary.
TEST_F(ProvisionE2E, APackageFailingItsCheckEndsWithTheErrorBlock) {
  const std::string redis_ip = start_redis();
  const fs::path work = sb.work();
  make_worker(work, redis_ip);
  // One line per module: name, status and detail, separated by tabs. The file stays in place
  // during the run, so the check after the apt install gives the same failure.
  spit(sb.root() / "module-report",
       "psutil\tok\t/usr/lib/python3/dist-packages/psutil/__init__.py\n"
       "docker\tok\t/usr/lib/python3/dist-packages/docker/__init__.py\n"
       "uvicorn\tok\t/usr/lib/python3/dist-packages/uvicorn/__init__.py\n"
       "fastapi\tfailed\tModuleNotFoundError: No module named 'fastapi'\n");

  CliRun run = sb.run({"provision"});

  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const std::string tail = join_lines({
      "📦 Installing dependencies: psutil docker uvicorn fastapi...",
      "",
      std::string(60, '='),
      "ERROR: The Python packages of the K3s manager failed their check:",
      "   fastapi: not importable (ModuleNotFoundError: No module named 'fastapi')",
      "",
      "Please install them from the distribution by running:",
      "  sudo apt update && sudo apt install python3-psutil python3-docker python3-uvicorn python3-fastapi",
      "",
      "Then re-run fennrow_cli provision",
      std::string(60, '='),
  });
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
  EXPECT_EQ(run.err, "");
  auto calls = sb.calls();
  ASSERT_GE(calls.size(), 6u);
  // The list ends with the repeated check, so no tmux command followed it. Only the failing
  // module's package is installed, though the advice in the error block names all four.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()),
            (std::vector<std::string>{"python -c CHECK psutil docker uvicorn fastapi", "sudo apt update -y",
                                      "apt update -y", "sudo apt install -y python3-fastapi",
                                      "apt install -y python3-fastapi",
                                      "python -c CHECK psutil docker uvicorn fastapi"}));
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "");
}

// A broken environment is made again, with the real python3 and the
// system's packages in view; the real check then finds a module the worker
// directory shadows (a psutil.py beside the manager) and refuses it.
TEST_F(ProvisionE2E, BrokenVenvIsRebuiltAndAShadowedModuleIsRefused) {
  const std::string redis_ip = start_redis();
  const fs::path work = sb.work();
  make_worker(work, redis_ip, false);
  fs::create_directories(work / ".venv" / "lib");  // an interrupted creation: no bin/pip
  // This file imports without an error, so the refusal can only come from where the module was
  // loaded, not from a failed import.
  spit(work / "psutil.py", "# not the distribution's psutil\n");

  CliRun run = sb.run({"provision"});

  ASSERT_EQ(run.status, 1) << run.out << run.err;
  // Found as one piece, which fixes the order: removal, creation, then the package step.
  EXPECT_NE(
      run.out.find(
          "🧹 Removing broken virtual environment...\n📦 Creating Python virtual environment...\n📦 "
          "Installing dependencies: psutil docker uvicorn fastapi...\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("   psutil: loaded from " + (work / "psutil.py").string() +
                         ", not from the distribution's python3-psutil\n"),
            std::string::npos)
      << run.out;
  // 61 characters are the closing rule of 60 plus its newline, so the error block is the last
  // thing printed.
  EXPECT_EQ(run.out.substr(run.out.size() - 61), std::string(60, '=') + "\n");
  EXPECT_EQ(run.out.find("🎉"), std::string::npos);
  // The rebuilt environment is a complete one, which the interrupted directory was not.
  EXPECT_TRUE(fs::exists(work / ".venv" / "bin" / "pip"));
  EXPECT_NE(slurp(work / ".venv" / "pyvenv.cfg").find("include-system-site-packages = true"),
            std::string::npos);
}

TEST_F(ProvisionE2E, DetectedAddressIsShownButNotSaved) {
  const std::string redis_ip = start_redis();
  HttpsServer echo;
  // The newline at the end of the body must not reach the printed address.
  echo.route("/", {.body = "192.0.2.44\n"});
  sb.env["FENNROW_IP_ECHO_URL"] = echo.url();
  // Points TLS verification at the test server's own authority; otherwise its certificate would
  // not be accepted.
  sb.env["SSL_CERT_FILE"] = HttpsServer::ca_file();
  make_worker(sb.work(), redis_ip, false);
  // Replaces the file make_worker wrote, because only a blank WORKER_IP leads to a lookup.
  spit(sb.work() / ".env", env_file(redis_ip, "", sb.work()));
  const std::string env_before = slurp(sb.work() / ".env");
  spit(sb.root() / "fail-up", "");  // end the run once the containers are due

  CliRun run = sb.run({"provision"});

  EXPECT_EQ(run.status, 1);
  auto lines = split_lines(run.out);
  ASSERT_GE(lines.size(), 5u) << run.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"🚀 Provisioning Fennrow Worker...", kRule50,
                                      "📍 Auto-detected worker IP: 192.0.2.44",
                                      "🔗 Testing connection to control plane " + redis_ip + "...",
                                      "✅ Control plane connection successful"}));
  EXPECT_EQ(slurp(sb.work() / ".env"), env_before);
  // The address is asked for once per run.
  ASSERT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(echo.requests()[0].target, "/");
}

TEST_F(ProvisionE2E, AddressLookupFailureEndsTheRun) {
  // No redis is started: the lookup comes before the connection test, so this address is never
  // contacted.
  make_worker(sb.work(), "127.0.0.1", false);
  spit(sb.work() / ".env", env_file("127.0.0.1", "", sb.work()));
  const std::string env_before = slurp(sb.work() / ".env");

  CliRun run = sb.run({"provision"});  // the IP-echo service points at a closed loopback port

  EXPECT_EQ(run.status, 1);
  auto lines = split_lines(run.out);
  // Title, rule and error; the "Testing connection" line is absent.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  // rfind with position 0 tests for a prefix. The reason after it is left open, since its wording
  // is not what this test is about.
  EXPECT_EQ(lines[2].rfind("Error detecting IP address: ", 0), 0u) << lines[2];
  EXPECT_TRUE(sb.calls().empty());
  EXPECT_EQ(slurp(sb.work() / ".env"), env_before);
}

}  // namespace
}  // namespace fennrow::testing
