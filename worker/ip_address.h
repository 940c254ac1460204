#pragma once

#include <string_view>

namespace fennrow {

/// Whether `text` is exactly one IP address in text form: an IPv4 address in
/// dotted decimal (four numbers 0-255, no leading zeros) or an IPv6 address.
/// No port, no zone ("%eth0"), no brackets, no blanks, nothing around it.
bool is_ip_address(std::string_view text);

}  // namespace fennrow
