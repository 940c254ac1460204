// The support bundle's collectors on fakes: secrets scrubbed in every form,
// each part bounded in time and size, and failed parts listed in README.txt.
#include "cli/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "check/check.h"
#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "worker/settings.h"

namespace fennrow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The secret is 21 bytes long, and six of them ("/", "+", "?", "=", "&" and the blank) change when
// URL-encoded. The encoded texts and lengths in the test below are literals made from it, so a new
// value here means making them anew.
const std::string kSecret = "tok/en+Secret?=42&x y";

// Each text holds the secret in one form. The Base64 texts are of
// "{lead}{secret}<<tail" with leads of zero, one and two bytes, made with
// the coreutils `base64` program, so the secret sits at each alignment.
struct Form {
  const char* name;
  std::string text;
  // A floor, not an exact length. With no lead the 21 bytes fill 28 Base64 characters, of which 27
  // must go. With a lead of one or two bytes the characters at the edges also carry bits of the
  // neighbouring text, so they may stay.
  size_t min_masked;  // original characters the mask must at least cover
};

TEST(ReportScrub, EveryFormOfASecretIsMasked) {
  // Six escapes of three characters make the URL-encoded secret 21 + 12 = 33 long. The form
  // encoding writes the blank as "+", which leaves five escapes and 21 + 10 = 31.
  const std::vector<Form> forms = {
      {"plain", "before " + kSecret + " after", kSecret.size()},
      {"base64 at offset 0", "dG9rL2VuK1NlY3JldD89NDImeCB5PDx0YWls", 27},
      {"base64 at offset 1", "YXRvay9lbitTZWNyZXQ/PTQyJnggeTw8dGFpbA==", 27},
      {"base64 at offset 2", "YWJ0b2svZW4rU2VjcmV0Pz00MiZ4IHk8PHRhaWw=", 26},
      {"url-encoded, upper-case escapes", "GET /?t=tok%2Fen%2BSecret%3F%3D42%26x%20y HTTP/1.1", 33},
      {"url-encoded, lower-case escapes", "t=tok%2fen%2bSecret%3f%3d42%26x%20y&", 33},
      {"form-encoded", "t=tok%2Fen%2BSecret%3F%3D42%26x+y&", 31},
  };
  // The empty secret goes in beside the real one, as an unset setting would, and must not disturb
  // the masking.
  const std::vector<std::string> all = secret_forms({kSecret, ""});
  for (const Form& f : forms) {
    const std::string out = scrub(f.text, all);
    EXPECT_THAT(out, HasSubstr("[MASKED]")) << f.name;
    // Takes the marker's own 8 characters off the output before comparing. For the plain text, 34
    // characters become 21, so 34 - (21 - 8) = 21 were removed. A second marker would count as
    // text left standing and lower the result.
    const size_t removed = f.text.size() - (out.size() - std::string("[MASKED]").size());
    EXPECT_GE(removed, f.min_masked) << f.name << ": " << out;
  }
}

TEST(ReportScrub, TextWithoutSecretsIsUnchangedAndEmptySecretsAreIgnored) {
  const std::string text = "nothing secret here\n";
  EXPECT_EQ(scrub(text, secret_forms({kSecret})), text);
  // An empty search text matches at any position, so an empty secret must yield no form at all.
  EXPECT_TRUE(secret_forms({""}).empty());
}

TEST(ReportScrub, RegistrySecretsOfADockerConfig) {
  // "AWS:reg-pass:w0rd" in Base64; the password holds a colon.
  const std::string config =
      R"({"auths": {"r.example": {"auth": "QVdTOnJlZy1wYXNzOncwcmQ="}, "q.example": {"identitytoken": "idt-1"}}})";
  const std::vector<std::string> got = registry_secrets(config);
  // One "auth" entry gives three secrets: the stored Base64, the decoded login and the password
  // alone. The login is split at its first colon; splitting at the last would give "w0rd" and
  // leave "reg-pass" readable. An identity token is taken as it stands.
  for (const char* want : {"QVdTOnJlZy1wYXNzOncwcmQ=", "AWS:reg-pass:w0rd", "reg-pass:w0rd", "idt-1"})
    EXPECT_THAT(got, ::testing::Contains(want));
  // Text that is no JSON, or "auths" of the wrong type, gives an empty list instead of an
  // exception.
  EXPECT_TRUE(registry_secrets("not json").empty());
  EXPECT_TRUE(registry_secrets(R"({"auths": []})").empty());
}

TEST(ReportBounds, CapKeepsTheHeadAndSaysWhatWasCut) {
  EXPECT_EQ(cap_member("short", 10), "short");
  EXPECT_EQ(cap_member("0123456789", 10), "0123456789");
  // The limit counts the kept text and not the notice: 13 bytes with a limit of 10 keep 10 and
  // report 3, so the result is longer than the limit. A text of exactly 10 bytes, as above, stays
  // whole.
  EXPECT_EQ(cap_member("0123456789abc", 10), "0123456789\n[cut here: 3 more bytes left out]\n");
}

