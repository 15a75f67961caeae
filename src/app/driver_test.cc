/*
 * Runs the whole tool over an in-memory machine and checks what a user would see: the exit status,
 * standard output, standard error, and which questions the system was asked. A test fills a
 * FakePlatform with processes, sets the answers or failures it needs and passes arguments through
 * run(), which calls runParentry and hands back the status with the collected output. Trees are
 * mostly compared as whole strings, so sibling order, branch glyphs and spacing are all fixed
 * here. Siblings come in the order of their start times, and processes with equal start times in
 * the order they were added, so reordering the add() calls can change an expected tree.
 */
#include "app/driver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

// What one run leaves for a test to compare. Standard error is not part of it: tests that need it
// read platform.err, which lives on after the run.
struct Result {
  int status;
  std::string out;
};

Result run(FakePlatform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/parentry");
  platform.out.clear();
  int status = runParentry(args, platform);
  return {status, platform.out};
}

// A UDP socket described by its local port alone. The tree's leaf for UDP shows nothing but that
// port, so udpRecord(53) is drawn as "UDP - Local Port: 53".
socket_fdinfo udpRecord(uint16_t port) {
  return makeSocketRecord({.kind = kSockInfoIn, .localPort = port});
}

// The text launchd would print for a job, cut down to its `path` line. That path becomes the label
// of the job's node, and processes whose dumps give the same path share one node.
std::string launchdDump(const std::string& path) {
  return "system/com.example = {\n\tpath = " + path + "\n}\n";
}

// launchd (1) -> login (10) -> shell (20, BSD parent 10, application-services parent 30)
// app (30) has a UDP socket; worker (40) comes from a launch job and has a socket too;
// agent (50) joins the same job; orphan (60) has a parent that is not in the snapshot: it
// hangs under launchd, as the kernel would reparent it, and its child (70) goes with it.
FakePlatform sampleMachine() {
  // Start times follow the intended order of handling, in seconds: 100 for launchd up to 700 for
  // the orphan's child. The timeline prints them as times after the epoch, so 250 appears as
  // 1970-01-01 00:04:10.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 10, .ppid = 1, .start = 200, .path = "/usr/bin/login"});
  platform.add({.pid = 30,
                .ppid = 1,
                .start = 250,
                .path = "/Applications/App",
                .descriptors = {{.fd = 3, .record = udpRecord(53)}}});
  // The shell starts at 300, after the app's 250, so the app is old enough to be its parent. The
  // resolved tree prefers this application-services link to the BSD parent 10; the standard tree
  // ignores it.
  platform.add(
      {.pid = 20, .ppid = 10, .start = 300, .path = "/bin/zsh", .parentPsn = packPsn(0, 30)});
  // Its socket on port 99 gets no leaf in the resolved tree, because processes drawn under a
  // launch job's node show none. Port 53 of process 30, which belongs to no job, is drawn.
  platform.add({.pid = 40,
                .ppid = 1,
                .start = 400,
                .path = "/usr/libexec/worker",
                .launchdDump = launchdDump("/Library/LaunchDaemons/com.example.plist"),
                .descriptors = {{.fd = 4, .record = udpRecord(99)}}});
  platform.add({.pid = 50,
                .ppid = 1,
                .start = 500,
                .path = "/usr/libexec/agent",
                .launchdDump = launchdDump("/Library/LaunchDaemons/com.example.plist")});
  platform.add({.pid = 60, .ppid = 999, .start = 600, .path = "/tmp/orphan"});
  platform.add({.pid = 70, .ppid = 60, .start = 700, .path = "/tmp/orphan-child"});
  return platform;
}

// A job's node takes its place when the first of its processes is handled: worker 40 starts at
// 400, so the plist comes after the app (250) and before the orphan (600), and agent 50 joins it
// later. The shell follows the app's UDP leaf because it is handled after the app.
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
            "┣╸/Library/LaunchDaemons/com.example.plist\n"
            "┃ ┣╸/usr/libexec/worker    40\n"
            "┃ ┗╸/usr/libexec/agent    50\n"
            "┗╸/tmp/orphan    60\n"
            "  ┗╸/tmp/orphan-child    70\n");
}

// The standard tree leaves out sockets and job nodes, so 40 and 50 hang directly under launchd and
// 20 returns to login. Status 1 is the normal result of this mode, not an error.
TEST(DriverTest, PrintsTheStandardTreeByBsdParentsWithStatusOne) {
  FakePlatform platform = sampleMachine();
  // The second list also asks for the timeline and must give the same tree: when both are given,
  // `--standard` wins.
  for (const auto& args : {std::vector<std::string>{"--nocolor", "--standard"},
                           std::vector<std::string>{"--nocolor", "--standard", "--timeline"}}) {
    Result result = run(platform, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "/sbin/launchd    1\n"
              "┣╸/usr/bin/login    10\n"
              "┃ ┗╸/bin/zsh    20\n"
              "┣╸/Applications/App    30\n"
              "┣╸/usr/libexec/worker    40\n"
              "┣╸/usr/libexec/agent    50\n"
              "┗╸/tmp/orphan    60\n"
              "  ┗╸/tmp/orphan-child    70\n");
  }
}

// Leaves follow the order of the descriptors, and colour wraps the pid or the socket text but not
// the branch glyphs. The three colons in ":::22" are the IPv6 address "::" followed by the
// separator before the port.
TEST(DriverTest, DefaultRunIsColouredAndNoNetworkDropsTheLeaves) {
  FakePlatform platform;
  platform.add(
      {.pid = 1,
       .ppid = 0,
       .path = "/sbin/launchd",
       .descriptors = {
           {.fd = 1, .record = udpRecord(123)},
           {.fd = 2,
            .record = makeSocketRecord({.family = kDarwinAfInet6, .localPort = 22, .state = 1})},
           {.fd = 3,
            .record = makeSocketRecord({.localPort = 901,
                                        .remotePort = 443,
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
  // Dropping the leaves also changes the branches: with nothing left below it, launchd is a single
  // line.
  Result quiet = run(platform, {"--nonetwork"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "/sbin/launchd    \x1b[0;35m1\x1b[0;0m\n");
}

// The user's name is asked first and the switch to root is tried only when that name is not
// "root". The snapshot, whose first recorded call is "list", may start only after one of the two
// has succeeded.
TEST(DriverTest, ChecksPrivilegesBeforeTakingTheSnapshot) {
  struct Case {
    std::string user;
    // The fake's answer to the attempt to become root. It is false in the "root" case on purpose:
    // if the tool tried the switch there, the run would be refused and the case would fail.
    bool becomeRootResult;
    std::vector<std::string> calls;  // until the snapshot starts
    int status;
    bool refused;
  } cases[] = {
      {"root", false, {"user", "list"}, 0, false},          // "root" never switches
      {"admin", true, {"user", "root", "list"}, 0, false},  // the switch to user id 0 succeeds
      {"nobody", false, {"user", "root"}, 1, true},         // and fails
      {"", false, {"user", "root"}, 1, true},
      {"rootkit", false, {"user", "root"}, 1, true},  // only "root" itself is root
  };
  for (const Case& c : cases) {
    FakePlatform platform = sampleMachine();
    platform.user = c.user;
    platform.becomeRootResult = c.becomeRootResult;
    Result result = run(platform, {"--nocolor"});
    EXPECT_EQ(result.status, c.status) << c.user;
    // Compares just the beginning of the recorded calls, since a successful run goes on to ask
    // much more. Taking the smaller of the two sizes keeps the end iterator inside the list when
    // fewer calls than expected were recorded.
    std::vector<std::string> first(
        platform.calls.begin(),
        platform.calls.begin() +
            static_cast<ptrdiff_t>(std::min(platform.calls.size(), c.calls.size())));
    EXPECT_EQ(first, c.calls) << c.user;
    if (c.refused) {
      EXPECT_EQ(result.out,
                "This tool must be run as root in order to view all pid information\n"
                "Exiting...\n");
      // For a refused run the complete list must match, so a single extra call after the failed
      // switch, such as "list", is an error.
      EXPECT_EQ(platform.calls, c.calls) << "no snapshot is taken";
    } else {
      EXPECT_TRUE(result.out.starts_with("/sbin/launchd    1\n")) << result.out;
    }
  }
}

// Root rights are needed to read other users' processes but must not be used to create a file at a
// path the caller chose. The recorded calls show the order: the snapshot's questions, then "drop",
// then "open".
TEST(DriverTest, GivesUpPrivilegesAfterTheSnapshotAndBeforeAnyOutputFile) {
  FakePlatform platform = sampleMachine();
  run(platform, {"-o", "/nonexistent/dir/tree.txt"});
  // Position of the first such call in the record. A call that was not made gives the length of
  // the list, which is larger than any real position.
  auto at = [&](const std::string& call) {
    return std::find(platform.calls.begin(), platform.calls.end(), call) - platform.calls.begin();
  };
  // Process 70 is the last one added to the machine, so its launch-job question stands for the end
  // of the snapshot.
  EXPECT_LT(at("launchd 70"), at("drop"));
  EXPECT_LT(at("drop"), at("open /nonexistent/dir/tree.txt"));

  // When they cannot be given up, nothing is written on the user's behalf.
  platform.dropPrivilegesResult = false;
  // The first run's "open" and "drop" are still in the record, and run() does not remove them.
  platform.calls.clear();
  // The failure is told on standard output and the status stays 0, the resolved tree's own: an
  // output file that cannot be written does not fail the run.
  Result result = run(platform, {"-o", "/tmp/never-written.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Could not write Parentry output to specified file\n");
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "open /tmp/never-written.txt"),
            0);
}

// The root of every form is pid 1, whatever its path: other tests use /sbin/init. Here the table
// holds only pid 2, so there is nothing to draw from, and the three modes give the same message
// and status 1, even the resolved tree, which otherwise ends with 0.
TEST(DriverTest, EndsWithAMessageWhenThereIsNoLaunchd) {
  FakePlatform platform;
  platform.add({.pid = 2, .ppid = 0, .path = "/init"});
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--standard"},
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
    // With parent 5, launchd is also given a job whose plist path equals the executable path of
    // process 5. Two ways of hanging launchd below something else are thus tried at once: its BSD
    // parent and its job's node.
    platform.add({.pid = 1,
                  .ppid = parent,
                  .start = 1,
                  .path = "/sbin/launchd",
                  .launchdDump = parent == 5 ? launchdDump("/sbin/launchd.plist")
                                             : std::optional<std::string>()});
    platform.add({.pid = 5, .ppid = 1, .start = 2, .path = "/sbin/launchd.plist"});
    // Its own job has no other process: no node of its own (the one line is process 5's).
    EXPECT_EQ(run(platform, {"--nocolor"}).out, "/sbin/launchd    1\n┗╸/sbin/launchd.plist    5\n")
        << parent;
    // The standard tree must break the same loop on its own, because it goes by BSD parents, and
    // with parent 5 the processes 1 and 5 name each other.
    EXPECT_EQ(run(platform, {"--nocolor", "--standard"}).out,
              "/sbin/launchd    1\n┗╸/sbin/launchd.plist    5\n")
        << parent;
  }
}

// The label alone does not identify a node. "/opt/x.plist" is drawn twice here: once with pid 2,
// as the process, and once without a pid, as the job that holds process 3. Processes 4 and 5 name
// the same job and so share the single y.plist node.
TEST(DriverTest, AProcessWhoseExecutableIsNamedLikeThePlistIsAProcessAndReceivesNoJob) {
  // Only a job's own node receives the job's processes; the process keeps its pid and place.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 2, .ppid = 1, .start = 2, .path = "/opt/x.plist"});
  platform.add({.pid = 3,
                .ppid = 1,
                .start = 3,
                .path = "/bin/a",
                .launchdDump = launchdDump("/opt/x.plist")});
  platform.add({.pid = 4,
                .ppid = 1,
                .start = 4,
                .path = "/bin/b",
                .launchdDump = launchdDump("/opt/y.plist")});
  platform.add({.pid = 5,
                .ppid = 1,
                .start = 5,
                .path = "/bin/c",
                .launchdDump = launchdDump("/opt/y.plist")});
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.out,
            "/sbin/launchd    1\n"
            "┣╸/opt/x.plist    2\n"
            "┣╸/opt/x.plist\n"
            "┃ ┗╸/bin/a    3\n"
            "┗╸/opt/y.plist\n"
            "  ┣╸/bin/b    4\n"
            "  ┗╸/bin/c    5\n");
}

// A raw newline would let a path forge a line of the tree, and a raw escape byte would reach the
// terminal as a command. Each is written as a backslash, an x and two hex digits, so the process
// still takes exactly one line; printable characters such as "[2J" stay as they are.
TEST(DriverTest, EscapesControlCharactersInPathsOfTheTree) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 2, .ppid = 1, .start = 2, .path = "/tmp/a\nb\x1b[2J"});
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.out, "/sbin/launchd    1\n┗╸/tmp/a\\x0ab\\x1b[2J    2\n");
}

