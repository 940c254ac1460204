#pragma once

// Shared set-up of the survey's unit tests: fakes where every program is
// missing unless a test answers for it.

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "survey/system_info_collector.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {

inline std::string survey_fixture(const std::string& name) {
  return slurp(tests_dir() / "fixtures" / "survey" / name);
}

/// An ordered record from JSON text (member order as written).
inline Record record(const std::string& json) { return Record::parse(json); }

struct SurveyWorld : FakeWorld {
  SystemInfoCollector collector{ctx};

  SurveyWorld() {
    runner.handler = [this](const RunSpec& spec) -> std::optional<RunResult> {
      if (runner.answers.count(spec.argv)) return std::nullopt;
      RunResult r;
      r.start_error = "[Errno 2] No such file or directory: '" + spec.argv.at(0) + "'";
      r.start_errno = ENOENT;
      return r;
    };
  }

  /// `which <program>` finds it.
  void installed(const std::string& program) {
    runner.answer({"which", program}, 0, "/usr/bin/" + program + "\n");
  }
  void answer(const std::string& command, int status, const std::string& out = "") {
    runner.answer(split(command), status, out);
  }
  static std::vector<std::string> split(const std::string& command) {
    std::vector<std::string> words;
    std::string w;
    for (char c : command) {
      if (c == ' ') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(w);
    return words;
  }
};

}  // namespace fennrow::testing