// A worker directory with the token in three files and a registry login in the Docker config, plus
// fakes for the host. Tests script the program runs first and then call collect(), since the
// answers must be in place when the collectors run.
class ReportCollect : public ::testing::Test {
 protected:
  FakeWorld w;
  // Must stay declared before paths, whose initializers call dir.path().
  TempDir dir;
  WorkerPaths paths{
      .work_dir = dir.path(), .config_file = dir.path() / ".env", .bundle_dir = dir.path() / "b"};
  const std::string token = "hw-TOKEN-1234567890";
  // The files hold this password only inside the Base64 login, so the collectors must decode the
  // login to know what to mask elsewhere.
  const std::string password = "reg-pass:w0rd";

  ReportCollect() {
    spit(paths.config_file, "SERVER_IP=127.0.0.9\nHW_TOKEN=" + token + "\n");
    spit(dir.path() / "docker-compose.yaml", "    environment:\n      - HW_TOKEN=" + token + "\n");
    fs::create_directories(dir.path() / "configs/hardware_info");
    spit(dir.path() / "configs/hardware_info/system_info.json",
         R"({"hostname": "h", "hw_token": ")" + token + "\"}");
    fs::create_directories(dir.path() / "configs/.docker");
    spit(dir.path() / "configs/.docker/config.json",
         R"({"auths": {"r": {"auth": "QVdTOnJlZy1wYXNzOncwcmQ="}}})");
    w.sysfiles.files["/etc/os-release"] = "ID=debian\n";
    w.host.nofile = {1024, 524288};
  }

  // Keys the parts by name so that tests can pick them with at(), which throws when a part is
  // absent. Of two parts with the same name the later one would win.
  std::map<std::string, ReportPart> collect() {
    std::map<std::string, ReportPart> parts;
    for (ReportPart& p : collect_report(w.ctx, paths, "9.9.9", check::run_in_order)) parts[p.name] = p;
    return parts;
  }
};

TEST_F(ReportCollect, NoSecretInAnyPartAndTheSettingsAreMasked) {
  // The worker's log echoes the token and the registry login in Base64;
  // the pane shows the token URL-encoded inside a longer word.
  w.runner.answer({"docker", "logs", "--tail", "500", "fennrow_worker"}, 0,
                  "start HW_TOKEN=" + token + "\nauth QVdTOnJlZy1wYXNzOncwcmQ=\n");
  // The token stands between two letters, so masking cannot depend on word boundaries. Its
  // letters, digits and hyphens read the same when URL-encoded.
  w.runner.answer({"tmux", "capture-pane", "-p", "-S", "-500", "-t", "=fennrow_k3s:"}, 0,
                  "x" + token + "y cmVnLXBhc3M6dzByZA==\n");
  const auto parts = collect();
  for (const auto& [name, part] : parts) {
    // A part with neither content nor a failure would pass the searches below without proving
    // anything.
    ASSERT_TRUE(part.content || !part.failure.empty()) << name;
    // The failure text is searched too, because it ends up in README.txt.
    const std::string text = part.content.value_or("") + part.failure;
    EXPECT_THAT(text, Not(HasSubstr(token))) << name;
    EXPECT_THAT(text, Not(HasSubstr(password))) << name;
    // Searched without the "=" padding, so a login that lost only its padding is still found.
    EXPECT_THAT(text, Not(HasSubstr("QVdTOnJlZy1wYXNzOncwcmQ"))) << name;
    EXPECT_THAT(text, Not(HasSubstr("cmVnLXBhc3M6dzByZA"))) << name;
  }
  EXPECT_THAT(*parts.at("env.txt").content, HasSubstr("HW_TOKEN=" + mask_token(token) + "\n"));
  EXPECT_THAT(*parts.at("docker-compose.yaml").content, HasSubstr("HW_TOKEN=" + mask_token(token)));
  // In the JSON file the token's key is dropped altogether, while .env and the compose file keep
  // the line with a masked value. Comparing parsed values ignores the formatting.
  EXPECT_EQ(nlohmann::json::parse(*parts.at("system_info.json").content),
            nlohmann::json::parse(R"({"hostname": "h"})"));
  EXPECT_EQ(*parts.at("nofile.txt").content, "open files (soft): 1024\nopen files (hard): 524288\n");
  EXPECT_EQ(*parts.at("version.txt").content, "9.9.9\n");
  EXPECT_EQ(*parts.at("os-release").content, "ID=debian\n");
  EXPECT_TRUE(nlohmann::json::parse(*parts.at("check.json").content).is_object());
  EXPECT_TRUE(nlohmann::json::parse(*parts.at("status.json").content).is_object());
}

