// The survey against real programs: the real process runner, the host's own
// /proc and /etc, and stand-in programs first on PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "survey/record.h"
#include "survey/system_info_collector.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {
namespace {

using namespace std::chrono_literals;

/// The NVIDIA query as calls.log records it (printf %q escapes the commas).
const char* kLoggedQuery =
    R"(nvidia-smi --query-gpu=index\,name\,memory.total --format=csv\,noheader\,nounits)";

// Holds the expected JSON files, the saved lscpu output and the script that reads the host's
// facts.
fs::path fixtures() { return tests_dir() / "fixtures" / "survey"; }

/// The host facts of the expected files, from an independent reader.
std::map<std::string, std::string> host_facts() {
  RealProcessRunner runner;
  RunSpec spec{.argv = {"python3", (fixtures() / "host_facts.py").string()}};
  RunResult r = runner.run(spec);
  // A failed script throws, since without its facts the marks in the expected files could not be
  // filled in.
  if (!r.ok()) throw std::runtime_error("host_facts.py failed: " + r.err);
  std::map<std::string, std::string> facts;
  const nlohmann::json parsed = nlohmann::json::parse(r.out);
  // Each value must be a JSON string; get() throws for a number or null.
  for (const auto& [k, v] : parsed.items()) facts[k] = v.get<std::string>();
  return facts;
}

// Fields run from year to second with leading zeros, so comparing two such texts as strings also
// compares the times. survey() relies on that.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

/// The real world's seams, with the console captured.
struct RealWorld {
  RealProcessRunner runner;
  FakeConsole console;
  FakeHttp http;
  FakeEnvironment env;
  RealClock clock;
  RealSystemFiles sysfiles;
  RealHostOs host;
  FakeNetwork net;
  // The context is built from the members above it, so it has to stay last.
  Context ctx{runner, console, http, env, clock, sysfiles, host, net};
};

/// Points PATH at the sandbox's stand-ins (nothing else) for one test, feeds
/// standard input from a file and sends standard error to another.
class SurveyE2E : public ::testing::Test {
 protected:
  // The facts are read before the first SetUp() narrows PATH to the sandbox; after that, python3
  // would not be found.
  static void SetUpTestSuite() { facts_ = new std::map<std::string, std::string>(host_facts()); }
  static void TearDownTestSuite() {
    delete facts_;
    facts_ = nullptr;
  }

