// The bundle's tar.gz writer, read back by the archive reader (libarchive
// for the tar format, the gzip stream checked) and by the real tar program.
#include "platform/tar_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/archive_reader.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

TEST(TarWriter, MembersReadBackWithNamesModesAndBytes) {
  // Sizes around the 512-byte block: empty, one short of, exactly, one over.
  std::vector<TarEntry> entries = {{"d/empty", ""},
                                   {"d/511", std::string(511, 'a')},
                                   {"d/512", std::string(512, '\0')},
                                   {"d/513", std::string(512, 'b') + "\xff"},
                                   {std::string(100, 'n'), "longest name"}};
  TempDir dir;
  const fs::path file = dir.path() / "t.tar.gz";
  write_new_file(file, make_tar_gz(entries, 1700000000), 0600);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ArchiveReader reader(fd.get());
  ArchiveMember m;
  for (const TarEntry& e : entries) {
    ASSERT_TRUE(reader.next(m)) << e.name;
    EXPECT_EQ(m.name, e.name);
    EXPECT_EQ(m.kind, MemberKind::File);
    EXPECT_EQ(m.mode & 07777, 0600u);
    EXPECT_EQ(m.mtime.tv_sec, 1700000000);
    std::string data;
    reader.read_data([&](int64_t, const char* p, size_t n) { data.append(p, n); });
    EXPECT_EQ(data, e.data) << e.name;
  }
  EXPECT_FALSE(reader.next(m));
  reader.finish();

  // GNU tar agrees (it checks each header's checksum).
  RunSpec list{.argv = {"tar", "-tzf", file.string()}, .input = Input::Closed};
  RunResult r = RealProcessRunner().run(list);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "d/empty\nd/511\nd/512\nd/513\n" + std::string(100, 'n') + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(TarWriter, NamesUstarCannotHoldAreRefused) {
  for (const std::string& name : {std::string(), std::string(101, 'n'), std::string("/abs")})
    EXPECT_THROW(make_tar_gz({{name, "x"}}, 0), Error) << name;
}

TEST(WriteNewFile, NeverReplacesAndNeverFollowsALink) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_new_file(file, "one", 0600);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(write_new_file(file, "two", 0600), Error);
  EXPECT_EQ(slurp(file), "one");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_THROW(write_new_file(dir.path() / "link", "x", 0600), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace fennrow::testing
