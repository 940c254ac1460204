#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/context.h"
#include "survey/figures.h"

namespace fennrow {

/// A survey record: an ordered JSON object whose member order is the order
/// written to system_info.json.
using Record = nlohmann::ordered_json;

/// Time limits of the survey's probes. A probe cut off by its limit yields
/// nothing, like a program that fails.
struct ProbeLimits {
  /// Probes that only read: lscpu, which, uname and the accelerator tools. A
  /// healthy nvidia-smi answers within seconds even when it has to wake many
  /// devices; two minutes leaves room for a slow driver and still frees
  /// configure from a wedged one.
  std::chrono::milliseconds plain{std::chrono::minutes(2)};
  /// Probes through sudo, which may ask for a password on the operator's
  /// terminal: sudo gives up on an unanswered prompt after five minutes by
  /// default, so ten minutes leaves the operator the whole prompt and more.
  std::chrono::milliseconds privileged{std::chrono::minutes(10)};
};

/// The host survey: read-only probes composed into the system information
/// record. Holds no state; every call probes the host afresh.
class SystemInfoCollector {
 public:
  explicit SystemInfoCollector(Context& ctx) : ctx_(ctx) {}
  SystemInfoCollector(Context& ctx, ProbeLimits limits) : ctx_(ctx), limits_(limits) {}

  /// Runs a fixed command line split at whitespace (no shell), stdin
  /// inherited, stdout captured, stderr discarded, within its time limit.
  /// Yields the stripped output, or nothing when the program is missing,
  /// exits non-zero, dies or is cut off. Throws Error when the program
  /// exists but cannot be started, or its output is not UTF-8.
  std::optional<std::string> run_probe(const std::string& command);
  /// True when `which <command>` exits 0. Throws what run_probe throws.
  bool command_exists(const std::string& command);

  /// Processor record: name, physical_cores, total_cores, sockets,
  /// cores_per_socket (+ error in the failure form).
  Record get_cpu_info();
  /// System model record: manufacturer, product_name ("Unknown" on failure).
  Record get_system_model();
  /// Operating system record: system, release, description, architecture,
  /// machine, kernel (error instead of kernel in the failure form).
  Record get_os_info();

  /// Accelerator record of the first vendor that detects something:
  /// platform + devices, or error "No supported GPU detected".
  Record get_gpu_info();
  Record nvidia_info();
  Record amd_info();
  Record habana_info();

  /// The whole survey without hw_token; never fails (a failure becomes the
  /// single member error).
  Record get_system_info();

 private:
  /// What `uname -p` prints, stripped; empty for "unknown" or no answer.
  std::string processor_type();
  /// System name, release, machine (and processor type), "with" and the C
  /// library, joined by "-", blanks turned into "_".
  std::string platform_description();
  /// "64bit" for a 64-bit program.
  std::string word_size();
  Record cpu_failure_form(const std::string& error);

  Context& ctx_;
  ProbeLimits limits_;
};

/// Surveys the host, writes {work_dir}/configs/hardware_info/system_info.json
/// (0600) with the hardware token, prints the three progress lines, and
/// returns the accelerator figures.
AcceleratorFigures collect_and_save_system_info(Context& ctx, const std::filesystem::path& work_dir,
                                                SystemInfoCollector& collector, const std::string& hw_token);

}  // namespace fennrow
