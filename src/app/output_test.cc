// Where each mode's text goes: standard output, the output file, or both; and the one line that
// reports a file that could not be written.
#include "app/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/driver.h"
#include "testing/fake_platform.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

FakePlatform smallMachine() {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 2, .ppid = 1, .start = 1700000001, .path = "/usr/bin/agent"});
  return platform;
}

const std::string kTree = "/sbin/launchd    1\n┗╸/usr/bin/agent    2";
const std::string kColouredTree =
    "/sbin/launchd    \x1b[0;35m1\x1b[0;0m\n┗╸/usr/bin/agent    \x1b[0;35m2\x1b[0;0m";
const std::string kTimeline =
    "2023-11-14 22:13:20   /sbin/launchd   1\n2023-11-14 22:13:21   /usr/bin/agent   2";
const std::string kFailure = "Could not write Parentry output to specified file\n";

TEST(OutputTest, EachModeGoesWhereItShould) {
  struct Case {
    std::vector<std::string> args;  // "FILE" stands for the output file's path
    std::string file;               // its name in the test's directory
    int status;
    std::string out;
    std::string written;  // the file's content afterwards, "<missing>" when there is none
  } cases[] = {
      {{"--nocolor"}, "", 0, kTree + "\n", "<missing>"},
      {{"--nocolor", "-o", "FILE"}, "tree.txt", 0, "", kTree},
      {{"-o", "FILE"}, "tree.txt", 0, "", kColouredTree},  // the colour codes go in the file
      {{"--nocolor", "--standard", "-o", "FILE"}, "tree.txt", 1, "", kTree},
      {{"--timeline"}, "", 1, kTimeline + "\n", "<missing>"},
      {{"--timeline", "-o", "FILE"}, "t.txt", 1, kTimeline + "\n", kTimeline},  // a copy
      {{"--nocolor", "-o", "FILE"}, "missing/tree.txt", 0, kFailure, "<missing>"},
      {{"--standard", "-o", "FILE"}, "missing/tree.txt", 1, kFailure, "<missing>"},
      {{"--timeline", "-o", "FILE"}, "missing/t.txt", 1, kTimeline + "\n" + kFailure, "<missing>"},
      {{"--nocolor", "-o", "FILE"}, "sub", 0, kFailure, "<missing>"},   // a directory
      {{"--nocolor", "-o", "FILE"}, "sub/", 0, kFailure, "<missing>"},  // names no file
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.makeDirectories("sub");
    FakePlatform platform = smallMachine();
    std::vector<std::string> args{"parentry"};
    for (const std::string& arg : c.args) args.push_back(arg == "FILE" ? dir.file(c.file) : arg);
    int status = runParentry(args, platform);
    std::string context = ::testing::PrintToString(c.args) + " " + c.file;
    EXPECT_EQ(status, c.status) << context;
    EXPECT_EQ(platform.out, c.out) << context;
    if (!c.file.empty() && c.file != "sub" && c.file != "sub/") {
      EXPECT_EQ(dir.read(c.file), c.written) << context;
    }
    EXPECT_EQ(dir.listing(), c.written == "<missing>" ? "sub" : "sub " + c.file) << context;
  }
}

TEST(OutputTest, ReplacesAnExistingFileWhole) {
  TempDir dir;
  dir.write("tree.txt", std::string(100000, 'x') + "\nolder and longer\n");
  FakePlatform platform = smallMachine();
  std::vector<std::string> args{"parentry", "--nocolor", "-o", dir.file("tree.txt")};
  EXPECT_EQ(runParentry(args, platform), 0);
  EXPECT_EQ(dir.read("tree.txt"), kTree);
  EXPECT_EQ(dir.listing(), "tree.txt");
}

TEST(OutputTest, TheTerminalBuffersAndStopsAtTheFirstFailure) {
  FakePlatform platform;
  platform.stdoutRoom = 35000;
  Terminal terminal(platform);
  terminal.write(std::string(20000, 'a'));
  EXPECT_EQ(platform.out, "") << "small writes are collected";
  terminal.write(std::string(20000, 'b'));  // would not fit: what was collected goes first
  EXPECT_EQ(platform.out, std::string(20000, 'a'));
  EXPECT_FALSE(terminal.done());
  EXPECT_EQ(terminal.finish(), StreamState::kFailed);  // 15,000 of the b's fit
  EXPECT_EQ(platform.out.size(), 35000u);
  EXPECT_TRUE(terminal.done());
  terminal.write(std::string(100000, 'c'));  // larger than the buffer: straight through, or not
  EXPECT_EQ(terminal.finish(), StreamState::kFailed);
  EXPECT_EQ(platform.out.size(), 35000u);
}

}  // namespace
}  // namespace parentry
