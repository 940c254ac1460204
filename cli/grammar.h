#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fennrow {

/// The parsed command line.
struct CommandLine {
  std::optional<std::string> command;  // nothing when no sub-command was given
  /// Every option given, by name ("--worker_ip"), the last value of each;
  /// a flag's value is empty.
  std::map<std::string, std::string> options;
  /// The option's value, nothing when it was not given.
  std::optional<std::string> option(const std::string& name) const;
  bool given(const std::string& name) const;
  /// Where a value's text sits in argv: index (the program name is 0) and
  /// offset of its first byte (after "=" for the joined form).
  struct ArgPlace {
    int arg;
    size_t offset;
  };
  /// Every value given to a secret option (OptionSpec::secret), in order;
  /// the last one of an option is its value.
  std::vector<ArgPlace> secret_places;
};

/// Outcome of parsing: a command line, a help or --version request (text for
/// standard output, status 0) or an error (usage and one-line error for
/// standard error, status 2).
struct ParseOutcome {
  enum class Kind { Parsed, Help, Error } kind = Kind::Parsed;
  CommandLine line;
  std::string text;
};

/// Parses the arguments after the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

/// Largest value file read.
inline constexpr size_t kValueFileMaxBytes = 64 * 1024;

/// For each value-file option given (OptionSpec::value_file_for, such as
/// configure's --hw_token_file): reads the file once (see
/// read_private_file), drops one trailing line feed, applies the rules that
/// a value of the option it stands in for must meet and stores the content
/// as that option's value. A file that cannot be used turns the outcome
/// into a command-line error (usage and one line for standard error, status
/// 2) that names the file and shows nothing of its content. Anything else
/// passes unchanged.
ParseOutcome load_value_files(ParseOutcome parsed);

/// The top-level help (printed also when no sub-command is given).
std::string top_level_help();

/// Overwrites every secret value given (CommandLine::secret_places) in the
/// process's own argument memory so the process list shows each one masked.
void scrub_secrets_from_argv(int argc, char** argv, const CommandLine& line);

}  // namespace fennrow
