#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "configure/registry_token.h"
#include "configure/stages.h"
#include "docker/commands.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "worker/services.h"

namespace fennrow {

namespace {

constexpr std::string_view kSettingUpConfig = "🔧 Setting up Docker configuration...";
constexpr std::string_view kConfigCopied = "✅ Docker config copied successfully";
constexpr std::string_view kConfigMissing =
    "⚠️  Warning: Docker config file not found at ~/.docker/config.json";
constexpr std::string_view kConfigMissingHint = "   This is normal if Docker login was not successful";
constexpr std::string_view kLoggingIn = "🔐 Logging into Docker registry...";
constexpr std::string_view kTokenRefused = "⚠️  Failed to get Docker token: ";
constexpr std::string_view kCouldNotLogin = "⚠️  Warning: Could not login to Docker registry: ";
constexpr std::string_view kLoggedIn = "✅ Successfully logged into Docker registry";
constexpr std::string_view kLoginFailed = "⚠️  Docker login failed: ";
constexpr std::string_view kConfigCopiedAgain = "✅ Docker config copied again with the new login";
constexpr std::string_view kCopyAgainFailed =
    "⚠️  Warning: Could not copy the Docker config after the login: ";

constexpr std::string_view kTokenPath = "/backend/fennrow/hardware/get_aws_token";
constexpr std::chrono::seconds kBackendLimit{10};
// The token answer is a few kilobytes; neither a trickle nor an endless body
// may hold the run.
constexpr std::chrono::seconds kBackendWholeLimit{30};
constexpr size_t kTokenAnswerMax = 1024 * 1024;

/// HOME, or the user database's home directory where HOME is unset (an empty
/// HOME counts as unset).
std::optional<fs::path> home_directory(Context& ctx) {
  if (auto home = ctx.env.get("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = ctx.host.home_from_passwd(); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

std::string token_url(Context& ctx) {
  std::string base = service_setting(ctx.env, "FENNROW_BACKEND_URL");
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kTokenPath);
}

/// Copies ~/.docker/config.json to configs/.docker/config.json; false when
/// there is no source.
bool copy_client_config(Context& ctx, const WorkerPaths& paths) {
  const fs::path target = paths.docker_config();
  make_dirs(target.parent_path());
  if (auto home = home_directory(ctx)) {
    fs::path source = *home / kDockerClientDir / kDockerConfigFile;
    std::error_code ec;
    if (fs::exists(source, ec)) {  // follows a link: a dangling one counts as missing
      fennrow::copy_file(source, target);
      return true;
    }
  }
  return false;
}

}  // namespace

void setup_docker_config(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line(kSettingUpConfig);
  if (copy_client_config(ctx, paths)) {
    ctx.console.line(kConfigCopied);
    return;
  }
  ctx.console.line(kConfigMissing);
  ctx.console.line(kConfigMissingHint);
}

void login_to_docker(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line(kLoggingIn);
  try {
    HttpRequest request;
    request.url = token_url(ctx);
    request.connect_timeout = kBackendLimit;
    request.idle_timeout = kBackendLimit;
    request.total_timeout = kBackendWholeLimit;
    request.max_body_bytes = kTokenAnswerMax;
    HttpResponse response = ctx.http.get(request);
    if (response.status != 200) {
      ctx.console.line(std::string(kTokenRefused) + std::to_string(response.status));
      return;
    }
    RegistryCredentials creds = parse_token_answer(response.body);
    // The registry is the last argument: one that starts with "-" would be
    // read by docker as an option.
    if (creds.registry.empty()) throw Error("the token answer names no registry (proxyEndpoint is empty)");
    if (creds.registry.starts_with('-'))
      throw Error("the registry address in the token answer begins with \"-\"");

    const RunSpec login{.argv = docker::login(creds.user, creds.registry),
                        .input = Input::Text,
                        .input_text = std::move(creds.password),  // no line end added
                        .out = Output::Capture,
                        .err = Output::Capture};
    RunResult result = ctx.runner.run(login);
    if (!result.started) throw Error(run_failure_text(login, result));
    if (!result.ok()) {
      ctx.console.line(std::string(kLoginFailed) + result.err);
      return;
    }
    ctx.console.line(kLoggedIn);
  } catch (const Error& e) {
    ctx.console.line(std::string(kCouldNotLogin) + e.what());
    return;
  }
  // The login stored its credentials in the client configuration: the
  // worker container gets them now, not only after the next configure.
  try {
    if (copy_client_config(ctx, paths)) ctx.console.line(kConfigCopiedAgain);
  } catch (const Error& e) {
    ctx.console.line(std::string(kCopyAgainFailed) + e.what());
  }
}

}  // namespace fennrow
