#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/driver.h"
#include "platform/fake/temp_dir.h"
#include "platform/linux/proc_text.h"

namespace parentry {
namespace {

/// A /proc/PID/stat line with the given name, parent and start ticks (field 22).
std::string statLine(int pid, const std::string& name, int ppid, uint64_t startTicks) {
  std::string line = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field * 3);
  line += " " + std::to_string(startTicks);
  for (int field = 23; field <= 52; ++field) line += " 0";
  return line + "\n";
}

/// A small /proc: launchd-like init (1), a process with an awkward name (42), a kernel thread
/// without executable (2), a process that vanished after the listing (7), a cut-off stat (9).
class ProcFixture {
 public:
  ProcFixture() {
    dir.write("stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 99\n");
    dir.write("1/stat", statLine(1, "init", 0, 100));
    std::filesystem::create_symlink("/sbin/init", dir.path() / "1/exe");
    dir.write("42/stat", statLine(42, "a) (b c\nd)", 1, 250));
    std::filesystem::create_symlink("/opt/my app/bin/a) (b c", dir.path() / "42/exe");
    dir.write("2/stat", statLine(2, "kthreadd", 0, 0));
    std::filesystem::create_directories(dir.path() / "7");
    dir.write("9/stat", "9 (cut) S 1 2 3");
    dir.write("self/stat", statLine(42, "x", 1, 1));
    dir.write("sys/kernel", "");
    dir.write("99999999999/stat", statLine(1, "too big", 0, 0));
  }
  TempDir dir;
};

TEST(LinuxPlatformTest, ListsTheNumericEntriesWithinTheBuffer) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  int32_t room = platform.listAllPids(nullptr, 0);
  EXPECT_GE(room, 5);
  std::vector<int32_t> pids(static_cast<size_t>(room), -1);
  int32_t listed = platform.listAllPids(pids.data(), room * 4);
  ASSERT_EQ(listed, 5);
  std::sort(pids.begin(), pids.begin() + listed);
  EXPECT_EQ(std::vector<int32_t>(pids.begin(), pids.begin() + listed),
            (std::vector<int32_t>{1, 2, 7, 9, 42}));
  std::vector<int32_t> two(3, -1);
  EXPECT_EQ(platform.listAllPids(two.data(), 2 * 4 + 3), 2);
  EXPECT_EQ(two[2], -1) << "never more than fit";
  EXPECT_EQ(platform.listAllPids(two.data(), 0), 0);
}

TEST(LinuxPlatformTest, FillsTheBsdRecordFromStatOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  proc_bsdinfo record{};
  ASSERT_EQ(platform.pidInfo(42, PROC_PIDTBSDINFO, 0, &record, 136), 136);
  EXPECT_EQ(record.pbi_ppid, 1u);
  EXPECT_EQ(record.pbi_start_tvsec, 1700000002u);  // boot time + 250 ticks / 100 per second
  for (int32_t gone : {7, 9, 12345}) {
    proc_bsdinfo untouched{};
    untouched.pbi_ppid = 77;
    EXPECT_EQ(platform.pidInfo(gone, PROC_PIDTBSDINFO, 0, &untouched, 136), 0) << gone;
    EXPECT_EQ(untouched.pbi_ppid, 77u) << "no garbage is written on failure";
  }
  EXPECT_EQ(platform.pidInfo(42, PROC_PIDTBSDINFO, 0, &record, 135), 0);
}

TEST(LinuxPlatformTest, ReadsTheExecutablePathOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  char path[4096];
  EXPECT_EQ(platform.pidPath(42, path, sizeof path), 23);
  EXPECT_STREQ(path, "/opt/my app/bin/a) (b c");
  EXPECT_EQ(platform.pidPath(2, path, sizeof path), 0);   // kernel thread
  EXPECT_EQ(platform.pidPath(7, path, sizeof path), 0);   // gone
  EXPECT_EQ(platform.pidPath(42, path, 23), 0);           // no room for the terminator
  EXPECT_EQ(platform.pidPath(42, path, 24), 23);
}

TEST(LinuxPlatformTest, ParsesStatLines) {
  EXPECT_EQ(parseStatLine(statLine(5, ") (", 3, 77))->ppid, 3u);
  EXPECT_EQ(parseStatLine(statLine(5, "x) S 9 9 9", 3, 77))->startTicks, 77u);
  EXPECT_FALSE(parseStatLine("5 (x) S 3 4"));
  EXPECT_FALSE(parseStatLine("5 x S 3"));
  EXPECT_FALSE(parseStatLine(statLine(5, "x", -3, 7)));
  EXPECT_EQ(parseBootTime("cpu 1\nbtime 42\n"), 42u);
  EXPECT_FALSE(parseBootTime("cpu 1\nbtimex 42\n"));
  EXPECT_FALSE(parseDecimal("18446744073709551616"));
  EXPECT_EQ(parseDecimal("18446744073709551615"), UINT64_MAX);
}

TEST(LinuxPlatformTest, DrivesAWholeRunOverAFixtureTree) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path().string(), 100);
  std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
  std::string out;
  int status = runParentry(args, platform, out);
  EXPECT_EQ(status, 0);
  // 2 hangs under pid 0 (not in the snapshot) and is absent; 7 and 9 fall back to parent 1.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "/sbin/init    1");
  EXPECT_EQ(lines[1], "┣╸/opt/my app/bin/a) (b c    42");
}

TEST(LinuxPlatformTest, AnswersForItsOwnProcessLikeTheSystemDoes) {
  LinuxPlatform platform;
  proc_bsdinfo record{};
  ASSERT_EQ(platform.pidInfo(::getpid(), PROC_PIDTBSDINFO, 0, &record, 136), 136);
  EXPECT_EQ(record.pbi_ppid, static_cast<uint32_t>(::getppid()));
  char path[4096];
  ASSERT_GT(platform.pidPath(::getpid(), path, sizeof path), 0);
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<int32_t> pids(static_cast<size_t>(platform.listAllPids(nullptr, 0)));
  pids.resize(static_cast<size_t>(
      platform.listAllPids(pids.data(), static_cast<int32_t>(pids.size() * 4))));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

}  // namespace
}  // namespace parentry