TEST(DriverTest, ChildrenHandledBeforeTheProcessComeBeforeItsLeaves) {
  // 20 started before its application-services parent 30, so it is attached to 30 first; 30's
  // own sockets follow, then the children handled after 30.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  // Has the same start time as process 30 and is added before it. The tie puts 20 first in the
  // handling while still allowing 30 as its parent; a parent with a later start time would be
  // passed over.
  platform.add({.pid = 20, .ppid = 1, .start = 200, .path = "/early", .parentPsn = packPsn(0, 30)});
  platform.add(
      {.pid = 30,
       .ppid = 1,
       .start = 200,
       .path = "/app",
       .descriptors = {{.fd = 3, .record = udpRecord(53)}, {.fd = 4, .record = udpRecord(54)}}});
  platform.add({.pid = 40, .ppid = 30, .start = 300, .path = "/late"});
  EXPECT_EQ(run(platform, {"--nocolor"}).out,
            "/sbin/launchd    1\n"
            "┗╸/app    30\n"
            "  ┣╸/early    20\n"
            "  ┣╸UDP - Local Port: 53\n"
            "  ┣╸UDP - Local Port: 54\n"
            "  ┗╸/late    40\n");
}

// Equal tables must not cost equal work: the descriptors are read for the first process that has
// the table, and the result is reused for the others. Each process still places the leaves by its
// own turn, so children already attached stay above them.
TEST(DriverTest, ProcessesThatShareADescriptorTableShowTheSameLeaves) {
  // 21 and 22 share 20's table: its sockets are read once and drawn under each, between the
  // children handled before and after it.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add(
      {.pid = 20,
       .ppid = 1,
       .start = 200,
       .path = "/srv",
       .descriptors = {{.fd = 3, .record = udpRecord(53)}, {.fd = 4, .record = udpRecord(54)}}});
  // Shares start time 300 with its parent 21 but is added first, so it is attached before the
  // leaves of 21 and drawn above them.
  platform.add({.pid = 24, .ppid = 21, .start = 300, .path = "/early"});  // handled before 21
  platform.add({.pid = 21, .ppid = 20, .start = 300, .path = "/srv", .sharesDescriptorsWith = 20});
  platform.add({.pid = 22, .ppid = 1, .start = 400, .path = "/srv", .sharesDescriptorsWith = 20});
  platform.add({.pid = 23, .ppid = 22, .start = 500, .path = "/child"});
  Result result = run(platform, {"--nocolor"});
  EXPECT_EQ(result.out,
            "/sbin/launchd    1\n"
            "┣╸/srv    20\n"
            "┃ ┣╸UDP - Local Port: 53\n"
            "┃ ┣╸UDP - Local Port: 54\n"
            "┃ ┗╸/srv    21\n"
            "┃   ┣╸/early    24\n"
            "┃   ┣╸UDP - Local Port: 53\n"
            "┃   ┗╸UDP - Local Port: 54\n"
            "┗╸/srv    22\n"
            "  ┣╸UDP - Local Port: 53\n"
            "  ┣╸UDP - Local Port: 54\n"
            "  ┗╸/child    23\n");
  // Three processes show the socket of descriptor 3, yet it is asked for once, under the pid of
  // the table's first owner.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "socket 20 3"), 1);
}

// Unread processes do not suppress the output: what could be read is printed, and the run then
// ends with 1 and one line on standard error. The resolved tree shows the effect on the status,
// since it gives 0 when nothing was missed; the other two modes end with 1 in any case. One
// process and several are worded differently.
TEST(DriverTest, ASnapshotThatCouldNotBeReadInFullIsShownAndFailsTheRun) {
  struct Case {
    std::vector<std::string> args;
    size_t notRead;
    int status;
    std::string err;
  } cases[] = {
      {{"--nocolor"}, 0, 0, ""},
      {{"--nocolor"},
       1,
       1,
       "Could not read 1 process in full: out of descriptors, memory or threads\n"},
      {{"--nocolor"},
       58,
       1,
       "Could not read 58 processes in full: out of descriptors, memory or threads\n"},
      {{"--nocolor", "--standard"},
       2,
       1,
       "Could not read 2 processes in full: out of descriptors, memory or threads\n"},
      {{"--timeline"},
       2,
       1,
       "Could not read 2 processes in full: out of descriptors, memory or threads\n"},
  };
  for (const Case& c : cases) {
    FakePlatform platform = sampleMachine();
    platform.notRead = c.notRead;
    Result result = run(platform, c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back() << " " << c.notRead;
    EXPECT_EQ(platform.err, c.err) << c.args.back() << " " << c.notRead;
    // Timelines start with a date, which is in 1970 because the sample's start times are a few
    // hundred seconds after the epoch; trees start with launchd's path.
    EXPECT_TRUE(result.out.starts_with(c.args.back() == "--timeline" ? "1970" : "/sbin/launchd"))
        << result.out;
  }
}

// A missing user id means the system's manager, which is different from user 0's manager: both
// appear in the second case. The line gives the sum first, 12 + 2 + 1 + 3 + 1 = 19 units, then one
// part for each entry in the order given, with its reason in brackets.
TEST(DriverTest, UnitsLeftUnaskedAreCountedOnStandardErrorAfterTheResolvedTree) {
  using Why = UnitsNotAsked::Why;
  struct Case {
    std::vector<UnitsNotAsked> notAsked;
    std::string err;
  } cases[] = {
      {{{std::nullopt, 1, Why::kNoAnswer}},
       "Could not ask 1 service unit for its file: 1 of the system's manager (no answer in "
       "time)\n"},
      {{{std::nullopt, 12, Why::kReloading},
        {1000, 2, Why::kNotTheUsers},
        {1001, 1, Why::kUnreachable},
        {0, 3, Why::kTooMuch},
        {7, 1, Why::kLost}},
       "Could not ask 19 service units for their files: 12 of the system's manager (it was "
       "reloading), 2 of user 1000's manager (its socket is not that user's), 1 of user 1001's "
       "manager (it cannot be reached), 3 of user 0's manager (it sent too many messages), 1 of "
       "user 7's manager (the connection was lost)\n"},
  };
  for (const Case& c : cases) {
    // The reference tree comes from the same machine with nothing left unasked. Comparing against
    // it shows that the warning changes neither standard output nor the status.
    FakePlatform plain = sampleMachine();
    std::string tree = run(plain, {"--nocolor"}).out;
    FakePlatform platform = sampleMachine();
    platform.unitsNotAsked = c.notAsked;
    Result result = run(platform, {"--nocolor"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, tree);
    EXPECT_EQ(platform.err, c.err);
    // The other modes draw no unit's node: nothing is said.
    for (const char* mode : {"--standard", "--timeline"}) {
      FakePlatform other = sampleMachine();
      other.unitsNotAsked = c.notAsked;
      // Status 1 is what these two modes end with anyway; the empty standard error is the point
      // here.
      EXPECT_EQ(run(other, {"--nocolor", mode}).status, 1);
      EXPECT_EQ(other.err, "") << mode;
    }
  }
}

// A process can belong to a job and still be the root. launchd's source is reported as launchd_xpc
// although it is drawn above its job's node. That node comes before process 5 (start 200) although
// its only visible member, 6, starts at 300, because launchd, handled at 100, had already claimed
// the place.
TEST(DriverTest, LaunchdsOwnJobGetsItsNodeWhenLaunchdIsHandled) {
  // launchd's plist node is made when launchd is handled (it started first), launchd stays
  // the root, and a later process of the same job joins that node.
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 100,
                .path = "/sbin/launchd",
                .launchdDump = launchdDump("/System/launchd.plist")});
  platform.add({.pid = 5, .ppid = 1, .start = 200, .path = "/usr/libexec/a"});
  platform.add({.pid = 6,
                .ppid = 1,
                .start = 300,
                .path = "/usr/libexec/b",
                .launchdDump = launchdDump("/System/launchd.plist")});
  EXPECT_EQ(run(platform, {"--nocolor", "--sources"}).out,
            "/sbin/launchd    1    Aquired parent from -> launchd_xpc\n"
            "┣╸/System/launchd.plist\n"
            "┃ ┗╸/usr/libexec/b    6    Aquired parent from -> launchd_xpc\n"
            "┗╸/usr/libexec/a    5    Aquired parent from -> parent_process\n");
}

