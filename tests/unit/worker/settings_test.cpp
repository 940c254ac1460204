/*
 * Checks the worker's settings file from the text up to the file on disk. The first tests compose
 * the text, parse it back and rewrite its worker IP in memory, mostly as tables of input and
 * expected result. The next ones do the same on real files in a temporary directory, where mode,
 * missing files and symbolic links matter too. The last ones cover the values the file cannot hold
 * and how values and tokens are shown in messages.
 */
#include "worker/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// A size of 80 is written with its decimal, as "80.0". A measured size of zero is "0.0", while no
// size at all is a bare "0", so the two stay distinct in the file.
TEST(Settings, GpuFiguresTextForms) {
  EXPECT_EQ(compose_env_file("c", "w", "t", 0, std::nullopt, "/h").find("GPU_SIZE=0\n") != std::string::npos,
            true);
  EXPECT_NE(compose_env_file("c", "w", "t", 1, 80.0, "/h").find("GPU_SIZE=80.0\n"), std::string::npos);
  EXPECT_NE(compose_env_file("c", "w", "t", 1, 0.0, "/h").find("GPU_SIZE=0.0\n"), std::string::npos);
}

// What configure writes is what the commands read back, key by key.
TEST(Settings, TheReaderFindsEveryKeyTheWriterWrites) {
  const SettingsMap read =
      parse_env_text(compose_env_file("10.0.0.1", "203.0.113.7", "hw-1", 2, 80.0, "/srv/w", "/cache"));
  const std::vector<std::pair<const char*, std::string>> expected = {
      {kServerIpKey, "10.0.0.1"}, {kWorkerIpKey, "203.0.113.7"}, {kHwTokenKey, "hw-1"}, {kGpuCountKey, "2"},
      {kGpuSizeKey, "80.0"},      {kWorkerHomeKey, "/srv/w"},    {kNgcApiKeyKey, ""},   {kHfTokenKey, ""},
      {kNimCacheKey, "/cache"},   {kVllmCacheKey, "/cache"},
  };
  // Comparing the sizes catches a key the writer adds without an entry here; the loop below
  // catches one that is lost or changed.
  EXPECT_EQ(read.size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(read.count(key), 1u);
    EXPECT_EQ(read.at(key), value);
  }
}

