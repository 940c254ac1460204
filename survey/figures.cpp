/*
 * Turns the derived accelerator size into text, in a full-precision form for files and a
 * one-decimal form for the console.
 */
#include "survey/figures.h"

#include <charconv>
#include <cstdio>

namespace fennrow {

std::string shortest_decimal(double value) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // A whole value such as 80 comes out as "80" and gains ".0"; "inf" and "nan" are left without
  // it.
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) s += ".0";
  return s;
}

std::string gpu_size_file_text(const std::optional<double>& gpu_size) {
  if (!gpu_size) return "0";
  return shortest_decimal(*gpu_size);
}

std::string gpu_size_console_text(const std::optional<double>& gpu_size) {
  double v = gpu_size ? *gpu_size : 0.0;
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

}  // namespace fennrow
