// The built fennrow_cli's `configure` in a throw-away worker directory: stand-ins
// for docker, sudo and the survey's programs, one local HTTPS server for the
// IP-echo service, the vendor backend and the content server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"
#include "tests/support/https_server.h"

namespace fennrow::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed as --hw_token and expected back in .env. Tests search the console output and the
// sandbox's log for this exact text, so it has to stay distinctive enough to turn up nowhere by
// chance.
constexpr const char* kHwToken = "hwtok-e2e-5a1f-SECRET";
// Has to stay the part after the colon in the text that kAuthToken encodes. The first-run test
// compares it with what docker login received, so the two constants change together.
constexpr const char* kRegistryPassword = "s3cr3t-Registry-Pa55";
// base64("AWS:s3cr3t-Registry-Pa55")
constexpr const char* kAuthToken = "QVyCJcPdH3DirS8ATUfhy4BcnP3WGVY4";
constexpr const char* kRegistryUrl = "https://registry.fennrow.test";
// Kept in its percent-encoded form, because library_requests() compares it with the request target
// as the server recorded it.
constexpr const char* kLibraryPath = "/fennrow%20cli/prompt-library.tar.gz";
constexpr const char* kBackendTokenPath = "/backend/fennrow/hardware/get_aws_token";

const char* kSudoStandin = R"SH(
case "$*" in
  "mkdir -p /etc/docker"|"systemctl restart docker") exit 0 ;;
  "cat /etc/docker/daemon.json")
    if [[ -f $STANDIN_DIR/daemon.json ]]; then printf '%s\n' "$(<"$STANDIN_DIR/daemon.json")"; exit 0; fi
    echo "cat: /etc/docker/daemon.json: No such file or directory" >&2; exit 1 ;;
  "test ! -e /etc/docker/daemon.json") [[ ! -e $STANDIN_DIR/daemon.json ]] ;;
  "test -e /etc/docker/daemon.json") [[ -e $STANDIN_DIR/daemon.json ]] ;;
  "mktemp /etc/docker/.daemon.json.XXXXXX")
    : > "$STANDIN_DIR/daemon.json.new"; echo /etc/docker/.daemon.json.e2eNew ;;
  "tee /etc/docker/.daemon.json.e2eNew")
    IFS= read -r -d '' text || true
    printf '%s' "$text" > "$STANDIN_DIR/daemon.json.new"; printf '%s' "$text" ;;
  "chmod 0644 /etc/docker/.daemon.json.e2eNew"|"chown --reference /etc/docker/daemon.json /etc/docker/.daemon.json.e2eNew"|\
  "chmod --reference /etc/docker/daemon.json /etc/docker/.daemon.json.e2eNew"|\
  "sync /etc/docker/.daemon.json.e2eNew"|"sync /etc/docker") exit 0 ;;
  "mv -f -T /etc/docker/.daemon.json.e2eNew /etc/docker/daemon.json")
    mv -f -T "$STANDIN_DIR/daemon.json.new" "$STANDIN_DIR/daemon.json" ;;
  "test -e /var/lib/fennrow_cli/daemon.json.before") [[ -e $STANDIN_DIR/daemon.json.before ]] ;;
  "install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/"*)
    IFS= read -r -d '' text || true
    printf '%s' "$text" > "$STANDIN_DIR/${*##*/}" ;;
  "dmidecode -s system-manufacturer") echo "Sandbox Systems" ;;
  "dmidecode -s system-product-name") echo "Bench-1" ;;
  "apt-get update"|"apt-get install -y "*|"usermod -aG docker "*) exit 0 ;;
  "gpg "*"--dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg")
    IFS= read -r -d '' text || true
    printf '%s' "$text" > "$STANDIN_DIR/keyring-stdin" ;;
  "tee /etc/apt/sources.list.d/docker.list")
    IFS= read -r -d '' text || true
    printf '%s' "$text" > "$STANDIN_DIR/docker.list" ;;
  *) echo "sudo stand-in: refused: $*" >&2; exit 1 ;;
esac
)SH";

