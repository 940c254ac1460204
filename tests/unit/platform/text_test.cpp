/*
 * Checks the text helpers with tables of inputs and expected results: UTF-8 validation and
 * decoding, trimming, picking the first line, and wording a duration. The tests are independent
 * and share no state. Where a text may hold control or non-ASCII bytes, the failure output mostly
 * prints it escaped, so that a failing row can be recognised.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace fennrow {
namespace {

TEST(Utf8, ErrorOffsetOfWellFormedAndMalformedText) {
  // The expected offset is where the malformed sequence starts, not the byte at which decoding
  // gives up: "a\xc3(" yields 1, although the wrong byte is at 2. The "D\xc3\xa9" "bian" literal
  // is split because a hex escape takes in every hex digit that follows, and 'b' is one.
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"AWS:password", std::nullopt},
      {"p\xc3\xa4ss", std::nullopt},
      {"\xe2\x82\xac", std::nullopt},      // U+20AC
      {"\xf0\x9f\x98\x80", std::nullopt},  // U+1F600
      {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF
      {"D\xc3\xa9"
       "bian \xf0\x9f\x98\x80",
       std::nullopt},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", std::nullopt},  // U+FFFF, U+10FFFF
      {"\xc3", 0},                                     // cut short
      {"\xe2\x82", 0},                                 // cut short
      {"ab\xc3", 2},                                   // cut short
      {"\x80", 0},                                     // lone continuation byte
      {"ok\x80", 2},                                   // stray continuation byte
      {"\xc0\xaf", 0},                                 // overlong "/"
      {"\xe0\x80\xaf", 0},                             // overlong "/"
      {"x\xe0\x80\xaf", 1},                            // overlong, three bytes
      {"\xf0\x80\x80\xaf", 0},                         // overlong "/"
      {"\xed\xa0\x80", 0},                             // surrogate
      {"\xed\xb0\x80", 0},                             // surrogate
      {"\xf4\x90\x80\x80", 0},                         // above U+10FFFF
      {"\xff", 0},                                     // never valid
      {"\xc3\x28", 0},                                 // continuation byte missing
      {"a\xc3(", 1},                                   // continuation byte missing
  };
  for (const auto& [text, offset] : cases)
    EXPECT_EQ(utf8_error_offset(text), offset) << ::testing::PrintToString(text);
}

TEST(Utf8, DecodesTheCodePointAndLengthAtAnOffset) {
  // The characters take 1, 2, 3 and 4 bytes, so they start at offsets 0, 1, 3 and 6. Cutting the
  // view to 5 bytes leaves two of the three bytes of the sequence at 3, which must give no result
  // although the third byte is still there in memory.
  const std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // A, é, €, 😀
  struct Case {
    size_t at;
    char32_t code_point;
    size_t length;
  };
  for (const Case& c : {Case{0, U'A', 1}, Case{1, 0xE9, 2}, Case{3, 0x20AC, 3}, Case{6, 0x1F600, 4}}) {
    SCOPED_TRACE(c.at);
    const auto got = decode_utf8(text, c.at);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code_point, c.code_point);
    EXPECT_EQ(got->length, c.length);
  }
  // Offset 2 holds the continuation byte 0xa9, which cannot start a character.
  EXPECT_FALSE(decode_utf8(text, 2).has_value());  // inside é
  // A sequence cut off by the end of the view is not read past it.
  EXPECT_FALSE(decode_utf8(std::string_view(text).substr(0, 5), 3).has_value());
}

TEST(Trim, TheCallerChoosesTheBlanks) {
  struct Case {
    std::string_view text, blanks, trimmed;
  };
  // The two sets differ in \v and \f: kAsciiWhitespace takes them off, kBlanksAndLineEnds leaves
  // them. Blanks between the outer characters stay, as in "x y", and a text of nothing but blanks
  // becomes empty.
  for (const Case& c : {
           Case{" \t\r\n x y \n", kAsciiWhitespace, "x y"},
           Case{"\v\fx\f\v", kAsciiWhitespace, "x"},
           Case{" \t\r\n x y \n", kBlanksAndLineEnds, "x y"},
           Case{"\v\fx\f\v", kBlanksAndLineEnds, "\v\fx\f\v"},  // header values and libcurl texts keep these
           Case{" \r\n", kBlanksAndLineEnds, ""},
           Case{"", kAsciiWhitespace, ""},
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim(c.text, c.blanks), c.trimmed);
  }
  EXPECT_EQ(trim(" \vx\f "), "x");  // ASCII whitespace by default
}

TEST(FirstLine, FirstNonBlankLineWithoutItsBlanks) {
  struct Case {
    const char* text;
    const char* line;
  };
  // In the "second" row two blank lines are skipped, one of them ending in \r\n; then the blanks
  // on both sides of the line go, the '\r' included. A text without any non-blank line gives an
  // empty string.
  for (const Case& c : {
           Case{"", ""}, Case{" \t\r\n\n", ""}, Case{"one\ntwo\n", "one"},
           Case{"\n  \r\n  second \t\r\nthird", "second"}, Case{"no line end", "no line end"},
           Case{"\vform\n", "\vform"},  // only blanks and line ends are taken off
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_line(c.text), c.line);
  }
}

TEST(DurationText, WholeSecondsInWordsElseMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds limit;
    WholeSeconds style;
    std::string text;
  };
  // The style matters for exactly one second. 1500 ms is no whole number of seconds and stays in
  // milliseconds, while 0 counts as whole and reads "0 seconds".
  for (const Case& c : {
           Case{milliseconds(300), WholeSeconds::Plural, "300 ms"},
           Case{milliseconds(1500), WholeSeconds::Plural, "1500 ms"},
           Case{milliseconds(5000), WholeSeconds::Plural, "5 seconds"},
           Case{milliseconds(1000), WholeSeconds::Plural, "1 seconds"},
           Case{milliseconds(1000), WholeSeconds::Singular, "1 second"},
           Case{milliseconds(5000), WholeSeconds::Singular, "5 seconds"},
           Case{milliseconds(250), WholeSeconds::Singular, "250 ms"},
           Case{milliseconds(0), WholeSeconds::Plural, "0 seconds"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_text(c.limit, c.style), c.text);
  }
  EXPECT_EQ(duration_text(milliseconds(1000)), "1 seconds");  // the runner's and TCP probe's texts
}

}  // namespace
}  // namespace fennrow
