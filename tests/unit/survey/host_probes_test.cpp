/*
 * Table-driven tests of how the collector turns command output and host facts into the processor,
 * system-model and operating-system records. Each table row gets a fresh SurveyWorld, whose fake
 * host, files and command answers are set before one probe runs and its record is checked. Where
 * whole dumps are compared, member order counts too, since a Record writes its members in the
 * order they were added. A command without a scripted answer behaves like a missing program. A
 * handler set on the runner is asked before the scripted answers, and returning nullopt from it
 * passes the command on to them.
 */
#include <gtest/gtest.h>

#include "tests/unit/survey/survey_world.h"

namespace fennrow::testing {
namespace {

// ---- Processor ---------------------------------------------------------------

struct CpuCase {
  const char* what;
  std::string lscpu;  // the answer, exit status 0
  // What the fake host itself counts; nullopt means that the system gives no count. A logical
  // count of none or 0 is reported as 1 in total_cores.
  std::optional<long> logical, physical;
  std::string expected;  // the whole record
};

// With both count lines present, the physical count expected is their product, as in 2 sockets x
// 32 cores = 64. With the cores line missing, the 1 shown for cores_per_socket is only a default
// and is not multiplied: two sockets on a host counting 12 give 12, not 2. A product of 0 also
// gives way to the host's count, while the zeros read from lscpu stay in the record. If the host
// has no count either, 1 is the last resort.
TEST(CpuInfo, CapturedLscpuOutputs) {
  // The rows also pin how a value is found after its label. When nothing follows "Model name:",
  // the match runs over the line end and takes the whole next line, label included. A sockets line
  // holding only a dash has no digits, so the search goes on to the later "Socket(s): 2" and the
  // product is 16 x 2 = 32.
  const CpuCase cases[] = {
      {"Intel Xeon, two sockets", survey_fixture("lscpu/intel_xeon_2s.txt"), 128, 64,
       R"({"name": "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", "physical_cores": 64, "total_cores": 128,
           "sockets": 2, "cores_per_socket": 32})"},
      {"AMD EPYC: the model-name line comes before the BIOS one", survey_fixture("lscpu/amd_epyc_2s.txt"),
       256, 128,
       R"({"name": "AMD EPYC 7763 64-Core Processor", "physical_cores": 128, "total_cores": 256, "sockets": 2,
           "cores_per_socket": 64})"},
      {"BIOS model-name line first: it supplies the name", survey_fixture("lscpu/bios_model_first.txt"), 144,
       144,
       R"({"name": "Grace A02 CPU @ 3.4GHz", "physical_cores": 144, "total_cores": 144, "sockets": 2,
           "cores_per_socket": 72})"},
      {"ARM without a sockets line: counts from the system", survey_fixture("lscpu/arm_altra_no_sockets.txt"),
       80, 80,
       R"({"name": "Neoverse-N1", "physical_cores": 80, "total_cores": 80, "sockets": 1, "cores_per_socket": 1})"},
      {"localized labels match nothing, and that is no error", survey_fixture("lscpu/german_localized.txt"),
       8, 4,
       R"({"name": "Unknown", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1})"},
      {"empty model name: the next line is taken", survey_fixture("lscpu/model_name_next_line.txt"), 4, 4,
       R"({"name": "CPU family:          6", "physical_cores": 4, "total_cores": 4, "sockets": 1,
           "cores_per_socket": 4})"},
      {"this machine's own lscpu", survey_fixture("lscpu/local_epyc_vm.txt"), 2, 2,
       R"({"name": "AMD EPYC", "physical_cores": 2, "total_cores": 2, "sockets": 1, "cores_per_socket": 2})"},
      {"a dashed sockets line is passed over for a later one",
       "Socket(s):           -\nCore(s) per socket:  16\nSocket(s):           2\n", 64, 32,
       R"({"name": "Unknown", "physical_cores": 32, "total_cores": 64, "sockets": 2, "cores_per_socket": 16})"},
      {"two sockets, no cores-per-socket line", "Model name: X\nSocket(s): 2\n", 16, 12,
       R"({"name": "X", "physical_cores": 12, "total_cores": 16, "sockets": 2, "cores_per_socket": 1})"},
      {"same, and the system counts nothing", "Model name: X\nSocket(s): 2\n", std::nullopt, std::nullopt,
       R"({"name": "X", "physical_cores": 1, "total_cores": 1, "sockets": 2, "cores_per_socket": 1})"},
      {"zero counts are kept, the product falls back", "Core(s) per socket: 0\nSocket(s): 0\n", 0, 6,
       R"({"name": "Unknown", "physical_cores": 6, "total_cores": 1, "sockets": 0, "cores_per_socket": 0})"},
      {"carriage returns are not part of the name", "Model name:\t Xeon  \r\nSocket(s): 1\r\n", 2, 2,
       R"({"name": "Xeon", "physical_cores": 2, "total_cores": 2, "sockets": 1, "cores_per_socket": 1})"},
      {"the label is case-sensitive", "model name: lower\nMODEL NAME: upper\n", 2, 2,
       R"({"name": "Unknown", "physical_cores": 2, "total_cores": 2, "sockets": 1, "cores_per_socket": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.host.cpus = c.logical;
    w.host.physical = c.physical;
    w.answer("lscpu", 0, c.lscpu);
    // Needed by the rows whose lscpu text gives no name: the probe then asks for the processor
    // type, and the answer "unknown" counts as none, which leaves the capitalised default
    // "Unknown".
    w.answer("uname -p", 0, "unknown\n");
    // The expected text is parsed and dumped again, so its line breaks and indentation in the
    // table don't matter.
    EXPECT_EQ(w.collector.get_cpu_info().dump(), record(c.expected).dump());
  }
}

