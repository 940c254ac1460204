#include "worker/compose_file.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"

namespace fennrow {
namespace {

using testing::slurp;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TemplateSettings worker_settings() {
  return {
      {"control_plane", std::string("10.20.30.40")},
      {"worker_ip", std::string("203.0.113.9")},
      {"hw_token", std::string("hwt-3f9a-77c1")},
      {"accelerator_type", std::string("nvidia")},
      {"gpu_count", 2LL},
      {"gpu_size", std::optional<double>(79.6474609375)},
      {"worker_home", std::string("/srv/fennrow/worker-1")},
      {"ngc_api_key", std::string()},
      {"hf_token", std::string()},
      {"local_nim_cache", std::string("/tmp/unified_model_cache")},
      {"local_vllm_cache", std::string("/tmp/unified_model_cache")},
  };
}

TemplateSettings with(TemplateSettings settings, const std::string& key, TemplateValue value) {
  for (auto& [k, v] : settings)
    if (k == key) v = std::move(value);
  return settings;
}

TEST(ComposeTemplate, HasTheFixedShape) {
  const std::string_view t = DOCKER_COMPOSE_TEMPLATE;
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(occurrences(t, "\n"), 57u);
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  EXPECT_EQ(t.find('\t'), std::string_view::npos);
  const auto lines = lines_of(t);
  ASSERT_EQ(lines.size(), 57u);
  EXPECT_EQ(lines[0], "services:");
  EXPECT_EQ(lines[37], "      ");  // between the two services
  EXPECT_EQ(lines[38], "  info-worker:");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 37) continue;
    EXPECT_TRUE(lines[i].empty() || lines[i].back() != ' ') << "line " << i + 1;
  }
  EXPECT_EQ(lines[56], "    name: fennrow-worker-network");
}

TEST(ComposeTemplate, HoldsEachPlaceholderAsOftenAsTheWorkerNeedsItAndNoOtherBraces) {
  const std::map<std::string, size_t> expected = {
      {"control_plane", 6},    {"worker_ip", 7},   {"gpu_count", 1}, {"gpu_size", 1},
      {"worker_home", 1},      {"ngc_api_key", 1}, {"hf_token", 1},  {"local_nim_cache", 2},
      {"local_vllm_cache", 2}, {"hw_token", 1},
  };
  size_t total = 0;
  for (const auto& [name, count] : expected) {
    EXPECT_EQ(occurrences(DOCKER_COMPOSE_TEMPLATE, "{" + name + "}"), count) << name;
    total += count;
  }
  EXPECT_EQ(occurrences(DOCKER_COMPOSE_TEMPLATE, "{"), total);
  EXPECT_EQ(occurrences(DOCKER_COMPOSE_TEMPLATE, "}"), total);
  EXPECT_EQ(occurrences(DOCKER_COMPOSE_TEMPLATE, "{accelerator_type}"), 0u);
}

TEST(ComposeTemplate, FilledTextEqualsTheExpectedFileByteForByte) {
  const std::string expected = slurp(testing::tests_dir() / "fixtures/staging/docker-compose.expected.yaml");
  ASSERT_FALSE(expected.empty());
  const std::string filled = fill_template(DOCKER_COMPOSE_TEMPLATE, worker_settings());
  EXPECT_EQ(filled, expected);
  const auto lines = lines_of(filled);
  ASSERT_EQ(lines.size(), 57u);
  EXPECT_EQ(lines[14], "      - NGC_API_KEY=");
  EXPECT_EQ(lines[15], "      - HF_TOKEN=");
  EXPECT_EQ(lines[31], "      - /tmp/unified_model_cache:/opt/nim/.cache/");
  EXPECT_EQ(lines[32], "      - /tmp/unified_model_cache:/root/.cache/");
  EXPECT_EQ(lines[37], "      ");
}

