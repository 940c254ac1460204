#pragma once

// The table of commands: each command's name, help text, options and what
// runs it. The grammar, the help texts and the dispatch all read it.

#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

class FennrowCLI;
struct CommandLine;

/// An option that names a file holding the value of another option of the
/// same command, so the value itself stays off the command line.
struct ValueFile {
  std::string option;  // the option whose value the file holds, with leading "--"
  std::string holds;   // what the file holds, as error texts call it ("token")
};

/// One option of a command. Table entries use designated initialisers and
/// name only what differs from the defaults.
struct OptionSpec {
  std::string name;          // with leading "--"
  std::string metavar = {};  // the value's name in usage and help; empty for a flag
  std::string help;
  bool required = false;
  std::vector<std::string> choices = {};  // the only values accepted; empty: any text
  bool flag = false;                      // takes no value
  /// Another option that may stand in for this one (and may not be given
  /// with it); a required option is then satisfied by either.
  std::string alternative = {};
  /// Another option without which this one means nothing (--yes needs
  /// --purge): given alone, it is a command-line error.
  std::string needs = {};
  /// The value is a secret: texts show it only masked, also when it is given
  /// to a command that does not take it, and its places in argv are recorded
  /// so that the process list shows it masked too.
  bool secret = false;
  /// Set when this option names a file whose content is another option's
  /// value (read by load_value_files). The path itself is written nowhere,
  /// so it is not held to the rules of written values; the content is.
  ValueFile value_file_for = {};
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<OptionSpec> options;
  /// Option values must be such that .env can hold them unchanged (see
  /// unwritable_value_reason); with this set, docker-compose.yaml too, as
  /// the command writes them into both. Values of options with choices and
  /// paths of value files are not checked.
  bool writes_compose_file = false;
  /// Runs the parsed command; returns its exit status (an Error it throws
  /// is turned into lines and a status by run_command).
  int (*run)(FennrowCLI& cli, const CommandLine& line);
};

/// Every command, in the order the help lists them.
const std::vector<CommandSpec>& commands();

/// The command of that name, or nullptr.
const CommandSpec* find_command(std::string_view name);

/// Whether any command takes an option of that name as a secret; such a
/// value is masked wherever it is given.
bool is_secret_option(std::string_view name);

}  // namespace fennrow