// The registry login keeps the password it was given on standard input and,
// as a real client does, stores the login in ~/.docker/config.json (here a
// marker instead of the credential).
const char* kDockerStandin = R"SH(
case "$1" in
  --version) echo "Docker version 27.0.3, build stand-in" ;;
  run) echo 1048576 ;;
  login)
    IFS= read -r -d '' password || true
    printf '%s' "$password" > "$STANDIN_DIR/login-stdin"
    mkdir -p "$HOME/.docker" || exit 1
    printf '{\n  "auths": {\n    "%s": {"auth": "stand-in"}\n  }\n}\n' "$4" > "$HOME/.docker/config.json"
    echo "Login Succeeded" ;;
  *) echo "stand-in docker: unsupported: $*" >&2; exit 1 ;;
esac
)SH";

// The figures agree with each other: 1 socket x 4 cores x 2 threads gives the 8 CPUs. Keep that
// when changing one of them.
const char* kLscpu = R"SH(
printf '%s\n' "Architecture:            x86_64" "CPU(s):                  8" \
  "Model name:              Sandbox CPU @ 2.00GHz" "Thread(s) per core:      2" \
  "Core(s) per socket:      4" "Socket(s):               1"
)SH";

/// Relative path -> mode, times and content of every entry below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked directories, and it throws when `root` is missing,
  // so a tree that was never copied fails the test instead of comparing as empty.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // lstat describes a link itself and not its target, so a link that was copied as a plain file
    // shows up as a different mode.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream v;
    // The octal mode includes the file type bits. The nanoseconds are not zero-padded, which does
    // no harm because the text is only compared for equality and never read as a decimal number.
    v << std::oct << st.st_mode << std::dec << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) v << " " << slurp(it->path());
    // Paths relative to `root` are the keys, so the same tree in the bundle and in the worker
    // directory gives equal maps.
    out[fs::relative(it->path(), root).string()] = v.str();
  }
  return out;
}

// Looks at the directory itself and not below it. expected_tail() uses it to take the file counts
// from the bundle, so adding a sound or a template there needs no change in the tests.
long count_ending(const fs::path& dir, const std::string& suffix) {
  long n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The length check has to come first: for a name shorter than the suffix the unsigned
    // subtraction would wrap, and compare would throw. For "a.wav" and ".wav" the comparison
    // starts at 5 - 4 = 1.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  return n;
}

/// Every file below `root` whose content holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  // is_regular_file follows links, so the second condition is what keeps a link from being
  // reported as the file it leads to. The order of the result is unspecified, which matters as
  // soon as a caller expects more than one path.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink() && slurp(it->path()).find(needle) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

