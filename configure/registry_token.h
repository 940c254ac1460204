#pragma once

#include <string>

namespace fennrow {

/// What the backend's token answer yields for `docker login`.
struct RegistryCredentials {
  std::string user;
  std::string password;  // a secret: only ever written to docker login's standard input
  std::string registry;  // proxyEndpoint, unchanged
};

/// Reads the backend's token answer (the shape of ECR's authorization-token
/// answer): the first element of `authorizationData`, its Base64
/// `authorizationToken` ("user:password" in UTF-8) and its `proxyEndpoint`.
/// Throws Error with a one-line description; no description ever holds the
/// body, the token or the password.
RegistryCredentials parse_token_answer(const std::string& body);

}  // namespace fennrow
