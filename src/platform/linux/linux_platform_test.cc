#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/fake/fake_platform.h"

#include "app/driver.h"
#include "platform/fake/temp_dir.h"
#include "platform/linux/proc_text.h"

namespace parentry {
namespace {

/// A /proc/PID/stat line with the given name, parent and start ticks (field 22).
std::string statLine(int pid, const std::string& name, int ppid, uint64_t startTicks) {
  // Appended piece by piece: GCC 12 warns falsely about `" " + std::to_string(...)` here.
  std::string line = std::to_string(pid);
  line.append(" (").append(name).append(") S ").append(std::to_string(ppid));
  for (int field = 5; field < 22; ++field) line.append(" ").append(std::to_string(field * 3));
  line.append(" ").append(std::to_string(startTicks));
  for (int field = 23; field <= 52; ++field) line.append(" 0");
  line.append("\n");
  return line;
}

/// A small /proc: launchd-like init (1), a process with an awkward name (42), a kernel thread
/// without executable (2), a process that vanished after the listing (7), a cut-off stat (9).
class ProcFixture {
 public:
  ProcFixture() {
    dir.write("stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 99\n");
    dir.write("1/stat", statLine(1, "init", 0, 100));
    dir.link("1/exe", "/sbin/init");
    dir.write("42/stat", statLine(42, "a) (b c\nd)", 1, 250));
    dir.link("42/exe", "/opt/my app/bin/a) (b c");
    dir.write("2/stat", statLine(2, "kthreadd", 0, 0));
    dir.makeDirectories("7");
    dir.write("9/stat", "9 (cut) S 1 2 3");
    dir.write("self/stat", statLine(42, "x", 1, 1));
    dir.write("sys/kernel", "");
    dir.write("99999999999/stat", statLine(1, "too big", 0, 0));
  }
  TempDir dir;
};

TEST(LinuxPlatformTest, ListsTheNumericEntriesOnly) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path(), 100);
  std::vector<int32_t> pids = platform.listAllPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 7, 9, 42}));
}

TEST(LinuxPlatformTest, ListsADirectoryLargerThanOneReadToItsEnd) {
  TempDir dir;
  std::vector<int32_t> made;
  for (int32_t pid = 1; pid <= 6000; ++pid) {
    dir.makeDirectories(std::to_string(pid * 7));
    made.push_back(pid * 7);
  }
  LinuxPlatform platform(dir.path(), 100);
  std::vector<int32_t> pids = platform.listAllPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, made);
}

TEST(LinuxPlatformTest, FillsTheBsdRecordFromStatOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path(), 100);
  std::optional<proc_bsdinfo> record = platform.bsdInfo(42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, 1u);
  EXPECT_EQ(record->pbi_start_tvsec, 1700000002u);  // boot time + 250 ticks / 100 per second
  for (int32_t gone : {7, 9, 12345}) EXPECT_FALSE(platform.bsdInfo(gone)) << gone;
}

TEST(LinuxPlatformTest, ReadsTheExecutablePathOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixture.dir.path(), 100);
  EXPECT_EQ(platform.executablePath(42), "/opt/my app/bin/a) (b c");
  EXPECT_EQ(platform.executablePath(2), std::nullopt);  // kernel thread
  EXPECT_EQ(platform.executablePath(7), std::nullopt);  // gone
}

TEST(LinuxPlatformTest, ParsesStatLines) {
  EXPECT_EQ(parseStatLine(statLine(5, ") (", 3, 77))->ppid, 3u);
  EXPECT_EQ(parseStatLine(statLine(5, "x) S 9 9 9", 3, 77))->startTicks, 77u);
  EXPECT_FALSE(parseStatLine("5 (x) S 3 4"));
  EXPECT_FALSE(parseStatLine("5 x S 3"));
  EXPECT_FALSE(parseStatLine(statLine(5, "x", -3, 7)));
  EXPECT_EQ(parseBootTime("cpu 1\nbtime 42\n"), 42u);
  EXPECT_FALSE(parseBootTime("cpu 1\nbtimex 42\n"));
}

TEST(LinuxPlatformTest, DrivesAWholeRunOverAFixtureTree) {
  ProcFixture fixture;
  // What is read comes from the fixture; who runs the test does not matter here.
  struct Capturing : LinuxPlatform {
    using LinuxPlatform::LinuxPlatform;
    std::string userName() override { return "root"; }
    bool dropPrivileges() override { return true; }
    StreamState writeStandardOutput(std::string_view text) override {
      out.append(text);
      return StreamState::kOpen;
    }
    std::string out;
  } platform(fixture.dir.path(), 100);
  std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
  int status = runParentry(args, platform);
  const std::string& out = platform.out;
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
  std::optional<proc_bsdinfo> record = platform.bsdInfo(::getpid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(std::filesystem::path(platform.executablePath(::getpid()).value_or("")),
            std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<int32_t> pids = platform.listAllPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

}  // namespace
}  // namespace parentry