// A final newline adds no empty line, while blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives an empty vector, which is why the tests assert a size before they
// use back() or an index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class ConfigureE2E : public ::testing::Test {
 protected:
  // GoogleTest calls this before it builds the first fixture object. That order is required,
  // because the `server` member dereferences server_ during construction.
  static void SetUpTestSuite() {
    server_ = new HttpsServer();
    archive_dir_ = new TempDir("fennrow-library");
    // Tests compare the unpacked library with this exact line, so it is repeated literally in
    // their expectations.
    spit(archive_dir_->path() / "prompt-library.jsonl", "{\"id\": 1, \"prompt\": \"Say hello.\"}\n");
    // With -C the archive holds the bare file name and no directories, so unpacking puts
    // prompt-library.jsonl straight into the target directory.
    RunSpec tar{.argv = {"tar", "-czf", (archive_dir_->path() / "library.tar.gz").string(), "-C",
                         archive_dir_->path().string(), "prompt-library.jsonl"}};
    ASSERT_TRUE(RealProcessRunner().run(tar).ok());
  }
  // Runs after the last fixture object is gone, so no `server` reference is left pointing at the
  // deleted object.
  static void TearDownTestSuite() {
    delete server_;
    delete archive_dir_;
  }

  void SetUp() override {
    // Has to come before the routes below. The server is shared, some tests replace routes, and
    // others count requests or expect none, so each test must start without traces of the one
    // before.
    server.reset();
    sb.link_host_program("mkdir");
    sb.link_host_program("mv");
    sb.standin("sudo", kSudoStandin);
    sb.standin("docker", kDockerStandin);
    sb.standin("lscpu", kLscpu);
    // Answers `-p` only; with another option the test fails and so does the program, with no
    // output.
    sb.standin("uname", R"([[ $1 == -p ]] && echo x86_64)");
    sb.standin("which", R"([[ -x $STANDIN_DIR/bin/$1 ]] && echo "$STANDIN_DIR/bin/$1")");
    // The trailing newline is deliberate input: expected_tail() shows the address without it, so
    // the tool has to trim the reply.
    server.route("/", {.body = "203.0.113.7\n"});
    // The reply holds the encoded login and the registry's URL, from which the expected `docker
    // login` call and its standard input follow.
    server.route(kBackendTokenPath,
                 {.headers = {{"Content-Type", "application/json"}},
                  .body = std::string(R"({"authorizationData": [{"authorizationToken": ")") + kAuthToken +
                          R"(", "proxyEndpoint": ")" + kRegistryUrl + R"(", "expiresAt": 1700000000}]})"});
    server.route(kLibraryPath, {.body_file = (archive_dir_->path() / "library.tar.gz").string()});
    // The three services share one server and are told apart by path alone: "/" for the address,
    // the backend path for the login token, and kLibraryPath for the archive.
    for (const char* name : {"FENNROW_IP_ECHO_URL", "FENNROW_BACKEND_URL", "FENNROW_CONTENT_URL"})
      sb.env[name] = server.url();
    // The server's certificate comes from the tests' own authority, so without this a client that
    // verifies certificates would turn the connection down.
    sb.env["SSL_CERT_FILE"] = HttpsServer::ca_file();
  }

  /// Runs configure, pressing Enter at the open-files question.
  CliRun configure(const std::string& control_plane = "10.20.30.40", const std::string& accelerator = "cpu") {
    // Called twice in one test, it meets the same worker directory, home and environment again,
    // which is how a repeated run is tested.
    return sb.run({"configure", "--control_plane", control_plane, "--hw_token", kHwToken,
                   "--accelerator_type", accelerator},
                  std::string("\n"));
  }

  // Counts by adding the comparison's 0 or 1. It covers all requests since SetUp, so after two
  // runs a result of 1 means that the second run fetched nothing.
  int library_requests() const {
    int n = 0;
    for (const auto& req : server.requests()) n += req.target == kLibraryPath;
    return n;
  }

  // The expected side of the copy checks, shared by all tests and therefore only read. A test that
  // needs a changed resource tree copies it first.
  fs::path bundle() const { return built_bundle(); }
  fs::path work() const { return sb.work(); }

  /// What configure prints from the address line on, for a first run on a
  /// host where nothing was prepared before.
  std::vector<std::string> expected_tail(const std::string& control_plane, const std::string& accelerator,
                                         const std::string& count, const std::string& memory) const {
    // Callers compare this list with the end of the output, since the lines before it depend on
    // the host's limits. Order matters as much as text: the missing Docker config is reported
    // before the login, and the config is copied once more after it. `memory` is the rounded
    // console figure, for example "79.6", while the files hold the full value. The library is so
    // small that its sizes print as 0.0 MB.
    const std::string w = work().string();
    return {
        "📍 Detected worker IP: 203.0.113.7",
        "🔍 Collecting system information...",
        "✅ System information collected and saved",
        "   GPU Count: " + count,
        "   GPU Memory: " + memory + " GB",
        "📝 Creating .env file...",
        "✅ Created unified model cache directory: /tmp/unified_model_cache",
        "✅ .env file created successfully",
        "🔧 Setting up Docker configuration...",
        "⚠️  Warning: Docker config file not found at ~/.docker/config.json",
        "   This is normal if Docker login was not successful",
        "🔐 Logging into Docker registry...",
        "✅ Successfully logged into Docker registry",
        "✅ Docker config copied again with the new login",
        "📁 Creating worker files...",
        "📁 Extracting worker files from bundle...",
        "✅ Worker files extracted to " + w + "/fennrow_worker",
        "📥 Downloading compressed prompt library from public content repo...",
        "   Downloading 0.0 MB (compressed)...",
        "✅ Downloaded 0.0 MB (compressed)",
        "📦 Extracting prompt library...",
        "✅ Prompt library extracted successfully (0.0 MB)",
        "✅ Murmelo files copied: " + std::to_string(count_ending(bundle() / "murmelo", ".wav")) +
            " WAV files",
        "✅ Kestrune files copied",
        "✅ Chat template files copied: " +
            std::to_string(count_ending(bundle() / "chat_template", ".jinja")) + " jinja templates",
        "⚠️  Warning: docker-compose.yaml not found in bundle, using embedded template",
        "✅ setup_worker.sh copied from bundle",
        "✅ k3s_manager.py copied from bundle",
        "✅ Docker Compose file created from embedded template",
        "✅ Worker files created successfully",
        std::string(50, '='),
        "✅ Configuration completed successfully!",
        "   Control Plane: " + control_plane,
        "   Worker IP: 203.0.113.7",
        "   Accelerator: " + accelerator,
        "   GPU Count: " + count,
        "   GPU Memory: " + memory + " GB",
        "",
        "🚀 Ready to provision! Run: ./fennrow_cli provision",
    };
  }

  /// The compose file expected for this worker directory.
  std::string expected_compose(const std::string& gpu_count, const std::string& gpu_size) const {
    // The fixture has placeholders where the result depends on the run: the worker directory is
    // different for each sandbox, and the accelerator figures come from the survey.
    std::string text = slurp(tests_dir() / "fixtures/staging/docker-compose.e2e.yaml");
    auto put = [&text](const std::string& key, const std::string& value) {
      // The search resumes behind the inserted value, so a value that contains the key itself
      // cannot make the loop run forever.
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    };
    put("@WORKER_HOME@", work().string());
    put("@GPU_COUNT@", gpu_count);
    put("@GPU_SIZE@", gpu_size);
    return text;
  }

  static inline TempDir* archive_dir_ = nullptr;
  // Null until SetUpTestSuite has run.
  static inline HttpsServer* server_ = nullptr;
  Sandbox sb;
  // Bound anew for each fixture object; it only gives the shared server a shorter name and owns
  // nothing.
  HttpsServer& server = *server_;
};