// launchd itself is not drawn below its job's node, so without another member the node would be an
// empty branch. It must be absent from the JSON document as well as from the text, while launchd's
// source stays launchd_xpc.
TEST(DriverTest, LaunchdsOwnJobMakesNoNodeWithoutAnotherProcessOfIt) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 100,
                .path = "/sbin/launchd",
                .launchdDump = launchdDump("/System/launchd.plist")});
  platform.add({.pid = 5, .ppid = 1, .start = 200, .path = "/usr/libexec/a"});
  for (const char* mode : {"--sources", "--json"}) {
    Result result = run(platform, {"--nocolor", mode});
    EXPECT_EQ(result.status, 0) << mode;
    EXPECT_EQ(result.out.find("/System/launchd.plist"), std::string::npos) << result.out;
  }
  EXPECT_EQ(run(platform, {"--nocolor", "--sources"}).out,
            "/sbin/launchd    1    Aquired parent from -> launchd_xpc\n"
            "┗╸/usr/libexec/a    5    Aquired parent from -> parent_process\n");
}

TEST(DriverTest, WithJsonTheSnapshotsLinesGoToStandardErrorAndTheDocumentStandsAlone) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  // A responsible pid of -1 makes the fake report a failed lookup. The tool writes a line about it
  // and goes on, which gives this test something to find on one stream or the other.
  platform.add({.pid = 7, .ppid = 1, .start = 200, .path = "/bin/a", .responsible = -1});
  platform.add({.pid = 8, .ppid = 7, .start = 300, .path = "/bin/b", .responsible = -1});
  const std::string lines =
      "Error getting responsible pid for process 7. Setting to responsible pid to itself\n"
      "Error getting responsible pid for process 8. Setting to responsible pid to itself\n";
  for (const char* mode : {"--nocolor", "--standard", "--timeline"}) {
    Result json = run(platform, {mode, "--json"});
    EXPECT_EQ(platform.err, lines) << mode;
    // The third argument turns exceptions off, so text that is not one whole JSON document gives a
    // discarded value, and the next check can print it.
    nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << mode << ": " << json.out;
    // The timeline's document is a list of processes; the two trees are nested from a single root
    // object.
    EXPECT_EQ(document.is_array(), std::string(mode) == "--timeline") << mode;
    // run() leaves standard error alone, so without this the text run below would appear to have
    // written the JSON run's lines.
    platform.err.clear();
    // Without JSON they stay where they were, ahead of the text.
    Result text = run(platform, {mode, "--nocolor"});
    EXPECT_TRUE(text.out.starts_with(lines)) << mode;
    EXPECT_EQ(platform.err, "") << mode;
  }
}

// A unit of the system's manager: the empty middle field means that no user owns it. Leaving out
// `file` describes a unit without a unit file, which gets no node in the tree.
ServiceUnit systemUnit(std::string name, std::optional<std::string> file = std::nullopt) {
  return {std::move(name), std::nullopt, std::move(file)};
}

