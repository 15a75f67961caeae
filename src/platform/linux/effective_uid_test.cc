/*
 * Tests the parser on literal status texts, then the reader on a made-up process directory and on
 * the real one of this process.
 */
#include "platform/linux/effective_uid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fake/temp_dir.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

// Distinct numbers, as in 501 to 504, show which field was taken. 4294967295 still fits 32 bits
// and is returned as it stands; 4294967296 does not fit and gives nothing. "Uid:" counts only at
// the start of a line, so a process cannot pass its name off as the line.
TEST(EffectiveUidTest, TakesTheSecondFieldOfTheUidLine) {
  struct Case {
    std::string status;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"Name:\tsshd\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t0\t1000\t0\t1000\nGid:\t0\t0\t0\t0\n",
       1000},
      {"Uid:\t501\t502\t503\t504\n", 502},
      {"Name:\tx\nUid:    7    8    9    10", 8},  // spaces, and no newline at the end
      {"Uid:\t0\t4294967295\t0\t0\n", 4294967295u},
      {"Uid:\t0\t4294967296\t0\t0\n", std::nullopt},
      {"Uid:\t1000\n", std::nullopt},
      {"Uid:\n", std::nullopt},
      {"Uid:\t1\t-2\t1\t1\n", std::nullopt},
      {"Name:\tUid:\t1\t2\n", std::nullopt},  // a name that reads like the line
      {"XUid:\t1\t2\n", std::nullopt},
      {"Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseEffectiveUid(c.status), c.uid) << ::testing::PrintToString(c.status);
  }
}

TEST(EffectiveUidTest, ReadsTheStatusOrFallsBackToTheDirectorysOwner) {
  TempDir proc;
  proc.write("42/status", "Name:\tx\nUid:\t0\t1234\t0\t0\n");
  proc.write("43/stat", "43 (y) S 1\n");  // no status file
  char buffer[4096];
  Descriptor read(::open(proc.file("42").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(readEffectiveUid(read.get(), buffer, sizeof buffer), 1234u);
  Descriptor owned(::open(proc.file("43").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat directory {};
  ASSERT_EQ(::fstat(owned.get(), &directory), 0);
  // Compared with what fstat says, not with a fixed number, since the owner is whoever runs the
  // tests.
  EXPECT_EQ(readEffectiveUid(owned.get(), buffer, sizeof buffer), directory.st_uid);
  // With no valid descriptor the fallback fails too, the one case with no answer.
  EXPECT_EQ(readEffectiveUid(-1, buffer, sizeof buffer), std::nullopt);
}

// Opening /proc/self leads to this process's own directory, so here the parser meets a text the
// kernel wrote.
TEST(EffectiveUidTest, IsTheUserThisProcessRunsAs) {
  Descriptor self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char buffer[4096];
  EXPECT_EQ(readEffectiveUid(self.get(), buffer, sizeof buffer), ::geteuid());
}

}  // namespace
}  // namespace parentry