// Comparing the full command list proves both halves: a name found in lscpu starts no second
// process, and a missing one starts exactly one more, after lscpu.
TEST(CpuInfo, ProcessorTypeOnlyAskedForWhenTheNameIsMissing) {
  SurveyWorld w;
  w.answer("lscpu", 0, survey_fixture("lscpu/intel_xeon_2s.txt"));
  w.collector.get_cpu_info();
  EXPECT_EQ(w.runner.commands(), std::vector<std::string>{"lscpu"});

  SurveyWorld v;
  v.answer("lscpu", 0, "Socket(s): 1\n");
  v.answer("uname -p", 0, "aarch64\n");
  EXPECT_EQ(v.collector.get_cpu_info()["name"], "aarch64");
  EXPECT_EQ(v.runner.commands(), (std::vector<std::string>{"lscpu", "uname -p"}));
}

// Every failure gives the same shape: the name from the processor type, the counts from the host,
// 1 for both socket figures, and a closing error member. Nothing read from lscpu is kept, so the
// row that exits 2 after printing "Socket(s): 4" still reports one socket. A missing program, a
// non-zero exit and blank output share one message, which names status 1 whatever the real status
// was.
TEST(CpuInfo, FailureForms) {
  const std::string lscpu_failed = "Command 'lscpu' returned non-zero exit status 1.";
  struct Case {
    const char* what;
    std::function<void(SurveyWorld&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"lscpu missing", [](SurveyWorld&) {},
       R"({"name": "x86_64", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1,
           "error": "Command 'lscpu' returned non-zero exit status 1."})"},
      {"lscpu exits 2", [](SurveyWorld& w) { w.answer("lscpu", 2, "Socket(s): 4\n"); },
       R"({"name": "x86_64", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1,
           "error": "Command 'lscpu' returned non-zero exit status 1."})"},
      {"lscpu prints only blanks", [](SurveyWorld& w) { w.answer("lscpu", 0, " \n \n"); },
       R"({"name": "x86_64", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1,
           "error": "Command 'lscpu' returned non-zero exit status 1."})"},
      {"lscpu cannot be started; nothing counted; no processor type",
       [](SurveyWorld& w) {
         // This handler answers every command, so the scripted "uname -p" is never reached. EACCES
         // makes the lscpu run throw, and its text becomes the error member; ENOENT for the
         // processor type merely means no answer, so the name ends as "Unknown".
         w.runner.handler = [](const RunSpec& s) -> std::optional<RunResult> {
           RunResult r;
           r.start_errno = s.argv[0] == "lscpu" ? EACCES : ENOENT;
           r.start_error = "[Errno 13] Permission denied: 'lscpu'";
           return r;
         };
         // No logical count and a physical count of 0 must both come out as 1.
         w.host.cpus = std::nullopt;
         w.host.physical = 0;
       },
       R"({"name": "Unknown", "physical_cores": 1, "total_cores": 1, "sockets": 1, "cores_per_socket": 1,
           "error": "[Errno 13] Permission denied: 'lscpu'"})"},
      {"a count too large to hold",
       [](SurveyWorld& w) {
         // Twenty digits exceed any 64-bit integer, so reading the number already fails, before
         // any multiplication.
         w.answer("lscpu", 0, "Core(s) per socket: 99999999999999999999\nSocket(s): 2\n");
       },
       R"({"name": "x86_64", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1,
           "error": "lscpu reports an out-of-range core count per socket: 99999999999999999999"})"},
      {"a product too large to hold",
       [](SurveyWorld& w) {
         // This is 2^63 - 1, the largest signed 64-bit value: it can be read, but doubling it for
         // two sockets overflows. Hence the message differs from that of the row above.
         w.answer("lscpu", 0, "Core(s) per socket: 9223372036854775807\nSocket(s): 2\n");
       },
       R"({"name": "x86_64", "physical_cores": 4, "total_cores": 8, "sockets": 1, "cores_per_socket": 1,
           "error": "lscpu reports more cores than can be counted"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.answer("uname -p", 0, "x86_64\n");
    // Runs after the default processor type is scripted, so that a row can put its own handler in
    // front of it.
    c.setup(w);
    EXPECT_EQ(w.collector.get_cpu_info().dump(), record(c.expected).dump());
  }
}

