/*
 * Checks how a service address is chosen: a non-empty environment variable wins, otherwise the
 * built-in value holds, and a name that is not known raises an error.
 */
#include "worker/services.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeEnvironment;

constexpr const char* kServices[] = {"FENNROW_IP_ECHO_URL",
                                     "FENNROW_BACKEND_URL",
                                     "FENNROW_CONTENT_URL",
                                     "FENNROW_DOCKER_REPO_URL",
                                     "FENNROW_DOCKER_KEY_FINGERPRINT",
                                     "FENNROW_NTP_SERVER"};

TEST(ServiceSetting, TheEnvironmentOverridesTheBuiltInAddressUnlessEmpty) {
  for (const char* name : kServices) {
    // Puts the name into any failure message, since the loop runs the same checks for each one.
    SCOPED_TRACE(name);
    FakeEnvironment env;
    // The fake environment is still empty here, so this is the built-in value that the empty
    // override must fall back to.
    const std::string built_in = service_setting(env, name);
    EXPECT_FALSE(built_in.empty());
    env.vars[name] = "";
    EXPECT_EQ(service_setting(env, name), built_in);
    env.vars[name] = "https://mirror.test";
    EXPECT_EQ(service_setting(env, name), "https://mirror.test");
  }
}

TEST(ServiceSetting, AnUnknownNameIsAnError) {
  FakeEnvironment env;
  EXPECT_THROW(service_setting(env, "FENNROW_OTHER_URL"), Error);
}

}  // namespace
}  // namespace fennrow
