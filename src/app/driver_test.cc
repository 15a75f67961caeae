#include "app/driver.h"

#include <gtest/gtest.h>

#include "network/socket_record_builder.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/temp_dir.h"

namespace parentry {
namespace {

struct Result {
  int status;
  std::string out;
};

Result run(FakePlatform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/parentry");
  std::string out;
  int status = runParentry(args, platform, out);
  return {status, out};
}

socket_fdinfo udpRecord(uint16_t port) {
  return makeSocketRecord({.kind = SOCKINFO_IN, .localPort = port});
}

std::string launchdDump(const std::string& path) {
  return "system/com.example = {\n\tpath = " + path + "\n}\n";
}

// launchd (1) -> login (10) -> shell (20, BSD parent 10, application-services parent 30)
// app (30) has a UDP socket; worker (40) comes from a launch job and has a socket too;
// agent (50) joins the same job; orphan (60) has a parent that is not in the snapshot, and its
// child (70) goes with it.
FakePlatform sampleMachine() {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 10, .ppid = 1, .start = 200, .path = "/usr/bin/login"});
  platform.add({.pid = 30, .ppid = 1, .start = 250, .path = "/Applications/App",
                .descriptors = {{.fd = 3, .record = udpRecord(53)}}});
  platform.add({.pid = 20, .ppid = 10, .start = 300, .path = "/bin/zsh",
                .parentPsn = packPsn(0, 30)});
  platform.add({.pid = 40, .ppid = 1, .start = 400, .path = "/usr/libexec/worker",
                .launchdDump = launchdDump("/Library/LaunchDaemons/com.example.plist"),
                .descriptors = {{.fd = 4, .record = udpRecord(99)}}});
  platform.add({.pid = 50, .ppid = 1, .start = 500, .path = "/usr/libexec/agent",
                .launchdDump = launchdDump("/Library/LaunchDaemons/com.example.plist")});
  platform.add({.pid = 60, .ppid = 999, .start = 600, .path = "/tmp/orphan"});
  platform.add({.pid = 70, .ppid = 60, .start = 700, .path = "/tmp/orphan-child"});
  return platform;
}

TEST(DriverTest, PrintsTheResolvedTreeWithPlistNodesAndNetworkLeaves) {
  FakePlatform platform = sampleMachine();
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "/sbin/launchd    1\n"
            "┣╸/usr/bin/login    10\n"
            "┣╸/Applications/App    30\n"
            "┃ ┣╸UDP - Local Port: 53\n"
            "┃ ┗╸/bin/zsh    20\n"
            "┗╸/Library/LaunchDaemons/com.example.plist\n"
            "  ┣╸/usr/libexec/worker    40\n"
            "  ┗╸/usr/libexec/agent    50\n");
}

TEST(DriverTest, PrintsTheStandardTreeByBsdParentsWithStatusOne) {
  FakePlatform platform = sampleMachine();
  for (auto args : {std::vector<std::string>{"--nocolor", "--standard"},
                    std::vector<std::string>{"--nocolor", "--standard", "--timeline"}}) {
    Result result = run(platform, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "/sbin/launchd    1\n"
              "┣╸/usr/bin/login    10\n"
              "┃ ┗╸/bin/zsh    20\n"
              "┣╸/Applications/App    30\n"
              "┣╸/usr/libexec/worker    40\n"
              "┗╸/usr/libexec/agent    50\n");
  }
}

TEST(DriverTest, DefaultRunIsColouredAndNoNetworkDropsTheLeaves) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .path = "/sbin/launchd",
                .descriptors = {
                    {.fd = 1, .record = udpRecord(123)},
                    {.fd = 2, .record = makeSocketRecord({.family = AF_INET6_DARWIN,
                                                          .localPort = 22, .state = 1})},
                    {.fd = 3, .record = makeSocketRecord({.localPort = 901, .remotePort = 443,
                                                          .localAddress = ipv4Field(10, 0, 0, 5),
                                                          .remoteAddress = ipv4Field(10, 0, 0, 9),
                                                          .state = 5})},
                }});
  Result coloured = run(platform, {});
  EXPECT_EQ(coloured.status, 0);
  EXPECT_EQ(coloured.out,
            "/sbin/launchd    \x1b[0;35m1\x1b[0;0m\n"
            "┣╸\x1b[0;33mUDP - Local Port: 123\x1b[0;0m\n"
            "┣╸\x1b[0;33mTCP - :::22 -> :::0 - LISTENING\x1b[0;0m\n"
            "┗╸\x1b[0;33mTCP - 10.0.0.5:901 -> 10.0.0.9:443 - CLOSE WAIT (received fin, waiting "
            "for close) \x1b[0;0m\n");
  Result quiet = run(platform, {"--nonetwork"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "/sbin/launchd    \x1b[0;35m1\x1b[0;0m\n");
}