// A process goes to its unit's node unless its accepted parent belongs to the same unit, in which
// case it stays below that parent. So sshd 10, child of pid 1, opens ssh.service, while its
// session 11 stays under 10. Units are told apart by name and owner, not by file, and a unit
// without a file moves nothing.
TEST(DriverTest, AServiceUnitWithAFileTakesTheProcessesItStarted) {
  const ServiceUnit ssh = systemUnit("ssh.service", "/lib/systemd/system/ssh.service");
  const ServiceUnit cron = systemUnit("cron.service", "/lib/systemd/system/cron.service");
  const ServiceUnit getty = systemUnit("getty@tty1.service", "/lib/systemd/system/getty@.service");
  const ServiceUnit getty2 = systemUnit("getty@tty2.service", "/lib/systemd/system/getty@.service");
  const ServiceUnit session = systemUnit("session-1.scope");
  const ServiceUnit transient = systemUnit("run-u7.service");
  const ServiceUnit userSsh{"ssh.service", 1000, "/home/a/.config/systemd/user/ssh.service"};
  // Each case lists its processes without pid 1, and those that leave out `ppid` are children of
  // pid 1.
  struct Case {
    const char* name;
    std::vector<FakeProcess> processes;  // besides pid 1 (/sbin/init in init.scope, at 100)
    std::string tree;                    // drawn with --nocolor --sources, below pid 1's line
  } cases[] = {
      {"a daemon whose parent is pid 1 hangs under its unit, with its sockets",
       {{.pid = 10,
         .start = 200,
         .path = "/usr/sbin/sshd",
         .descriptors = {{.fd = 3, .record = udpRecord(22)}},
         .unit = ssh}},
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┗╸/usr/sbin/sshd    10    Aquired parent from -> systemd_unit\n"
       "    ┗╸UDP - Local Port: 22\n"},
      {"its children in the same unit stay under it",
       {{.pid = 10, .start = 200, .path = "/usr/sbin/sshd", .unit = ssh},
        {.pid = 11, .ppid = 10, .start = 300, .path = "/usr/sbin/sshd-session", .unit = ssh}},
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┗╸/usr/sbin/sshd    10    Aquired parent from -> systemd_unit\n"
       "    ┗╸/usr/sbin/sshd-session    11    Aquired parent from -> parent_process\n"},
      {"a child in another unit with a file goes to that unit's node",
       {{.pid = 10, .start = 200, .path = "/usr/sbin/sshd", .unit = ssh},
        {.pid = 12, .ppid = 10, .start = 300, .path = "/usr/sbin/cron", .unit = cron}},
       "┣╸/lib/systemd/system/ssh.service\n"
       "┃ ┗╸/usr/sbin/sshd    10    Aquired parent from -> systemd_unit\n"
       "┗╸/lib/systemd/system/cron.service\n"
       "  ┗╸/usr/sbin/cron    12    Aquired parent from -> systemd_unit\n"},
      {"a parent in no unit",
       {{.pid = 20, .start = 200, .path = "/bin/sh"},
        {.pid = 21, .ppid = 20, .start = 300, .path = "/usr/sbin/sshd", .unit = ssh}},
       "┣╸/bin/sh    20    Aquired parent from -> parent_process\n"
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┗╸/usr/sbin/sshd    21    Aquired parent from -> systemd_unit\n"},
      {"a unit without a file (a scope, a transient service) leaves its processes in place",
       {{.pid = 20, .start = 200, .path = "/bin/sh", .unit = session},
        {.pid = 22, .ppid = 20, .start = 300, .path = "/usr/bin/sleep", .unit = transient}},
       "┗╸/bin/sh    20    Aquired parent from -> parent_process\n"
       "  ┗╸/usr/bin/sleep    22    Aquired parent from -> parent_process\n"},
      {"a parent that is not in the snapshot",
       {{.pid = 30, .ppid = 999, .start = 200, .path = "/usr/sbin/sshd", .unit = ssh}},
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┗╸/usr/sbin/sshd    30    Aquired parent from -> systemd_unit\n"},
      {"a parent of the same unit that started after the child is passed over",
       {{.pid = 40, .ppid = 41, .start = 200, .path = "/usr/sbin/sshd", .unit = ssh},
        {.pid = 41, .start = 300, .path = "/usr/sbin/sshd-new", .unit = ssh}},
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┣╸/usr/sbin/sshd    40    Aquired parent from -> systemd_unit\n"
       "  ┗╸/usr/sbin/sshd-new    41    Aquired parent from -> systemd_unit\n"},
      {"a circle of reused pids within one unit opens at its newest member",
       {{.pid = 70, .ppid = 71, .start = 200, .path = "/a", .unit = ssh},
        {.pid = 71, .ppid = 70, .start = 200, .path = "/b", .unit = ssh}},
       "┗╸/lib/systemd/system/ssh.service\n"
       "  ┗╸/b    71    Aquired parent from -> systemd_unit\n"
       "    ┗╸/a    70    Aquired parent from -> parent_process\n"},
      {"two instances of one template are two units with one file",
       {{.pid = 50, .start = 200, .path = "/sbin/agetty", .unit = getty},
        {.pid = 51, .start = 200, .path = "/sbin/agetty", .unit = getty2}},
       "┣╸/lib/systemd/system/getty@.service\n"
       "┃ ┗╸/sbin/agetty    50    Aquired parent from -> systemd_unit\n"
       "┗╸/lib/systemd/system/getty@.service\n"
       "  ┗╸/sbin/agetty    51    Aquired parent from -> systemd_unit\n"},
      {"a user's unit of the same name is another unit, and says whose it is",
       {{.pid = 60, .start = 200, .path = "/usr/sbin/sshd", .unit = ssh},
        {.pid = 61, .start = 200, .path = "/home/a/bin/sshd", .unit = userSsh}},
       "┣╸/lib/systemd/system/ssh.service\n"
       "┃ ┗╸/usr/sbin/sshd    60    Aquired parent from -> systemd_unit\n"
       "┗╸(user 1000) /home/a/.config/systemd/user/ssh.service\n"
       "  ┗╸/home/a/bin/sshd    61    Aquired parent from -> systemd_unit\n"},
      {"the unit file's path is shown escaped",
       {{.pid = 80,
         .start = 200,
         .path = "/x",
         .unit = systemUnit("x.service", "/etc/x\x1b[2J\n.service")}},
       "┗╸/etc/x\\x1b[2J\\x0a.service\n"
       "  ┗╸/x    80    Aquired parent from -> systemd_unit\n"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh machine, so units of one case cannot add nodes to the next.
    // Pid 1 sits in a unit without a file, which keeps it a plain root: its source stays
    // parent_process and its children do not count as members of its unit.
    FakePlatform platform;
    platform.add({.pid = 1,
                  .ppid = 0,
                  .start = 100,
                  .path = "/sbin/init",
                  .unit = systemUnit("init.scope")});
    for (const FakeProcess& process : c.processes) platform.add(process);
    Result result = run(platform, {"--nocolor", "--sources"});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.out, "/sbin/init    1    Aquired parent from -> parent_process\n" + c.tree)
        << c.name;
  }
}

// Descriptors are not the only thing that keeps a socket open. What belongs to a process is added
// to its leaves after those found through descriptors; what belongs to none gets a node of its own
// as the last child of the root, so an open port is still visible.
TEST(DriverTest, SocketsHeldByNoDescriptorAreShownWhereTheSystemSaysTheyAreHeld) {
  // A socket registered with a process's io_uring is that process's, after its descriptors'; the
  // serving sockets no process holds hang below the root, on a line of their own that shows
  // no pid, in every form of the resolved tree that shows sockets, and in no other.
  auto listener = [](uint16_t port) {
    return makeSocketRecord(
        {.localPort = port, .localAddress = ipv4Field(127, 0, 0, 1), .state = 1});
  };
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 10,
                .ppid = 1,
                .start = 2,
                .path = "/srv/ring",
                .descriptors = {{.fd = 3, .record = udpRecord(53)}},
                .heldWithoutDescriptor = {listener(8080)}});
  platform.heldByNoProcess = {listener(9090), udpRecord(5353)};
  const std::string tree =
      "/sbin/launchd    1\n"
      "┣╸/srv/ring    10\n"
      "┃ ┣╸UDP - Local Port: 53\n"
      "┃ ┗╸TCP - 127.0.0.1:8080 -> 0.0.0.0:0 - LISTENING\n"
      "┗╸(sockets held by no process in view)\n"
      "  ┣╸TCP - 127.0.0.1:9090 -> 0.0.0.0:0 - LISTENING\n"
      "  ┗╸UDP - Local Port: 5353\n";
  EXPECT_EQ(run(platform, {"--nocolor"}).out, tree);
  EXPECT_NE(
      run(platform, {}).out.find("┗╸\x1b[0;34m(sockets held by no process in view)\x1b[0;0m\n"),
      std::string::npos)
      << "in blue, as a place";
  EXPECT_EQ(run(platform, {"--nocolor", "--nonetwork"}).out,
            "/sbin/launchd    1\n┗╸/srv/ring    10\n");
  EXPECT_EQ(run(platform, {"--nocolor", "--standard"}).out,
            "/sbin/launchd    1\n┗╸/srv/ring    10\n");
  // In JSON the node is marked by held_by_no_process and has neither pid nor path. UDP entries
  // carry no remote address and no state, so a reader of the document must not expect those keys
  // in every socket.
  nlohmann::json document = nlohmann::json::parse(run(platform, {"--json"}).out);
  ASSERT_EQ(document["children"].size(), 2u);
  EXPECT_EQ(document["children"][0]["sockets"].size(), 2u);
  EXPECT_EQ(document["children"][1],
            nlohmann::json::parse(
                R"({"held_by_no_process":true,"sockets":[{"protocol":"TCP","family":"IPv4",)"
                R"("local_address":"127.0.0.1","local_port":9090,"remote_address":"0.0.0.0",)"
                R"("remote_port":0,"state":"LISTENING"},{"protocol":"UDP","family":"IPv4",)"
                R"("local_address":"0.0.0.0","local_port":5353}],"children":[]})"));
}

// Whether a missing parent leads to pid 1 depends on the process itself, not on the parent.
// Threads 2 and 3 are left out of the tree; programs 7 and 8, whose parents are those very
// threads, are moved under pid 1 with the source missing_parent. Process 9 keeps its parent 8,
// which is drawn.
TEST(DriverTest, ProcessesOfParentsOutsideTheSnapshotHangUnderPidOneButKernelThreadsStayOut) {
  // kthreadd's parent is 0 by nature, and its threads hang below it, outside the tree; a process
  // whose parent ended, or is outside the pid namespace (0), hangs under pid 1 with its subtree.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/init"});
  platform.add(
      {.pid = 2, .ppid = 0, .start = 1, .path = std::nullopt, .system = true, .name = "kthreadd"});
  platform.add({.pid = 3,
                .ppid = 2,
                .start = 2,
                .path = std::nullopt,
                .system = true,
                .name = "kworker/0:1"});
  platform.add({.pid = 4, .ppid = 0, .start = 3, .path = "/usr/bin/entered"});
  platform.add({.pid = 5, .ppid = 999, .start = 4, .path = "/usr/bin/orphan"});
  platform.add({.pid = 6, .ppid = 5, .start = 5, .path = "/usr/bin/child"});
  // A program the kernel starts itself (a helper such as modprobe, or a core dump's pipe) is
  // the child of kthreadd or of a kernel worker: it is no kernel thread, and stays in the tree.
  platform.add({.pid = 7, .ppid = 2, .start = 6, .path = "/sbin/modprobe"});
  platform.add({.pid = 8, .ppid = 3, .start = 7, .path = "/usr/lib/dump-helper"});
  platform.add({.pid = 9, .ppid = 8, .start = 8, .path = "/usr/bin/gzip"});
  Result resolved = run(platform, {"--nocolor", "--sources"});
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(resolved.out,
            "/sbin/init    1    Aquired parent from -> parent_process\n"
            "┣╸/usr/bin/entered    4    Aquired parent from -> missing_parent\n"
            "┣╸/usr/bin/orphan    5    Aquired parent from -> missing_parent\n"
            "┃ ┗╸/usr/bin/child    6    Aquired parent from -> parent_process\n"
            "┣╸/sbin/modprobe    7    Aquired parent from -> missing_parent\n"
            "┗╸/usr/lib/dump-helper    8    Aquired parent from -> missing_parent\n"
            "  ┗╸/usr/bin/gzip    9    Aquired parent from -> parent_process\n");
  // The standard tree follows the same rule. No process here has a job, a unit with a file or
  // another kind of parent, so the two outputs must be equal to the byte.
  EXPECT_EQ(run(platform, {"--nocolor", "--sources", "--standard"}).out, resolved.out);
  // Process 3 exists on the machine but has no place in the tree, and so is reported like an
  // unknown pid.
  EXPECT_EQ(run(platform, {"--nocolor", "--pid", "3"}).out, "Could not find process 3\n");
  EXPECT_EQ(run(platform, {"--nocolor", "--pid", "9"}).out,
            "/sbin/init    1\n"
            "┗╸/usr/lib/dump-helper    8\n"
            "  ┗╸/usr/bin/gzip    9\n");
}

