/*
 * Gathers the machine's facts into one JSON record, derives the accelerator figures from it and
 * saves it. collect_and_save_system_info drives the work: the collector builds the record, the
 * token is added, the figures are read back out of it, and then the file is written and the
 * console told. The helpers above it convert byte counts, the meminfo text and the clock into the
 * record's form. A failed survey becomes a record with an "error" entry, which is still saved.
 */
#include "survey/record.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/files.h"
#include "survey/text.h"

namespace fennrow {

namespace {

constexpr const char* kCollecting = "🔍 Collecting system information...";
constexpr const char* kCollected = "✅ System information collected and saved";
constexpr const char* kFailedToCollect = "Failed to collect system info: ";

}  // namespace

// Rounds to two decimals and drops needless zeros: 500107862016 bytes give "465.76 GB",
// 17179869184 give "16.0 GB".
std::string size_text(unsigned long long bytes) {
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  // Two decimals of the exact binary value, then read back: the double
  // nearest to the rounded decimal.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed, 2);
  double rounded = 0;
  std::from_chars(buf, res.ptr, rounded);
  return shortest_decimal(rounded) + " GB";
}

unsigned long long mem_total_bytes(std::string_view meminfo) {
  for (std::string_view line : split_at(meminfo, '\n')) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    auto words = split_words(line.substr(9));
    unsigned long long kib = 0;
    if (!words.empty()) {
      const std::string& w = words[0];
      auto res = std::from_chars(w.data(), w.data() + w.size(), kib);
      // The whole word must be digits, and the limit keeps the multiplication from wrapping.
      // "MemTotal: 16384 kB" gives 16777216 bytes.
      if (res.ec == std::errc() && res.ptr == w.data() + w.size() && kib <= ~0ULL / 1024) return kib * 1024;
    }
    throw Error(std::string("unreadable MemTotal in ") + kMeminfoPath);
  }
  throw Error(std::string("no MemTotal in ") + kMeminfoPath);
}

std::string local_timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) throw Error("cannot convert the time to local time");
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Each early return keeps what is known so far: no device list means count 0 and no size, while a
// first device without readable memory still leaves the count in place.
AcceleratorFigures accelerator_figures(const Record& record) {
  AcceleratorFigures f;
  auto gpu = record.find("gpu");
  if (gpu == record.end() || !gpu->is_object()) return f;
  auto devices = gpu->find("devices");
  if (devices == gpu->end() || !devices->is_array()) return f;
  f.gpu_count = static_cast<long long>(devices->size());
  if (f.gpu_count == 0) return f;
  // The size comes from the first device alone, even when others differ.
  const Record& first = devices->front();
  auto memory = first.find("memory_total");
  if (memory == first.end() || !memory->is_string()) return f;
  const std::string& text = memory->get_ref<const std::string&>();
  const size_t from = text.find_first_of("0123456789");
  if (from == std::string::npos) return f;
  size_t to = text.find_first_not_of("0123456789", from);
  if (to == std::string::npos) to = text.size();
  double mib = 0;
  auto res = std::from_chars(text.data() + from, text.data() + to, mib);
  if (res.ec != std::errc()) throw Error("accelerator memory out of range: " + text);
  // "81559 MiB" yields 81559 / 1024 = 79.6474609375.
  f.gpu_size = mib / 1024.0;
  return f;
}

// Indents by two spaces and escapes everything outside ASCII.
std::string system_info_json(const Record& record) {
  // Host names and the token come from outside unchecked; bytes that are not
  // UTF-8 are written as U+FFFD so the file stays valid JSON.
  return record.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Does not let a std::exception out: any failure, even a late one, drops the parts gathered so far
// and returns a record holding only "error".
Record SystemInfoCollector::get_system_info() {
  try {
    auto meminfo = ctx_.sysfiles.read(kMeminfoPath);
    if (!meminfo) throw Error(std::string("cannot read ") + kMeminfoPath);
    // Memory and disk size are mandatory and checked before the accelerator probes, so a failure
    // here spares running them.
    const unsigned long long memory = mem_total_bytes(*meminfo);
    const auto disk = ctx_.host.root_fs_bytes();
    if (!disk) throw Error("cannot read the size of the file system at /");
    const std::string hostname = ctx_.host.uname().nodename;

    Record system_model = get_system_model();
    Record os = get_os_info();
    Record processor = get_cpu_info();

    Record memory_record = Record::object();
    memory_record["total"] = size_text(memory);
    Record disk_record = Record::object();
    disk_record["total"] = size_text(*disk);
    Record network = Record::object();
    network["hostname"] = ctx_.host.uname().nodename;

    Record gpu = get_gpu_info();
    // Taken after the accelerator probes: the moment the survey ended.
    const std::string timestamp = local_timestamp(ctx_.clock.now());

    Record r = Record::object();
    r["hostname"] = hostname;
    r["system_model"] = std::move(system_model);
    r["os"] = std::move(os);
    r["processor"] = std::move(processor);
    r["memory"] = std::move(memory_record);
    r["disk"] = std::move(disk_record);
    r["network"] = std::move(network);
    r["gpu"] = std::move(gpu);
    r["timestamp"] = timestamp;
    return r;
  } catch (const std::exception& e) {
    Record r = Record::object();
    r["error"] = kFailedToCollect + std::string(e.what());
    return r;
  }
}

AcceleratorFigures collect_and_save_system_info(Context& ctx, const fs::path& work_dir,
                                                SystemInfoCollector& collector, const std::string& hw_token) {
  ctx.console.line(kCollecting);
  Record record = collector.get_system_info();
  record["hw_token"] = hw_token;
  // Computed before anything is written, so an out-of-range memory size throws without touching
  // the saved file. An "error" record gives count 0 and no size.
  const AcceleratorFigures figures = accelerator_figures(record);

  const fs::path dir = work_dir / kSystemInfoDir;
  make_dirs(dir);
  // The record contains hw_token, hence the owner-only mode.
  atomic_write(dir / kSystemInfoFile, system_info_json(record), 0600);

  ctx.console.line(kCollected);
  ctx.console.line("   GPU Count: " + std::to_string(figures.gpu_count));
  ctx.console.line("   GPU Memory: " + gpu_size_console_text(figures.gpu_size) + " GB");
  return figures;
}

}  // namespace fennrow