TEST_F(ConfigureE2E, FirstRunPreparesTheWorkerDirectory) {
  const CliRun r = configure();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  const auto lines = lines_of(r.out);
  const auto tail = expected_tail("10.20.30.40", "cpu", "0", "0.0");
  // Guarantees at least three lines ahead of the tail. Without it the indexes 0 to 2 and the
  // iterator subtraction below could leave the vector.
  ASSERT_GT(lines.size(), tail.size() + 2) << r.out;
  EXPECT_EQ(lines[0], "🔧 Configuring Fennrow Worker...");
  EXPECT_EQ(lines[1], std::string(50, '='));
  // A child process inherits its limits, so the hard limit of this test process is the one that
  // configure reports. Reading it here keeps the test independent of the host.
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_EQ(lines[2], "Current nofile hard limit: " + std::to_string(lim.rlim_max));
  EXPECT_THAT(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()),
              ElementsAreArray(tail));

  // The compose file: the template filled for this worker, owner only.
  EXPECT_EQ(slurp(work() / "docker-compose.yaml"), expected_compose("0", "0"));
  EXPECT_EQ(mode_of(work() / "docker-compose.yaml"), 0600u);
  // Compared as a whole, so an added, dropped or reordered variable fails here. The file contains
  // the hardware token, which is why its mode is checked below.
  EXPECT_EQ(slurp(work() / ".env"),
            "SERVER_IP=10.20.30.40\nWORKER_IP=203.0.113.7\nHW_TOKEN=" + std::string(kHwToken) +
                "\nGPU_COUNT=0\nGPU_SIZE=0\nWORKER_HOME=" + work().string() +
                "\n\n# API Keys for model access (set your actual keys here if needed)\n"
                "NGC_API_KEY=\nHF_TOKEN=\n\n"
                "# Cache directories for models (must be absolute paths)\n"
                "LOCAL_NIM_CACHE=/tmp/unified_model_cache\n"
                "LOCAL_VLLM_CACHE=/tmp/unified_model_cache\n");
  EXPECT_EQ(mode_of(work() / ".env"), 0600u);
  EXPECT_EQ(mode_of(work() / "configs/hardware_info/system_info.json"), 0600u);

  // The copied trees are the bundle's, with modes and times.
  for (const char* tree : {"fennrow_worker", "murmelo", "kestrune", "chat_template"})
    EXPECT_EQ(tree_of(work() / tree), tree_of(bundle() / tree)) << tree;
  for (const char* file : {"setup_worker.sh", "k3s_manager.py"}) {
    // For these single files content and mode are compared, but not the times, unlike the trees
    // above.
    EXPECT_EQ(slurp(work() / file), slurp(bundle() / file)) << file;
    EXPECT_EQ(mode_of(work() / file), mode_of(bundle() / file)) << file;
  }
  // These are made for the worker to fill and so start out empty. is_directory is asked first
  // because is_empty throws on a missing path; this way a missing directory is a plain failure
  // that names itself.
  for (const char* dir :
       {"configs/litellm_config", "configs/nginx_config", "configs/zorvin", "configs/tp_config", "results"})
    EXPECT_TRUE(fs::is_directory(work() / dir) && fs::is_empty(work() / dir)) << dir;
  EXPECT_EQ(slurp(work() / "prompts/prompt-library.jsonl"), "{\"id\": 1, \"prompt\": \"Say hello.\"}\n");
  // The login of this first run reaches the worker's copy at once.
  EXPECT_EQ(slurp(work() / "configs/.docker/config.json"), slurp(sb.home() / ".docker/config.json"));

  // The registry password went to docker login's standard input and nowhere
  // else; the hardware token never reached the console.
  EXPECT_THAT(sb.calls(),
              Contains(std::string("docker login --username AWS --password-stdin ") + kRegistryUrl));
  EXPECT_EQ(slurp(sb.root() / "login-stdin"), kRegistryPassword);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kRegistryPassword)));
  EXPECT_THAT(files_holding(sb.root(), kRegistryPassword),
              ElementsAreArray({(sb.root() / "login-stdin").string()}));
  EXPECT_THAT(r.out, Not(HasSubstr(kHwToken)));
  // Covers the sandbox's log as well, so the token may not be passed on to the programs recorded
  // there.
  EXPECT_THAT(slurp(sb.log()), Not(HasSubstr(kHwToken)));
}