// Pid 1 is in a unit with a file here, yet the unit's node is not drawn above it. Process 2 is a
// child of pid 1 in the same unit and stays directly below it. Process 3 has a parent outside the
// unit, so the unit's node is made for it, at its turn: after 2 and before 5.
TEST(DriverTest, PidOneStaysTheRootAndKeepsTheChildrenOfItsOwnUnit) {
  const ServiceUnit init = systemUnit("init.service", "/lib/systemd/system/init.service");
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/init", .unit = init});
  platform.add({.pid = 4, .ppid = 1, .start = 150, .path = "/sbin/outside"});
  platform.add({.pid = 2, .ppid = 1, .start = 200, .path = "/sbin/helper", .unit = init});
  platform.add({.pid = 3, .ppid = 4, .start = 200, .path = "/sbin/other", .unit = init});
  // Its parent outside the snapshot is taken as pid 1, which is in the same unit.
  platform.add({.pid = 5, .ppid = 0, .start = 300, .path = "/sbin/orphan", .unit = init});
  EXPECT_EQ(run(platform, {"--nocolor"}).out,
            "/sbin/init    1\n"
            "┣╸/sbin/outside    4\n"
            "┣╸/sbin/helper    2\n"
            "┣╸/lib/systemd/system/init.service\n"
            "┃ ┗╸/sbin/other    3\n"
            "┗╸/sbin/orphan    5\n");
}

TEST(DriverTest, UnitNodesAreBlueAndOtherModesIgnoreServiceUnits) {
  // Builds the same machine with or without units. Since nothing else differs, any difference
  // between the outputs of the two comes from the units.
  auto machine = [](bool units) {
    FakePlatform platform;
    auto unit = [&](const char* name) {
      return units ? std::optional<ServiceUnit>(
                         systemUnit(name, std::string("/lib/systemd/system/") + name))
                   : std::nullopt;
    };
    platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/init"});
    platform.add({.pid = 10,
                  .start = 200,
                  .path = "/usr/sbin/sshd",
                  .descriptors = {{.fd = 3, .record = udpRecord(22)}},
                  .unit = unit("ssh.service")});
    platform.add({.pid = 20, .start = 300, .path = "/bin/sh"});
    platform.add({.pid = 21,
                  .ppid = 20,
                  .start = 400,
                  .path = "/usr/sbin/cron",
                  .unit = unit("cron.service")});
    return platform;
  };
  FakePlatform withUnits = machine(true);
  EXPECT_EQ(run(withUnits, {}).out,
            "/sbin/init    \x1b[0;35m1\x1b[0;0m\n"
            "┣╸\x1b[0;34m/lib/systemd/system/ssh.service\x1b[0;0m\n"
            "┃ ┗╸/usr/sbin/sshd    \x1b[0;35m10\x1b[0;0m\n"
            "┃   ┗╸\x1b[0;33mUDP - Local Port: 22\x1b[0;0m\n"
            "┣╸/bin/sh    \x1b[0;35m20\x1b[0;0m\n"
            "┗╸\x1b[0;34m/lib/systemd/system/cron.service\x1b[0;0m\n"
            "  ┗╸/usr/sbin/cron    \x1b[0;35m21\x1b[0;0m\n");
  // Unit nodes are not network information, so they stay when the sockets are dropped; only the
  // leaf below sshd goes.
  EXPECT_EQ(run(withUnits, {"--nocolor", "--nonetwork"}).out,
            "/sbin/init    1\n"
            "┣╸/lib/systemd/system/ssh.service\n"
            "┃ ┗╸/usr/sbin/sshd    10\n"
            "┣╸/bin/sh    20\n"
            "┗╸/lib/systemd/system/cron.service\n"
            "  ┗╸/usr/sbin/cron    21\n");
  // One process's lineage has its unit's node on the way, as a launch job's would.
  EXPECT_EQ(run(withUnits, {"--nocolor", "--pid", "21"}).out,
            "/sbin/init    1\n┗╸/lib/systemd/system/cron.service\n  ┗╸/usr/sbin/cron    21\n");
  // (A record's source is the resolved rule's in every mode, as for launch jobs: only the
  // standard tree's --sources and JSON show it.)
  for (auto args :
       {std::vector<std::string>{"--nocolor", "--standard"}, std::vector<std::string>{"--timeline"},
        std::vector<std::string>{"--timeline", "--json"}}) {
    FakePlatform units = machine(true);
    FakePlatform without = machine(false);
    Result expected = run(without, args);
    Result result = run(units, args);
    EXPECT_EQ(result.status, expected.status) << args.back();
    std::string sources = result.out;
    // The JSON timeline differs from the reference in one known way, the source of the two
    // processes with units. It is rewritten here so that everything else can be compared as a
    // whole.
    if (args.back() == "--json") {
      for (const char* pid : {"10", "21"}) {
        // The brace before and the comma after make the whole number match, so 10 cannot be found
        // inside a longer pid or in another field.
        size_t at = sources.find(std::string("{\"pid\":") + pid + ",");
        size_t source = sources.find("\"parent_source\":\"systemd_unit\"", at);
        // The source must lie before the closing brace of the same record. If either search fails,
        // the position is the largest possible value and the check stops the test before the
        // replacement.
        ASSERT_LT(source, sources.find('}', at)) << pid << ": " << sources;
        // 30 is the length of the text being replaced: 15 characters for the quoted key, 1 for the
        // colon and 14 for the quoted value. The new text is two characters longer, which does no
        // harm because the next pid is searched for afresh.
        sources.replace(source, 30, "\"parent_source\":\"parent_process\"");
      }
    }
    EXPECT_EQ(sources, expected.out) << args.back();
  }
}

// Two endings look alike from the output but are treated differently. A stream that failed gives
// status 1 and a line on standard error. One whose reader left, as when a pipe into `head` closes,
// is a normal end and keeps the mode's status.
TEST(DriverTest, AFailedStandardOutputEndsWithOneLineOnStandardErrorAndStatusOne) {
  struct Case {
    StreamState end;
    int status;
    std::string err;
  } cases[] = {
      {StreamState::kFailed, 1, "Could not write Parentry output to standard output\n"},
      {StreamState::kClosed, 0, ""},  // a reader that went away: quiet, the mode's status
  };
  for (const Case& c : cases) {
    // Room for 0 bytes fails at the first write, room for 10 in the middle of the first line. What
    // got through before that is kept: with 10 it is "/sbin/laun".
    for (size_t room : {size_t{0}, size_t{10}}) {
      FakePlatform platform = sampleMachine();
      platform.stdoutRoom = room;
      platform.stdoutEnd = c.end;
      Result result = run(platform, {"--nocolor"});
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(platform.err, c.err);
      EXPECT_EQ(result.out, std::string("/sbin/launchd    1\n").substr(0, room));
    }
  }
  FakePlatform platform = sampleMachine();
  platform.stdoutRoom = 0;
  // The check covers output that involves no tree as well: even the version text has to arrive for
  // the run to succeed.
  EXPECT_EQ(run(platform, {"--version"}).status, 1);
  EXPECT_EQ(platform.err, "Could not write Parentry output to standard output\n");
}

// A real parent cannot have started after its child, so a candidate with a later start time is
// skipped and the next kind of link is tried. For 21 that is the responsible process 10, which
// started at 150, before 200. For 20 each candidate started at 300, and pid 1 is what remains.
TEST(DriverTest, APidReusedDuringTheSnapshotIsNoParent) {
  // 20's application-services parent, responsible process and BSD parent were all reused by
  // processes that started after it: it falls through the rule down to pid 1. 21's BSD parent
  // was reused, so the standard tree puts it under pid 1 as well.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 20,
                .ppid = 31,
                .start = 200,
                .path = "/old",
                .responsible = 32,
                .parentPsn = packPsn(0, 33)});
  platform.add({.pid = 21, .ppid = 31, .start = 200, .path = "/also-old", .responsible = 10});
  // Added after its child 21 but started earlier, at 150. Its place ahead of 20 in the output
  // shows that start time, not the order of adding, comes first.
  platform.add({.pid = 10, .ppid = 1, .start = 150, .path = "/older"});
  for (int32_t pid : {31, 32, 33}) {
    platform.add({.pid = pid, .ppid = 1, .start = 300, .path = "/new" + std::to_string(pid)});
  }
  // Process 20 is reported with parent_process, not missing_parent: the pid it names is in the
  // snapshot, though another process now holds it.
  EXPECT_EQ(run(platform, {"--nocolor", "--sources"}).out,
            "/sbin/launchd    1    Aquired parent from -> parent_process\n"
            "┣╸/older    10    Aquired parent from -> parent_process\n"
            "┃ ┗╸/also-old    21    Aquired parent from -> responsible_pid\n"
            "┣╸/old    20    Aquired parent from -> parent_process\n"
            "┣╸/new31    31    Aquired parent from -> parent_process\n"
            "┣╸/new32    32    Aquired parent from -> parent_process\n"
            "┗╸/new33    33    Aquired parent from -> parent_process\n");
  // The responsible process plays no part in the standard tree, so 21 moves from 10 to pid 1.
  EXPECT_EQ(run(platform, {"--nocolor", "--standard"}).out,
            "/sbin/launchd    1\n"
            "┣╸/older    10\n"
            "┣╸/old    20\n"
            "┣╸/also-old    21\n"
            "┣╸/new31    31\n"
            "┣╸/new32    32\n"
            "┗╸/new33    33\n");
}