TEST(Settings, ReaderTable) {
  struct Case {
    std::string text;
    SettingsMap expect;
  };
  // LF, CRLF and a lone CR all end a line. A repeated key takes its last value, and only the first
  // "=" separates, so "K=a=b==c" gives "a=b==c". Blanks around the line are dropped, but one
  // before the "=" stays in the key. There is no comment syntax: "# comment" is skipped for having
  // no "=", while "#K=v" yields the key "#K". Quotes are part of the value.
  const std::vector<Case> cases = {
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"SERVER_IP=1\nSERVER_IP=2\n", {{"SERVER_IP", "2"}}},
      {"K=a=b==c\n", {{"K", "a=b==c"}}},
      {"  WORKER_IP=1.2.3.4  \n", {{"WORKER_IP", "1.2.3.4"}}},
      {"SERVER_IP =x\n", {{"SERVER_IP ", "x"}}},
      {"# comment\n#K=v\n\nnovalue\n", {{"#K", "v"}}},
      {"K=\"quoted\"\n", {{"K", "\"quoted\""}}},
      {"HW_TOKEN=\n", {{"HW_TOKEN", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expect) << c.text;
}

TEST(Settings, RewriteTable) {
  struct Case {
    std::string in, out;
  };
  // Each line that starts with exactly "WORKER_IP=" is changed, duplicates included, so the
  // reader's last-one-wins rule finds the new address. A leading blank, a longer key or a missing
  // "=" leaves the line alone, and no line is added when the key is absent. Line ends come out as
  // LF, with one after the last line even if the input had none.
  const std::vector<Case> cases = {
      {"SERVER_IP=a\nWORKER_IP=old\nHW_TOKEN=t\n", "SERVER_IP=a\nWORKER_IP=new\nHW_TOKEN=t\n"},
      {"WORKER_IP=1\nX=y\nWORKER_IP=2\n", "WORKER_IP=new\nX=y\nWORKER_IP=new\n"},
      {"SERVER_IP=a\nHW_TOKEN=t\n", "SERVER_IP=a\nHW_TOKEN=t\n"},
      {"A=1\r\nWORKER_IP=old\r\nB=2\r\n", "A=1\nWORKER_IP=new\nB=2\n"},
      {"A=1\rB=2", "A=1\nB=2"},
      {" WORKER_IP=old\n", " WORKER_IP=old\n"},
      {"A=1\nWORKER_IP=old", "A=1\nWORKER_IP=new\n"},
      {"WORKER_IPX=1\nWORKER_IP\n", "WORKER_IPX=1\nWORKER_IP\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_worker_ip(c.in, "new"), c.out) << c.in;
}

TEST(Settings, UpdateKeepsModeAndReadsBack) {
  TempDir dir;
  auto f = dir.path() / ".env";
  // CRLF input and a mode of 0640 show that the rewrite normalizes the line ends yet keeps the
  // permissions the file had.
  spit(f, "SERVER_IP=a\r\nWORKER_IP=old\r\n");
  ::chmod(f.c_str(), 0640);
  update_env_worker_ip(f, "198.51.100.2");
  EXPECT_EQ(slurp(f), "SERVER_IP=a\nWORKER_IP=198.51.100.2\n");
  EXPECT_EQ(testing::mode_of(f), 0640u);
  EXPECT_EQ(read_env_file(f).at("WORKER_IP"), "198.51.100.2");
  // A missing file is an error for the update as well; it does not create one.
  EXPECT_THROW(update_env_worker_ip(dir.path() / "missing", "x"), Error);
  EXPECT_THROW(read_env_file(dir.path() / "missing"), Error);
}

TEST(Settings, SettingsFileThatIsALinkIsRefusedNotFollowed) {
  TempDir dir;
  // The target is a readable, well-formed settings file, so a refusal can only come from the link
  // itself.
  auto target = dir.path() / "root-only";
  spit(target, "SERVER_IP=10.9.9.9\nWORKER_IP=old\nSECRET=root's\n");
  ::chmod(target.c_str(), 0640);
  auto f = dir.path() / ".env";
  fs::create_symlink(target, f);
  const std::string refusal =
      "Cannot read '" + f.string() + "': it is a symbolic link, which is not followed";
  try {
    read_env_file(f);
    ADD_FAILURE() << "read through the link";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  // The update must fail with the same message as the read, before it writes anything.
  try {
    update_env_worker_ip(f, "198.51.100.2");
    ADD_FAILURE() << "rewrote through the link";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  // Neither the link nor its target changed.
  EXPECT_TRUE(fs::is_symlink(f));
  EXPECT_EQ(slurp(target), "SERVER_IP=10.9.9.9\nWORKER_IP=old\nSECRET=root's\n");
  EXPECT_EQ(testing::mode_of(target), 0640u);
}

TEST(Settings, UnwritableValueReasons) {
  // compose says whether the value also goes into docker-compose.yaml, which adds rules of its
  // own. No reason means the value can be written.
  struct Case {
    std::string value;
    bool compose;
    std::optional<std::string> reason;
  };
  const std::string comment = "a blank followed by \"#\" would start a comment";
  // A "#" matters only after a blank: "a #b" is refused, "#a" and "b#c" are not. "a: b" and "a:"
  // fail only with compose set. The explicit length 3 keeps the zero byte in the string, which a
  // plain literal would end at.
  const std::vector<Case> cases = {
      {"", true, std::nullopt},
      {"10.0.0.1", true, std::nullopt},
      {"a b#c 'q' \"d\" =x: y", false, std::nullopt},
      {"x:y", true, std::nullopt},
      {"\xc3\xa9t\xc3\xa9", true, std::nullopt},
      {"a #b", false, comment},
      {"#a", true, std::nullopt},
      {"a\n", false, "it holds a line break"},
      {std::string("a\0b", 3), false, "it holds a control character"},
      {"a\xe2\x80\xa9", false, "it holds a line break"},
      {"\xed\xa0\x80", false, "it is not UTF-8 text"},  // a UTF-16 surrogate
      {"\xc0\xaf", false, "it is not UTF-8 text"},      // an overlong form
      {"\xc2\x9b", false, "it holds a control character"},
      {"$", false, "\"$\" would be taken for a variable by Docker Compose"},
      {" ", false, "it begins with a blank, which reading the file drops"},
      {"a: b", false, std::nullopt},
      {"a: b", true, "\": \" would turn its item in docker-compose.yaml into a mapping"},
      {"a:", false, std::nullopt},
      {"a:", true, "a \":\" at its end would turn its item in docker-compose.yaml into a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_for_message(c.value));
    EXPECT_EQ(unwritable_value_reason(c.value, c.compose), c.reason);
  }
  // Tabs, control bytes, invalid bytes and the line separator come out as escapes, while é, the
  // quote and the backslash stay as they are.
  EXPECT_EQ(quote_for_message(std::string("a\tb\x01\xff\xe2\x80\xa8\xc3\xa9'\\")),
            "'a\\tb\\x01\\xff\\u2028\xc3\xa9'\\'");
}

TEST(Settings, MaskTable) {
  struct Case {
    std::string token, masked;
  };
  // Up to four characters are hidden entirely; a longer token shows its last four, so "abcde"
  // becomes "*bcde". The result has as many characters as the token.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "*"},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {"abcdefghijkl", "********ijkl"},
      {"ééééé", "*éééé"},  // characters, not bytes
      {"tök€n-😀😀😀😀", "******😀😀😀😀"},
      {"€€€", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_token(c.token), c.masked) << c.token;
}

}  // namespace
}  // namespace fennrow