TEST_F(ConfigureE2E, AcceleratorFiguresComeFromTheSurveyWhateverTheOption) {
  // One device with 81559 MiB. Other options get status 1 and no output, so the tool has to use
  // the query form.
  sb.standin("nvidia-smi", R"([[ $1 == --query-gpu=* ]] && echo "0, NVIDIA H100 80GB HBM3, 81559")");
  const CliRun r = configure("10.20.30.40", "cpu");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  const auto tail = expected_tail("10.20.30.40", "cpu", "1", "79.6");
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_THAT(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()),
              ElementsAreArray(tail));
  // 81559 / 1024 = 79.6474609375. The compose file and .env carry the full value, while the
  // console rounds it to 79.6.
  EXPECT_EQ(slurp(work() / "docker-compose.yaml"), expected_compose("1", "79.6474609375"));
  EXPECT_THAT(slurp(work() / ".env"), HasSubstr("\nGPU_COUNT=1\nGPU_SIZE=79.6474609375\n"));
}

TEST_F(ConfigureE2E, SecondRunReplacesTheCopiesAndKeepsWhatTheWorkerMade) {
  CliRun r = configure("10.20.30.40");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Taken before the second run overwrites the file; the expected new version is derived from it
  // below.
  const std::string compose = slurp(work() / "docker-compose.yaml");
  // Two kinds of content are set up here. The stray file lies in a tree copied from the bundle and
  // has to vanish, while the result and the settings file lie in directories that belong to the
  // worker and have to survive.
  spit(work() / "murmelo" / "stray.wav", "left in the worker directory");
  spit(work() / "results" / "run-1.json", "{}");
  spit(work() / "configs/zorvin/zorvin.yaml", "kept: true\n");
  // The first run's login stored credentials in the operator's client configuration.
  const fs::path client_config = sb.home() / ".docker/config.json";
  ASSERT_TRUE(fs::exists(client_config));
  ::chmod(client_config.c_str(), 0600);

  r = configure("10.99.99.99");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  // On the first run this step gave a warning. Now the client config exists before the login, so
  // the first copy already succeeds.
  EXPECT_THAT(lines, Contains("✅ Docker config copied successfully"));
  EXPECT_THAT(lines, Contains("✅ Prompt library already exists at " + work().string() +
                              "/prompts/prompt-library.jsonl"));
  EXPECT_THAT(lines, Not(Contains("✅ Docker Compose file created from embedded template")));
  EXPECT_THAT(lines, Contains("✅ Docker Compose file rewritten for the new settings"));
  EXPECT_THAT(lines, Contains("   Control Plane: 10.99.99.99"));
  // One request over both runs: the second found the unpacked library and did not download it
  // again.
  EXPECT_EQ(library_requests(), 1);

  // The compose file written from the template follows the new control plane.
  std::string rewritten = compose;
  // The 11 is the length of the old address. The loop ends because the new address does not
  // contain the old one; a replacement that did would never finish.
  for (size_t at; (at = rewritten.find("10.20.30.40")) != std::string::npos;)
    rewritten.replace(at, 11, "10.99.99.99");
  // Equality with the edited first version shows that the control plane is the only thing that
  // changed.
  EXPECT_EQ(slurp(work() / "docker-compose.yaml"), rewritten);
  EXPECT_EQ(mode_of(work() / "docker-compose.yaml"), 0600u);
  EXPECT_THAT(slurp(work() / ".env"), HasSubstr("SERVER_IP=10.99.99.99\n"));
  EXPECT_FALSE(fs::exists(work() / "murmelo" / "stray.wav"));
  EXPECT_EQ(slurp(work() / "results" / "run-1.json"), "{}");
  EXPECT_EQ(slurp(work() / "configs/zorvin/zorvin.yaml"), "kept: true\n");
  EXPECT_EQ(slurp(work() / "configs/.docker/config.json"), slurp(client_config));
  EXPECT_EQ(mode_of(work() / "configs/.docker/config.json"), 0600u);
}

