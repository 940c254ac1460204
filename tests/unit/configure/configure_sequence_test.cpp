// The configure run over stand-in stages: order of the stages, the values
// passed between them, the template settings and the summary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>

#include "configure/staging_seams.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive text, so that a search of the console output finds any leak of it.
const std::string kHwToken = "hwtok-SECRET-7f3e";

// Replaces the stages with lambdas that record their name and arguments, so run_configure is
// tested for what it calls and passes on, without touching the host. The lambdas read the
// fixture's fields when called, so a test can change docker_installed, figures or failing_stage
// after construction and up to the run.
class ConfigureSequence : public ::testing::Test {
 protected:
  ConfigureSequence() : collector(world.ctx) {
    paths = {"/srv/worker", "/srv/worker/.env", "/opt/fennrow"};
    stages.setup_ulimits = [this](Context& ctx) { step(ctx, "setup_ulimits"); };
    // The answer decides the branch: true goes on to the address lookup, false leads to
    // install_docker.
    stages.check_docker_installed = [this](Context& ctx) {
      step(ctx, "check_docker_installed");
      return docker_installed;
    };
    stages.install_docker = [this](Context& ctx) {
      step(ctx, "install_docker");
      // Thrown after step() has noted the name, so a failed installation still shows in the order.
      if (install_fails) throw exit_with(1, {"(installation failed)"});
    };
    stages.get_real_ip_address = [this](Context& ctx) {
      step(ctx, "get_real_ip_address");
      return std::string("203.0.113.50");
    };
    stages.collect_and_save_system_info = [this](Context& ctx, const std::filesystem::path& work_dir,
                                                 SystemInfoCollector& c, const std::string& tok) {
      step(ctx, "collect_and_save_system_info");
      EXPECT_EQ(work_dir, paths.work_dir);
      // Compares addresses: the stage must get the caller's collector itself and not a copy.
      EXPECT_EQ(&c, &collector);
      survey_args = {tok};
      return figures;
    };
    stages.create_env_file = [this](Context& ctx, const WorkerPaths&, const std::string& cp,
                                    const std::string& ip, const std::string& tok, long long count,
                                    const std::optional<double>& size) {
      step(ctx, "create_env_file");
      // Kept as text so one matcher can check the lot. std::to_string gives six decimals, and a
      // missing size becomes "none".
      env_args = {cp, ip, tok, std::to_string(count), size ? std::to_string(*size) : "none"};
    };
    stages.setup_docker_config = [this](Context& ctx, const WorkerPaths&) {
      step(ctx, "setup_docker_config");
    };
    stages.login_to_docker = [this](Context& ctx, const WorkerPaths&) {
      step(ctx, "login_to_docker");
      // Printed by the stage itself, to show that a warning appears in its place and does not end
      // the run.
      ctx.console.line("⚠️  Warning: a stage warning");
    };
    stages.create_worker_files = [this](Context& ctx, const WorkerPaths&, const TemplateSettings& s) {
      step(ctx, "create_worker_files");
      template_settings = s;
    };
  }

  // Notes the name before it may throw, so a failing stage is the last entry of order. The
  // bracketed line puts the stage into the console output, where its place among configure's own
  // lines can be checked.
  void step(Context& ctx, const std::string& name) {
    order.push_back(name);
    ctx.console.line("[" + name + "]");
    if (name == failing_stage) throw Error("stage failed");
  }

  // The fixed address and token are the values the tests expect back in the stage arguments, the
  // settings and the summary.
  void run(const std::string& accelerator = "nvidia") {
    run_configure(world.ctx, paths, collector, "10.1.1.1", kHwToken, accelerator, stages);
  }

  // Must stay declared before collector, which is built from world.ctx.
  FakeWorld world;
  SystemInfoCollector collector;
  WorkerPaths paths;
  ConfigureStages stages;
  bool docker_installed = true;
  bool install_fails = false;
  std::string failing_stage;
  // The size is 81559/1024, which a double holds exactly. It shows as 79.6 in the summary but must
  // reach the .env file and the templates unrounded.
  AcceleratorFigures figures{2, 79.6474609375};
  std::vector<std::string> order;
  std::vector<std::string> survey_args, env_args;
  TemplateSettings template_settings;
};