TEST(ComposeTemplate, AcceleratorFiguresUseTheSettingsFileForms) {
  struct Case {
    TemplateValue count;
    TemplateValue size;
    std::string count_line;
    std::string size_line;
  };
  const Case cases[] = {
      {0LL, std::optional<double>(), "      - GPU_COUNT=0", "      - GPU_SIZE=0"},
      {8LL, std::optional<double>(80.0), "      - GPU_COUNT=8", "      - GPU_SIZE=80.0"},
      {1LL, std::optional<double>(0.0), "      - GPU_COUNT=1", "      - GPU_SIZE=0.0"},
      {4LL, std::optional<double>(79.6474609375), "      - GPU_COUNT=4", "      - GPU_SIZE=79.6474609375"},
  };
  for (const Case& c : cases) {
    auto settings = with(with(worker_settings(), "gpu_count", c.count), "gpu_size", c.size);
    const auto lines = lines_of(fill_template(DOCKER_COMPOSE_TEMPLATE, settings));
    ASSERT_EQ(lines.size(), 57u);
    EXPECT_EQ(lines[11], c.count_line);
    EXPECT_EQ(lines[12], c.size_line);
  }
}

TEST(FillTemplate, ValuesHoldingBracesAreNeverFilledAgain) {
  auto settings = with(worker_settings(), "control_plane", std::string("{worker_ip}"));
  settings = with(settings, "worker_ip", std::string("{control_plane}{hw_token}"));
  settings = with(settings, "hw_token", std::string("{{hw_token}}"));
  const std::string filled = fill_template(DOCKER_COMPOSE_TEMPLATE, settings);
  EXPECT_EQ(occurrences(filled, "redis://{worker_ip}:6379/0"), 4u);
  EXPECT_EQ(occurrences(filled, "WORKER_IP={control_plane}{hw_token}\n"), 2u);
  EXPECT_EQ(occurrences(filled, "HW_TOKEN={{hw_token}}\n"), 1u);
  EXPECT_EQ(occurrences(filled, "hwt-3f9a-77c1"), 0u);
}

TEST(FillTemplate, KeepsBracesThatAreNoPlaceholderAndChangesNothingElse) {
  const TemplateSettings s = {{"a", std::string("X")}, {"b_2", 7LL}};
  struct Case {
    std::string text;
    std::string filled;
  };
  const Case cases[] = {
      {"", ""},
      {"{a}", "X"},
      {"{a}{a}-{b_2}", "XX-7"},
      {"{}", "{}"},
      {"{ a}", "{ a}"},
      {"{A}", "{A}"},
      {"{a", "{a"},
      {"a}", "a}"},
      {"{{a}}", "{X}"},
      {"x{a-b}y", "x{a-b}y"},
      {"tail {", "tail {"},
      {"\xc3\xa9{a}\xc3\xa9", "\xc3\xa9X\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_template(c.text, s), c.filled) << c.text;
}

TEST(FillTemplate, APlaceholderWithoutASettingIsAnErrorNamingIt) {
  try {
    fill_template("x {worker_ip} {gpu_count}", {{"worker_ip", std::string("1.2.3.4")}});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("{gpu_count}"), std::string::npos) << e.what();
  }
}

// Telling the tool's own compose file from one edited by hand.
TEST(MatchTemplate, FilledTemplateGivesBackItsValues) {
  // A token that holds the text following it in the template, and empty values.
  const TemplateSettings s = with(worker_settings(), "hw_token", std::string("a:6379/0 HW_TOKEN=b"));
  const auto values = match_template(fill_template(DOCKER_COMPOSE_TEMPLATE, s), DOCKER_COMPOSE_TEMPLATE);
  ASSERT_TRUE(values);
  for (const auto& [name, value] : s)
    if (name != "accelerator_type") {
      EXPECT_EQ(values->at(name), template_value_text(value)) << name;
    }
  EXPECT_EQ(values->count("accelerator_type"), 0u);  // not in the template
}

TEST(MatchTemplate, AnythingElseIsNotTheToolsOwnFile) {
  const std::string own = fill_template(DOCKER_COMPOSE_TEMPLATE, worker_settings());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = own;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<std::pair<const char*, std::string>> others = {
      {"line added", own + "# mine\n"},
      {"line end removed", own.substr(0, own.size() - 1)},
      {"one occurrence of a value changed", replaced("SERVER_IP=10.20.30.40", "SERVER_IP=10.20.30.41")},
      {"a value spread over two lines", replaced("HW_TOKEN=hwt-3f9a-77c1", "HW_TOKEN=hwt\n-3f9a-77c1")},
      {"a fixed line changed", replaced("--concurrency=1", "--concurrency=2")},
      {"empty", ""},
  };
  for (const auto& [what, text] : others) EXPECT_FALSE(match_template(text, DOCKER_COMPOSE_TEMPLATE)) << what;
}

}  // namespace
}  // namespace fennrow
