/*
 * Checks how the survey recognizes accelerators, using scripted command answers in place of real
 * tools. Each case gets a fresh SurveyWorld, is told what the commands answer and which tools are
 * installed, then compares the collector's record with the expected JSON. Several tests also
 * compare the list of commands run, which fixes the order NVIDIA, AMD, Habana and shows where the
 * search stops. The last test calls the conversion of memory fields directly.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "survey/gpu.h"
#include "tests/unit/survey/survey_world.h"

namespace fennrow::testing {
namespace {

const char* kNoneDetected = R"({"error": "No supported GPU detected"})";

// No tool is installed in these cases, so an answer that cannot be used ends in the general error
// and not in a fallback entry.
TEST(Accelerators, NvidiaQueryAnswers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;  // the whole accelerator record; nothing else installed
  };
  std::string eight_a100 = R"({"platform": "NVIDIA", "devices": [)";
  // Spells out the expected record for ids 0 to 7, with a comma before each device but the first.
  for (int i = 0; i < 8; ++i)
    eight_a100 += std::string(i ? "," : "") + R"({"id": )" + std::to_string(i) +
                  R"(, "name": "NVIDIA A100-SXM4-80GB", "memory_total": "81920 MiB"})";
  eight_a100 += "]}";
  // Lines are split at commas and the third field is taken as memory. A comma within the name
  // therefore moves the rest along: "0, Tesla, 32, 32510" reports 32 MiB, and where the shifted
  // field is no number the probe fails. A single bad line discards the good ones too. Halves go to
  // the even neighbour, so 81559.5 gives 81560 but 81558.5 gives 81558, and -0.4 gives "0" without
  // a sign.
  const Case cases[] = {
      {"eight devices", survey_fixture("nvidia/a100_sxm4_8x.csv"), eight_a100},
      {"blank lines between devices are skipped", survey_fixture("nvidia/h100_blank_lines.csv"),
       R"({"platform": "NVIDIA", "devices": [
           {"id": 0, "name": "NVIDIA H100 80GB HBM3", "memory_total": "81559 MiB"},
           {"id": 1, "name": "NVIDIA H100 80GB HBM3", "memory_total": "81559 MiB"}]})"},
      {"halves round to even", "0, G, 81559.5\n1, G, 81558.5\n2, G, 0.5\n3, G, -0.4\n4, G, 1.5e3\n",
       R"({"platform": "NVIDIA", "devices": [
           {"id": 0, "name": "G", "memory_total": "81560 MiB"}, {"id": 1, "name": "G", "memory_total": "81558 MiB"},
           {"id": 2, "name": "G", "memory_total": "0 MiB"}, {"id": 3, "name": "G", "memory_total": "0 MiB"},
           {"id": 4, "name": "G", "memory_total": "1500 MiB"}]})"},
      {"[N/A] memory on one line fails the whole probe", survey_fixture("nvidia/na_memory.csv"),
       kNoneDetected},
      {"a comma in the name shifts the memory field", survey_fixture("nvidia/comma_in_name.csv"),
       kNoneDetected},
      {"a shifted field that reads as a number is taken", "0, Tesla, 32, 32510\n",
       R"({"platform": "NVIDIA", "devices": [{"id": 0, "name": "Tesla", "memory_total": "32 MiB"}]})"},
      {"fields after the third are ignored; signed index", "+3, A, 100, extra, more\n",
       R"({"platform": "NVIDIA", "devices": [{"id": 3, "name": "A", "memory_total": "100 MiB"}]})"},
      {"an index that is not an integer fails", "GPU-0, A, 100\n", kNoneDetected},
      {"infinity is not a number", "0, A, inf\n", kNoneDetected},
      {"lines of fewer than three fields; tool not found by which", "No devices were found\n0, A\n",
       kNoneDetected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.answer(kNvidiaQuery, 0, c.answer);
    // Both sides are compared as dumped JSON, so the line breaks and indentation in the expected
    // texts do not matter.
    EXPECT_EQ(w.collector.get_gpu_info().dump(), record(c.expected).dump());
  }
}

// When the query fails or yields no line with three fields, `which` decides. If it finds
// nvidia-smi, one fixed device without a memory figure is reported.
TEST(Accelerators, NvidiaToolPresentWithoutADeviceList) {
  const char* fixed = R"({"platform": "NVIDIA", "devices": [{"id": 0, "name": "NVIDIA GPU"}]})";
  struct Case {
    const char* what;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"nvidia-smi fails (no driver)", 9, "NVIDIA-SMI has failed\n"},
      {"no line with three fields", 0, "0, A\n\n1\n"},
      {"empty answer", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.answer(kNvidiaQuery, c.status, c.answer);
    w.installed("nvidia-smi");
    w.installed("hl-smi");  // never asked: NVIDIA wins
    EXPECT_EQ(w.collector.get_gpu_info().dump(), record(fixed).dump());
    // Comparing the whole list proves that neither rocm-smi nor hl-smi was looked for once
    // nvidia-smi had been found.
    EXPECT_EQ(w.runner.commands(), (std::vector<std::string>{kNvidiaQuery, "which nvidia-smi"}));
  }
}

// A line that has its three fields but cannot be read is an error of its own, unlike an answer
// without such lines. The fixed entry is not used then, although nvidia-smi is installed, and
// `which` is not even run.
TEST(Accelerators, AnUnreadableAnswerSkipsTheExistenceTest) {
  SurveyWorld w;
  w.answer(kNvidiaQuery, 0, "0, A, [N/A]\n");
  w.installed("nvidia-smi");
  // nvidia_info() is called directly here, so its own error text appears instead of the general
  // one from get_gpu_info().
  EXPECT_EQ(w.collector.nvidia_info().dump(), record(R"({"error": "No NVIDIA GPU detected"})").dump());
  EXPECT_EQ(w.runner.commands(), std::vector<std::string>{kNvidiaQuery});
}

TEST(Accelerators, VendorOrder) {
  struct Case {
    const char* what;
    std::function<void(SurveyWorld&)> setup;
    std::string expected;
    std::vector<std::string> runs;
  };
  const std::string rocm = "rocm-smi --showproductname";
  // AMD needs both steps, a tool that is found and a query that succeeds with some text; a lone
  // newline counts as nothing, and "ERROR" with status 1 is ignored. Either failure moves on to
  // Habana, for which the presence of hl-smi is enough. The AMD entry stays a single one even
  // though the answer names two cards.
  const Case cases[] = {
      {"none of the tools",
       [](SurveyWorld&) {},
       kNoneDetected,
       {kNvidiaQuery, "which nvidia-smi", "which rocm-smi", "which hl-smi"}},
      {"NVIDIA answering, hl-smi present too",
       [](SurveyWorld& w) {
         w.answer(kNvidiaQuery, 0, "0, H100, 81559\n");
         w.installed("hl-smi");
       },
       R"({"platform": "NVIDIA", "devices": [{"id": 0, "name": "H100", "memory_total": "81559 MiB"}]})",
       {kNvidiaQuery}},
      {"AMD: any product text gives one fixed entry",
       [&](SurveyWorld& w) {
         w.installed("rocm-smi");
         w.answer(rocm, 0, "GPU[0] : Card series: Instinct MI300X\nGPU[1] : Card series: Instinct MI300X\n");
       },
       R"({"platform": "AMD", "devices": [{"id": 0, "name": "AMD GPU"}]})",
       {kNvidiaQuery, "which nvidia-smi", "which rocm-smi", rocm}},
      {"rocm-smi printing nothing: Habana is asked next",
       [&](SurveyWorld& w) {
         w.installed("rocm-smi");
         w.answer(rocm, 0, "\n");
         w.installed("hl-smi");
       },
       R"({"platform": "Habana Labs", "devices": [{"id": 0, "name": "Habana GPU"}]})",
       {kNvidiaQuery, "which nvidia-smi", "which rocm-smi", rocm, "which hl-smi"}},
      {"rocm-smi failing, no hl-smi",
       [&](SurveyWorld& w) {
         w.installed("rocm-smi");
         w.answer(rocm, 1, "ERROR\n");
       },
       kNoneDetected,
       {kNvidiaQuery, "which nvidia-smi", "which rocm-smi", rocm, "which hl-smi"}},
      {"hl-smi present: nothing else is run",
       [](SurveyWorld& w) { w.installed("hl-smi"); },
       R"({"platform": "Habana Labs", "devices": [{"id": 0, "name": "Habana GPU"}]})",
       {kNvidiaQuery, "which nvidia-smi", "which rocm-smi", "which hl-smi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    c.setup(w);
    EXPECT_EQ(w.collector.get_gpu_info().dump(), record(c.expected).dump());
    // The list must match exactly and in order, so an extra probe or a repeated query fails the
    // case even when the record is right.
    EXPECT_EQ(w.runner.commands(), c.runs);
  }
}

TEST(Accelerators, MemoryFieldsAsWholeMiB) {
  struct Case {
    const char* field;
    const char* text;  // nullptr: not a number
  };
  // Halves go to the even number: 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2. 1e-400 is too small
  // for a double and counts as 0, whereas 1e400 overflows and is refused. 1e20 is written with all
  // its digits, though it exceeds a 64-bit integer, so converting through one would break this
  // case. Hexadecimal, "nan" and an exponent without digits are refused.
  const Case cases[] = {
      {"81559", "81559 MiB"}, {"81559.5", "81560 MiB"}, {"81558.5", "81558 MiB"},
      {"2.5", "2 MiB"},       {"3.5", "4 MiB"},         {".5", "0 MiB"},
      {"5.", "5 MiB"},        {"+7", "7 MiB"},          {"-1.5", "-2 MiB"},
      {"1E2", "100 MiB"},     {"1e-400", "0 MiB"},      {"1e20", "100000000000000000000 MiB"},
      {"1e400", nullptr},     {"[N/A]", nullptr},       {"", nullptr},
      {"nan", nullptr},       {"0x10", nullptr},        {"1,5", nullptr},
      {"1e", nullptr},        {".", nullptr},           {"--1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A null text marks fields that must throw; an empty string could not be told from an expected
    // result as clearly.
    if (c.text) {
      EXPECT_EQ(whole_mib_text(c.field), c.text);
    } else {
      EXPECT_THROW(whole_mib_text(c.field), Error);
    }
  }
}

}  // namespace
}  // namespace fennrow::testing
