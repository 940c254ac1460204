#pragma once

#include <string>
#include <string_view>

namespace fennrow {

/// The text quoted for a POSIX shell: enclosed in single quotes, each single
/// quote inside written as '\''. Every other character (blanks, "$", "\",
/// line ends) stays literal inside the quotes.
std::string posix_shell_quote(std::string_view text);

}  // namespace fennrow
