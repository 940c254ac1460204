/*
 * Tests the system information file from survey to disk, and the small conversions behind it: size
 * texts, MemTotal, timestamps and accelerator figures. The file tests fill a fake world with
 * example_host, let collect_and_save_system_info write below a temporary directory, and compare
 * the bytes, the file mode and the console lines. Timestamps are local time, so tests that check
 * one first fix TZ through ScopedTimeZone.
 */
#include "survey/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "platform/errors.h"
#include "survey/gpu.h"
#include "tests/unit/survey/survey_world.h"

namespace fennrow::testing {
namespace {

using namespace std::chrono_literals;

/// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
  // belongs to the whole process, so no other thread should be using local time meanwhile.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty if TZ was not set at all; the destructor then unsets it, since an empty TZ is not the
  // same as none.
  std::optional<std::string> old_;
};

/// 2025-03-07 09:05:02 UTC.
const std::chrono::system_clock::time_point kSurveyEnd = std::chrono::system_clock::from_time_t(1741338302);

/// The made-up host of the example file: one NVIDIA device.
void example_host(SurveyWorld& w) {
  w.host.uname_info = {"Linux", "node-a", "5.15.0-91-generic", "#101-Ubuntu SMP", "x86_64"};
  w.host.cpus = 64;
  w.host.root_bytes = 1081101176832ULL;
  // The kernel's kB are units of 1024 bytes: 65849672 x 1024 = 67430064128 bytes, which is written
  // as "62.8 GB".
  w.sysfiles.files["/proc/meminfo"] = "MemTotal:       65849672 kB\nMemFree:         1234 kB\n";
  w.sysfiles.files["/etc/os-release"] = "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n";
  w.answer("sudo dmidecode -s system-manufacturer", 0, "Acme, Inc.\n");
  w.answer("sudo dmidecode -s system-product-name", 0, "Model 7\n");
  w.answer("lscpu", 0, "Model name: Example CPU 9000\nCore(s) per socket: 16\nSocket(s): 2\n");
  w.answer(kNvidiaQuery, 0, "0, Example GPU, 81559\n");
  w.clock.current = kSurveyEnd;
}

std::string example_file(const std::string& token) {
  std::string text = survey_fixture("system_info_example.json");
  // 10 is the length of "{hw_token}", braces included. If the fixture lacks the mark, replace
  // throws std::out_of_range.
  text.replace(text.find("{hw_token}"), 10, token);
  return text;
}

const std::vector<std::string> kSaveLines(long long count, const std::string& gb) {
  return {"🔍 Collecting system information...", "✅ System information collected and saved",
          "   GPU Count: " + std::to_string(count), "   GPU Memory: " + gb + " GB"};
}

TEST(SystemInfoFile, ExampleHostByteForByte) {
  ScopedTimeZone utc("UTC0");
  SurveyWorld w;
  example_host(w);
  TempDir dir;
  AcceleratorFigures f = collect_and_save_system_info(w.ctx, dir.path(), w.collector, "hw-7f3a");

  const fs::path file = dir.path() / "configs/hardware_info/system_info.json";
  EXPECT_EQ(slurp(file), example_file("hw-7f3a"));
  // The file holds the token, so only its owner may read it.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(f.gpu_count, 1);
  // Exact comparison works here because dividing by 1024, a power of two, loses no bits.
  EXPECT_EQ(f.gpu_size, 81559.0 / 1024);
  EXPECT_EQ(w.console.lines(), kSaveLines(1, "79.6"));
  // Survey order: system model (sudo), OS, processor, accelerators.
  EXPECT_EQ(w.runner.commands(),
            (std::vector<std::string>{"sudo dmidecode -s system-manufacturer",
                                      "sudo dmidecode -s system-product-name", "lscpu", kNvidiaQuery}));
}

TEST(SystemInfoFile, ReplacesAnOlderFileAndKeepsTheDirectory) {
  ScopedTimeZone utc("UTC0");
  SurveyWorld w;
  example_host(w);
  TempDir dir;
  const fs::path hw = dir.path() / "configs/hardware_info";
  fs::create_directories(hw);
  // Longer than the new text, so old bytes would remain at the end if the file were overwritten
  // without being cut. Its mode 0644 must not survive either.
  spit(hw / "system_info.json", std::string(10000, 'x'));
  ::chmod((hw / "system_info.json").c_str(), 0644);
  spit(hw / "other.txt", "kept");

  collect_and_save_system_info(w.ctx, dir.path(), w.collector, "first");
  const std::string first = slurp(hw / "system_info.json");
  collect_and_save_system_info(w.ctx, dir.path(), w.collector, "first");

  EXPECT_EQ(slurp(hw / "system_info.json"), example_file("first"));
  EXPECT_EQ(first, slurp(hw / "system_info.json")) << "the control plane address plays no part";
  EXPECT_EQ(mode_of(hw / "system_info.json"), 0600u);
  EXPECT_EQ(slurp(hw / "other.txt"), "kept");
  // The two entries are system_info.json and other.txt.
  EXPECT_EQ(std::distance(fs::directory_iterator(hw), fs::directory_iterator()), 2)
      << "no temporary file left";
}

TEST(SystemInfoFile, UnwritableWorkerDirectoryEndsTheCommand) {
  SurveyWorld w;
  example_host(w);
  TempDir dir;
  // A plain file named "configs" makes it impossible to create the directories below it.
  spit(dir.path() / "configs", "a file where the directory should be");
  EXPECT_THROW(collect_and_save_system_info(w.ctx, dir.path(), w.collector, "tok"), Error);
  // Only the opening line appears, so success is reported after the file has been written and not
  // before.
  EXPECT_EQ(w.console.lines(), std::vector<std::string>{"🔍 Collecting system information..."});
}

// A survey that fails is not a command that fails: nothing is thrown, and the file is still
// written, holding just the error and the token.
TEST(SystemInfoFile, FailureFormIsSavedWithTheToken) {
  struct Case {
    const char* what;
    std::function<void(SurveyWorld&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"no /proc/meminfo", [](SurveyWorld& w) { w.sysfiles.files.erase("/proc/meminfo"); },
       "Failed to collect system info: cannot read /proc/meminfo"},
      {"no MemTotal", [](SurveyWorld& w) { w.sysfiles.files["/proc/meminfo"] = "MemFree: 1 kB\n"; },
       "Failed to collect system info: no MemTotal in /proc/meminfo"},
      {"root file system size unknown", [](SurveyWorld& w) { w.host.root_bytes = std::nullopt; },
       "Failed to collect system info: cannot read the size of the file system at /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    example_host(w);
    // Must follow example_host, which would otherwise put back the value that the row removes or
    // changes.
    c.setup(w);
    TempDir dir;
    AcceleratorFigures f = collect_and_save_system_info(w.ctx, dir.path(), w.collector, "tok");
    EXPECT_EQ(slurp(dir.path() / "configs/hardware_info/system_info.json"),
              "{\n  \"error\": \"" + c.error + "\",\n  \"hw_token\": \"tok\"\n}");
    EXPECT_EQ(f.gpu_count, 0);
    EXPECT_FALSE(f.gpu_size);
    EXPECT_EQ(w.console.lines(), kSaveLines(0, "0.0"));
    EXPECT_TRUE(w.runner.calls.empty()) << "the sizes are read before any probe runs";
  }
}

TEST(SystemInfoFile, TimestampMarksTheEndOfTheAcceleratorProbes) {
  ScopedTimeZone utc("UTC0");
  SurveyWorld w;
  example_host(w);
  // Starts the clock at 08:05:02. The handler moves it to 09:05:02 when nvidia-smi runs, so a
  // timestamp taken any earlier would show the wrong hour.
  w.clock.current = kSurveyEnd - 1h;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv[0] == "nvidia-smi") w.clock.current = kSurveyEnd;
    // Falls through to the scripted answer; the handler is here only to move the clock.
    return std::nullopt;
  };
  EXPECT_EQ(w.collector.get_system_info()["timestamp"], "2025-03-07 09:05:02");
}

