#pragma once

// The vendor's and public services the worker talks to: their base
// addresses, fixed at build time and overridable from the environment.

#include <string>

#include "platform/environment.h"

namespace fennrow {

/// Base address of a vendor or public service: the environment variable of
/// that name when set and non-empty, else the value fixed at build time.
/// Names: FENNROW_IP_ECHO_URL, FENNROW_BACKEND_URL, FENNROW_CONTENT_URL,
/// FENNROW_DOCKER_REPO_URL, FENNROW_DOCKER_KEY_FINGERPRINT (not an address:
/// the fingerprint of the key that signs Docker's repository),
/// FENNROW_NTP_SERVER.
std::string service_setting(Environment& env, const std::string& name);

}  // namespace fennrow
