/*
 * Parses the command line, answers help and errors directly, and otherwise builds the real
 * services, bundles them in a Context and runs the chosen command.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/fennrow_cli.h"
#include "cli/grammar.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/tcp.h"

int main(int argc, char** argv) {
  using namespace fennrow;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = load_value_files(parse_command_line(args));
  if (parsed.kind == ParseOutcome::Kind::Help) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Error) {
    std::fputs(parsed.text.c_str(), stderr);
    return 2;
  }
  const CommandLine& line = parsed.line;
  // Comes before any command runs. The parsed line holds its own copies, so the command still gets
  // the full values.
  scrub_secrets_from_argv(argc, argv, line);
  if (!line.command) {
    std::fputs(top_level_help().c_str(), stdout);
    return 0;
  }
  try {
    catch_interrupts();
    RealProcessRunner runner;
    StdConsole console;
    RealEnvironment env;
    RealClock clock;
    RealSystemFiles sysfiles;
    RealHostOs host;
    RealNetwork net;
    auto http = make_real_http_client(env);
    Context ctx{runner, console, *http, env, clock, sysfiles, host, net};
    FennrowCLI cli(ctx);
    const CommandSpec* command = find_command(*line.command);
    int status = 0;
    int reported = run_command(console, [&] { status = command->run(cli, line); });
    // A nonzero status from run_command, for a reported error or an interrupt, wins; otherwise the
    // command's own result counts, such as 1 from a failed check.
    return reported ? reported : status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
