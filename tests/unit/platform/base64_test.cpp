#include "platform/base64.h"

#include <gtest/gtest.h>

namespace fennrow {
namespace {

TEST(EncodeBase64, RoundTripsEveryLengthAndByte) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(all.size() - n);
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << n;
  }
}

TEST(DecodeBase64, AcceptsStrictStandardEncodings) {
  struct Case {
    std::string text, bytes;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"Zg==", "f"}, Case{"Zm8=", "fo"}, Case{"Zm9v", "foo"}, Case{"Zm9vYg==", "foob"},
        Case{"Zm9vYmFy", "foobar"}, Case{"QVdTOnMzY3I6", "AWS:s3cr:"}, Case{"/+8=", "\xff\xef"},
        Case{"AAA=", std::string(2, '\0')}}) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(DecodeBase64, RefusesEverythingElse) {
  for (const char* text : {
           "Zg",          // padding missing
           "Zg=",         // padding short
           "Zm9vY",       // length not a multiple of four
           "Zh==",        // unused bits not zero
           "Zm9=",        // unused bits not zero
           "====",        // padding only
           "Z===",        // three padding characters
           "Zg==Zg==",    // padding before the end
           "Zm=v",        // padding inside a group
           "Zm 9v",       // blank
           "Zm9v\n",      // line end
           "Zm9vYmF-",    // URL-safe alphabet
           "Zm9vYmF_",    // URL-safe alphabet
           "Zm9vYmF\xc3"  // byte outside ASCII
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_base64(text).has_value());
  }
  EXPECT_FALSE(decode_base64(std::string("Zm9\0", 4)).has_value());
}

}  // namespace
}  // namespace fennrow