TEST_F(ReportCollect, EveryProgramHasATimeLimitAndEveryMemberASizeLimit) {
  // Three times the limit, so one part is kept and the notice must report two.
  w.runner.answer({"docker", "logs", "--tail", "500", "info_worker"}, 0,
                  std::string(3 * kReportMemberLimit, 'l'));
  const auto parts = collect();
  // Every run has a limit (status's and check's their own); the bundle's
  // own programs have the check's probe limit.
  const std::vector<std::vector<std::string>> own = {
      {"docker", "version"},
      {"docker", "info"},
      {"docker", "compose", "ps"},
      {"docker", "logs", "--tail", "500", "fennrow_worker"},
      {"docker", "logs", "--tail", "500", "info_worker"},
      {"tmux", "capture-pane", "-p", "-S", "-500", "-t", "=fennrow_k3s:"},
      {"uname", "-a"}};
  size_t own_seen = 0;
  for (const auto& call : w.runner.calls) {
    ASSERT_TRUE(call.spec.timeout.has_value()) << join_argv(call.spec.argv);
    if (std::find(own.begin(), own.end(), call.spec.argv) == own.end()) continue;
    ++own_seen;
    EXPECT_LE(*call.spec.timeout, check::kProbeLimit) << join_argv(call.spec.argv);
  }
  // Without this count the loop would also pass if none of the seven programs had run.
  EXPECT_EQ(own_seen, own.size());
  const std::string& log = *parts.at("logs/info_worker.txt").content;
  // The 100 spare bytes are for the notice, which takes 34 characters plus the digits of the
  // count.
  EXPECT_LE(log.size(), kReportMemberLimit + 100);
  EXPECT_THAT(log,
              HasSubstr("[cut here: " + std::to_string(2 * kReportMemberLimit) + " more bytes left out]"));
  // Docker Compose looks for its file from the current directory, so the run must start in the
  // worker directory. The flag stays false if the command was not run.
  bool compose_in_worker_dir = false;
  for (const auto& call : w.runner.calls)
    if (call.spec.argv == std::vector<std::string>{"docker", "compose", "ps"})
      compose_in_worker_dir = call.spec.cwd == dir.path().string();
  EXPECT_TRUE(compose_in_worker_dir);
}

TEST_F(ReportCollect, PartsThatCannotBeCollectedAreLinesOfTheReadme) {
  // Lets one command start and then time out; nullopt leaves the others to the scripted answers.
  w.runner.handler = [](const RunSpec& spec) -> std::optional<RunResult> {
    if (spec.argv == std::vector<std::string>{"docker", "version"}) {
      RunResult r{.started = true};
      r.timed_out = true;
      return r;
    }
    return std::nullopt;
  };
  w.runner.missing({"tmux", "capture-pane", "-p", "-S", "-500", "-t", "=fennrow_k3s:"});
  w.runner.answer({"docker", "info"}, 1, "", "Cannot connect to the Docker daemon\n");
  fs::remove(dir.path() / "configs/hardware_info/system_info.json");
  const auto parts = collect();
  const std::string& readme = *parts.at("README.txt").content;
  // Covers a timeout, a missing program, a non-zero exit and a removed file. daemon.json needs no
  // step here, since neither the fixture nor this test provides it.
  const std::vector<std::string> failed = {"docker_version.txt", "logs/fennrow_k3s_pane.txt",
                                           "docker_info.txt", "system_info.json", "daemon.json"};
  for (const std::string& name : failed) {
    // The leading line break ties the name to the start of a line, so a longer name ending the
    // same way does not match.
    EXPECT_THAT(readme, HasSubstr("\n" + name + ": ")) << readme;
    EXPECT_FALSE(parts.at(name).failure.empty()) << name;
  }
  EXPECT_THAT(readme, HasSubstr("docker_version.txt: Command 'docker version' timed out"));
  // A program that ran and failed keeps what it said.
  EXPECT_THAT(parts.at("docker_info.txt").content.value_or(""),
              HasSubstr("Cannot connect to the Docker daemon"));
  // A timed-out run leaves no content, whereas docker_info.txt above has both content and a
  // failure.
  EXPECT_FALSE(parts.at("docker_version.txt").content.has_value());
  EXPECT_THAT(readme, Not(HasSubstr("env.txt:")));
  EXPECT_THAT(readme, Not(HasSubstr("uname.txt:")));
}

TEST_F(ReportCollect, WritesANewFileOnlyAndPrintsItsPathLast) {
  const fs::path out = dir.path() / "bundle.tar.gz";
  EXPECT_EQ(write_report(w.ctx, paths, {.output = out, .version = "9"}, check::run_in_order), 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(w.console.lines().back(), out.string());
  // An existing file is never overwritten.
  try {
    // Relies on the first call having created the file at the same path.
    write_report(w.ctx, paths, {.output = out, .version = "9"}, check::run_in_order);
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.lines.back(), HasSubstr("Cannot write the support bundle"));
  }
}

}  // namespace
}  // namespace fennrow::testing
