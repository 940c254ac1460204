/*
 * Looks up a service's setting in the environment first and in a table of build-time defaults
 * second.
 */
#include "worker/services.h"

#include <map>

#include "platform/errors.h"

namespace fennrow {

std::string service_setting(Environment& env, const std::string& name) {
  static const std::map<std::string, std::string> defaults = {
      {"FENNROW_IP_ECHO_URL", FENNROW_DEFAULT_IP_ECHO_URL},
      {"FENNROW_BACKEND_URL", FENNROW_DEFAULT_BACKEND_URL},
      {"FENNROW_CONTENT_URL", FENNROW_DEFAULT_CONTENT_URL},
      {"FENNROW_DOCKER_REPO_URL", FENNROW_DEFAULT_DOCKER_REPO_URL},
      {"FENNROW_DOCKER_KEY_FINGERPRINT", FENNROW_DEFAULT_DOCKER_KEY_FINGERPRINT},
      {"FENNROW_NTP_SERVER", FENNROW_DEFAULT_NTP_SERVER},
  };
  auto v = env.get(name);
  // An empty variable counts as unset and falls back to the default. The table is consulted only
  // after this, so an unknown name throws only when the environment has no value for it.
  if (v && !v->empty()) return *v;
  auto it = defaults.find(name);
  if (it == defaults.end()) throw Error("unknown service setting " + name);
  return it->second;
}

}  // namespace fennrow