/// A host without Docker whose repository serves `key` as its signing key,
/// checked by the real gpg against the fingerprint of the tests' stand-in key.
void without_docker(Sandbox& sb, const std::string& key) {
  fs::remove(sb.bin() / "docker");
  spit(sb.root() / "served-key.asc", key);
  // Ignores its arguments and prints the stored key, so nothing is fetched. It calls cat, which is
  // why that program is linked from the host as well.
  sb.standin("curl", R"(cat "$STANDIN_DIR/served-key.asc")");
  sb.link_host_program("cat");
  sb.link_host_program("gpg");
  sb.standin("lsb_release", "echo jammy");
  sb.standin("dpkg", "echo amd64");
  // The installation starts echo as a program of its own, so the shell's builtin does not cover
  // it.
  sb.standin("echo", R"(printf '%s\n' "$*")");
  sb.env["FENNROW_DOCKER_REPO_URL"] = "https://127.0.0.1:9/linux/ubuntu";
  sb.env["FENNROW_DOCKER_KEY_FINGERPRINT"] = "95FE A00C 4868 082E CE69 DD3A 9D52 C745 8812 6F2E";
}

TEST_F(ConfigureE2E, HostWithoutDockerEndsAfterTheInstallationWithNothingInTheWorkerDirectory) {
  const std::string key = slurp(tests_dir() / "fixtures/docker_key/stand-in-docker-key.asc");
  without_docker(sb, key);
  const CliRun r = configure();
  // Ending here counts as success although nothing was configured: the new group membership takes
  // effect only at the next login, so the user has to run the command again.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "✅ Docker installed successfully. Please log out and log back in, then run the command again.");
  EXPECT_THAT(r.out, Not(HasSubstr("Detected worker IP")));
  // The run stops before the address lookup, so not even the first service is asked.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(work()));
  // The key reaches `gpg --dearmor` exactly as it was served, still armoured.
  EXPECT_EQ(slurp(sb.root() / "keyring-stdin"), key);
}

