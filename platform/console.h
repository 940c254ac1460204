#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennrow {

/// Everything the operator sees goes through here, to standard output.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes text followed by a line end, and flushes.
  virtual void line(std::string_view text) = 0;
  /// Writes text without a line end, and flushes (a question).
  virtual void write(std::string_view text) = 0;
  /// Reads one line from standard input without its line end; nothing when
  /// input ends before a line end is read.
  virtual std::optional<std::string> read_line() = 0;
  /// True when standard input is a terminal (a question may be asked again).
  virtual bool input_is_terminal() = 0;
};

class StdConsole : public Console {
 public:
  void line(std::string_view text) override;
  void write(std::string_view text) override;
  std::optional<std::string> read_line() override;
  bool input_is_terminal() override;
};

/// A line of `n` copies of `c`.
inline std::string rule(size_t n, char c = '=') { return std::string(n, c); }

}  // namespace fennrow
