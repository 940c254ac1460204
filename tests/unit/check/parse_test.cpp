/*
 * Feeds sample text to three parsers and compares the figures they return: the nofile limits in a
 * daemon's JSON configuration, the free bytes in df output and the clock offset in ntpdate output.
 * Each answers with an optional, and text without a usable figure must give nullopt rather than
 * zero or an error. The tests work on literals alone and do not depend on each other.
 */
#include "check/parse.h"

#include <gtest/gtest.h>

namespace fennrow {
namespace {

TEST(FleetParse, DaemonDefaultNofile) {
  struct Case {
    const char* text;
    // Soft limit first, then hard, the reverse of the order in the JSON of the first case.
    std::optional<std::pair<unsigned long long, unsigned long long>> want;
  };
  const Case cases[] = {
      {R"({"default-ulimits": {"nofile": {"Name": "nofile", "Hard": 1048576, "Soft": 524288}}})",
       std::pair{524288ULL, 1048576ULL}},
      {R"({"log-driver": "json-file"})", std::nullopt},
      {R"({"default-ulimits": {"nproc": {"Hard": 10, "Soft": 10}}})", std::nullopt},
      {R"({"default-ulimits": {"nofile": {"Hard": "many", "Soft": 1}}})", std::nullopt},
      {R"({"default-ulimits": {"nofile": {"Hard": -1, "Soft": 1}}})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = check::daemon_default_nofile(c.text);
    // Stops the test on a mismatch, so that inside the if below c.want surely holds a pair.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->soft, c.want->first) << c.text;
      EXPECT_EQ(got->hard, c.want->second) << c.text;
    }
  }
}

TEST(FleetParse, DfAvailable) {
  // The column counts blocks of 1024 bytes: 60 available blocks must come back as 61440 bytes.
  EXPECT_EQ(check::df_available_bytes("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                      "/dev/sda1 100 40 60 40% /\n"),
            60ULL * 1024);
  // A mount point with a blank in it leaves the figure where it is.
  EXPECT_EQ(check::df_available_bytes("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                      "/dev/sdb1 100 40 7 40% /mnt/my disk\n"),
            7ULL * 1024);
  EXPECT_EQ(check::df_available_bytes("Filesystem 1024-blocks Used Available Capacity Mounted on\n"),
            std::nullopt);
  // A word in the Available column is no figure, even with numbers on both sides.
  EXPECT_EQ(check::df_available_bytes("header\n/dev/x 1 2 lots 4% /\n"), std::nullopt);
}

TEST(FleetParse, NtpdateOffset) {
  struct Case {
    const char* output;
    std::optional<double> want;
  };
  const Case cases[] = {
      // The classic program: a server line, then the adjust line.
      {"server 127.0.0.1, stratum 2, offset -0.012345, delay 0.02563\n"
       "17 Dec 06:00:00 ntpdate[1]: adjust time server 127.0.0.1 offset -0.012345 sec\n",
       -0.012345},
      {"server 1.2.3.4, stratum 2, offset +1.5, delay 0.1\n", 1.5},
      {"17 Dec ntpdate[1]: no server suitable for synchronization found\n", std::nullopt},
      // NTPsec's wrapper prints what ntpdig prints: the offset precedes "+/-".
      {"2026-12-17 13:11:57.193596 (+0000) +3.242724 +/- 0.012848 127.0.0.77 s2 no-leap\n", 3.242724},
      {"2026-12-17 13:11:57.193596 (+0100) -0.000412 +/- 0.000100 ::1 s1 no-leap\n", -0.000412},
      // One line per address of the server: the last answer counts.
      {"2026-12-17 13:11:57.1 (+0000) +0.5 +/- 0.1 10.0.0.1 s2 no-leap\n"
       "2026-12-17 13:11:57.2 (+0000) -0.25 +/- 0.1 10.0.0.2 s2 no-leap\n",
       -0.25},
      {"ntpdig: no eligible servers\n", std::nullopt},
      {"offset soon +/- never\n", std::nullopt},
      {"", std::nullopt},
  };
  // Compares whole optionals, and doubles exactly: the parsed text must give the same value as the
  // literal.
  for (const Case& c : cases) EXPECT_EQ(check::ntpdate_offset(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace fennrow
