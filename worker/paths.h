#pragma once

// Where a worker lives, and the worker directory's layout: the name of each
// file and directory in it that this tool makes, reads or looks for, named
// here once. (The survey's record, configs/hardware_info/system_info.json,
// is named by survey/record.h, which writes it.)

#include <filesystem>

namespace fennrow {

/// The settings file.
inline constexpr const char* kSettingsFile = ".env";
/// The compose file, and the override the tool owns beside it.
inline constexpr const char* kComposeFile = "docker-compose.yaml";
inline constexpr const char* kComposeOverrideFile = "docker-compose.override.yaml";
/// The Python environment that the K3s manager and the survey script run in.
inline constexpr const char* kVenvDir = ".venv";
/// The K3s manager's script, run from the worker directory.
inline constexpr const char* kManagerScript = "k3s_manager.py";
/// The worker's own sources (a tree of the bundle of the same name), and the
/// survey script in them.
inline constexpr const char* kWorkerSourceDir = "fennrow_worker";
inline constexpr const char* kSurveyScript = "sut.py";
/// Where the prompt library is unpacked.
inline constexpr const char* kPromptsDir = "prompts";
/// The worker's copy of the Docker client's configuration (its registry
/// credentials), for the container.
inline constexpr const char* kDockerConfigDir = "configs/.docker";
/// The Docker client's configuration under an account's home, and the name
/// of the worker's copy.
inline constexpr const char* kDockerClientDir = ".docker";
inline constexpr const char* kDockerConfigFile = "config.json";
/// Written by `stop`, removed by `provision`: `boot` leaves such a worker down.
inline constexpr const char* kStoppedMark = ".fennrow_stopped";
/// The run lock file; it exists only while a run holds it.
inline constexpr const char* kRunLockFile = ".fennrow_cli.lock";

/// Where a worker lives: fixed once when the worker manager is built.
struct WorkerPaths {
  std::filesystem::path work_dir;     // absolute, the process's current directory
  std::filesystem::path config_file;  // work_dir / kSettingsFile
  std::filesystem::path bundle_dir;   // the resource tree shipped with the tool
  /// The running executable; empty means bundle_dir / "fennrow_cli".
  std::filesystem::path executable{};

  std::filesystem::path program() const {
    return executable.empty() ? bundle_dir / "fennrow_cli" : executable;
  }
  /// A program of the worker's Python environment: "python", "pip".
  std::filesystem::path venv_program(const char* name) const { return work_dir / kVenvDir / "bin" / name; }
  std::filesystem::path docker_config() const { return work_dir / kDockerConfigDir / kDockerConfigFile; }
};

}  // namespace fennrow