// Equal start times cannot tell which process is the older, so a link is also refused when the new
// parent already hangs below the child. 20 is handled first and goes under 21; when 21 then names
// 20, that would close the circle, and it goes to pid 1. In the circle of three, 40 and 41 are
// linked and 42 is the one turned away.
TEST(DriverTest, NoLinkMakesAProcessItsOwnAncestor) {
  // Pids reused within one second can name each other: 20 and 21 are each other's BSD parent,
  // 30 names itself, and 40 -> 41 -> 42 -> 40 by the application-services parent. Every one
  // of them is still drawn, once.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 20, .ppid = 21, .start = 200, .path = "/a"});
  platform.add({.pid = 21, .ppid = 20, .start = 200, .path = "/b"});
  platform.add({.pid = 30, .ppid = 30, .start = 200, .path = "/self", .parentPsn = packPsn(0, 30)});
  platform.add({.pid = 40, .ppid = 1, .start = 200, .path = "/x", .parentPsn = packPsn(0, 41)});
  platform.add({.pid = 41, .ppid = 1, .start = 200, .path = "/y", .parentPsn = packPsn(0, 42)});
  // Both its links lead to 40, so when the application-services parent is refused the BSD parent
  // is refused too, and pid 1 is left.
  platform.add({.pid = 42, .ppid = 40, .start = 200, .path = "/z", .parentPsn = packPsn(0, 40)});
  EXPECT_EQ(run(platform, {"--nocolor", "--sources"}).out,
            "/sbin/launchd    1    Aquired parent from -> parent_process\n"
            "┣╸/b    21    Aquired parent from -> parent_process\n"
            "┃ ┗╸/a    20    Aquired parent from -> parent_process\n"
            "┣╸/self    30    Aquired parent from -> parent_process\n"
            "┗╸/z    42    Aquired parent from -> parent_process\n"
            "  ┗╸/y    41    Aquired parent from -> application_services\n"
            "    ┗╸/x    40    Aquired parent from -> application_services\n");
  // By BSD parents 40 and 41 are children of pid 1, so 42 can hang under 40 without closing a
  // circle. Only 20 with 21, and 30, still need the check.
  EXPECT_EQ(run(platform, {"--nocolor", "--standard"}).out,
            "/sbin/launchd    1\n"
            "┣╸/b    21\n"
            "┃ ┗╸/a    20\n"
            "┣╸/self    30\n"
            "┣╸/x    40\n"
            "┃ ┗╸/z    42\n"
            "┗╸/y    41\n");
}

// Above the chosen process the tree keeps a single line of ancestors, without their other children
// or sockets; from the process downwards nothing is cut. Choosing pid 1 therefore gives the
// complete tree. The status is the mode's own when the pid is found and 1 when it is not.
TEST(DriverTest, APidShowsTheChainFromTheRootThenItsWholeSubtree) {
  FakePlatform platform = sampleMachine();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      // Its chain of true parents; 30's socket is not on the way.
      {{"--pid", "20"}, 0, "/sbin/launchd    1\n┗╸/Applications/App    30\n  ┗╸/bin/zsh    20\n"},
      {{"--pid", "30"},
       0,
       "/sbin/launchd    1\n┗╸/Applications/App    30\n  ┣╸UDP - Local Port: 53\n"
       "  ┗╸/bin/zsh    20\n"},
      // A launch job's process shows the job's node on its way.
      {{"--pid", "50"},
       0,
       "/sbin/launchd    1\n┗╸/Library/LaunchDaemons/com.example.plist\n"
       "  ┗╸/usr/libexec/agent    50\n"},
      {{"--pid", "1", "--nonetwork"},
       0,
       "/sbin/launchd    1\n┣╸/usr/bin/login    10\n┣╸/Applications/App    30\n"
       "┃ ┗╸/bin/zsh    20\n┣╸/Library/LaunchDaemons/com.example.plist\n"
       "┃ ┣╸/usr/libexec/worker    40\n┃ ┗╸/usr/libexec/agent    50\n"
       "┗╸/tmp/orphan    60\n  ┗╸/tmp/orphan-child    70\n"},
      // The standard tree goes by BSD parents.
      {{"--pid", "20", "--standard"},
       1,
       "/sbin/launchd    1\n┗╸/usr/bin/login    10\n  ┗╸/bin/zsh    20\n"},
      // The timeline lists the same lineage as the resolved tree, oldest first.
      {{"--pid", "20", "--timeline"},
       1,
       "1970-01-01 00:01:40   /sbin/launchd   1\n1970-01-01 00:04:10   /Applications/App   30\n"
       "1970-01-01 00:05:00   /bin/zsh   20\n"},
      // Not in the snapshot.
      {{"--pid", "999"}, 1, "Could not find process 999\n"},
      {{"--pid", "999", "--standard"}, 1, "Could not find process 999\n"},
      {{"--pid", "999", "--timeline"}, 1, "Could not find process 999\n"},
      // In it, with its parent outside: under pid 1, in every mode.
      {{"--pid", "70"},
       0,
       "/sbin/launchd    1\n┗╸/tmp/orphan    60\n  ┗╸/tmp/orphan-child    70\n"},
      {{"--pid", "70", "--standard"},
       1,
       "/sbin/launchd    1\n┗╸/tmp/orphan    60\n  ┗╸/tmp/orphan-child    70\n"},
      {{"--pid", "70", "--timeline"},
       1,
       "1970-01-01 00:01:40   /sbin/launchd   1\n1970-01-01 00:10:00   /tmp/orphan   60\n"
       "1970-01-01 00:11:40   /tmp/orphan-child   70\n"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the extra option goes into a copy; it keeps the colour codes out of
    // the expected text.
    std::vector<std::string> args = c.args;
    args.push_back("--nocolor");
    Result result = run(platform, args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
  }

  // A pid that is not found leaves the output file alone.
  TempDir dir;
  // The directory is still empty afterwards, so the file was not even created, and the message
  // went to standard output instead. An earlier result at that path would survive a mistyped pid.
  Result missing = run(platform, {"--pid", "999", "-o", dir.file("tree.txt")});
  EXPECT_EQ(missing.out, "Could not find process 999\n");
  EXPECT_EQ(dir.listing(), "");
}

// A TCP socket waiting for connections on every address: with no addresses given, both ends are
// drawn as 0.0.0.0.
socket_fdinfo tcpListening(uint16_t port) {
  return makeSocketRecord({.localPort = port, .state = 1});
}

// launchd (1) -> sshd (10, port 22) -> bash (11, alice) -> vim (12, alice)
//             -> nginx (20, port 80) -> workers 21 and 22 (www-data; 21 holds port 80 too)
//             -> a launch job -> agent (30, alice, port 5353: under its job, without leaves)
FakePlatform filteredMachine() {
  // Start times run from 1 to 8 in the order of adding, so siblings appear in that order.
  // Processes without a `uid` belong to user 0.
  FakePlatform platform;
  platform.userNames = {{0, "root"}, {33, "www-data"}, {1000, "alice"}};
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 10,
                .ppid = 1,
                .start = 2,
                .path = "/usr/sbin/sshd",
                .descriptors = {{.fd = 3, .record = tcpListening(22)}}});
  platform.add({.pid = 11,
                .ppid = 10,
                .uid = 1000,
                .start = 3,
                .path = "/bin/bash",
                .arguments = std::vector<std::string>{"-bash"}});
  // The name notes.txt appears in the arguments and in no path, which shows whether `--match`
  // looks at arguments at all.
  platform.add({.pid = 12,
                .ppid = 11,
                .uid = 1000,
                .start = 4,
                .path = "/usr/bin/vim",
                .arguments = std::vector<std::string>{"vim", "notes.txt"}});
  platform.add({.pid = 20,
                .ppid = 1,
                .start = 5,
                .path = "/usr/sbin/nginx",
                .descriptors = {{.fd = 3, .record = tcpListening(80)}}});
  platform.add({.pid = 21,
                .ppid = 20,
                .uid = 33,
                .start = 6,
                .path = "/usr/sbin/nginx",
                .descriptors = {{.fd = 3, .record = tcpListening(80)}}});
  platform.add({.pid = 22, .ppid = 20, .uid = 33, .start = 7, .path = "/usr/sbin/nginx"});
  platform.add({.pid = 30,
                .ppid = 1,
                .uid = 1000,
                .start = 8,
                .path = "/usr/libexec/agent",
                .launchdDump = launchdDump("/Library/LaunchAgents/agent.plist"),
                .descriptors = {{.fd = 3, .record = udpRecord(5353)}}});
  return platform;
}

