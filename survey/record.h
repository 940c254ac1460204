#pragma once

// The system information record: its pieces, the accelerator figures taken
// from it, and its text in system_info.json.

#include <chrono>
#include <string>
#include <string_view>

#include "survey/figures.h"
#include "survey/system_info_collector.h"

namespace fennrow {

inline constexpr const char* kMeminfoPath = "/proc/meminfo";
/// Where the record is saved, relative to the worker directory.
inline constexpr const char* kSystemInfoDir = "configs/hardware_info";
inline constexpr const char* kSystemInfoFile = "system_info.json";

/// Bytes as GB (2^30 bytes) rounded to two decimals, exact halves to even,
/// shortest text with at least one decimal, and " GB": 17314086912 gives
/// "16.12 GB", 68719476736 gives "64.0 GB".
std::string size_text(unsigned long long bytes);

/// MemTotal of a /proc/meminfo text in bytes. Throws Error when missing.
unsigned long long mem_total_bytes(std::string_view meminfo);

/// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp(std::chrono::system_clock::time_point t);

/// gpu_count and gpu_size of a record (see AcceleratorFigures).
AcceleratorFigures accelerator_figures(const Record& record);

/// The record as system_info.json holds it: two-blank indentation, ASCII
/// only (\u escapes in lower-case hex, surrogate pairs), no line end after
/// the last brace. Bytes that are not UTF-8 become U+FFFD.
std::string system_info_json(const Record& record);

}  // namespace fennrow
