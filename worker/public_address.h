#pragma once

#include <string>

#include "platform/context.h"

namespace fennrow {

/// The host's public address from the IP-echo service; on failure prints
/// "Error detecting IP address: ..." and throws ExitRequest{1}.
std::string get_real_ip_address(Context& ctx);

}  // namespace fennrow