TEST_F(ConfigureSequence, RunsTheStagesInOrderAndEndsWithTheSummary) {
  run();
  // Compares the whole output, so an additional, missing or moved line fails. install_docker is
  // absent because the fixture reports Docker as installed.
  EXPECT_THAT(world.console.lines(), ElementsAreArray(std::vector<std::string>{
                                         "🔧 Configuring Fennrow Worker...",
                                         std::string(50, '='),
                                         "[setup_ulimits]",
                                         "[check_docker_installed]",
                                         "[get_real_ip_address]",
                                         "📍 Detected worker IP: 203.0.113.50",
                                         "[collect_and_save_system_info]",
                                         "[create_env_file]",
                                         "[setup_docker_config]",
                                         "[login_to_docker]",
                                         "⚠️  Warning: a stage warning",
                                         "[create_worker_files]",
                                         std::string(50, '='),
                                         "✅ Configuration completed successfully!",
                                         "   Control Plane: 10.1.1.1",
                                         "   Worker IP: 203.0.113.50",
                                         "   Accelerator: nvidia",
                                         "   GPU Count: 2",
                                         "   GPU Memory: 79.6 GB",
                                         "",
                                         "🚀 Ready to provision! Run: ./fennrow_cli provision",
                                     }));
  EXPECT_THAT(survey_args, ElementsAre(kHwToken));
  // The detected address and the surveyed figures must arrive here from the two earlier stages,
  // the size with its full value and not the 79.6 of the summary.
  EXPECT_THAT(env_args,
              ElementsAre("10.1.1.1", "203.0.113.50", kHwToken, "2", std::to_string(79.6474609375)));
  // The token goes to two stages as an argument but must not show on the console.
  EXPECT_THAT(world.console.output, Not(HasSubstr(kHwToken)));
}

TEST_F(ConfigureSequence, BuildsTheElevenTemplateSettingsInOrderWithTheirTypes) {
  paths.work_dir = "/srv/worker";
  run("cpu");
  // The order counts as well as the values. The types are spelled out because the count is an
  // integer, the size an optional double and the rest are strings; the two keys are present though
  // empty, and both caches share one directory.
  const TemplateSettings expected = {
      {"control_plane", std::string("10.1.1.1")},
      {"worker_ip", std::string("203.0.113.50")},
      {"hw_token", kHwToken},
      {"accelerator_type", std::string("cpu")},
      {"gpu_count", 2LL},
      {"gpu_size", std::optional<double>(79.6474609375)},
      {"worker_home", std::string("/srv/worker")},
      {"ngc_api_key", std::string()},
      {"hf_token", std::string()},
      {"local_nim_cache", std::string("/tmp/unified_model_cache")},
      {"local_vllm_cache", std::string("/tmp/unified_model_cache")},
  };
  EXPECT_EQ(template_settings, expected);
}

TEST_F(ConfigureSequence, SummaryShowsTheSizeWithOneDecimalHalfToEven) {
  struct Case {
    AcceleratorFigures figures;
    std::string count_line;
    std::string memory_line;
  };
  // 1.25 and 0.75 are exact in binary and so real ties: the even digit wins, giving 1.2 and 0.8,
  // where rounding half up would give 1.3. A missing size is shown as 0.0, the same as a size of
  // zero.
  const Case cases[] = {
      {{0, std::nullopt}, "   GPU Count: 0", "   GPU Memory: 0.0 GB"},
      {{1, 0.0}, "   GPU Count: 1", "   GPU Memory: 0.0 GB"},
      {{8, 80.0}, "   GPU Count: 8", "   GPU Memory: 80.0 GB"},
      {{1, 1.25}, "   GPU Count: 1", "   GPU Memory: 1.2 GB"},
      {{1, 0.75}, "   GPU Count: 1", "   GPU Memory: 0.8 GB"},
      {{16, 191.99}, "   GPU Count: 16", "   GPU Memory: 192.0 GB"},
  };
  for (const Case& c : cases) {
    // The fixture's console is shared by the runs of this loop, so the output of the run before
    // has to go first.
    world.console.output.clear();
    figures = c.figures;
    run();
    const auto lines = world.console.lines();
    // Stops before the subtractions below, which would wrap around on a shorter output since
    // size() is unsigned.
    ASSERT_GE(lines.size(), 4u);
    // Counted from the end: the last line is the hint to provision, before it an empty line, then
    // the memory and the count.
    EXPECT_EQ(lines[lines.size() - 4], c.count_line);
    EXPECT_EQ(lines[lines.size() - 3], c.memory_line);
  }
}

// Whether the installation succeeds or fails, the run does not go on
// without a fresh login.
TEST_F(ConfigureSequence, MissingDockerEndsTheRunAfterTheInstallation) {
  docker_installed = false;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "installation fails" : "installation succeeds");
    order.clear();
    world.console.output.clear();
    install_fails = fails;
    // run_command turns the exit request into its status and prints its lines, which is how
    // "(installation failed)" becomes the last line. After a successful installation the run ends
    // with status 0 and adds no line of its own.
    EXPECT_EQ(run_command(world.console, [&] { run(); }), fails ? 1 : 0);
    EXPECT_THAT(order, ElementsAre("setup_ulimits", "check_docker_installed", "install_docker"));
    EXPECT_EQ(world.console.lines().back(), fails ? "(installation failed)" : "[install_docker]");
  }
}

