#pragma once

// The table of commands: each command's name, help text, options and what
// runs it. The grammar, the help texts and the dispatch all read it.

#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

class FennrowCLI;
struct CommandLine;

struct OptionSpec {
  std::string name;     // with leading "--"
  std::string metavar;  // the value's name in usage and help; empty for a flag
  std::string help;
  bool required;
  std::vector<std::string> choices;
  bool flag = false;  // takes no value
  /// Another option that may stand in for this one (and may not be given
  /// with it); a required option is then satisfied by either.
  std::string alternative = {};
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<OptionSpec> options;
  /// Runs the parsed command; returns its exit status (an Error it throws
  /// is turned into lines and a status by run_command).
  int (*run)(FennrowCLI& cli, const CommandLine& line);
};

/// Every command, in the order the help lists them.
const std::vector<CommandSpec>& commands();

/// The command of that name, or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace fennrow
