#pragma once

#include <string>

#include "platform/context.h"

namespace fennrow {

/// The host's public address from the IP-echo service; throws Error with a
/// one-line description when the service cannot be asked or does not answer
/// with one address.
std::string get_real_ip_address(Context& ctx);

/// The line a command prints, followed by the description, when the address
/// cannot be detected.
inline constexpr const char* kIpDetectionFailed = "Error detecting IP address: ";

}  // namespace fennrow
