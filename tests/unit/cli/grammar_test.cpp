/*
 * Holds the command-line grammar to its contract: which lines parse, which are refused and in what
 * words, and how the token stays out of sight. A line goes through parse_command_line, which
 * answers with a kind, a text to print and a parsed line to query by option name. load_value_files
 * comes second and replaces a named token file by its content or an error, while
 * scrub_secrets_from_argv masks the token in argv at the places the parser noted. Many expected
 * messages are compared literally, so rewording one in the program means changing it here as well.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli/commands.h"
#include "tests/support/e2e.h"

namespace fennrow {
namespace {

using Kind = ParseOutcome::Kind;

struct BadCase {
  std::vector<std::string> args;
  std::string named;  // text the one-line error must contain
};

// Adds nothing to the gtest base; it ties TEST_P to the table below, so that each row runs and
// fails as a test of its own.
class GrammarErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(GrammarErrors, RejectedWithUsageAndNamedArgument) {
  const BadCase& c = GetParam();
  ParseOutcome out = parse_command_line(c.args);
  ASSERT_EQ(out.kind, Kind::Error);
  // rfind with position 0 can match at the very start alone, so this is a prefix test: the usage
  // must come first.
  EXPECT_EQ(out.text.rfind("usage: fennrow_cli", 0), 0u) << out.text;
  // The error is the last line, and it names the offending argument.
  auto last_nl = out.text.rfind('\n', out.text.size() - 2);
  // The search began at size - 2 to pass over the closing newline. Without an earlier newline,
  // npos + 1 wraps to 0 and the whole text counts as the last line.
  std::string last = out.text.substr(last_nl + 1);
  EXPECT_NE(last.find("error: "), std::string::npos) << last;
  EXPECT_NE(last.find(c.named), std::string::npos) << last;
}

const std::vector<std::string> kConfigureOk = {"configure", "--control_plane",    "10.0.0.1", "--hw_token",
                                               "tok",       "--accelerator_type", "nvidia"};

// An option name does not count as a value: in "--control_plane --hw_token t" the first option
// lacks its argument. Accelerator names are case-sensitive, so NVIDIA is refused although nvidia
// is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, GrammarErrors,
    ::testing::Values(
        BadCase{{"start"}, "'start'"}, BadCase{{"--bogus"}, "--bogus"},
        BadCase{{"configure", "--hw_token", "t", "--accelerator_type", "cpu"}, "--control_plane"},
        BadCase{{"configure", "--control_plane", "c", "--accelerator_type", "cpu"}, "--hw_token"},
        BadCase{{"configure", "--control_plane", "c", "--hw_token", "t"}, "--accelerator_type"},
        BadCase{{"configure", "--control_plane", "c", "--hw_token", "t", "--accelerator_type", "NVIDIA"},
                "'NVIDIA'"},
        BadCase{{"configure", "--control_plane", "--hw_token", "t", "--accelerator_type", "cpu"},
                "--control_plane: expected one argument"},
        BadCase{{"configure", "--control_plane", "c", "--hw_token"}, "--hw_token: expected one argument"},
        BadCase{{"provision", "--worker_ip"}, "--worker_ip"}, BadCase{{"provision", "extra"}, "extra"},
        BadCase{{"status", "--worker_ip", "1.2.3.4"}, "--worker_ip"}, BadCase{{"stop", "now"}, "now"},
        BadCase{{"provision", "--worker_ip", "1.2.3.4\nHW_TOKEN=x"}, "--worker_ip"},
        BadCase{{"configure", "--control_plane", "c\r", "--hw_token", "t", "--accelerator_type", "cpu"},
                "--control_plane"},
        BadCase{{"configure", "--control_plane", "c", "--hw_token=a\nb", "--accelerator_type", "cpu"},
                "--hw_token"},
        // Options belong to their sub-command and follow it.
        BadCase{{"--worker_ip", "1.2.3.4", "provision"}, "--worker_ip"},
        // The token from a file or from the line: one of them, not both.
        BadCase{{"configure", "--control_plane", "c", "--hw_token", "t", "--hw_token_file", "/f",
                 "--accelerator_type", "cpu"},
                "argument --hw_token_file: not allowed with argument --hw_token"},
        BadCase{{"configure", "--control_plane", "c", "--hw_token_file", "--accelerator_type", "cpu"},
                "--hw_token_file: expected one argument"},
        BadCase{{"status", "--hw_token_file", "/f"}, "--hw_token_file"},
        // --yes only answers --purge's question.
        BadCase{{"uninstall", "--yes"}, "argument --yes: only allowed with argument --purge"}));

TEST(Grammar, ValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;
    std::optional<std::string> worker_ip;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"status"}, "status", std::nullopt},
      {{"stop"}, "stop", std::nullopt},
      {{"provision"}, "provision", std::nullopt},
      {{"provision", "--worker_ip", ""}, "provision", ""},
      {{"provision", "--worker_ip="}, "provision", ""},
      {{"provision", "--worker_ip=1.2.3.4"}, "provision", "1.2.3.4"},
      {{"provision", "--worker_ip", "1.2.3.4"}, "provision", "1.2.3.4"},
      {{"provision", "--worker_ip", "1.1.1.1", "--worker_ip", "2.2.2.2"}, "provision", "2.2.2.2"},
  };
  for (const auto& c : cases) {
    ParseOutcome out = parse_command_line(c.args);
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    EXPECT_EQ(out.line.command, c.command);
    EXPECT_EQ(out.line.option("--worker_ip"), c.worker_ip);
  }
}

// Options may come in either order. One that the line lacks reads as false or nullopt, and asking
// status for --control_plane must give nullopt too instead of failing.
TEST(Grammar, JsonFlagAndCheckOptions) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;
    bool json;
    std::optional<std::string> control_plane, accelerator_type;
  };
  const std::vector<Case> cases = {
      {{"status"}, "status", false, std::nullopt, std::nullopt},
      {{"status", "--json"}, "status", true, std::nullopt, std::nullopt},
      {{"check"}, "check", false, std::nullopt, std::nullopt},
      {{"check", "--json", "--control_plane", "10.0.0.5"}, "check", true, "10.0.0.5", std::nullopt},
      {{"check", "--accelerator_type=amd", "--json"}, "check", true, std::nullopt, "amd"},
  };
  for (const auto& c : cases) {
    ParseOutcome out = parse_command_line(c.args);
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    EXPECT_EQ(out.line.command, c.command);
    EXPECT_EQ(out.line.given("--json"), c.json);
    EXPECT_EQ(out.line.option("--control_plane"), c.control_plane);
    EXPECT_EQ(out.line.option("--accelerator_type"), c.accelerator_type);
  }
  // A flag takes no value; the other commands have no --json.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"status", "--json=yes"},
                                              {"stop", "--json"},
                                              {"configure", "--json"},
                                              {"check", "--accelerator_type", "NVIDIA"},
                                              {"check", "--control_plane"}}) {
    ParseOutcome out = parse_command_line(bad);
    // Each refused line above has at least two words, which printing bad[1] relies on.
    EXPECT_EQ(out.kind, Kind::Error) << bad[0] << " " << bad[1];
  }
}

// Values pass through as given: --control_plane need not look like an address, and --hw_token is
// not split at its inner blank or equals sign.
TEST(Grammar, ConfigureValuesStayText) {
  ParseOutcome out = parse_command_line(
      {"configure", "--accelerator_type=habana", "--hw_token", "a=b c", "--control_plane", "not an address"});
  ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
  EXPECT_EQ(out.line.option("--control_plane"), "not an address");
  EXPECT_EQ(out.line.option("--hw_token"), "a=b c");
  EXPECT_EQ(out.line.option("--accelerator_type"), "habana");
  ASSERT_EQ(out.line.secret_places.size(), 1u);
  // Counted in argv: 0 program, 1 configure, 2 --accelerator_type=habana, 3 --hw_token, 4 the
  // token. The offset is 0 because the token fills an argument of its own.
  EXPECT_EQ(out.line.secret_places[0].arg, 4);  // argv index: program name first
  EXPECT_EQ(out.line.secret_places[0].offset, 0u);
}

/// The last line of a parse error, without its line end.
std::string error_line(const std::vector<std::string>& args) {
  ParseOutcome out = parse_command_line(args);
  EXPECT_EQ(out.kind, Kind::Error) << out.text;
  // Keeps size() - 2 from wrapping around on a text of fewer than two characters.
  if (out.text.size() < 2) return "";
  // Cuts from behind the last inner newline up to the closing one. For "a\nbc\n", size 5, the
  // newline found is at 1, so 5 - 1 - 2 = 2 characters from position 2 give "bc". Without an inner
  // newline the wrapped sums give start 0 and length size() - 1.
  return out.text.substr(out.text.rfind('\n', out.text.size() - 2) + 1,
                         out.text.size() - out.text.rfind('\n', out.text.size() - 2) - 2);
}

// Fills a configure line that is otherwise valid, so that a refusal can be due just to the two
// values passed in.
std::vector<std::string> configure_with(const std::string& control_plane, const std::string& token) {
  return {"configure", "--control_plane", control_plane, "--hw_token", token, "--accelerator_type", "cpu"};
}

// A value is refused when .env or docker-compose.yaml would not give it back as it was. The
// message quotes it with line breaks and control characters escaped, so that the error stays on
// one line.
TEST(Grammar, RefusesValuesThatTheFilesCannotHoldUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string cp = "fennrow_cli configure: error: argument --control_plane: value ";
  const std::string both = " cannot be written into .env and docker-compose.yaml unchanged: ";
  const std::string tok = "fennrow_cli configure: error: argument --hw_token: value ";
  const std::string ip = "fennrow_cli provision: error: argument --worker_ip: value ";
  const std::string env_only = " cannot be written into .env unchanged: ";
  const std::string comment = "a blank followed by \"#\" would start a comment";
  const std::string dollar = "\"$\" would be taken for a variable by Docker Compose";
  // The byte 0x85 alone is not UTF-8, while C2 85 encodes U+0085, a line break; both are shown as
  // \x85, so the reason tells them apart. Those literals are split because a following b would be
  // read as another hex digit. Token rows keep the last four characters, counted before escaping:
  // "secret\nX=1" has ten, so six stars stand before the newline and X=1.
  const std::vector<Case> cases = {
      {configure_with("127.0.0.60 #x", "t"), cp + "'127.0.0.60 #x'" + both + comment},
      {configure_with("$(reboot)", "t"), cp + "'$(reboot)'" + both + dollar},
      {configure_with("10.0.0.1\nSERVER_IP=6.6.6.6", "t"),
       cp + "'10.0.0.1\\nSERVER_IP=6.6.6.6'" + both + "it holds a line break"},
      {configure_with("c\r", "t"), cp + "'c\\r'" + both + "it holds a line break"},
      {configure_with("a\u2028b", "t"), cp + "'a\\u2028b'" + both + "it holds a line break"},
      {configure_with("a\x85"
                      "b",
                      "t"),
       cp + "'a\\x85b'" + both + "it is not UTF-8 text"},
      {configure_with("a\xc2\x85"
                      "b",
                      "t"),
       cp + "'a\\x85b'" + both + "it holds a line break"},
      {configure_with("a\tb", "t"), cp + "'a\\tb'" + both + "it holds a control character"},
      {configure_with("a\x7f", "t"), cp + "'a\\x7f'" + both + "it holds a control character"},
      {configure_with(" 10.0.0.1", "t"),
       cp + "' 10.0.0.1'" + both + "it begins with a blank, which reading the file drops"},
      {configure_with("10.0.0.1 ", "t"),
       cp + "'10.0.0.1 '" + both + "it ends with a blank, which reading the file drops"},
      {configure_with("a: b", "t"),
       cp + "'a: b'" + both + "\": \" would turn its item in docker-compose.yaml into a mapping"},
      {configure_with("fe80::", "t"),
       cp + "'fe80::'" + both +
           "a \":\" at its end would turn its item in docker-compose.yaml into a mapping"},
      // The token is named only in its masked form.
      {configure_with("10.0.0.1", "abc #def"), tok + "'****#def'" + both + comment},
      {configure_with("10.0.0.1", "secret-$HOME"), tok + "'********HOME'" + both + dollar},
      {configure_with("10.0.0.1", "secret\nX=1"), tok + "'******\\nX=1'" + both + "it holds a line break"},
      {{"configure", "--control_plane", "c", "--hw_token=ok #no", "--accelerator_type", "cpu"},
       tok + "'** #no'" + both + comment},
      {{"provision", "--worker_ip", "$(reboot)"}, ip + "'$(reboot)'" + env_only + dollar},
      {{"provision", "--worker_ip=1.2.3.4\nHW_TOKEN=x"},
       ip + "'1.2.3.4\\nHW_TOKEN=x'" + env_only + "it holds a line break"},
      {{"provision", "--worker_ip", "1.2.3.4 #x"}, ip + "'1.2.3.4 #x'" + env_only + comment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_line(c.args), c.line);
  }
}

TEST(Grammar, ValuesThatTheFilesHoldUnchangedStayAccepted) {
  // Near misses of the refusal rules: a hash without a blank before it, a colon without one after
  // it, a blank in the middle. Quotes, YAML's special characters, valid UTF-8 and the empty value
  // pass as well.
  for (const std::string v : {"10.0.0.1", "", "2001:db8::1", "::1", "control.example:6379", "a b", "a#b",
                              "a=b", "it's \"q\"", "x:y", "\u00e9t\u00e9", "~/{}[]&*!|>%@`"}) {
    SCOPED_TRACE(v);
    ParseOutcome out = parse_command_line(configure_with(v, v));
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    EXPECT_EQ(out.line.option("--control_plane"), v);
    EXPECT_EQ(out.line.option("--hw_token"), v);
    out = parse_command_line({"provision", "--worker_ip", v});
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    EXPECT_EQ(out.line.option("--worker_ip"), v);
  }
  // Only the compose file's YAML cares about a colon at the end.
  ParseOutcome out = parse_command_line({"provision", "--worker_ip", "fe80::"});
  ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
  EXPECT_EQ(out.line.option("--worker_ip"), "fe80::");
}

TEST(Grammar, TokenInAMisplacedOptionIsMaskedInTheError) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The token has 17 characters, so 13 stars and 1234 are left. The word extra after it stays
  // readable, and --bogus after --hw_token is shown in full because it counts as an option, not as
  // the token.
  const std::vector<Case> cases = {
      {{"status", "--hw_token", "SECRET-TOKEN-1234"},
       "fennrow_cli status: error: unrecognized arguments: --hw_token *************1234"},
      {{"stop", "--hw_token=SECRET-TOKEN-1234"},
       "fennrow_cli stop: error: unrecognized arguments: --hw_token=*************1234"},
      {{"provision", "--hw_token", "SECRET-TOKEN-1234", "extra"},
       "fennrow_cli provision: error: unrecognized arguments: --hw_token *************1234 extra"},
      {{"status", "--hw_token", "--bogus"},
       "fennrow_cli status: error: unrecognized arguments: --hw_token --bogus"},
      {{"--hw_token=SECRET-TOKEN-1234", "configure"},
       "fennrow_cli: error: unrecognized arguments: --hw_token=*************1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_line(c.args), c.line);
  }
}

// Looks for phrases and not for the full text, so the layout of the help may change while these
// words stay.
TEST(Grammar, HelpAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> must_contain;
  };
  const std::vector<Case> cases = {
      {{"-h"},
       {"Fennrow Worker CLI - Complete Embedded Solution", "Available commands", "Configure the worker",
        "Provision the worker", "Show worker status", "Stop the worker"}},
      {{"--help"}, {"Available commands"}},
      {{"configure", "--help"},
       {"Control plane IP address", "Hardware authentication token", "Accelerator type", "nvidia", "amd",
        "habana", "cpu"}},
      {{"provision", "-h"},
       {"Worker IP address (optional, defaults to auto-detected IP from configuration)"}},
      {{"status", "--help"}, {"Show worker status"}},
      {{"stop", "-h"}, {"Stop the worker"}},
      // Help wins over missing required options.
      {{"configure", "--hw_token", "t", "-h"}, {"Hardware authentication token"}},
  };
  for (const auto& c : cases) {
    ParseOutcome out = parse_command_line(c.args);
    ASSERT_EQ(out.kind, Kind::Help);
    for (const auto& s : c.must_contain)
      EXPECT_NE(out.text.find(s), std::string::npos) << s << "\n" << out.text;
  }
}

TEST(Grammar, VersionBeforeTheSubcommandOnly) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "status"}}) {
    ParseOutcome out = parse_command_line(args);
    // The version shares the kind Help, being text to print in place of a parsed line, even when
    // status follows.
    ASSERT_EQ(out.kind, Kind::Help) << out.text;
    // "fennrow_cli X.Y.Z\n", X, Y and Z decimal numbers.
    const std::string prefix = "fennrow_cli ";
    // Fatal because the cut below relies on it: with the prefix and a newline present, size() -
    // prefix.size() - 1 cannot wrap around.
    ASSERT_TRUE(out.text.starts_with(prefix) && out.text.ends_with("\n")) << out.text;
    const std::string version = out.text.substr(prefix.size(), out.text.size() - prefix.size() - 1);
    // Two dots, none of them leading, trailing or doubled, leave exactly three runs of digits:
    // 1.2.3 passes, 1..2 and 1.2. do not.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789.") == std::string::npos &&
                version.front() != '.' && version.back() != '.' && version.find("..") == std::string::npos)
        << version;
  }
  // The sub-commands' grammar is unchanged: --version is not one of their options.
  EXPECT_EQ(parse_command_line({"status", "--version"}).kind, Kind::Error);
  EXPECT_EQ(top_level_help().find("version"), std::string::npos);
}

// The scrub writes into argv's own memory, which on Linux is what ps shows as the command line;
// masking a copy would leave the token visible there.
TEST(ArgvScrub, TokenMaskedInPlaceBothForms) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string expect_arg;
  };
  // The length is kept and the last four characters stay: 17 become 13 stars and 1234, 8 become
  // four stars and efgh. A token of three is starred whole. In the joined form the option name in
  // front stays readable.
  const std::vector<Case> cases = {
      {{"fennrow_cli", "configure", "--hw_token", "secret-token-1234", "--control_plane", "c",
        "--accelerator_type", "cpu"},
       "secret-token-1234",
       "*************1234"},
      {{"fennrow_cli", "configure", "--hw_token=abcdefgh", "--control_plane", "c", "--accelerator_type",
        "cpu"},
       "abcdefgh",
       "--hw_token=****efgh"},
      {{"fennrow_cli", "configure", "--hw_token", "abc", "--control_plane", "c", "--accelerator_type", "cpu"},
       "abc",
       "***"},
      // Every occurrence is masked, not only the one that counts.
      {{"fennrow_cli", "configure", "--hw_token", "abcdefgh", "--hw_token=abcdefgh", "--control_plane", "c",
        "--hw_token", "abcdefgh", "--accelerator_type", "cpu"},
       "abcdefgh",
       "****efgh --hw_token=****efgh --control_plane c --hw_token ****efgh "},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const auto& a : c.args) {
      storage.emplace_back(a.begin(), a.end());
      storage.back().push_back('\0');
    }
    // Pointers are taken once all buffers are complete, because appending the null above can move
    // a buffer.
    for (auto& s : storage) argv.push_back(s.data());
    // The parser gets the arguments without the program name, the scrub the full argv. The
    // recorded places count the program name, so they fit the latter.
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    ParseOutcome out = parse_command_line(rest);
    ASSERT_EQ(out.kind, Kind::Parsed);
    EXPECT_EQ(out.line.option("--hw_token"), c.token);
    scrub_secrets_from_argv(static_cast<int>(argv.size()), argv.data(), out.line);
    std::string joined;
    // A blank after each argument lets one search span several of them, as the last case needs;
    // its expected text ends in such a blank.
    for (char* a : argv) joined += std::string(a) + " ";
    EXPECT_EQ(joined.find(c.token), std::string::npos) << joined;
    EXPECT_NE(joined.find(c.expect_arg), std::string::npos) << joined;
    // The parsed value is untouched by the scrub.
    EXPECT_EQ(out.line.option("--hw_token"), c.token);
  }
}

// --hw_token_file: the token read once from a file only its owner may use,
// one trailing newline dropped, then held to --hw_token's rules. A refusal
// is a command-line error that names the file and shows nothing of it.
TEST(TokenFile, ReadCheckedAndRefusedWithoutShowingTheContent) {
  // One file, by content and mode, and what loading it must give. In error, {path} stands for the
  // file's path, which is known only at run time.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::optional<std::string> token;  // nothing: refused
    std::string error;                 // the refusal's text after "argument --hw_token_file: "
  };
  // Dropping one newline from "secret-9999\n\n" leaves another, and from "secret-9999\r\n" leaves
  // the carriage return, so both are refused for a line break. A lone newline gives an empty but
  // valid token. The length case is one byte over kValueFileMaxBytes. Mode 0640 fails by the
  // group's read bit, 0602 by the others' write bit.
  const std::vector<Case> cases = {
      {"one newline dropped", "tok-1234\n", 0600, "tok-1234", ""},
      {"no newline", "tok-1234", 0400, "tok-1234", ""},
      {"quotes and blanks kept", "a b\"c'd\\e`f", 0600, "a b\"c'd\\e`f", ""},
      {"empty token", "\n", 0600, "", ""},
      {"only one newline dropped", "secret-9999\n\n", 0600, std::nullopt,
       "the token in '{path}' cannot be written into .env and docker-compose.yaml unchanged: it holds a line "
       "break"},
      {"CR LF", "secret-9999\r\n", 0600, std::nullopt,
       "the token in '{path}' cannot be written into .env and docker-compose.yaml unchanged: it holds a line "
       "break"},
      {"dollar", "x$(echo INJECTED)y", 0600, std::nullopt,
       "the token in '{path}' cannot be written into .env and docker-compose.yaml unchanged: \"$\" would be "
       "taken for a variable by Docker Compose"},
      {"group may read", "secret-9999\n", 0640, std::nullopt,
       "Refusing '{path}': group or others may read or write it (mode 0640); make it 0600 or 0400"},
      {"others may write", "secret-9999\n", 0602, std::nullopt,
       "Refusing '{path}': group or others may read or write it (mode 0602); make it 0600 or 0400"},
      {"too long", std::string(kValueFileMaxBytes + 1, 'x'), 0600, std::nullopt,
       "Refusing '{path}': longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir.path() / "token").string();
    testing::spit(path, c.content);
    // Set after writing, since a 0400 file normally cannot be opened for writing, and by chmod,
    // which unlike file creation is not subject to the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Two steps: the grammar is checked first, then load_value_files reads the file and fills in
    // --hw_token, or turns the outcome into an error.
    ParseOutcome out = load_value_files(parse_command_line(
        {"configure", "--control_plane", "c", "--hw_token_file", path, "--accelerator_type", "cpu"}));
    if (c.token) {
      ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
      EXPECT_EQ(out.line.option("--hw_token"), *c.token);
      EXPECT_TRUE(out.line.secret_places.empty());  // nothing in argv to scrub
      continue;
    }
    ASSERT_EQ(out.kind, Kind::Error);
    std::string want = c.error;
    // 6 is the length of {path}. Each refused case must contain it, for replace throws when find
    // returns npos.
    want.replace(want.find("{path}"), 6, path);
    EXPECT_EQ(out.text.rfind("usage: fennrow_cli configure [-h]", 0), 0u) << out.text;
    EXPECT_TRUE(out.text.ends_with("fennrow_cli configure: error: argument --hw_token_file: " + want + "\n"))
        << out.text;
    EXPECT_EQ(out.text.find("secret"), std::string::npos);
    EXPECT_EQ(out.text.find("INJECTED"), std::string::npos);
  }
}

TEST(TokenFile, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path target = dir.path() / "real";
  // The link's target is a good token file with mode 0600, so the link itself is the one reason
  // left to refuse it.
  testing::spit(target, "secret-9999\n");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, dir.path() / "link");
  // Open to the owner alone, as is the fifo, so that the file type and not the mode decides.
  fs::create_directory(dir.path() / "dir");
  ::chmod((dir.path() / "dir").c_str(), 0700);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // opening must not wait for a writer
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link", "Cannot read '{path}': it is a symbolic link, which is not followed"},
      {"dir", "Cannot read '{path}': not a regular file"},
      {"fifo", "Cannot read '{path}': not a regular file"},
      {"missing", "Cannot read '{path}': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    ParseOutcome out = load_value_files(parse_command_line(
        {"configure", "--hw_token_file=" + path, "--control_plane", "c", "--accelerator_type", "cpu"}));
    ASSERT_EQ(out.kind, Kind::Error);
    std::string want = c.error;
    want.replace(want.find("{path}"), 6, path);
    EXPECT_TRUE(out.text.ends_with("argument --hw_token_file: " + want + "\n")) << out.text;
    EXPECT_EQ(out.text.find("secret"), std::string::npos);
  }
}

// The file's path is written nowhere, so a path that .env or the compose
// file could not hold unchanged is fine; only the content is held to those rules.
TEST(TokenFile, PathIsNotHeldToTheRulesOfWrittenValues) {
  testing::TempDir dir;
  // As a --control_plane value each of these would be refused: for a comment, a variable, a
  // mapping and a colon at the end.
  for (const std::string name : {"a #b", "$HOME", "x: y", "trail:"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = dir.path() / name;
    testing::spit(path, "tok-1234\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ParseOutcome out =
        load_value_files(parse_command_line({"configure", "--control_plane", "c", "--hw_token_file",
                                             path.string(), "--accelerator_type", "cpu"}));
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    EXPECT_EQ(out.line.option("--hw_token"), "tok-1234");
  }
}

TEST(TokenFile, HelpAndUsageOfferBothForms) {
  ParseOutcome help = parse_command_line({"configure", "--help"});
  // The usage shows the two forms as alternatives, which matches the refusal of a line that has
  // both.
  EXPECT_NE(help.text.find("(--hw_token HW_TOKEN | --hw_token_file PATH)"), std::string::npos) << help.text;
  EXPECT_NE(help.text.find("--hw_token_file PATH"), std::string::npos);
  // A line without either option still names --hw_token, as before.
  ParseOutcome missing =
      parse_command_line({"configure", "--control_plane", "c", "--accelerator_type", "cpu"});
  EXPECT_TRUE(missing.text.ends_with("error: the following arguments are required: --hw_token\n"))
      << missing.text;
  // Nothing to read: other outcomes pass through untouched.
  ParseOutcome plain = load_value_files(parse_command_line(kConfigureOk));
  EXPECT_EQ(plain.kind, Kind::Parsed);
  EXPECT_EQ(plain.line.option("--hw_token"), "tok");
}

// The grammar follows the rules of the table and knows no option by name, so
// a rule must name an option of its own command: a misspelt one would be
// silently ignored (or, for a value file, fill a value nobody reads).
TEST(CommandTable, RulesNameOptionsOfTheirOwnCommand) {
  for (const CommandSpec& c : commands()) {
    // Looks a name up among this command's options alone. The pointer refers into the table, and
    // nullptr means that the command has no such option.
    auto find = [&](const std::string& name) -> const OptionSpec* {
      for (const OptionSpec& o : c.options)
        if (o.name == name) return &o;
      return nullptr;
    };
    for (const OptionSpec& o : c.options) {
      SCOPED_TRACE(c.name + " " + o.name);
      EXPECT_TRUE(o.name.starts_with("--"));
      // An option either is a flag or has a metavar for its value, never both or neither.
      EXPECT_EQ(o.flag, o.metavar.empty());
      if (!o.alternative.empty()) {
        const OptionSpec* alt = find(o.alternative);
        ASSERT_NE(alt, nullptr);
        EXPECT_EQ(alt->alternative, o.name);  // each stands in for the other
      }
      if (!o.value_file_for.option.empty()) {
        const OptionSpec* target = find(o.value_file_for.option);
        ASSERT_NE(target, nullptr);
        // The target must take a value, since the file's content becomes it, and must not itself
        // be filled from a file, so one reading step is enough.
        EXPECT_FALSE(target->flag);
        EXPECT_TRUE(target->value_file_for.option.empty());
        EXPECT_FALSE(o.value_file_for.holds.empty());
      }
    }
  }
}

}  // namespace
}  // namespace fennrow