// Another key than the one expected: nothing reaches the keyring or apt's
// sources, and configure ends with status 1.
TEST_F(ConfigureE2E, WrongDockerKeyIsRefusedBeforeTheKeyringIsWritten) {
  without_docker(sb, slurp(tests_dir() / "fixtures/docker_key/other-key.asc"));
  const CliRun r = configure();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      "❌ Error installing Docker: the key at https://127.0.0.1:9/linux/ubuntu/gpg was refused: it holds the "
      "key 03DC 16C7 56F4 C53E 779F 7E02 1651 416A 0123 B9EF, not 95FE A00C 4868 082E CE69 DD3A 9D52 C745 "
      "8812 6F2E (FENNROW_DOCKER_KEY_FINGERPRINT); nothing was written to "
      "/usr/share/keyrings/docker-archive-keyring.gpg");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(sb.root() / "keyring-stdin"));
  EXPECT_FALSE(fs::exists(sb.root() / "docker.list"));
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(ConfigureE2E, FailedAddressLookupEndsTheRunBeforeAnythingIsWritten) {
  // A valid address wrapped in markup still has to be refused: the reply as a whole must be an
  // address, so that an error or login page is not searched for one.
  server.route("/", {.body = "<html><body>203.0.113.7</body></html>\n"});
  const CliRun r = configure();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message is left open.
  EXPECT_EQ(lines.back().rfind("Error detecting IP address: ", 0), 0u) << lines.back();
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(ConfigureE2E, FailedPromptLibraryEndsTheRunBeforeTheDataAndTheComposeFile) {
  server.route(kLibraryPath, {.status = 404, .body = "not here"});
  const CliRun r = configure();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("❌ Error downloading prompt library: ", 0), 0u) << r.out;
  EXPECT_EQ(lines.back(), "   URL: " + server.url(kLibraryPath));
  EXPECT_THAT(r.out, Not(HasSubstr("Configuration completed")));
  // Fixes the order of the stages. The worker files and the configs directories come before the
  // download and stay, while the entries listed below come after it and must not exist yet.
  EXPECT_TRUE(fs::exists(work() / "fennrow_worker"));
  EXPECT_TRUE(fs::is_directory(work() / "configs/tp_config"));
  for (const char* p : {"murmelo", "kestrune", "chat_template", "docker-compose.yaml", "k3s_manager.py"})
    EXPECT_FALSE(fs::exists(work() / p)) << p;
}

TEST_F(ConfigureE2E, ResourceEntryThatIsAFileEndsWithAnErrorNamingIt) {
  // A copy of the tool beside a resource tree whose murmelo is a plain file.
  const fs::path tool = sb.root() / "tool";
  // The bundle is shared with the other tests, so the damage is done to a copy. Pointing sb.binary
  // at the copied tool makes it use the resources beside it.
  fs::copy(bundle(), tool, fs::copy_options::recursive);
  fs::remove_all(tool / "murmelo");
  spit(tool / "murmelo", "not a directory");
  sb.binary = tool / "fennrow_cli";

  const CliRun r = configure();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("'" + (tool / "murmelo").string() + "'"));
  // One line on standard error, so the failure is reported once and without further output around
  // it.
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Murmelo files copied")));
  EXPECT_THAT(r.out, Not(HasSubstr("Configuration completed")));
  // The worker files are extracted before murmelo is copied, so they are already complete when the
  // run fails.
  EXPECT_TRUE(fs::exists(work() / "fennrow_worker" / "Dockerfile"));
  EXPECT_EQ(slurp(tool / "murmelo"), "not a directory");
}