  void SetUp() override {
    // The value is copied because the pointer from getenv() may no longer be valid once setenv()
    // changes PATH.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", box_.bin().c_str(), 1);
    ::setenv("STANDIN_LOG", box_.log().c_str(), 1);
    ::setenv("STANDIN_DIR", box_.root().c_str(), 1);
    spit(box_.root() / "stdin.txt", "secret\nsecret\n");
    // Child processes inherit descriptors 0 and 2 themselves, so these are swapped, and the copies
    // let TearDown() put the originals back.
    saved_in_ = ::dup(0);
    saved_err_ = ::dup(2);
    int in = ::open((box_.root() / "stdin.txt").c_str(), O_RDONLY);
    int err = ::open((box_.root() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(err, 2);
    ::close(in);
    ::close(err);
  }
  void TearDown() override {
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STANDIN_LOG");
    ::unsetenv("STANDIN_DIR");
  }

  /// Runs the survey stage; checks the file's mode and its timestamp, and
  /// gives the file with that timestamp put back as @TIMESTAMP@.
  std::string survey(SystemInfoCollector& collector, const std::string& token, AcceleratorFigures& figures) {
    // The stamp is written between these two readings, so it must lie between them. Both ends may
    // be equal, as the text has a resolution of one second.
    const std::string before = now_text();
    figures = collect_and_save_system_info(world_.ctx, box_.work(), collector, token);
    const std::string after = now_text();
    const fs::path file = box_.work() / "configs/hardware_info/system_info.json";
    EXPECT_EQ(mode_of(file), 0600u);
    std::string text = slurp(file);
    const std::string key = "\"timestamp\": \"";
    const size_t start = text.find(key);
    // If the key is missing, end becomes npos as well, so the one check below covers both a
    // missing key and a missing closing quote.
    const size_t end = start == std::string::npos ? start : text.find('"', start + key.size());
    if (end == std::string::npos) {
      ADD_FAILURE() << "no timestamp in\n" << text;
      return text;
    }
    // The stamp lies between the end of the key and the next quote: with start 10, a key of 14
    // characters and end 43, its length is 43 - 10 - 14 = 19.
    const std::string stamp = text.substr(start + key.size(), end - start - key.size());
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    return text.replace(start + key.size(), stamp.size(), "@TIMESTAMP@");
  }

  std::string expected(const std::string& name) {
    std::string text = slurp(fixtures() / name);
    for (const auto& [key, value] : *facts_) {
      const std::string mark = "@" + key + "@";
      // The search starts from the beginning after each replacement until no mark is left, so a
      // value must not contain its own mark or the loop would not end.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // Prints the first executable regular file of that name on PATH and exits 1 if there is none. It
  // uses only the shell's own commands, since PATH holds nothing but the sandbox.
  void which_standin() {
    box_.standin(
        "which",
        "IFS=:; for d in $PATH; do if [ -f \"$d/$1\" ] && [ -x \"$d/$1\" ]; then echo \"$d/$1\"; exit 0; fi; "
        "done; exit 1");
  }

  Sandbox box_;
  RealWorld world_;
  static std::map<std::string, std::string>* facts_;
  std::string old_path_;
  int saved_in_ = -1, saved_err_ = -1;
};

std::map<std::string, std::string>* SurveyE2E::facts_ = nullptr;

TEST_F(SurveyE2E, NvidiaHostWithSudoAskingForAPassword) {
  box_.link_host_program("cat");
  spit(box_.root() / "lscpu.txt", slurp(fixtures() / "lscpu/intel_xeon_2s.txt"));
  // The line on standard error has the form of a real lscpu field, so mixing the two streams could
  // change the CPU name.
  box_.standin("lscpu", "echo 'Model name: STDERR-MARK' >&2; cat \"$STANDIN_DIR/lscpu.txt\"");
  // sudo reads the password from the terminal it inherited.
  box_.standin("sudo", "read -r pw || exit 1; [ \"$pw\" = secret ] || exit 1; exec \"$@\"");
  // The second argument is the keyword after -s. An unexpected keyword exits with 2.
  box_.standin(
      "dmidecode",
      "case \"$2\" in system-manufacturer) echo 'Acme, Inc.';; system-product-name) echo ' Model 7 ';; "
      "*) exit 2;; esac");
  // The blank line between the two GPUs must not count as a device.
  box_.standin("nvidia-smi",
               "echo STDERR-MARK >&2; printf '0, NVIDIA H100 80GB HBM3, 81559\\n\\n1, NVIDIA H100 80GB HBM3, "
               "81559\\n'");
  SystemInfoCollector collector(world_.ctx);
  AcceleratorFigures f;
  EXPECT_EQ(survey(collector, "hw-e2e-\u00e9-token", f), expected("e2e_nvidia_host.json"));

  EXPECT_EQ(f.gpu_count, 2);
  // One card's 81559 MiB divided by 1024 is exactly 79.6474609375, and the console rounds it to
  // 79.6. The figure is for one card, not the sum of both.
  EXPECT_EQ(f.gpu_size, 79.6474609375);
  EXPECT_EQ(world_.console.lines(), (std::vector<std::string>{"🔍 Collecting system information...",
                                                              "✅ System information collected and saved",
                                                              "   GPU Count: 2", "   GPU Memory: 79.6 GB"}));
  EXPECT_EQ(box_.calls(), (std::vector<std::string>{
                              "sudo dmidecode -s system-manufacturer",
                              "dmidecode -s system-manufacturer",
                              "sudo dmidecode -s system-product-name",
                              "dmidecode -s system-product-name",
                              "lscpu",
                              kLoggedQuery,
                          }));
  // Descriptor 2 points to this file during the test, so a probe that let its standard error
  // through would leave the mark here.
  EXPECT_EQ(slurp(box_.root() / "stderr.txt").find("STDERR-MARK"), std::string::npos)
      << "a probe's standard error reached ours";
}

TEST_F(SurveyE2E, HostWithoutAnyOfTheTools) {
  SystemInfoCollector collector(world_.ctx);
  AcceleratorFigures f;
  EXPECT_EQ(survey(collector, "tok", f), expected("e2e_bare_host.json"));
  EXPECT_EQ(f.gpu_count, 0);
  // The size is empty rather than zero when no GPU was found, although the console shows it as 0.0
  // GB.
  EXPECT_FALSE(f.gpu_size);
  EXPECT_EQ(world_.console.lines().back(), "   GPU Memory: 0.0 GB");
  EXPECT_TRUE(box_.calls().empty());
}

TEST_F(SurveyE2E, NvidiaToolWithoutADriver) {
  struct Case {
    const char* what;
    bool with_which;
    std::string gpu;
    std::vector<std::string> runs;
  };
  const std::string query = kLoggedQuery;
  // The query always runs first. When it fails, the presence of the tool decides: if which finds
  // it, one unnamed NVIDIA device is reported, otherwise an error.
  const Case cases[] = {
      {"which finds the tool",
       true,
       R"({"platform":"NVIDIA","devices":[{"id":0,"name":"NVIDIA GPU"}]})",
       {query, "which nvidia-smi"}},
      {"no which on the host", false, R"({"error":"No supported GPU detected"})", {query}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the round before left, so the logged calls belong to this case alone. Removing a
    // file that is not there is no error.
    fs::remove(box_.bin() / "which");
    spit(box_.log(), "");
    if (c.with_which) which_standin();
    // The message goes to standard output with exit status 9, so the status has to be checked
    // before the text is read as a list of GPUs.
    box_.standin(
        "nvidia-smi",
        "echo 'NVIDIA-SMI has failed because it could not communicate with the NVIDIA driver.'; exit 9");
    SystemInfoCollector collector(world_.ctx);
    EXPECT_EQ(collector.get_gpu_info().dump(), Record::parse(c.gpu).dump());
    EXPECT_EQ(box_.calls(), c.runs);
  }
}

TEST_F(SurveyE2E, AWedgedProbeIsCutOffAtItsLimit) {
  box_.link_host_program("sleep");
  which_standin();
  // With exec, sleep takes the shell's place, so ending the probe's process ends the sleep too.
  box_.standin("nvidia-smi", "exec sleep 60");
  SystemInfoCollector collector(world_.ctx, ProbeLimits{300ms, 300ms});
  const auto start = std::chrono::steady_clock::now();
  Record gpu = collector.get_gpu_info();
  // The probe would sleep for 60 s, so finishing within 30 s shows that it was cut off. The wide
  // margin allows for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A query that runs out of time is treated like one that failed: which still finds the tool, and
  // the unnamed device is reported.
  EXPECT_EQ(gpu.dump(), R"({"platform":"NVIDIA","devices":[{"id":0,"name":"NVIDIA GPU"}]})");
}

TEST_F(SurveyE2E, ProgramFoundButNotExecutable) {
  // The file exists without its execute bit, so starting it gives error 13, permission denied, and
  // not the error for a missing program.
  spit(box_.bin() / "lscpu", "not a program");  // mode 0644
  box_.standin("uname", "[ \"$1\" = -p ] && echo x86_64");
  SystemInfoCollector collector(world_.ctx);
  Record cpu = collector.get_cpu_info();
  // The name comes from uname -p instead, while the reason lscpu could not run is kept beside it.
  EXPECT_EQ(cpu["name"], "x86_64");
  EXPECT_EQ(cpu["error"], "[Errno 13] Permission denied: 'lscpu'");
}

}  // namespace
}  // namespace fennrow::testing
