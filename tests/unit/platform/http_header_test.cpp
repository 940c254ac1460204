/*
 * Checks how HTTP header names are compared and how a header is looked up by name. Lookup yields a
 * pointer to the value, or null when no name matches, both through find_header on a plain list and
 * through the response's own header method.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace fennrow {
namespace {

TEST(HeaderNames, ComparedWholeAndWithoutRegardToAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  for (const Case& c : {
           Case{"Content-Length", "content-length", true},
           Case{"LOCATION", "location", true},
           Case{"Location", "Locations", false},  // a prefix is another name
           Case{"Location", "Locatio", false},
           Case{"X-\xc3\x89t\xc3\xa9", "x-\xc3\xa9t\xc3\xa9", false},  // only ASCII letters fold
           Case{"", "", true},
       }) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(same_header_name(c.a, c.b), c.same);
  }
}

TEST(HeaderNames, TheFirstHeaderOfTheNameIsFound) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain"}, {"X-Hop", "1"}, {"x-hop", "2"}};
  const HttpResponse response{.status = 200, .headers = headers, .body = {}};
  ASSERT_NE(find_header(headers, "X-HOP"), nullptr);
  // Both "X-Hop" and "x-hop" match here, so list order decides and "1" wins over "2".
  EXPECT_EQ(*find_header(headers, "X-HOP"), "1");
  // Comparing addresses shows that the result points into the response's own headers, so it is
  // usable only while they live unchanged.
  EXPECT_EQ(response.header("content-type"), &response.headers[0].second);
  EXPECT_EQ(find_header(headers, "X-Ho"), nullptr);
  EXPECT_EQ(response.header("Content-Length"), nullptr);
}

}  // namespace
}  // namespace fennrow
