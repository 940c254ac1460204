// Fuzzes the command-line grammar: the input is split at NUL bytes into at
// most 16 arguments. Whatever they are, parsing gives a command line, help
// or an error with a text; and the masking of secret values in the
// process's own argument memory stays inside each argument and leaves no
// long secret readable.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size && args.size() < 16; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (args.size() < 16) args.push_back(current);

  const fennrow::ParseOutcome out = fennrow::parse_command_line(args);
  if (out.kind != fennrow::ParseOutcome::Kind::Parsed) {
    if (out.text.empty()) __builtin_trap();
    return 0;
  }
  // argv as a process has it: each argument a buffer of its own, exactly
  // sized, so AddressSanitizer sees a write past one.
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<char*> argv;
  for (const std::string& a : std::vector<std::string>{"fennrow_cli"}) {
    buffers.emplace_back(new char[a.size() + 1]);
    std::memcpy(buffers.back().get(), a.c_str(), a.size() + 1);
    argv.push_back(buffers.back().get());
  }
  for (const std::string& a : args) {
    buffers.emplace_back(new char[a.size() + 1]);
    std::memcpy(buffers.back().get(), a.c_str(), a.size() + 1);
    argv.push_back(buffers.back().get());
  }
  argv.push_back(nullptr);
  fennrow::scrub_secrets_from_argv(static_cast<int>(args.size() + 1), argv.data(), out.line);
  for (const auto& place : out.line.secret_places) {
    if (place.arg < 1 || static_cast<size_t>(place.arg) > args.size()) __builtin_trap();
    const std::string& given = args[static_cast<size_t>(place.arg - 1)];
    if (place.offset > given.size()) __builtin_trap();
    const std::string secret = given.substr(place.offset);
    // The last four characters stay readable: a secret well past that
    // must not be found whole in the masked argument.
    if (secret.size() > 16 &&
        std::string(argv[static_cast<size_t>(place.arg)]).find(secret) != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
