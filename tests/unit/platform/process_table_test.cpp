// The real process table, read from /proc: this test program finds itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/host.h"

namespace fennrow {
namespace {

TEST(ProcessTable, FindsThisProcessWithItsParentAccountArgumentsAndDirectory) {
  RealHostOs host;
  const auto all = host.processes();
  const ProcessEntry* self = nullptr;
  // self points into all, which therefore has to stay alive and unchanged for the rest of the
  // test.
  for (const ProcessEntry& p : all)
    if (p.pid == ::getpid()) self = &p;
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->uid, ::getuid());
  ASSERT_FALSE(self->argv.empty());
  // argv[0] holds whatever path the program was started by, perhaps a relative one, while the link
  // gives the full path; only the file names can be compared.
  EXPECT_EQ(std::filesystem::path(self->argv[0]).filename(),
            std::filesystem::read_symlink("/proc/self/exe").filename());
  ASSERT_TRUE(self->cwd.has_value());
  EXPECT_EQ(*self->cwd, std::filesystem::current_path().string());
  EXPECT_EQ(host.effective_uid(), ::geteuid());
  EXPECT_EQ(host.user_name(0), "root");
}

TEST(ProcessTable, SignalsGoOnlyToProcessesThatExist) {
  RealHostOs host;
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled, so the
  // test can aim it at itself.
  EXPECT_TRUE(host.send_signal(::getpid(), 0));
  EXPECT_FALSE(host.send_signal(0, SIGTERM)) << "0 would signal our own process group";
  EXPECT_FALSE(host.send_signal(-1, SIGTERM)) << "-1 would signal every process we may";
}

}  // namespace
}  // namespace fennrow