// Two configure runs at once in one worker directory: the second waits for
// the first (one line names it) and then finds the library the first
// fetched; nothing of the first run is disturbed.
TEST_F(ConfigureE2E, SecondConfigureWaitsWhileTheFirstDownloads) {
  // Holding back the body keeps the first run inside its download long enough for the second to
  // start and to be seen waiting.
  server.route(kLibraryPath,
               {.body_file = (archive_dir_->path() / "library.tar.gz").string(), .stall_after_headers = 3.0});
  const std::vector<std::string> args = {"configure", "--control_plane",    "10.20.30.40", "--hw_token",
                                         kHwToken,    "--accelerator_type", "cpu"};
  BackgroundRun first(sb, args, std::string("\n"), "first");
  // Once the archive file exists, the first run has taken the worker directory and is downloading.
  // Starting the second run earlier would leave open which of the two comes first.
  ASSERT_TRUE(eventually([&] { return fs::exists(work() / "prompts" / "prompt-library.tar.gz"); },
                         std::chrono::seconds(60)))
      << first.out();
  // Set after the first run was started, so it is meant for the second alone. The number reappears
  // in the waiting message.
  sb.env["FENNROW_LOCK_WAIT_SECONDS"] = "120";
  BackgroundRun second(sb, args, std::string("\n"), "second");
  const std::string waiting =
      "⏳ Another run (process " + std::to_string(first.pid()) +
      ") is using this worker directory; waiting up to 120 seconds for it to finish...";
  // Compares the whole output, so the second run may print nothing besides this line while it
  // waits.
  ASSERT_TRUE(eventually([&] { return second.out() == waiting + "\n"; }, std::chrono::seconds(60)))
      << second.out();

  const CliRun a = first.wait();
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_THAT(lines_of(a.out), Contains("✅ Prompt library extracted successfully (0.0 MB)"));
  const CliRun b = second.wait();
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  const auto lines = lines_of(b.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], waiting);
  EXPECT_EQ(lines[1], "🔧 Configuring Fennrow Worker...");
  EXPECT_THAT(lines, Contains("✅ Prompt library already exists at " + (work() / "prompts").string() +
                              "/prompt-library.jsonl"));
  EXPECT_EQ(library_requests(), 1);
  EXPECT_EQ(slurp(work() / "prompts" / "prompt-library.jsonl"), "{\"id\": 1, \"prompt\": \"Say hello.\"}\n");
  // After both runs the lock file is gone, and in prompts neither the archive nor an unpacking
  // directory is left.
  for (const auto& e : fs::directory_iterator(work())) EXPECT_NE(e.path().filename(), ".fennrow_cli.lock");
  for (const auto& e : fs::directory_iterator(work() / "prompts"))
    EXPECT_EQ(e.path().filename(), "prompt-library.jsonl");
}

// SIGTERM while the body trickles in: the transfer stops at once, the
// archive and the unpacking scratch directory go, .env stays whole, and the
// run ends with 143 after one line.
TEST_F(ConfigureE2E, SignalDuringTheDownloadRemovesTheRunsTemporaryFiles) {
  // Sending 16 bytes a second stretches the transfer: an archive of 160 bytes would take about ten
  // seconds, which leaves time to send the signal in the middle of it.
  server.route(kLibraryPath, {.body_file = (archive_dir_->path() / "library.tar.gz").string(),
                              .drip_bytes = 16,
                              .drip_interval = 1.0});
  BackgroundRun run(
      sb,
      {"configure", "--control_plane", "10.20.30.40", "--hw_token", kHwToken, "--accelerator_type", "cpu"},
      std::string("\n"), "run");
  const fs::path prompts = work() / "prompts";
  auto scratch_dirs = [&] {
    int n = 0;
    // The polling starts before the run has made the prompts directory. With the error code a
    // missing directory counts as 0 entries, where the other overload would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prompts, ec))
      n += e.path().filename().string().rfind(".fennrow-unpack-", 0) == 0;
    return n;
  };
  // Waits for both temporary items, so that the later check for an empty directory proves their
  // removal and not just that they were never made.
  ASSERT_TRUE(eventually([&] { return fs::exists(prompts / "prompt-library.tar.gz") && scratch_dirs() == 1; },
                         std::chrono::seconds(60)))
      << run.out();
  const std::string env_before = slurp(work() / ".env");

  run.signal(SIGTERM);
  // The short limit is part of the test: the run has to break off the transfer and not wait for
  // the rest of the body.
  const CliRun r = run.wait(std::chrono::seconds(3));
  // The usual status for an end by signal: 128 + 15 for SIGTERM.
  EXPECT_EQ(r.status, 143) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines, Contains("📥 Downloading compressed prompt library from public content repo..."));
  EXPECT_THAT(r.out, Not(HasSubstr("✅ Downloaded")));
  EXPECT_THAT(r.out, Not(HasSubstr("❌ Error")));
  EXPECT_EQ(lines.back(), "❌ Interrupted by SIGTERM: the run was stopped; run the command again");
  EXPECT_TRUE(fs::is_empty(prompts));
  EXPECT_EQ(slurp(work() / ".env"), env_before);
  EXPECT_THAT(env_before, HasSubstr("HW_TOKEN=" + std::string(kHwToken) + "\n"));
  EXPECT_EQ(mode_of(work() / ".env"), 0600u);
  EXPECT_FALSE(fs::exists(work() / ".fennrow_cli.lock"));
}

}  // namespace
}  // namespace fennrow::testing
