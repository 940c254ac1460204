/*
 * Holds the table of commands that parsing, help and dispatch work from, together with the small
 * adapters its entries point to. Each adapter picks the options of its command out of the parsed
 * line, calls the matching FennrowCLI method and returns an exit status: a fixed 0 where the
 * method returns nothing, since failures there arrive as exceptions, or the method's own result.
 * The adapters do no checking of their own, because the parser has already refused lines that
 * break the rules written in the table.
 */
#include "cli/commands.h"

#include "cli/fennrow_cli.h"
#include "cli/grammar.h"

namespace fennrow {

namespace {

// Shared by configure and check so both accept the same types. The table copies it when commands()
// is first called, so that first call must not come from another file's static initialiser, which
// could run before this vector is built.
const std::vector<std::string> kAcceleratorTypes = {"nvidia", "amd", "habana", "cpu"};

// Dereferencing without a test relies on the parser: it refuses a configure line that lacks a
// required option, and load_value_files refuses a token file it cannot use.
int run_configure(FennrowCLI& cli, const CommandLine& line) {
  // With --hw_token_file, load_value_files has put the file's token here.
  cli.configure(*line.option("--control_plane"), *line.option("--hw_token"),
                *line.option("--accelerator_type"));
  return 0;
}

int run_provision(FennrowCLI& cli, const CommandLine& line) {
  cli.provision(line.option("--worker_ip"));
  return 0;
}

int run_status(FennrowCLI& cli, const CommandLine& line) {
  // Only the JSON form has a status of its own; the plain form returns 0 unless it throws.
  if (line.given("--json")) return cli.status_json();
  cli.status();
  return 0;
}

int run_stop(FennrowCLI& cli, const CommandLine&) {
  cli.stop();
  return 0;
}

int run_check(FennrowCLI& cli, const CommandLine& line) {
  // Options that were not given are passed on as nothing, not as empty text, so the check can tell
  // them apart and use its defaults.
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
  // --yes without --purge does not get this far: its needs entry makes the parser refuse it.
  cli.uninstall(
      {.dry_run = line.given("--dry-run"), .purge = line.given("--purge"), .yes = line.given("--yes")});
  return 0;
}

int run_report(FennrowCLI& cli, const CommandLine& line) {
  // Stays empty without --output, which tells write_report to make up a file name in the worker
  // directory.
  std::optional<std::filesystem::path> output;
  if (std::optional<std::string> o = line.option("--output")) output = *o;
  return cli.report({.output = output, .version = FENNROW_VERSION});
}

}  // namespace

// Built once, on the first call, and const from then on, so pointers to its entries stay valid
// until the program ends. Where two options replace each other, each names the other as
// alternative and just one is marked required; the usage line and the parser's checks depend on
// that pairing.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {.name = "configure",
       .help = "Configure the worker",
       .options = {{.name = "--control_plane",
                    .metavar = "CONTROL_PLANE",
                    .help = "Control plane IP address",
                    .required = true},
                   {.name = "--hw_token",
                    .metavar = "HW_TOKEN",
                    .help = "Hardware authentication token",
                    .required = true,
                    .alternative = "--hw_token_file",
                    .secret = true},
                   {.name = "--hw_token_file",
                    .metavar = "PATH",
                    .help = "Read the hardware token from this file instead (no access for group or "
                            "others; one trailing newline is dropped)",
                    .alternative = "--hw_token",
                    .value_file_for = {.option = "--hw_token", .holds = "token"}},
                   {.name = "--accelerator_type",
                    .metavar = "ACCELERATOR_TYPE",
                    .help = "Accelerator type",
                    .required = true,
                    .choices = kAcceleratorTypes}},
       .writes_compose_file = true,
       .run = run_configure},
      {.name = "provision",
       .help = "Provision the worker",
       .options = {{.name = "--worker_ip",
                    .metavar = "WORKER_IP",
                    .help = "Worker IP address (optional, defaults to auto-detected IP from configuration)"}},
       .run = run_provision},
      {.name = "status",
       .help = "Show worker status",
       .options = {{.name = "--json", .help = "Print the status as one JSON object", .flag = true}},
       .run = run_status},
      {.name = "stop", .help = "Stop the worker", .options = {}, .run = run_stop},
      {.name = "check",
       .help = "Check that this host is ready to be a worker (changes nothing)",
       .options = {{.name = "--json", .help = "Print the results as one JSON object", .flag = true},
                   {.name = "--control_plane",
                    .metavar = "CONTROL_PLANE",
                    .help = "Control plane IP address (defaults to the one in .env)"},
                   {.name = "--accelerator_type",
                    .metavar = "ACCELERATOR_TYPE",
                    .help = "Accelerator type (defaults to what the survey found)",
                    .choices = kAcceleratorTypes}},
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
       .options = {{.name = "--dry-run",
                    .help = "Print every step it would take and change nothing",
                    .flag = true},
                   {.name = "--purge", .help = "Remove the worker directory too (asks first)", .flag = true},
                   {.name = "--yes",
                    .help = "With --purge: remove without asking",
                    .flag = true,
                    .needs = "--purge"}},
       .run = run_uninstall},
      {.name = "report",
       .help = "Write a support bundle (.tar.gz, secrets masked) for a ticket",
       .options = {{.name = "--output",
                    .metavar = "PATH",
                    .help = "Where to write the bundle (defaults to a new file here)"}},
       .run = run_report},
  };
  return specs;
}

// The name must match exactly; abbreviations and other capitalisation find nothing.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

bool is_secret_option(std::string_view name) {
  for (const CommandSpec& c : commands())
    for (const OptionSpec& o : c.options)
      if (o.secret && o.name == name) return true;
  return false;
}

}  // namespace fennrow
