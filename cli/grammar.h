#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fennrow {

/// The parsed command line.
struct CommandLine {
  std::optional<std::string> command;  // nothing when no sub-command was given
  std::string control_plane;
  std::string hw_token;
  std::string accelerator_type;
  std::optional<std::string> worker_ip;  // nothing when --worker_ip is absent
  bool json = false;                     // status --json, check --json
  /// check: --control_plane and --accelerator_type, nothing when absent.
  std::optional<std::string> check_control_plane;
  std::optional<std::string> check_accelerator_type;
  /// Where the token's text sits in argv: index and offset of its first byte
  /// (after "=" for the joined form); -1 when not given.
  int hw_token_arg = -1;
  size_t hw_token_offset = 0;
};

/// Outcome of parsing: a command line, a help request (text for standard
/// output, status 0) or an error (usage and one-line error for standard
/// error, status 2).
struct ParseOutcome {
  enum class Kind { Parsed, Help, Error } kind = Kind::Parsed;
  CommandLine line;
  std::string text;
};

/// Parses the arguments after the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

/// The top-level help (printed also when no sub-command is given).
std::string top_level_help();

/// Overwrites the hardware token in the process's own argument memory so the
/// process list shows it masked.
void scrub_token_from_argv(int argc, char** argv, const CommandLine& line);

}  // namespace fennrow