TEST_F(ConfigureSequence, AFailingStageEndsTheRunWithoutSummary) {
  // The stages of a run with Docker present, in the order they are called; install_docker belongs
  // to the other branch. A new stage has to be added here at its place.
  const std::vector<std::string> all = {
      "setup_ulimits",   "check_docker_installed", "get_real_ip_address", "collect_and_save_system_info",
      "create_env_file", "setup_docker_config",    "login_to_docker",     "create_worker_files"};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    world.console.output.clear();
    order.clear();
    // Makes step() throw in this stage, after the earlier ones have succeeded.
    failing_stage = all[i];
    // The failure goes up as it is, or as the run's end with status 1.
    try {
      run();
      ADD_FAILURE() << "the run went on";
    } catch (const Error&) {
    } catch (const ExitRequest& r) {
      EXPECT_EQ(r.status, 1);
    }
    // The stages up to and including the failing one: for i = 2 these are the first three names,
    // ending with get_real_ip_address.
    EXPECT_EQ(order, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(i) + 1));
    EXPECT_THAT(world.console.output, Not(HasSubstr("Configuration completed")));
  }
}

// The address lookup only describes its failure: configure prints it as its
// last line and ends with status 1; an ExitRequest (an interrupt) passes
// unchanged.
TEST_F(ConfigureSequence, AddressLookupFailureIsTheErrorLineAndStatusOne) {
  struct Case {
    std::string name;
    // An exception_ptr lets one table hold both exception types, and rethrowing keeps the type, on
    // which the handling depends.
    std::exception_ptr thrown;
    int status;
    std::string last_line;
  };
  for (const Case& c : {
           // The stage supplies only the reason; the words "Error detecting IP address: " in front
           // of it come from configure.
           Case{"failure", std::make_exception_ptr(Error("Could not resolve host: echo.test")), 1,
                "Error detecting IP address: Could not resolve host: echo.test"},
           Case{"exit request", std::make_exception_ptr(exit_with(130, {"(interrupted)"})), 130,
                "(interrupted)"},
       }) {
    SCOPED_TRACE(c.name);
    world.console.output.clear();
    order.clear();
    // Refers to the loop's c, so it holds for this pass only and is set anew in the next. The
    // return type is written out because the body has no return statement to deduce it from.
    stages.get_real_ip_address = [&](Context& ctx) -> std::string {
      step(ctx, "get_real_ip_address");
      std::rethrow_exception(c.thrown);
    };
    EXPECT_EQ(run_command(world.console, [&] { run(); }), c.status);
    EXPECT_THAT(order, ElementsAre("setup_ulimits", "check_docker_installed", "get_real_ip_address"));
    EXPECT_EQ(world.console.lines().back(), c.last_line);
    EXPECT_THAT(world.console.output, Not(HasSubstr("Detected worker IP")));
  }
}

TEST_F(ConfigureSequence, WorkerDirectoryThatTheFilesCannotHoldIsRefusedBeforeAnything) {
  struct Case {
    std::string dir, quoted, reason;
  };
  // The directory is written into .env and docker-compose.yaml, and these names would change
  // meaning there. The first would add a line of its own that sets SERVER_IP. In the message the
  // path stands in quotes with the line break as \n, so it stays on one line.
  for (const Case& c : {
           Case{"/srv/w\nSERVER_IP=6.6.6.6", "'/srv/w\\nSERVER_IP=6.6.6.6'", "it holds a line break"},
           Case{"/srv/a #b", "'/srv/a #b'", "a blank followed by \"#\" would start a comment"},
           Case{"/srv/$HOME", "'/srv/$HOME'", "\"$\" would be taken for a variable by Docker Compose"},
           Case{"/srv/x: privileged", "'/srv/x: privileged'",
                "\": \" would turn its item in docker-compose.yaml into a mapping"},
           Case{"/srv/end ", "'/srv/end '", "it ends with a blank, which reading the file drops"},
       }) {
    SCOPED_TRACE(c.dir);
    paths.work_dir = c.dir;
    try {
      run();
      ADD_FAILURE() << "the run went on";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The worker directory " + c.quoted +
                    " cannot be written into .env and docker-compose.yaml unchanged: " + c.reason);
    }
    // No stage has run and not even the opening banner is printed, so the check comes before both.
    // This is also why the loop need not reset order or the output between cases.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(world.console.output, "");
  }
  // Blanks, quotes and "#" inside a name are fine.
  paths.work_dir = "/srv/it's \"q\"/a b#c/";
  // Here "#" follows a letter and not a blank, so it starts no comment, and the blanks are inside
  // the path, not at its end.
  run();
  EXPECT_EQ(order.back(), "create_worker_files");
  // Index 6 is worker_home, the seventh setting. The trailing slash of the directory is gone from
  // the value, while the quotes, blanks and "#" are kept.
  EXPECT_EQ(template_settings.at(6),
            (std::pair<std::string, TemplateValue>{"worker_home", std::string("/srv/it's \"q\"/a b#c")}));
}

}  // namespace
}  // namespace fennrow::testing
