// The built binary loads libcurl and libarchive only when a command first
// calls them: the light commands start without them, and a
// library that cannot be loaded ends the command with one error line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

const std::vector<std::string> kLoadedOnFirstUse = {FENNROW_CURL_SONAME, FENNROW_ARCHIVE_SONAME};

/// The files the dynamic loader opened, by the names asked for
/// ("libc.so.6"), as LD_DEBUG=files wrote them into dir/ld.*; the logs are
/// removed.
std::set<std::string> loaded_files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("ld.")) continue;
    std::string log = slurp(entry.path());
    for (size_t at = log.find("file="); at != std::string::npos; at = log.find("file=", at)) {
      at += 5;
      names.insert(log.substr(at, log.find_first_of(" \t\n", at) - at));
    }
    fs::remove(entry.path());
  }
  return names;
}

TEST(LoadedLibrariesE2E, LightCommandsStartWithoutTheLibrariesLoadedOnFirstUse) {
  Sandbox sb;
  sb.standin("docker", "echo 'NAME   STATUS'");
  spit(sb.work() / ".env", "SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=secret-token-1234\n");
  const fs::path logs = sb.root() / "ld-logs";
  fs::create_directory(logs);
  sb.env["LD_DEBUG"] = "files";
  sb.env["LD_DEBUG_OUTPUT"] = (logs / "ld").string();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"status"}, {"stop"}}) {
    SCOPED_TRACE(args[0]);
    CliRun r = sb.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> loaded = loaded_files(logs);
    EXPECT_TRUE(loaded.contains("libc.so.6")) << "the loader's log names no library";
    for (const std::string& soname : kLoadedOnFirstUse) EXPECT_FALSE(loaded.contains(soname)) << soname;
  }
}

/// Where the dynamic loader finds `soname` on this machine.
fs::path library_file(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return {};
  link_map* map = nullptr;
  fs::path file;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) file = fs::canonical(map->l_name);
  dlclose(handle);
  return file;
}

TEST(LoadedLibrariesE2E, UnloadableLibcurlEndsARequestWithOneErrorLineAndStatus1) {
  // A private mount namespace in which an empty file stands where libcurl is.
  RealProcessRunner runner;
  if (!runner.run(RunSpec{.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}})
           .ok())
    GTEST_SKIP() << "no private mount namespace can be made here";
  const fs::path libcurl = library_file(FENNROW_CURL_SONAME);
  ASSERT_FALSE(libcurl.empty()) << "cannot find " << FENNROW_CURL_SONAME;

  Sandbox sb;
  const fs::path wrapper = sb.root() / "without-libcurl";
  spit(wrapper,
       "#!/bin/bash\nexec /usr/bin/unshare --mount --propagation private /bin/bash -c "
       "'/usr/bin/mount --bind /dev/null \"$0\" && exec \"$@\"' " +
           libcurl.string() + " " + sb.binary.string() + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));
  sb.binary = wrapper;
  // No worker address is configured, so provision asks the IP-echo service.
  spit(sb.work() / ".env", "SERVER_IP=127.0.0.1\nWORKER_IP=\nHW_TOKEN=secret-token-1234\n");

  CliRun r = sb.run({"provision"});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string head = "🚀 Provisioning Fennrow Worker...\n" + std::string(50, '=') +
                           "\nError detecting IP address: Cannot load " FENNROW_CURL_SONAME ": ";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(r.out.ends_with(": file too short\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_TRUE(sb.calls().empty());
}

}  // namespace
}  // namespace fennrow::testing