// ---- System model ------------------------------------------------------------

TEST(SystemModel, AnswersOfDmidecode) {
  const std::string manufacturer = "sudo dmidecode -s system-manufacturer";
  const std::string product = "sudo dmidecode -s system-product-name";
  struct Case {
    const char* what;
    std::function<void(SurveyWorld&)> setup;
    std::string expected;
    // Number of processes started. It tells a run that merely gave no answer, after which the
    // product is still asked for, from a failure that ends the probe at once.
    size_t runs;
  };
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so run_probe throws instead of returning
  // no answer. It is declared at test scope because the handlers hold it by reference and run
  // after setup has returned.
  RunResult bad_utf8 = FakeRunner::exited(0, "\xc3");
  const Case cases[] = {
      {"commas removed, then stripped",
       [&](SurveyWorld& w) {
         w.answer(manufacturer, 0, "Acme, Inc.\n");
         // Removing the comma leaves "Model 7 " with a blank at the end, so stripping has to come
         // after the removal.
         w.answer(product, 0, "Model 7 ,\n");
       },
       R"({"manufacturer": "Acme Inc.", "product_name": "Model 7"})", 2},
      {"only commas and blanks give the empty text",
       [&](SurveyWorld& w) {
         // This answer isn't empty when it arrives, so it doesn't become "Unknown"; only then do
         // the commas and blanks go, leaving "". The product's answer is empty from the start and
         // does become "Unknown".
         w.answer(manufacturer, 0, ", , ,");
         w.answer(product, 0, "");
       },
       R"({"manufacturer": "", "product_name": "Unknown"})", 2},
      {"sudo missing", [](SurveyWorld&) {}, R"({"manufacturer": "Unknown", "product_name": "Unknown"})", 2},
      {"password not given: sudo exits 1",
       [&](SurveyWorld& w) {
         w.answer(manufacturer, 1);
         w.answer(product, 1);
       },
       R"({"manufacturer": "Unknown", "product_name": "Unknown"})", 2},
      {"a failure of the first run stops the probe",
       [&](SurveyWorld& w) {
         // The manufacturer query already throws, so the product query is never made and the run
         // count is 1.
         w.runner.handler = [&](const RunSpec&) { return std::optional<RunResult>(bad_utf8); };
       },
       R"({"manufacturer": "Unknown", "product_name": "Unknown"})", 1},
      {"a failure of the second run drops the first answer",
       [&](SurveyWorld& w) {
         w.answer(manufacturer, 0, "Acme");
         w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
           // The manufacturer "Acme" has been read by now, yet the record must show "Unknown" for
           // both: the two values are reported together or not at all.
           if (s.argv.back() == "system-product-name") return bad_utf8;
           return std::nullopt;
         };
       },
       R"({"manufacturer": "Unknown", "product_name": "Unknown"})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    c.setup(w);
    EXPECT_EQ(w.collector.get_system_model().dump(), record(c.expected).dump());
    EXPECT_EQ(w.runner.calls.size(), c.runs);
  }
}

// ---- Operating system --------------------------------------------------------

TEST(OsInfo, DescriptionFromOsRelease) {
  struct Case {
    const char* what;
    // nullopt leaves the file out of the fake file system, which is not an error: the platform
    // text is used instead.
    std::optional<std::string> os_release;
    std::string description;
  };
  // Fallback text built from the host's system name, release, machine and C library. No processor
  // type appears in it, because "uname -p" has no answer here.
  const std::string platform = "Linux-6.1.0-test-x86_64-with-glibc2.36";
  // Whether the key is present decides, not whether its value is empty: "PRETTY_NAME=" gives an
  // empty description and no fallback. Whole runs of double quotes are cut from both ends, so the
  // two on each side of the Arch value go while the inner one stays.
  const Case cases[] = {
      {"quoted PRETTY_NAME", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nID=ubuntu\n",
       "Ubuntu 22.04.4 LTS"},
      {"empty PRETTY_NAME", "PRETTY_NAME=\n", ""},
      {"single quotes stay", "PRETTY_NAME='Debian 12'\n", "'Debian 12'"},
      {"only outer double quotes go", "PRETTY_NAME=\"\"Arch\" Linux\"\"\n", "Arch\" Linux"},
      {"a later line replaces an earlier one", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "Two"},
      {"split at the first =", "PRETTY_NAME=a=b\n", "a=b"},
      {"lines are stripped; CRLF and CR line ends", "  PRETTY_NAME=\"Ubuntu\"  \r\nX=1\rY=2\n", "Ubuntu"},
      {"non-ASCII kept as text", "PRETTY_NAME=\"Débian\"\n", "Débian"},
      {"no PRETTY_NAME", "NAME=Debian\nnot a pair\n", platform},
      {"a blank before = makes another key", "PRETTY_NAME =\"x\"\n", platform},
      {"no file", std::nullopt, platform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    if (c.os_release) w.sysfiles.files["/etc/os-release"] = *c.os_release;
    // The empty description only holds the member's place, so that filling it in below keeps the
    // order that the dump comparison checks.
    Record expected = record(R"({"system": "Linux", "release": "6.1.0-test", "description": "",
        "architecture": "64bit", "machine": "x86_64", "kernel": "6.1.0-test"})");
    expected["description"] = c.description;
    EXPECT_EQ(w.collector.get_os_info().dump(), expected.dump());
  }
}

