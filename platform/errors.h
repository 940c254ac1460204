#pragma once

#include <stdexcept>
#include <string>

namespace fennrow {

/// The project's one error type: a one-line description of something that
/// went wrong. Anything not handled by a stage reaches main, which prints it
/// on standard error and ends the process with status 1.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

/// Thrown by a stage that ends the process with a given status after it has
/// printed its own messages. Only main turns it into an exit.
struct ExitRequest {
  int status;
};

}  // namespace fennrow