// Filters of one kind widen the choice and filters of different kinds narrow it. For `--user
// www-data --port 80`, 20 has the port but the wrong user and 22 the user but no socket, so 21 is
// the one selected. Process 20 is still drawn as its ancestor, without its own leaf. A process
// selected together with its ancestor is drawn once, inside that ancestor's subtree.
TEST(DriverTest, FiltersKeepEachSelectedProcessWithItsChainOfParentsAndItsSubtree) {
  const std::string kRoot = "/sbin/launchd    1\n";
  const std::string kListening80 = "TCP - 0.0.0.0:80 -> 0.0.0.0:0 - LISTENING";
  const std::string kBash =
      "┣╸/usr/sbin/sshd    10\n┃ ┗╸/bin/bash    11\n┃   ┗╸/usr/bin/vim    12\n";
  // The agent has a socket on port 5353, but no leaf is expected here: processes under a launch
  // job are drawn without them, even when the port is what selected them.
  const std::string kAgent = "┗╸/Library/LaunchAgents/agent.plist\n  ┗╸/usr/libexec/agent    30\n";
  // A filter that selects nothing repeats the filters as given, with control characters escaped. A
  // single `--pid` has its own message, "Could not find process", but two of them count as a
  // filter.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      // Each kind alone.
      {{"--pid", "11"},
       0,
       kRoot + "┗╸/usr/sbin/sshd    10\n  ┗╸/bin/bash    11\n    ┗╸/usr/bin/vim    12\n"},
      {{"--match", "vim"},
       0,
       kRoot + "┗╸/usr/sbin/sshd    10\n  ┗╸/bin/bash    11\n    ┗╸/usr/bin/vim    12\n"},
      {{"--match", "sbin/ng"},  // the whole subtree of the first, which holds the others
       0,
       kRoot + "┗╸/usr/sbin/nginx    20\n  ┣╸" + kListening80 + "\n  ┣╸/usr/sbin/nginx    21\n" +
           "  ┃ ┗╸" + kListening80 + "\n  ┗╸/usr/sbin/nginx    22\n"},
      {{"--user", "www-data"},  // the chain keeps only the children that lead on
       0,
       kRoot + "┗╸/usr/sbin/nginx    20\n  ┣╸/usr/sbin/nginx    21\n  ┃ ┗╸" + kListening80 +
           "\n  ┗╸/usr/sbin/nginx    22\n"},
      {{"--user", "1000"}, 0, kRoot + kBash + kAgent},
      {{"--port", "5353"}, 0, kRoot + kAgent},  // a job's process is selected by its sockets
      // Two of one kind widen.
      {{"--pid", "12", "--pid", "22"},
       0,
       kRoot + kBash + "┗╸/usr/sbin/nginx    20\n  ┗╸/usr/sbin/nginx    22\n"},
      {{"--port", "22", "--port", "5353"},
       0,
       kRoot + "┣╸/usr/sbin/sshd    10\n┃ ┣╸TCP - 0.0.0.0:22 -> 0.0.0.0:0 - LISTENING\n" +
           "┃ ┗╸/bin/bash    11\n┃   ┗╸/usr/bin/vim    12\n" + kAgent},
      // Two kinds narrow.
      {{"--user", "www-data", "--port", "80"},
       0,
       kRoot + "┗╸/usr/sbin/nginx    20\n  ┗╸/usr/sbin/nginx    21\n    ┗╸" + kListening80 + "\n"},
      {{"--match", "nginx", "--pid", "22", "--nonetwork"},
       0,
       kRoot + "┗╸/usr/sbin/nginx    20\n  ┗╸/usr/sbin/nginx    22\n"},
      // None matching: one line, status 1.
      {{"--match", "nginx", "--user", "alice"},
       1,
       "No process matches --match nginx --user alice\n"},
      {{"--user", "nobody"}, 1, "No process matches --user nobody\n"},
      {{"--port", "443"}, 1, "No process matches --port 443\n"},
      {{"--pid", "998", "--pid", "999"}, 1, "No process matches --pid 998 --pid 999\n"},
      {{"--match", "notes.txt"}, 1, "No process matches --match notes.txt\n"},
      {{"--match", "\x1b[2J"}, 1, "No process matches --match \\x1b[2J\n"},
      // With --args, the arguments are looked in too, joined by spaces.
      {{"--match", "vim notes", "--args"},
       0,
       kRoot + "┗╸/usr/sbin/sshd    10\n  ┗╸/bin/bash -bash    11\n" +
           "    ┗╸/usr/bin/vim vim notes.txt    12\n"},
      // The standard tree goes by BSD parents: the job's process hangs under launchd.
      {{"--user", "alice", "--standard"}, 1, kRoot + kBash + "┗╸/usr/libexec/agent    30\n"},
      // The timeline keeps the selected processes only (--pid alone: its lineage, as before).
      {{"--user", "alice", "--timeline"},
       1,
       "1970-01-01 00:00:03   /bin/bash   11\n1970-01-01 00:00:04   /usr/bin/vim   12\n"
       "1970-01-01 00:00:08   /usr/libexec/agent   30\n"},
      {{"--port", "80", "--user", "0", "--timeline"},
       1,
       "1970-01-01 00:00:05   /usr/sbin/nginx   20\n"},
      {{"--port", "443", "--timeline"}, 1, "No process matches --port 443\n"},
      {{"--pid", "12", "--timeline"},
       1,
       "1970-01-01 00:00:01   /sbin/launchd   1\n1970-01-01 00:00:02   /usr/sbin/sshd   10\n"
       "1970-01-01 00:00:03   /bin/bash   11\n1970-01-01 00:00:04   /usr/bin/vim   12\n"},
  };
  for (const Case& c : cases) {
    // A new machine for each case, so nothing recorded or written by one case is seen by the next.
    FakePlatform platform = filteredMachine();
    std::vector<std::string> args = c.args;
    args.push_back("--nocolor");
    Result result = run(platform, args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
  }
}

// Eight processes belong to three users, and two names are looked for, yet there are three
// lookups: the name of each user id is remembered within the run. A number is compared with the
// user id directly and needs no lookup.
TEST(DriverTest, FiltersAskForEachUserNameOnceAndOnlyWhenANameIsGiven) {
  FakePlatform platform = filteredMachine();
  run(platform, {"--nocolor", "--user", "alice", "--user", "www-data"});
  for (const char* call : {"username 0", "username 33", "username 1000"}) {
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), call), 1) << call;
  }
  platform.calls.clear();
  run(platform, {"--nocolor", "--user", "1000"});
  EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                          [](const std::string& call) { return call.starts_with("username"); }),
            0);
}

// Siblings fold into one line when they have the same label and nothing is drawn below them. Of
// the 2,100 workers, 150 has a socket leaf and 160 a child, which leaves 2,098 for the folded
// line. It stands where the first of them stood, and the two exceptions follow with their pids.
TEST(DriverTest, FoldDrawsACrowdOfIdenticalWorkersAsOneLine) {
  // A master with 2,100 workers: one holds a socket of its own, one has a child.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
  platform.add({.pid = 2,
                .ppid = 1,
                .start = 2,
                .path = "/usr/sbin/master",
                .descriptors = {{.fd = 3, .record = udpRecord(53)}}});
  for (int32_t pid = 100; pid < 2200; ++pid) {
    // The workers share parent, start time and path, and differ in pid alone, which the folded
    // line does not show.
    FakeProcess worker{.pid = pid, .ppid = 2, .start = 3, .path = "/usr/bin/worker"};
    if (pid == 150) worker.descriptors = {{.fd = 3, .record = udpRecord(9000)}};
    platform.add(worker);
  }
  platform.add({.pid = 5000, .ppid = 160, .start = 4, .path = "/bin/sh"});
  platform.add({.pid = 6000, .ppid = 1, .start = 5, .path = "/usr/bin/sleep"});
  platform.add({.pid = 6001, .ppid = 1, .start = 5, .path = "/usr/bin/sleep"});
  Result folded = run(platform, {"--nocolor", "--fold"});
  EXPECT_EQ(folded.status, 0);
  EXPECT_EQ(folded.out,
            "/sbin/launchd    1\n"
            "┣╸/usr/sbin/master    2\n"
            "┃ ┣╸UDP - Local Port: 53\n"
            "┃ ┣╸2098×[/usr/bin/worker]\n"
            "┃ ┣╸/usr/bin/worker    150\n"
            "┃ ┃ ┗╸UDP - Local Port: 9000\n"
            "┃ ┗╸/usr/bin/worker    160\n"
            "┃   ┗╸/bin/sh    5000\n"
            "┗╸2×[/usr/bin/sleep]\n");
  // Without socket leaves, the worker with a socket has nothing below it either.
  EXPECT_EQ(run(platform, {"--nocolor", "--fold", "--nonetwork", "--ascii", "--pid", "2"}).out,
            "/sbin/launchd    1\n"
            "`-/usr/sbin/master    2\n"
            "  |-2099*[/usr/bin/worker]\n"
            "  `-/usr/bin/worker    160\n"
            "    `-/bin/sh    5000\n");
  // Coloured, the count and the path take no colour: there is no pid to colour.
  EXPECT_NE(run(platform, {"--fold"}).out.find("┗╸2×[/usr/bin/sleep]\n"), std::string::npos);
  // JSON is never folded, nor is the timeline.
  nlohmann::json document = nlohmann::json::parse(run(platform, {"--json", "--fold"}).out);
  // Both special workers are counted in the 2,100: the JSON document keeps one object for each
  // process.
  EXPECT_EQ(document["children"][0]["children"].size(), 2100u);
  Result timeline = run(platform, {"--timeline", "--fold"});
  // One line for each process: launchd, the master, 2,100 workers, the shell and two sleeps make
  // 2,105.
  EXPECT_EQ(std::count(timeline.out.begin(), timeline.out.end(), '\n'), 2105);
  // Unfolded, every worker has its line.
  Result plain = run(platform, {"--nocolor"});
  // The same 2,105 processes and the two UDP leaves, of the master and of worker 150, which the
  // timeline does not show.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2107);
}

