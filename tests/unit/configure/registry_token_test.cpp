/*
 * Feeds complete backend answers to parse_token_answer and checks the credentials it returns or
 * the Error it throws. An answer passes through JSON parsing, the checks of its structure, Base64
 * decoding, the UTF-8 check and the split at a single colon, and the table of bad answers has a
 * case for each of these. The error texts matter as much as the refusals, because they may be
 * printed and must not reveal the token or password.
 */
#include "configure/registry_token.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace fennrow {
namespace {

// "AWS:s3cr3t-Pa55" in Base64.
const std::string kEncodedToken = "QVdTOnMzY3IzdC1QYTU1";
// The part of the decoded token after the colon; it has to change along with kEncodedToken.
const std::string kDecodedPassword = "s3cr3t-Pa55";

// Builds a valid answer around the two values. The additional members expiresAt and other must be
// ignored, so each test that uses it also shows that unknown members do no harm. The values are
// not escaped for JSON.
std::string answer(const std::string& token,
                   const std::string& endpoint = "https://123456789.dkr.ecr.example") {
  return R"({"authorizationData": [{"authorizationToken": ")" + token + R"(", "proxyEndpoint": ")" +
         endpoint + R"(", "expiresAt": 1700000000}], "other": true})";
}

TEST(ParseTokenAnswer, ReadsUserPasswordAndRegistryOfTheFirstElement) {
  RegistryCredentials c = parse_token_answer(answer(kEncodedToken));
  EXPECT_EQ(c.user, "AWS");
  EXPECT_EQ(c.password, kDecodedPassword);
  EXPECT_EQ(c.registry, "https://123456789.dkr.ecr.example");

  // Only the first element counts; the endpoint is passed on unchanged.
  c = parse_token_answer(R"({"authorizationData": [
      {"authorizationToken": "dXNlcjpww6Rzcw==", "proxyEndpoint": "registry.example:5000"},
      {"authorizationToken": "", "proxyEndpoint": ""}]})");
  EXPECT_EQ(c.user, "user");
  // The two bytes c3 a4 are one letter in UTF-8, so a password outside ASCII must come through
  // byte for byte.
  EXPECT_EQ(c.password, "p\xc3\xa4ss");
  // No scheme is added to an address that comes without one.
  EXPECT_EQ(c.registry, "registry.example:5000");

  // Empty user name and password are the backend's business.
  c = parse_token_answer(answer("Og=="));
  EXPECT_EQ(c.user, "");
  EXPECT_EQ(c.password, "");
}

TEST(ParseTokenAnswer, BadAnswersAreDescribedWithoutTheTokenOrPassword) {
  struct Case {
    std::string what, body, description;  // the description, or its start for JSON errors
  };
  // Each body holds the token (or its password) so that a description which
  // quotes the answer is caught.
  const std::string t = kEncodedToken;
  // The cases go roughly from the outside in: the JSON text, the containers, the members, then the
  // token's own content. The token has 20 characters, five full groups of four, so cutting one
  // leaves 19 and breaks the last group. In the colon cases the count in the message is the number
  // found, 2 or 0, where only 1 is accepted.
  for (const Case& c : {
           Case{"not JSON", "<html>" + t + "</html>", "the token answer is not valid JSON (error at byte "},
           Case{"JSON cut short", R"({"authorizationData": [{"authorizationToken": ")" + t,
                "the token answer is not valid JSON (error at byte "},
           // Found by the fuzz target: nlohmann throws out_of_range, no
           // parse_error, for a number beyond a double; it ended configure.
           Case{"a number beyond a double",
                R"({"expiresAt": 1e999, "authorizationData": [{"authorizationToken": ")" + t + R"("}]})",
                "the token answer is not valid JSON (a number out of range)"},
           Case{"an array", "[" + answer(t) + "]", "the token answer is not a JSON object"},
           Case{"no authorizationData", R"({"authorizationToken": ")" + t + R"("})",
                "the token answer has no authorizationData"},
           Case{"authorizationData an object",
                R"({"authorizationData": {"authorizationToken": ")" + t + R"("}})",
                "authorizationData in the token answer is not an array"},
           Case{"empty authorizationData", R"({"authorizationData": []})",
                "authorizationData in the token answer is empty"},
           Case{"first element a text", R"({"authorizationData": [")" + t + R"("]})",
                "the first element of authorizationData is not an object"},
           Case{"no token", R"({"authorizationData": [{"proxyEndpoint": "r.example"}]})",
                "the token answer has no authorizationToken"},
           Case{"token a number",
                R"({"authorizationData": [{"authorizationToken": 5, "proxyEndpoint": "r"}]})",
                "authorizationToken in the token answer is not a text"},
           Case{"no endpoint", R"({"authorizationData": [{"authorizationToken": ")" + t + R"("}]})",
                "the token answer has no proxyEndpoint"},
           Case{"endpoint null",
                R"({"authorizationData": [{"authorizationToken": ")" + t + R"(", "proxyEndpoint": null}]})",
                "proxyEndpoint in the token answer is not a text"},
           Case{"bad Base64", answer(t + "*"), "authorizationToken is not valid Base64"},
           Case{"unpadded Base64", answer(t.substr(0, t.size() - 1)),
                "authorizationToken is not valid Base64"},
           // "AWS:s3cr3t-Pa55\xff"
           Case{"not UTF-8", answer("QVdTOnMzY3IzdC1QYTU1/w=="),
                "the decoded authorizationToken is not UTF-8 text"},
           // "AWS:s3cr3t-Pa55:x"
           Case{"second colon", answer("QVdTOnMzY3IzdC1QYTU1Ong="),
                "the decoded authorizationToken holds 2 \":\" where it must hold exactly one"},
           // "AWSs3cr3t-Pa55"
           Case{"no colon", answer("QVdTczNjcjN0LVBhNTU="),
                "the decoded authorizationToken holds 0 \":\" where it must hold exactly one"},
           Case{"empty token", answer(""),
                "the decoded authorizationToken holds 0 \":\" where it must hold exactly one"},
       }) {
    SCOPED_TRACE(c.what);
    try {
      parse_token_answer(c.body);
      // Unlike FAIL, this does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      std::string what = e.what();
      // A description ending in "byte " is only a beginning: the position that follows comes from
      // the JSON library and is left open.
      if (c.description.ends_with("byte "))
        EXPECT_TRUE(what.starts_with(c.description)) << what;
      else
        EXPECT_EQ(what, c.description);
      // Just the first few characters of the token and of the password are searched for, so a
      // message quoting a shortened piece from the start is caught as well.
      EXPECT_EQ(what.find("QVdT"), std::string::npos);
      EXPECT_EQ(what.find("s3cr3t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fennrow
