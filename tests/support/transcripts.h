#pragma once

// The console transcripts that several tests check, each written once here.
// A test whose run differs from the one written here states the difference
// (lines erased or added) and compares with the result, so a changed text is
// changed in one place.

#include <algorithm>
#include <string>
#include <vector>

namespace fennrow::testing {

/// Docker's installation when every step succeeds: the announcements, then
/// the closing line.
inline const std::vector<std::string> kDockerInstallSteps = {
    "🐳 Docker not found. Installing Docker...",
    "📦 Updating package index...",
    "📦 Installing prerequisites...",
    "🔑 Adding Docker GPG key...",
    "📦 Adding Docker repository...",
    "🐳 Installing Docker...",
    "👤 Adding user to docker group...",
};
inline const std::string kDockerInstalled =
    "✅ Docker installed successfully. Please log out and log back in, then run the command again.";

/// The K3s manager bootstrap in a worker directory with fennrow_worker/sut.py
/// and no .venv, when every run succeeds.
inline const std::vector<std::string> kBootstrapLines = {
    "🚀 Setting up K3s Manager environment...",
    "✅ python3-venv is installed",
    "🕐 Installing ntpdate and syncing time...",
    "✅ ntpdate is installed",
    "📦 Creating Python virtual environment...",
    "📦 Installing dependencies: psutil docker uvicorn fastapi...",
    "🔍 Running system info collection (sut.py)...",
    "✅ System info collected",
    "🚀 Starting K3s Manager...",
    "✅ K3s Manager started in tmux session 'fennrow_k3s'",
};

/// The bootstrap's lines without fennrow_worker/sut.py: no survey step.
inline const std::vector<std::string> kSurveyStepLines = {
    "🔍 Running system info collection (sut.py)...",
    "✅ System info collected",
};

/// The bootstrap when python3-venv is missing and cannot be installed.
inline std::vector<std::string> venv_missing_lines() {
  const std::string rule60(60, '=');
  return {"🚀 Setting up K3s Manager environment...",
          "📦 python3-venv is not installed. Attempting to install...",
          "",
          rule60,
          "ERROR: Failed to install python3-venv automatically.",
          "",
          "Please install it manually by running:",
          "  sudo apt update && sudo apt install python3-venv",
          "",
          "Then re-run fennrow_cli provision",
          rule60};
}

/// Provision's line about the boot unit on a host without systemd (the
/// machines the tests run on).
inline const std::string kNoSystemdLine =
    "⚠️  Warning: No systemd on this host: the worker does not come back after a reboot by itself "
    "(run 'fennrow_cli boot' in the worker directory from the host's service manager)";

/// What differs in one provisioning run that succeeds.
struct ProvisionRun {
  std::string worker_ip;               // the configured WORKER_IP
  std::string server_ip;               // the configured SERVER_IP
  std::vector<std::string> table;      // docker compose ps's lines
  std::vector<std::string> bootstrap;  // the K3s manager bootstrap's lines
  std::string masked_token;            // the summary's hardware token
  /// The lines about the boot unit, after the bootstrap's.
  std::vector<std::string> boot_unit = {kNoSystemdLine};
};

/// Provision of a configured worker when every step succeeds.
inline std::vector<std::string> provision_lines(const ProvisionRun& run) {
  const std::string rule50(50, '=');
  std::vector<std::string> lines = {"🚀 Provisioning Fennrow Worker...",
                                    rule50,
                                    "📍 Using configured worker IP: " + run.worker_ip,
                                    "🔗 Testing connection to control plane " + run.server_ip + "...",
                                    "✅ Control plane connection successful",
                                    "🧹 Cleaning up existing containers and networks...",
                                    "✅ Cleanup completed",
                                    "🐳 Starting Docker containers...",
                                    "✅ Containers started successfully!",
                                    "",
                                    "📊 Container Status:"};
  lines.insert(lines.end(), run.table.begin(), run.table.end());
  lines.push_back("");
  lines.insert(lines.end(), run.bootstrap.begin(), run.bootstrap.end());
  lines.insert(lines.end(), run.boot_unit.begin(), run.boot_unit.end());
  for (const std::string& line :
       {rule50, std::string("🎉 Worker provisioned successfully!"), "   Worker IP: " + run.worker_ip,
        "   Connected to: " + run.server_ip, "   Hardware Token: " + run.masked_token, std::string(""),
        std::string("📝 The worker is now ready to receive tasks from the control plane.")})
    lines.push_back(line);
  return lines;
}

/// The lines as printed: each one ended by a line feed.
inline std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

/// `lines` without the first occurrence of each of `gone`.
inline std::vector<std::string> erased(std::vector<std::string> lines, const std::vector<std::string>& gone) {
  for (const auto& line : gone) {
    auto it = std::find(lines.begin(), lines.end(), line);
    if (it != lines.end()) lines.erase(it);
  }
  return lines;
}

/// `lines` with `added` right after the first line equal to `anchor` (at the
/// end when there is none, so that a comparison shows the mismatch).
inline std::vector<std::string> inserted_after(std::vector<std::string> lines, const std::string& anchor,
                                               const std::vector<std::string>& added) {
  auto it = std::find(lines.begin(), lines.end(), anchor);
  if (it != lines.end()) ++it;
  lines.insert(it, added.begin(), added.end());
  return lines;
}

}  // namespace fennrow::testing
