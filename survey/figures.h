#pragma once

#include <optional>
#include <string>

namespace fennrow {

/// The accelerator figures that the survey derives and that the settings file,
/// the compose file and the console show.
struct AcceleratorFigures {
  long long gpu_count = 0;
  /// Memory of the first accelerator in GB; nothing when no size was found
  /// (written as the whole number 0).
  std::optional<double> gpu_size;
};

/// Shortest decimal text that reads back as the same double, plain notation,
/// at least one digit after the point (80.0, 79.6474609375).
std::string shortest_decimal(double value);

/// gpu_size as written into files: "0" when no size was found, otherwise
/// shortest_decimal.
std::string gpu_size_file_text(const std::optional<double>& gpu_size);

/// gpu_size on the console: one digit after the point, exact half to even
/// ("0.0" when no size was found).
std::string gpu_size_console_text(const std::optional<double>& gpu_size);

}  // namespace fennrow
