// Docker presence, and its installation from Docker's apt repository.
#include <cerrno>
#include <string>
#include <vector>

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

void install_steps(Context& ctx) {
  const std::string repo = repository(ctx);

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
  // --yes: a keyring left by an earlier, interrupted installation is
  // replaced instead of gpg asking on the terminal (or failing without one).
  run_pipeline_step(ctx, {.argv = {"curl", "-fsSL", repo + "/gpg"}, .err = Output::Terminal},
                    {.argv = {"sudo", "gpg", "--yes", "--dearmor", "-o", kKeyring},
                     .out = Output::Terminal,
                     .err = Output::Terminal});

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
