// Docker presence, and its installation from Docker's apt repository.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "configure/docker_key.h"
#include "configure/stages.h"
#include "docker/commands.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "worker/host_record.h"
#include "worker/services.h"

namespace fennrow {

namespace {

constexpr const char* kKeyring = host_record::kDockerKeyring;
constexpr const char* kAptSource = host_record::kDockerAptSource;
constexpr const char* kInstallFailed = "❌ Error installing Docker: ";

/// A step of the installation that failed ends the run.
ExitRequest step_failed(const std::string& text) { return exit_with(1, {kInstallFailed + text}); }

/// One word of printable ASCII (no blanks): safe inside the apt source line.
bool plain_word(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

/// A program that cannot be started at all is not a step failure but an
/// error of the run.
void require_started(const RunSpec& spec, const RunResult& r) {
  if (!r.started) throw Error(run_failure_text(spec, r));
}

RunResult run_step(Context& ctx, const RunSpec& spec) {
  RunResult r = ctx.runner.run(spec);
  require_started(spec, r);
  if (!r.ok()) throw step_failed(run_failure_text(spec, r));
  return r;
}

/// `first | second`, judged by the second program alone.
void run_pipeline_step(Context& ctx, const RunSpec& first, const RunSpec& second) {
  RunResult r = ctx.runner.run_pipeline(first, second);
  require_started(second, r);
  if (!r.ok()) throw step_failed(run_failure_text(second, r));
}

/// Docker's apt repository for Ubuntu. It ends up in a root-owned apt source
/// line and in the address of the signing key, so it must be one https word.
std::string repository(Context& ctx) {
  const std::string url(trim_trailing_slashes(service_setting(ctx.env, "FENNROW_DOCKER_REPO_URL")));
  if (url.rfind("https://", 0) != 0 || url.size() == 8 || !plain_word(url))
    throw step_failed(
        "the Docker repository address is not an https address without blanks (FENNROW_DOCKER_REPO_URL)");
  return url;
}

/// The fingerprints Docker's key may have (FENNROW_DOCKER_KEY_FINGERPRINT).
std::vector<std::string> key_fingerprints(Context& ctx) {
  auto fingerprints = parse_key_fingerprints(service_setting(ctx.env, "FENNROW_DOCKER_KEY_FINGERPRINT"));
  if (!fingerprints)
    throw step_failed(
        "the Docker key fingerprint is not one or more fingerprints of 40 hexadecimal digits, separated by "
        "commas (FENNROW_DOCKER_KEY_FINGERPRINT)");
  return *fingerprints;
}

/// A private directory for gpg's own files while it lists a key, removed
/// afterwards: listing a key file needs a home, and the operator's is not
/// touched.
class GpgHome {
 public:
  GpgHome() {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / "fennrow-gpg.XXXXXX").string();
    if (ec || ::mkdtemp(name.data()) == nullptr)
      throw step_failed("cannot make a directory for gpg to list the key in");
    path_ = name;
  }
  ~GpgHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Downloads Docker's signing key and writes it to the keyring only when
/// gpg lists exactly the keys the fingerprint setting allows: apt trusts that
/// keyring for everything it installs from Docker's repository.
void add_docker_key(Context& ctx, const std::string& repo, const std::vector<std::string>& fingerprints) {
  const std::string url = repo + "/gpg";
  const RunResult download = run_step(ctx, {.argv = {"curl", "-fsSL", url}, .err = Output::Terminal});
  std::string listing;
  {
    GpgHome home;
    const RunSpec list{.argv = {"gpg", "--batch", "--no-options", "--no-autostart", "--homedir", home.path(),
                                "--with-colons", "--show-keys"},
                       .input = Input::Text,
                       .input_text = download.out};
    RunResult listed = ctx.runner.run(list);
    require_started(list, listed);
    if (listed.ok()) listing = listed.out;
  }
  if (auto refusal = key_refusal(listed_primary_keys(listing), fingerprints))
    throw step_failed("the key at " + url + " was refused: " + *refusal + "; nothing was written to " +
                      kKeyring);
  // --yes: a keyring left by an earlier, interrupted installation is
  // replaced instead of gpg asking on the terminal (or failing without one).
  run_step(ctx, {.argv = {"sudo", "gpg", "--yes", "--dearmor", "-o", kKeyring},
                 .input = Input::Text,
                 .input_text = download.out,
                 .out = Output::Terminal,
                 .err = Output::Terminal});
}

void install_steps(Context& ctx) {
  const std::string repo = repository(ctx);
  const std::vector<std::string> fingerprints = key_fingerprints(ctx);

  ctx.console.line("📦 Updating package index...");
  run_step(ctx, {.argv = {"sudo", "apt-get", "update"}, .out = Output::Terminal, .err = Output::Terminal});

  ctx.console.line("📦 Installing prerequisites...");
  run_step(ctx, {.argv = {"sudo", "apt-get", "install", "-y", "apt-transport-https", "ca-certificates",
                          "curl", "gnupg", "lsb-release"},
                 .out = Output::Terminal,
                 .err = Output::Terminal});

  ctx.console.line("🔑 Adding Docker GPG key...");
  // Noted before they are written: uninstall removes them only when this
  // tool wrote them.
  try {
    host_record::note_docker_apt(ctx);
  } catch (const Error& e) {
    throw step_failed(e.what());
  }
  add_docker_key(ctx, repo, fingerprints);

  ctx.console.line("📦 Adding Docker repository...");
  RunResult release = run_step(ctx, {.argv = {"lsb_release", "-cs"}});
  const std::string codename(trim(release.out));
  // An empty or broken codename would leave a malformed apt source behind,
  // and every later apt-get update on the host would fail on it.
  if (!plain_word(codename)) throw step_failed("lsb_release -cs gave no usable release codename");

  const RunSpec dpkg{.argv = {"dpkg", "--print-architecture"}};
  RunResult arch_run = ctx.runner.run(dpkg);
  require_started(dpkg, arch_run);
  std::string arch(arch_run.ok() ? trim(arch_run.out) : "");
  if (!plain_word(arch)) arch = "amd64";

  const std::string source_line =
      "deb [arch=" + arch + " signed-by=" + kKeyring + "] " + repo + " " + codename + " stable";
  run_pipeline_step(ctx, {.argv = {"echo", source_line}, .err = Output::Terminal},
                    {.argv = {"sudo", "tee", kAptSource}, .err = Output::Terminal});

  ctx.console.line("🐳 Installing Docker...");
  run_step(ctx, {.argv = {"sudo", "apt-get", "update"}, .out = Output::Terminal, .err = Output::Terminal});
  run_step(ctx, {.argv = {"sudo", "apt-get", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io"},
                 .out = Output::Terminal,
                 .err = Output::Terminal});

  ctx.console.line("👤 Adding user to docker group...");
  const std::string user = ctx.env.get("USER").value_or("root");
  run_step(
      ctx,
      {.argv = {"sudo", "usermod", "-aG", "docker", user}, .out = Output::Terminal, .err = Output::Terminal});
}

}  // namespace

bool check_docker_installed(Context& ctx) {
  const RunSpec spec{.argv = docker::version()};
  RunResult r = ctx.runner.run(spec);
  if (!r.started) {
    if (r.start_errno == ENOENT) return false;
    throw Error(run_failure_text(spec, r));
  }
  return r.ok();
}

void install_docker(Context& ctx) {
  ctx.console.line("🐳 Docker not found. Installing Docker...");
  if (ctx.host.uname().sysname != "Linux") {
    throw exit_with(1, {"❌ Error: Docker installation only supported on Linux"});
  }
  install_steps(ctx);
  ctx.console.line(
      "✅ Docker installed successfully. Please log out and log back in, then run the command again.");
}

}  // namespace fennrow
