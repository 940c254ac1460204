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
  /// Where a token's text sits in argv: index (the program name is 0) and
  /// offset of its first byte (after "=" for the joined form).
  struct ArgPlace {
    int arg;
    size_t offset;
  };
  /// Every --hw_token value given, in order; the last one is `hw_token`.
  std::vector<ArgPlace> hw_token_places;
  bool json = false;     // status --json, check --json
  bool dry_run = false;  // uninstall --dry-run
  bool purge = false;    // uninstall --purge
  bool yes = false;      // uninstall --yes
  /// check: --control_plane and --accelerator_type, nothing when absent.
  std::optional<std::string> check_control_plane;
  std::optional<std::string> check_accelerator_type;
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

/// The top-level help (printed also when no sub-command is given).
std::string top_level_help();

/// Overwrites every hardware token given in the process's own argument memory
/// so the process list shows each one masked.
void scrub_token_from_argv(int argc, char** argv, const CommandLine& line);

}  // namespace fennrow