TEST(DriverTest, ChecksPrivilegesBeforeTakingTheSnapshot) {
  struct Case {
    std::string user;
    int setUserIdResult;
    std::vector<uint32_t> setUserIdCalls;
    int status;
    bool refused;
  } cases[] = {
      {"root", -1, {}, 0, false},    // "root" never switches
      {"admin", 0, {0}, 0, false},   // the switch to user id 0 succeeds
      {"nobody", -1, {0}, 1, true},  // and fails
      {"", 1, {0}, 1, true},
  };
  for (const Case& c : cases) {
    FakePlatform platform = sampleMachine();
    platform.user = c.user;
    platform.setUserIdResult = c.setUserIdResult;
    Result result = run(platform, {"--nocolor"});
    EXPECT_EQ(result.status, c.status) << c.user;
    EXPECT_EQ(platform.setUserIdCalls, c.setUserIdCalls) << c.user;
    if (c.refused) {
      EXPECT_EQ(result.out,
                "This tool must be run as root in order to view all pid information\n"
                "Exiting...\n");
      EXPECT_TRUE(platform.calls.empty()) << "no snapshot is taken";
    } else {
      EXPECT_TRUE(result.out.starts_with("/sbin/launchd    1\n")) << result.out;
    }
  }
}

TEST(DriverTest, EndsWithAMessageWhenThereIsNoLaunchd) {
  FakePlatform platform;
  platform.add({.pid = 2, .ppid = 0, .path = "/init"});
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--standard"},
                    std::vector<std::string>{"--timeline"}}) {
    Result result = run(platform, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Could not find the launchd process. Aborting...\n");
  }
}

TEST(DriverTest, LaunchdNeverHangsBelowAnotherNode) {
  // launchd's own record names itself (an unreadable BSD record gives parent 1) or a process
  // below it: drawing that would never end.
  for (uint32_t parent : {1u, 5u}) {
    FakePlatform platform;
    platform.add({.pid = 1, .ppid = parent, .start = 1, .path = "/sbin/launchd",
                  .launchdDump = parent == 5 ? launchdDump("/sbin/launchd.plist")
                                             : std::optional<std::string>()});
    platform.add({.pid = 5, .ppid = 1, .start = 2, .path = "/sbin/launchd.plist"});
    for (auto args : {std::vector<std::string>{"--nocolor"},
                      std::vector<std::string>{"--nocolor", "--standard"}}) {
      Result result = run(platform, args);
      EXPECT_EQ(result.out, "/sbin/launchd    1\n┗╸/sbin/launchd.plist\n") << parent;
    }
  }
}

TEST(DriverTest, AProcessWhoseExecutableIsNamedLikeThePlistReceivesTheJob) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 2, .ppid = 1, .start = 2, .path = "/opt/x.plist"});
  platform.add({.pid = 3, .ppid = 1, .start = 3, .path = "/bin/a",
                .launchdDump = launchdDump("/opt/x.plist")});
  platform.add({.pid = 4, .ppid = 1, .start = 4, .path = "/bin/b",
                .launchdDump = launchdDump("/opt/y.plist")});
  platform.add({.pid = 5, .ppid = 1, .start = 5, .path = "/bin/c",
                .launchdDump = launchdDump("/opt/y.plist")});
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.out,
            "/sbin/launchd    1\n"
            "┣╸/opt/x.plist\n"
            "┃ ┗╸/bin/a    3\n"
            "┗╸/opt/y.plist\n"
            "  ┣╸/bin/b    4\n"
            "  ┗╸/bin/c    5\n");
}

TEST(DriverTest, EscapesControlCharactersInPathsOfTheTree) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 2, .ppid = 1, .start = 2, .path = "/tmp/a\nb\x1b[2J"});
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.out, "/sbin/launchd    1\n┗╸/tmp/a\\x0ab\\x1b[2J    2\n");
}

TEST(DriverTest, WritesTheTreeToTheFileAndKeepsTheModesStatus) {
  TempDir dir;
  FakePlatform platform = sampleMachine();
  Result written = run(platform, {"--standard", "--nocolor", "-o", dir.file("out.txt")});
  EXPECT_EQ(written.status, 1);
  EXPECT_EQ(written.out, "");
  EXPECT_TRUE(dir.read("out.txt").starts_with("/sbin/launchd    1\n┣╸/usr/bin/login    10\n"));
  EXPECT_TRUE(dir.read("out.txt").ends_with("┗╸/usr/libexec/agent    50"));

  Result failed = run(platform, {"-o", dir.file("no/such/dir/out.txt")});
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, "Could not write Parentry output to specified file\n");
  EXPECT_EQ(dir.listing(), "out.txt");
}

}  // namespace
}  // namespace parentry
