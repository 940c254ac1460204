// The survey's own cost: wall and CPU time spent in this process, outside the
// probe programs, with stand-ins that answer and exit at once; and the cost
// of the pure parsing and writing steps.
//
//   bench_survey_bench [iterations]

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "survey/gpu.h"
#include "survey/lscpu.h"
#include "survey/record.h"
#include "survey/system_info_collector.h"

namespace fs = std::filesystem;
using namespace fennrow;
using Wall = std::chrono::steady_clock;

namespace {

const char* kLscpu =
    "Architecture:            x86_64\n"
    "CPU(s):                  128\n"
    "Vendor ID:               GenuineIntel\n"
    "  Model name:            Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz\n"
    "    CPU family:          6\n"
    "    Thread(s) per core:  2\n"
    "    Core(s) per socket:  32\n"
    "    Socket(s):           2\n"
    "    Flags:               fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
    "clflush\n"
    "NUMA:\n"
    "  NUMA node(s):          2\n";

// One row for each of eight devices: index, name and memory figure. The row count has to match the
// "8 devices" label printed for parse_nvidia_query.
const char* kNvidia =
    "0, NVIDIA A100-SXM4-80GB, 81920\n1, NVIDIA A100-SXM4-80GB, 81920\n2, NVIDIA A100-SXM4-80GB, 81920\n"
    "3, NVIDIA A100-SXM4-80GB, 81920\n4, NVIDIA A100-SXM4-80GB, 81920\n5, NVIDIA A100-SXM4-80GB, 81920\n"
    "6, NVIDIA A100-SXM4-80GB, 81920\n7, NVIDIA A100-SXM4-80GB, 81920\n";

/// Counts the wall time spent inside the real runner (start, run and reaping
/// of the probe programs).
class TimedRunner : public ProcessRunner {
 public:
  // Both totals grow over the whole stage. main subtracts inside from the total wall time to get
  // the stage's own share, and divides runs by the iterations.
  Wall::duration inside{};
  long runs = 0;
  RunResult run(const RunSpec& spec) override {
    auto t0 = Wall::now();
    RunResult r = real_.run(spec);
    inside += Wall::now() - t0;
    ++runs;
    return r;
  }
  RunResult run_pipeline(const RunSpec& a, const RunSpec& b) override { return real_.run_pipeline(a, b); }

 private:
  RealProcessRunner real_;
};

// Drops all output, so the cost of writing to a terminal stays out of the figures, and answers
// reads as if the input had ended.
class NullConsole : public Console {
 public:
  void line(std::string_view) override {}
  void write(std::string_view) override {}
  std::optional<std::string> read_line() override { return std::nullopt; }
  bool input_is_terminal() override { return false; }
};

// A request fails at once with an Error, so no network wait enters the figures.
class NoHttp : public HttpClient {
 public:
  HttpResponse get(const HttpRequest&) override { throw Error("no network in the benchmark"); }
};

class NoNetwork : public Network {
 public:
  TcpProbe probe_ipv4(const std::string&, int, std::chrono::milliseconds) override { return {}; }
  TcpExchange exchange_ipv4(const std::string&, int, const std::string&, std::chrono::milliseconds,
                            std::chrono::milliseconds) override {
    return {};
  }
};

// The body goes into the script verbatim, so callers must quote any text that the shell could
// interpret.
void standin(const fs::path& bin, const std::string& name, const std::string& body) {
  const fs::path p = bin / name;
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The totals are cumulative, so callers take the difference of two readings. RUSAGE_CHILDREN
// counts only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Prints the mean over n calls, loop included: 20000 calls in 50 ms come out as 2.50 us/op. n must
// be positive.
template <typename F>
void per_op(const char* what, int n, F&& f) {
  auto t0 = Wall::now();
  for (int i = 0; i < n; ++i) f();
  std::printf("  %-44s %10.2f us/op\n", what, ms(Wall::now() - t0) * 1000.0 / n);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number; raising it to 1 keeps the divisions by iterations
  // away from zero.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/survey-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl, bin = root / "bin", work = root / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  standin(bin, "lscpu", "printf '%s' " + quoted(kLscpu));
  standin(bin, "sudo", "exec \"$@\"");
  standin(bin, "dmidecode", "echo 'Acme, Inc.'");
  standin(bin, "nvidia-smi", "printf '%s' " + quoted(kNvidia));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);

  TimedRunner runner;
  NullConsole console;
  NoHttp http;
  RealEnvironment env;
  RealClock clock;
  RealSystemFiles sysfiles;
  RealHostOs host;
  NoNetwork net;
  Context ctx{runner, console, http, env, clock, sysfiles, host, net};
  SystemInfoCollector collector(ctx);

  // Read after the set-up, so writing the scripts is not charged to the stage.
  const double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Wall::now();
  for (int i = 0; i < iterations; ++i) collect_and_save_system_info(ctx, work, collector, "token");
  const auto total = Wall::now() - t0;
  const double self = cpu_seconds(RUSAGE_SELF) - self0, children = cpu_seconds(RUSAGE_CHILDREN) - children0;
  ::setenv("PATH", old_path.c_str(), 1);

  std::printf("survey stage, %d runs, %ld probe runs each\n", iterations, runner.runs / iterations);
  std::printf("  %-44s %10.3f ms/run\n", "wall, total", ms(total) / iterations);
  std::printf("  %-44s %10.3f ms/run\n", "wall, inside the probe runner", ms(runner.inside) / iterations);
  std::printf("  %-44s %10.3f ms/run\n", "wall, outside the probe programs",
              ms(total - runner.inside) / iterations);
  std::printf("  %-44s %10.3f ms/run\n", "CPU of this process (user+sys)", self * 1000 / iterations);
  std::printf("  %-44s %10.3f ms/run\n", "CPU of the stand-ins (user+sys)", children * 1000 / iterations);

  std::printf("pure steps\n");
  // The strings are built once here, outside the timed loops.
  const std::string lscpu = kLscpu, nvidia = kNvidia;
  // The model name comes after the long line, so a parser has to get past 200000 characters to
  // reach it.
  const std::string long_line = "Flags: " + std::string(200000, 'x') + "\nModel name: Late CPU\n";
  // PATH is restored by now, so programs started here come from the caller's own PATH. The stage
  // figures are already printed and no longer change.
  Record record = collector.get_system_info();
  per_op("parse_lscpu (server answer)", 20000, [&] { parse_lscpu(lscpu); });
  per_op("parse_lscpu (200k-character line)", 200, [&] { parse_lscpu(long_line); });
  per_op("parse_nvidia_query (8 devices)", 20000, [&] { parse_nvidia_query(nvidia); });
  per_op("system_info_json (whole record)", 20000, [&] { system_info_json(record); });
  per_op("accelerator_figures", 20000, [&] { accelerator_figures(record); });

  fs::remove_all(root);
  return 0;
}