TEST(SystemInfoFile, EscapesAndLayout) {
  Record r = Record::object();
  // The file is pure ASCII: U+1F600 lies above U+FFFF and so becomes the pair d83d de00, and 0x7f
  // is escaped as well, while "/" and "~" stay as they are.
  r["text"] = "D\u00e9bian \U0001F600 \"q\" \\ / \t\n\r\b\f\x01\x7f~";
  // Bytes that aren't UTF-8 must not stop the save; each of the two becomes its own U+FFFD.
  r["bad"] = std::string("tok\xff\xfe");
  r["n"] = -3;
  r["list"] = Record::array({1, Record::object()});
  EXPECT_EQ(system_info_json(r),
            "{\n"
            "  \"text\": \"D\\u00e9bian \\ud83d\\ude00 \\\"q\\\" \\\\ / \\t\\n\\r\\b\\f\\u0001\\u007f~\",\n"
            "  \"bad\": \"tok\\ufffd\\ufffd\",\n"
            "  \"n\": -3,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {}\n"
            "  ]\n"
            "}");
}

TEST(SystemInfoRecord, SizeTexts) {
  // Sizes are divided by 2^30 and rounded to two decimals, with at least one shown. Exact halves
  // go to the even digit: 1476395008 bytes are 1.375 and give 1.38, but 1207959552 are 1.125 and
  // give 1.12.
  const std::pair<unsigned long long, const char*> cases[] = {
      {68719476736ULL, "64.0 GB"},
      {67430064128ULL, "62.8 GB"},
      {17314086912ULL, "16.12 GB"},
      {1081101176832ULL, "1006.85 GB"},
      {1476395008ULL, "1.38 GB"},
      {1207959552ULL, "1.12 GB"},
      {0, "0.0 GB"},
      {1, "0.0 GB"},
      {~0ULL, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(SystemInfoRecord, MemTotal) {
  EXPECT_EQ(mem_total_bytes("MemTotal:       24683496 kB\n"), 24683496ULL * 1024);
  // MemTotal need not come first or end with a newline; 7 x 1024 = 7168.
  EXPECT_EQ(mem_total_bytes("MemFree: 5 kB\nMemTotal: 7 kB"), 7168u);
  EXPECT_THROW(mem_total_bytes("MemTotal: lots kB\n"), Error);
  // Twenty digits don't fit into 64 bits, and that has to be an error and not a wrapped value.
  EXPECT_THROW(mem_total_bytes("MemTotal: 99999999999999999999 kB\n"), Error);
  EXPECT_THROW(mem_total_bytes(""), Error);
}

TEST(SystemInfoRecord, TimestampIsLocalTime) {
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(local_timestamp(kSurveyEnd), "2025-03-07 09:05:02");
  }
  // In a POSIX TZ string the sign is reversed, so "CET-1" is one hour ahead of UTC. 09:05:02 plus
  // 15 hours is 00:05:02 on the 8th in UTC, hence 01:05:02 local time.
  ScopedTimeZone cet("CET-1");
  EXPECT_EQ(local_timestamp(kSurveyEnd + 15h), "2025-03-08 01:05:02");
}

TEST(AcceleratorFigures, FromTheRecordAndTheirTextForms) {
  struct Case {
    const char* what;
    std::string gpu;  // the record's gpu member; empty: no gpu member at all
    long long count;
    // nullopt means that no size is known, which differs from 0.0: the file text is "0" for the
    // first and "0.0" for the second, while the console shows "0.0" for both.
    std::optional<double> size;
    const char* file_text;
    const char* console_text;
  };
  auto dev = [](int id, const char* mem) {
    return std::string(R"({"id": )") + std::to_string(id) + R"(, "name": "G", "memory_total": ")" + mem +
           "\"}";
  };
  // The count covers all device entries, but the size comes from the first one alone: 81559 / 1024
  // = 79.6474609375. The console rounds to one decimal with halves going to the even digit, so
  // 1.25 shows as 1.2 and 0.75 as 0.8.
  const Case cases[] = {
      {"two of 81559 MiB",
       R"({"platform": "NVIDIA", "devices": [)" + dev(0, "81559 MiB") + "," + dev(1, "81559 MiB") + "]}", 2,
       79.6474609375, "79.6474609375", "79.6"},
      {"only the first entry counts",
       R"({"platform": "NVIDIA", "devices": [)" + dev(0, "81920 MiB") + "," + dev(1, "40960 MiB") + "]}", 2,
       80.0, "80.0", "80.0"},
      {"0 MiB is a size", R"({"platform": "NVIDIA", "devices": [)" + dev(0, "0 MiB") + "]}", 1, 0.0, "0.0",
       "0.0"},
      {"1280 MiB", R"({"platform": "NVIDIA", "devices": [)" + dev(0, "1280 MiB") + "]}", 1, 1.25, "1.25",
       "1.2"},
      {"768 MiB rounds up on the console",
       R"({"platform": "NVIDIA", "devices": [)" + dev(0, "768 MiB") + "]}", 1, 0.75, "0.75", "0.8"},
      {"first run of digits", R"({"platform": "NVIDIA", "devices": [)" + dev(0, "x 2048 MiB 7") + "]}", 1,
       2.0, "2.0", "2.0"},
      {"no digit: no size", R"({"platform": "NVIDIA", "devices": [)" + dev(0, "MiB") + "]}", 1, std::nullopt,
       "0", "0.0"},
      {"fixed entry", R"({"platform": "AMD", "devices": [{"id": 0, "name": "AMD GPU"}]})", 1, std::nullopt,
       "0", "0.0"},
      {"nothing detected", R"({"error": "No supported GPU detected"})", 0, std::nullopt, "0", "0.0"},
      {"failure form: no gpu member", "", 0, std::nullopt, "0", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = Record::object();
    // The member is left out altogether for the failure form, where the figures must be 0 and no
    // size instead of an error.
    if (!c.gpu.empty()) r["gpu"] = record(c.gpu);
    r["hw_token"] = "t";
    AcceleratorFigures f = accelerator_figures(r);
    EXPECT_EQ(f.gpu_count, c.count);
    EXPECT_EQ(f.gpu_size, c.size);
    EXPECT_EQ(gpu_size_file_text(f.gpu_size), c.file_text);
    EXPECT_EQ(gpu_size_console_text(f.gpu_size), c.console_text);
  }
}

}  // namespace
}  // namespace fennrow::testing
