#include <gtest/gtest.h>

#include "app/driver.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/temp_dir.h"
#include "snapshot/process_collector.h"

namespace parentry {
namespace {

// Pids 30 and 20 start in the same second, listed in that order.
FakePlatform timelineMachine() {
  FakePlatform platform;
  platform.add({.pid = 30, .start = 1700000100, .path = "/opt/my   app/run it"});
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 20, .start = 1700000100, .path = std::nullopt});
  platform.add({.pid = 4, .start = 1700000050, .path = "/tmp/x\x1b[2Jy"});
  return platform;
}

const std::string kListing =
    "2023-11-14 22:13:20   /sbin/launchd   1\n"
    "2023-11-14 22:14:10   /tmp/x\\x1b[2Jy   4\n"
    "2023-11-14 22:15:00   /opt/my   app/run it   30\n"
    "2023-11-14 22:15:00   unknown   20";

TEST(TimelineTest, ListsEveryProcessOldestFirstOnStandardOutput) {
  FakePlatform platform = timelineMachine();
  std::string out;
  ProcessCollector pc(platform, out);
  pc.printTimeline(std::nullopt);
  EXPECT_EQ(out, kListing + "\n");
}

TEST(TimelineTest, AlsoWritesTheListingToTheFileWithoutAFinalNewline) {
  TempDir dir;
  dir.write("timeline.txt", "an older and much longer content\n\n\n");
  FakePlatform platform = timelineMachine();
  std::string out;
  ProcessCollector pc(platform, out);
  pc.printTimeline(dir.file("timeline.txt"));
  EXPECT_EQ(out, kListing + "\n");
  EXPECT_EQ(dir.read("timeline.txt"), kListing);
  EXPECT_EQ(dir.listing(), "timeline.txt");
}

TEST(TimelineTest, AFailedWritePrintsTheMessageAfterTheListing) {
  TempDir dir;
  FakePlatform platform = timelineMachine();
  std::string out;
  ProcessCollector pc(platform, out);
  pc.printTimeline(dir.file("missing/timeline.txt"));
  EXPECT_EQ(out, kListing + "\nCould not write Parentry output to specified file\n");
}

TEST(TimelineTest, AnEmptySnapshotPrintsAndWritesNothing) {
  TempDir dir;
  FakePlatform platform;
  std::string out;
  ProcessCollector pc(platform, out);
  pc.printTimeline(dir.file("timeline.txt"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(dir.listing(), "");
}

TEST(TimelineTest, IsTheModeOfTimelineUnlessStandardWins) {
  TempDir dir;
  FakePlatform platform = timelineMachine();
  std::vector<std::string> args{"parentry", "--timeline", "--timestamps", "-o",
                                dir.file("t.txt")};
  std::string out;
  EXPECT_EQ(runParentry(args, platform, out), 1);
  EXPECT_EQ(out, kListing + "\n");
  EXPECT_EQ(dir.read("t.txt"), kListing);

  args = {"parentry", "--timeline", "--standard", "--nocolor"};
  out.clear();
  EXPECT_EQ(runParentry(args, platform, out), 1);
  EXPECT_EQ(out,
            "/sbin/launchd    1\n"
            "┣╸/tmp/x\\x1b[2Jy    4\n"
            "┣╸/opt/my   app/run it    30\n"
            "┗╸unknown    20\n");
}

}  // namespace
}  // namespace parentry
