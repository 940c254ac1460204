#include "survey/text.h"

#include <gtest/gtest.h>

namespace fennrow {
namespace {

TEST(SurveyText, StripAndSplit) {
  EXPECT_EQ(strip(" \t\r\n\v\f x y \x1c"), "x y");
  EXPECT_EQ(strip("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85"), "x");  // NBSP, ideographic space, U+2028, NEL
  EXPECT_EQ(strip("\xc3\xa9 "), "\xc3\xa9");                           // é is not a blank
  EXPECT_EQ(strip("x\xa0"), "x\xa0");                                  // a stray byte is kept
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(split_words("\n a\tbb  c \n"), (std::vector<std::string>{"a", "bb", "c"}));
  EXPECT_TRUE(split_words(" \t").empty());
}

TEST(SurveyText, Integers) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"+3", 3},
      {"-12", -12},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_integer(text), value) << text;
}

}  // namespace
}  // namespace fennrow
