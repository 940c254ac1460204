#include "cli/commands.h"

#include "cli/fennrow_cli.h"
#include "cli/grammar.h"

namespace fennrow {

namespace {

const std::vector<std::string> kAcceleratorTypes = {"nvidia", "amd", "habana", "cpu"};

int run_configure(FennrowCLI& cli, const CommandLine& line) {
  // With --hw_token_file, load_token_file has put the file's token here.
  cli.configure(*line.option("--control_plane"), *line.option("--hw_token"),
                *line.option("--accelerator_type"));
  return 0;
}

int run_provision(FennrowCLI& cli, const CommandLine& line) {
  cli.provision(line.option("--worker_ip"));
  return 0;
}

int run_status(FennrowCLI& cli, const CommandLine& line) {
  if (line.given("--json")) return cli.status_json();
  cli.status();
  return 0;
}

int run_stop(FennrowCLI& cli, const CommandLine&) {
  cli.stop();
  return 0;
}

int run_check(FennrowCLI& cli, const CommandLine& line) {
  return cli.check({.control_plane = line.option("--control_plane"),
                    .accelerator_type = line.option("--accelerator_type")},
                   line.given("--json"));
}

int run_boot(FennrowCLI& cli, const CommandLine&) {
  cli.boot();
  return 0;
}

int run_supervise(FennrowCLI& cli, const CommandLine&) {
  cli.supervise();
  return 0;
}

int run_uninstall(FennrowCLI& cli, const CommandLine& line) {
  cli.uninstall(
      {.dry_run = line.given("--dry-run"), .purge = line.given("--purge"), .yes = line.given("--yes")});
  return 0;
}

int run_report(FennrowCLI& cli, const CommandLine& line) {
  std::optional<std::filesystem::path> output;
  if (std::optional<std::string> o = line.option("--output")) output = *o;
  return cli.report({.output = output, .version = FENNROW_VERSION});
}

}  // namespace

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {.name = "configure",
       .help = "Configure the worker",
       .options =
           {{"--control_plane", "CONTROL_PLANE", "Control plane IP address", true, {}},
            {"--hw_token", "HW_TOKEN", "Hardware authentication token", true, {}, false, "--hw_token_file"},
            {"--hw_token_file",
             "PATH",
             "Read the hardware token from this file instead (no access for group or others; one "
             "trailing newline is dropped)",
             false,
             {},
             false,
             "--hw_token"},
            {"--accelerator_type", "ACCELERATOR_TYPE", "Accelerator type", true, kAcceleratorTypes}},
       .run = run_configure},
      {.name = "provision",
       .help = "Provision the worker",
       .options = {{"--worker_ip",
                    "WORKER_IP",
                    "Worker IP address (optional, defaults to auto-detected IP from configuration)",
                    false,
                    {}}},
       .run = run_provision},
      {.name = "status",
       .help = "Show worker status",
       .options = {{"--json", "", "Print the status as one JSON object", false, {}, true}},
       .run = run_status},
      {.name = "stop", .help = "Stop the worker", .options = {}, .run = run_stop},
      {.name = "check",
       .help = "Check that this host is ready to be a worker (changes nothing)",
       .options = {{"--json", "", "Print the results as one JSON object", false, {}, true},
                   {"--control_plane",
                    "CONTROL_PLANE",
                    "Control plane IP address (defaults to the one in .env)",
                    false,
                    {}},
                   {"--accelerator_type", "ACCELERATOR_TYPE",
                    "Accelerator type (defaults to what the survey found)", false, kAcceleratorTypes}},
       .run = run_check},
      {.name = "boot",
       .help = "Bring a provisioned worker back up (run by its systemd unit after a reboot)",
       .options = {},
       .run = run_boot},
      {.name = "supervise",
       .help = "Run the K3s manager and start it again whenever it ends (provision runs it in tmux)",
       .options = {},
       .run = run_supervise},
      {.name = "uninstall",
       .help = "Undo what configure and provision did on this host",
       .options = {{"--dry-run", "", "Print every step it would take and change nothing", false, {}, true},
                   {"--purge", "", "Remove the worker directory too (asks first)", false, {}, true},
                   {"--yes", "", "With --purge: remove without asking", false, {}, true}},
       .run = run_uninstall},
      {.name = "report",
       .help = "Write a support bundle (.tar.gz, secrets masked) for a ticket",
       .options =
           {{"--output", "PATH", "Where to write the bundle (defaults to a new file here)", false, {}}},
       .run = run_report},
  };
  return specs;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace fennrow
