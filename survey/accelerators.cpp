// Accelerator detection: NVIDIA, then AMD, then Habana; the first vendor
// that detects something wins.

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "survey/gpu.h"
#include "survey/system_info_collector.h"

namespace fennrow {

namespace {

constexpr const char* kNoNvidia = "No NVIDIA GPU detected";
constexpr const char* kNoAmd = "No AMD GPU detected";
constexpr const char* kNoHabana = "No Habana GPU detected";
constexpr const char* kNoGpu = "No supported GPU detected";

// The "error" key is the whole signal of a miss: get_gpu_info moves on to the next vendor when it
// sees one, so a record of found devices must not carry that key.
Record not_detected(const char* error) {
  Record r = Record::object();
  r["error"] = error;
  return r;
}

/// A vendor whose tool is present but lists no devices: one entry, index 0.
Record single_entry(const char* platform, const char* name) {
  Record device = Record::object();
  device["id"] = 0;
  device["name"] = name;
  Record r = Record::object();
  r["platform"] = platform;
  r["devices"] = Record::array({device});
  return r;
}

}  // namespace

// Devices listed by the query win; with no answer, an empty one or no usable line, the mere
// presence of nvidia-smi still yields one generic entry. A parse Error skips that fallback too,
// because both steps share one try block.
Record SystemInfoCollector::nvidia_info() {
  try {
    auto answer = run_probe(kNvidiaQuery);
    std::vector<NvidiaDevice> devices;
    if (answer && !answer->empty()) devices = parse_nvidia_query(*answer);
    if (!devices.empty()) {
      Record list = Record::array();
      for (const auto& d : devices) {
        Record entry = Record::object();
        entry["id"] = d.id;
        entry["name"] = d.name;
        entry["memory_total"] = d.memory_total;
        list.push_back(std::move(entry));
      }
      Record r = Record::object();
      r["platform"] = "NVIDIA";
      r["devices"] = std::move(list);
      return r;
    }
    // This entry has no "memory_total", so accelerator_figures counts one device and leaves its
    // size unset.
    if (command_exists("nvidia-smi")) return single_entry("NVIDIA", "NVIDIA GPU");
  } catch (const Error&) {
    // An unreadable answer counts as no NVIDIA device at all.
  }
  return not_detected(kNoNvidia);
}

// Needs the tool and a non-empty answer from it. The answer's text is not read, so the record
// holds one entry however many products it names.
Record SystemInfoCollector::amd_info() {
  try {
    if (command_exists("rocm-smi")) {
      auto answer = run_probe("rocm-smi --showproductname");
      if (answer && !answer->empty()) return single_entry("AMD", "AMD GPU");
    }
  } catch (const Error&) {
  }
  return not_detected(kNoAmd);
}

// Presence of hl-smi is enough; the tool is not run for a listing here.
Record SystemInfoCollector::habana_info() {
  try {
    if (command_exists("hl-smi")) return single_entry("Habana Labs", "Habana GPU");
  } catch (const Error&) {
  }
  return not_detected(kNoHabana);
}

// Calls the probes in list order and stops at the first record without "error". Exceptions other
// than Error leave the probes and end up in get_system_info's handler.
Record SystemInfoCollector::get_gpu_info() {
  for (auto probe : {&SystemInfoCollector::nvidia_info, &SystemInfoCollector::amd_info,
                     &SystemInfoCollector::habana_info}) {
    Record r = (this->*probe)();
    if (!r.contains("error")) return r;
  }
  return not_detected(kNoGpu);
}

}  // namespace fennrow
