#pragma once

#include <string>

#include "platform/context.h"

namespace fennrow {

/// The host's public address from the IP-echo service; on failure throws
/// Error::report with "Error detecting IP address: ...".
std::string get_real_ip_address(Context& ctx);

}  // namespace fennrow
