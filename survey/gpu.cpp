/*
 * Turns nvidia-smi's CSV answer into device entries with memory normalised to whole MiB.
 * parse_nvidia_query cuts the answer into lines and fields and hands the third field to
 * whole_mib_text, which relies on parse_decimal for a strict reading of the number. Malformed
 * numbers come back from parse_decimal as nothing and become an Error one level up. One such Error
 * discards the whole list, including entries already parsed.
 */
#include "survey/gpu.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "platform/errors.h"
#include "survey/text.h"

namespace fennrow {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Reads [+-]digits[.digits][(e|E)[+-]digits] (at least one mantissa digit)
/// as a double; overflow is an error, underflow reads as zero.
std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t mantissa_from = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but refuses "." and a bare sign.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_to = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const size_t exp_from = i;
    while (i < s.size() && is_digit(s[i])) {
      // Stops accumulating once the exponent reaches six digits, so a long digit run cannot
      // overflow; such an exponent is already far outside a double's range.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_from) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  // from_chars takes no leading "+", so the sign is left out here and applied at the end.
  std::string_view body = s.substr(mantissa_from);
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range in one direction or the other: the decimal order of the
    // first non-zero digit tells which.
    std::string_view mantissa = s.substr(mantissa_from, mantissa_to - mantissa_from);
    long long position = 0, first_nonzero = -1;
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') {
        first_nonzero = position;
        break;
      }
      ++position;
    }
    // Decimal order of the leading non-zero digit. "1e400" gives 1 - 0 + 400 = 401, an overflow;
    // "0.001e-400" gives 1 - 3 - 400 = -402, which reads as zero.
    const long long order = static_cast<long long>(int_digits) - first_nonzero + exponent;
    if (first_nonzero >= 0 && order > 0) return std::nullopt;
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string whole_mib_text(std::string_view field) {
  auto value = parse_decimal(field);
  if (!value) throw Error("not a memory size: '" + std::string(field) + "'");
  // Round to nearest, ties to even (the default rounding mode); +0.0 turns a
  // negative zero into zero.
  const double whole = std::nearbyint(*value) + 0.0;
  // The largest double has 309 digits before the point, so the buffer holds any finite value.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  return std::string(buf, res.ptr) + " MiB";
}

std::vector<NvidiaDevice> parse_nvidia_query(std::string_view answer) {
  std::vector<NvidiaDevice> devices;
  for (std::string_view line : split_at(answer, '\n')) {
    if (strip(line).empty()) continue;
    auto parts = split_at(line, ',');
    if (parts.size() < 3) continue;
    NvidiaDevice d;
    const std::string index = strip(parts[0]);
    auto id = parse_integer(index);
    if (!id) throw Error("not a device index: '" + index + "'");
    d.id = *id;
    d.name = strip(parts[1]);
    d.memory_total = whole_mib_text(strip(parts[2]));
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace fennrow