// Arguments are chosen by whoever starts a process, so they are made harmless to a terminal and
// unambiguous to read. A word with a space, a backslash or an escaped character is put in single
// quotes, and an empty word becomes two quotes so that it can be seen. Bytes that are not valid
// UTF-8 each become U+FFFD. An unreadable vector and an empty one both leave the path alone on its
// line.
TEST(DriverTest, ArgsShowEachArgumentVectorAfterThePathEscapedAndQuotedForAShell) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 1,
                .path = "/sbin/launchd",
                .arguments = std::vector<std::string>{"/sbin/launchd"}});
  // U+202E reverses the direction of the text after it and U+200B has no width. Shown raw, either
  // would make a terminal display something other than the real argument, so both are written as
  // escapes.
  platform.add({.pid = 2,
                .ppid = 1,
                .start = 2,
                .path = "/usr/bin/python3",
                .arguments = std::vector<std::string>{
                    "python3", "/srv/a b.py", "--title=\x1b]0;pwned\x07", "", "\u202egnp.exe",
                    "\xff\xfe", "back\\slash", "two\nlines", "\u200binvisible"}});
  platform.add({.pid = 3, .ppid = 1, .start = 3, .path = "/bin/ps"});  // unreadable
  platform.add(
      {.pid = 4, .ppid = 1, .start = 4, .path = "/bin/k", .arguments = std::vector<std::string>{}});
  // Each word that a shell would not read back as it is shown is quoted.
  const std::string python =
      "/usr/bin/python3 python3 '/srv/a b.py' '--title=\\x1b]0;pwned\\x07' '' '\\u202egnp.exe' "
      "\uFFFD\uFFFD 'back\\\\slash' 'two\\x0alines' '\\u200binvisible'";
  Result tree = run(platform, {"--nocolor", "--args"});
  // Asked for each process once, and only when wanted.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "args 2"), 1);
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out,
            "/sbin/launchd /sbin/launchd    1\n"
            "┣╸" +
                python +
                "    2\n"
                "┣╸/bin/ps    3\n"
                "┗╸/bin/k    4\n");
  // The timeline uses the same escaped text, between the path and the pid, and keeps its own
  // spacing of three blanks.
  EXPECT_EQ(run(platform, {"--nocolor", "--args", "--timeline"}).out,
            "1970-01-01 00:00:01   /sbin/launchd /sbin/launchd   1\n"
            "1970-01-01 00:00:02   " +
                python +
                "   2\n"
                "1970-01-01 00:00:03   /bin/ps   3\n"
                "1970-01-01 00:00:04   /bin/k   4\n");
  platform.calls.clear();
  EXPECT_EQ(run(platform, {"--nocolor"}).out,
            "/sbin/launchd    1\n┣╸/usr/bin/python3    2\n┣╸/bin/ps    3\n┗╸/bin/k    4\n");
  // Arguments cost extra questions to the system, so a run without `--args` must not ask for them.
  EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                          [](const std::string& call) { return call.starts_with("args"); }),
            0);
}

// The limit applies to what is kept, not to what is shown: "python3" takes 7 bytes and its NUL, 8
// of 4,096, and of the remaining 4,088 one goes to the NUL of the second argument, which leaves
// 4,087 letters.
TEST(DriverTest, ArgsAreKeptToTheirBoundWithAMarkAndWithPidOnlyTheShownAreRead) {
  FakePlatform platform;
  platform.add({.pid = 1,
                .ppid = 0,
                .start = 1,
                .path = "/sbin/launchd",
                .arguments = std::vector<std::string>{"/sbin/launchd"}});
  platform.add({.pid = 2,
                .ppid = 1,
                .start = 2,
                .path = "/usr/bin/python3",
                .arguments = std::vector<std::string>{"python3", std::string(5000, 'x')}});
  // Empty arguments take one byte each, their NUL, so 4,096 of these 600,000 are kept. If the
  // terminators were not counted, a vector like this would have no limit.
  platform.add({.pid = 3,
                .ppid = 1,
                .start = 3,
                .path = "/bin/sh",
                .arguments = std::vector<std::string>(600000, "")});
  platform.add({.pid = 4,
                .ppid = 3,
                .start = 4,
                .path = "/bin/k",
                .arguments = std::vector<std::string>{"k"}});
  // What is kept is 4,096 bytes of arguments, each counted with its NUL; the mark says where
  // they were cut (a bracket in an argument would be quoted).
  std::string empties;
  for (int i = 0; i < 4096; ++i) empties += " ''";
  Result tree = run(platform, {"--nocolor", "--args"});
  EXPECT_EQ(tree.out,
            "/sbin/launchd /sbin/launchd    1\n"
            "┣╸/usr/bin/python3 python3 " +
                std::string(4087, 'x') +
                " [...]    2\n"
                "┗╸/bin/sh" +
                empties +
                " [...]    3\n"
                "  ┗╸/bin/k k    4\n");
  // JSON has no mark inside the list, where it could be mistaken for an argument; a separate key,
  // arguments_cut, says that something is missing.
  std::string json = run(platform, {"--json", "--args"}).out;
  EXPECT_NE(json.find("\"arguments\":[\"python3\",\"" + std::string(4087, 'x') +
                      "\"],\"arguments_cut\":true,"),
            std::string::npos);
  EXPECT_NE(json.find("\"arguments\":[\"k\"],\"start_time\""), std::string::npos)
      << "a whole vector says nothing more";
  // One such call for each of the two runs above: without `--pid` the arguments are requested for
  // the whole table at once.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "arguments of all wanted"), 2);

  // With --pid, only the processes shown have their arguments read, once the tree is cut.
  for (const char* mode : {"--nocolor", "--timeline", "--json", "--standard"}) {
    // The list is compared exactly below, so calls of the previous mode have to go first.
    platform.calls.clear();
    Result focused = run(platform, {mode, "--args", "--pid", "4"});
    // JSON gives the arguments as a list, the other modes as words after the path.
    bool inJson = std::string_view(mode) == "--json";
    EXPECT_NE(focused.out.find(inJson ? "\"arguments\":[\"k\"]" : "/bin/k k"), std::string::npos)
        << mode;
    EXPECT_EQ(focused.out.find("python3"), std::string::npos) << mode;
    std::vector<std::string> asked;
    std::copy_if(platform.calls.begin(), platform.calls.end(), std::back_inserter(asked),
                 [](const std::string& call) {
                   // Both spellings are collected, so a request for the whole table would also
                   // show up and break the comparison.
                   return call.starts_with("arguments") || call.starts_with("args");
                 });
    // Process 4 and its ancestors 3 and 1. Process 2 is not on the way and is not asked, which
    // spares reading its long argument.
    EXPECT_EQ(asked, (std::vector<std::string>{"args 1", "args 3", "args 4"})) << mode;
  }
}

// Each glyph has one plain counterpart: "|-" for a child with siblings after it, a backquote and
// "-" for the last child, and "|" for a branch that runs on. Each pair stays two columns wide, so
// the layout does not move.
TEST(DriverTest, AsciiDrawsTheBranchesWithPlainCharacters) {
  FakePlatform platform = sampleMachine();
  Result result = run(platform, {"--nocolor", "--ascii"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "/sbin/launchd    1\n"
            "|-/usr/bin/login    10\n"
            "|-/Applications/App    30\n"
            "| |-UDP - Local Port: 53\n"
            "| `-/bin/zsh    20\n"
            "|-/Library/LaunchDaemons/com.example.plist\n"
            "| |-/usr/libexec/worker    40\n"
            "| `-/usr/libexec/agent    50\n"
            "`-/tmp/orphan    60\n"
            "  `-/tmp/orphan-child    70\n");
  Result standard = run(platform, {"--ascii", "--standard"});
  // The cast matters where char is signed: bytes of a UTF-8 glyph would be negative there and
  // would pass the comparison. Escape bytes of the colours are below 0x80 and are allowed.
  EXPECT_TRUE(std::all_of(standard.out.begin(), standard.out.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  })) << standard.out;
  EXPECT_NE(standard.out.find("| `-/bin/zsh    \x1b[0;35m20\x1b[0;0m\n"), std::string::npos)
      << "colours stay";
}

TEST(DriverTest, DrawsADeepChainInBoundedMemory) {
  // Any user can start a chain of nested processes; its drawing grows with the square of the
  // depth (here about 900 MB), but is streamed, never held whole. The run happens in a child,
  // whose peak memory is measured.
  constexpr int32_t kDepth = 30000;
  // A separate process gives a peak of its own; that of the test program would include whatever
  // earlier tests used.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakePlatform platform;
    // The fake counts the bytes instead of storing them. Otherwise the collected drawing itself
    // would take the memory that is to be measured.
    platform.discardOutput = true;
    platform.add({.pid = 1, .ppid = 0, .start = 1, .path = "/sbin/launchd"});
    for (int32_t pid = 2; pid <= kDepth; ++pid) {
      // Each process is the only child of the one before it. The equal start times do not break
      // the chain, as a parent is refused for a later start, not for the same one.
      platform.add(
          {.pid = pid, .ppid = static_cast<uint32_t>(pid - 1), .start = 2, .path = "/bin/sh"});
    }
    std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
    int status = runParentry(args, platform);
    // Every line is drawn: two bytes of indentation per level, the glyphs, the label.
    uint64_t expected = 0;
    // Works out the size of the drawing without building it. The glyph pair before a label is 6
    // bytes in UTF-8. As there are no later siblings, each level above adds two blanks rather than
    // a vertical bar. Depth 2, process 3, gives 2 + 6 for the branch, 7 + 4 + 1 for path, gap and
    // pid, and 1 for the newline: 21 bytes.
    for (uint64_t depth = 0; depth < kDepth; ++depth) {
      // launchd's line is 18 bytes: 13 for the path, 4 blanks and the pid 1. Below it the pid is
      // the depth plus one, and its number of digits changes the length.
      uint64_t label = depth == 0 ? 18 : 7 + 4 + std::to_string(depth + 1).size();
      expected += (depth == 0 ? 0 : 2 * (depth - 1) + 6) + label + 1;
    }
    ::_exit(status == 0 && platform.outBytes == expected ? 0 : 3);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the resource use of this one child along with its status, so the peak is not
  // mixed with that of other children.
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  // Comes before the exit code is read, since the code means something only for a child that ended
  // by itself; one killed by a signal, for instance for lack of memory, stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the drawing is complete";
  // The peak is in kilobytes, so the bound is 300 MB. It has to cover the table of 30,000
  // processes and the linked tree, yet stays well below the size of the drawing, so holding the
  // whole output would exceed it.
  EXPECT_LT(usage.ru_maxrss, 300 * 1024) << "peak kB; the drawing alone is about 900 MB";
}

}  // namespace
}  // namespace parentry