// A missing os-release is normal, but one that exists and can't be read or decoded is a failure.
// The record then keeps the platform description, drops kernel and ends with error.
TEST(OsInfo, FailureFormHasErrorAndNoKernel) {
  // The "%s" is never formatted; assigning want["error"] below replaces it in place.
  const char* expected = R"({"system": "Linux", "release": "6.1.0-test",
      "description": "Linux-6.1.0-test-x86_64-with-glibc2.36", "architecture": "64bit", "machine": "x86_64",
      "error": "%s"})";
  struct Case {
    const char* what;
    std::function<void(SurveyWorld&)> setup;
    std::string error;
  };
  // The offset counts bytes from 0: "PRETTY_NAME=" fills 0 to 11, the quote is 12, "D" is 13 and
  // the bad byte is 14.
  const Case cases[] = {
      {"exists but unreadable", [](SurveyWorld& w) { w.sysfiles.unreadable.insert("/etc/os-release"); },
       "cannot read /etc/os-release"},
      {"not UTF-8", [](SurveyWorld& w) { w.sysfiles.files["/etc/os-release"] = "PRETTY_NAME=\"D\xe9\"\n"; },
       "/etc/os-release is not valid UTF-8 (byte 0xe9 at offset 14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    c.setup(w);
    Record want = record(expected);
    want["error"] = c.error;
    EXPECT_EQ(w.collector.get_os_info().dump(), want.dump());
  }
}

TEST(OsInfo, PlatformDescriptionAndWordSize) {
  struct Case {
    const char* what;
    // The processor type goes into the description only if it is neither empty, "unknown" nor the
    // same as the machine.
    std::string release, machine, uname_p;
    std::pair<std::string, std::string> libc;
    int bits;
    std::string description, architecture;
  };
  const Case cases[] = {
      {"processor type equal to the machine is left out",
       "5.15.0-91-generic",
       "x86_64",
       "x86_64",
       {"glibc", "2.35"},
       64,
       "Linux-5.15.0-91-generic-x86_64-with-glibc2.35",
       "64bit"},
      {"\"unknown\" processor type is left out",
       "5.15.0-91-generic",
       "x86_64",
       "unknown",
       {"glibc", "2.35"},
       64,
       "Linux-5.15.0-91-generic-x86_64-with-glibc2.35",
       "64bit"},
      {"a different processor type follows the machine",
       "6.1.0",
       "i686",
       "athlon",
       {"glibc", "2.36"},
       32,
       "Linux-6.1.0-i686-athlon-with-glibc2.36",
       "32bit"},
      {"blanks become underscores",
       "6.1.0 custom build",
       "x86_64",
       "",
       {"glibc", "2.36"},
       64,
       "Linux-6.1.0_custom_build-x86_64-with-glibc2.36",
       "64bit"},
      {"no C library known: no \"with\"", "6.1.0", "x86_64", "", {"", ""}, 64, "Linux-6.1.0-x86_64", "64bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.host.uname_info.release = c.release;
    w.host.uname_info.machine = c.machine;
    w.host.libc = c.libc;
    w.host.bits = c.bits;
    // No os-release file is set up, so the description has to come from the platform text.
    w.answer("uname -p", 0, c.uname_p + "\n");
    Record os = w.collector.get_os_info();
    EXPECT_EQ(os["description"], c.description);
    EXPECT_EQ(os["architecture"], c.architecture);
    // The kernel member keeps the release as it is: "6.1.0 custom build" has its blanks here,
    // while the description shows underscores.
    EXPECT_EQ(os["kernel"], c.release);
  }
}

}  // namespace
}  // namespace fennrow::testing
