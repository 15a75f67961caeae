#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/driver.h"
#include "platform/linux/procfs/process_table.h"
#include "platform/linux/sockets/kernel_socket_sources.h"
#include "platform/linux/systemd/cgroup_unit.h"
#include "testing/capturing_platform.h"
#include "testing/fixture_environment.h"
#include "testing/fixture_text.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

/// A small /proc: launchd-like init (1), a process with an awkward name (42) and its child
/// (43), kernel threads without executable (2, 3), a process that vanished after the listing
/// (7), a cut-off stat (9).
class ProcFixture {
 public:
  ProcFixture() {
    dir.write("stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 99\n");
    dir.write("1/stat", statLine(1, "init", 0, 100));
    dir.link("1/exe", "/sbin/init");
    dir.write("42/stat", statLine(42, "a) (b c\nd)", 1, 250));
    dir.link("42/exe", "/opt/my app/bin/a) (b c");
    dir.write("43/stat", statLine(43, "sh", 42, 260));
    dir.link("43/exe", "/bin/sh");
    dir.write("2/stat", statLine(2, "kthreadd", 0, 0, 'S', kTaskKernelThread));
    dir.write("3/stat",
              statLine(3, "kworker/u60:0-ipv6_addrconf_and_more", 2, 5, 'I', kTaskKernelThread));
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
  LinuxPlatform platform(fixtureEnvironment(fixture.dir.path()));
  std::vector<int32_t> pids = platform.listAllPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 3, 7, 9, 42, 43}));
}

TEST(LinuxPlatformTest, ListsADirectoryLargerThanOneReadToItsEnd) {
  // As directories, the entries count in the root's links, which say how many to make room
  // for; as files they do not, and those listed beyond the room are read after the rest.
  for (bool directories : {true, false}) {
    TempDir dir;
    std::vector<int32_t> made;
    for (int32_t pid = 1; pid <= 6000; ++pid) {
      if (directories) {
        dir.makeDirectories(std::to_string(pid * 7));
      } else {
        dir.write(std::to_string(pid * 7), "");
      }
      made.push_back(pid * 7);
    }
    dir.write("42001/stat", statLine(42001, "late", 1, 100));
    dir.link("42001/exe", "/bin/late");
    made.push_back(42001);
    LinuxPlatform platform(fixtureEnvironment(dir.path(), 4));
    std::vector<int32_t> pids = platform.listAllPids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, made) << directories;
    EXPECT_EQ(platform.executablePath(42001), "/bin/late") << directories;
  }
}

TEST(LinuxPlatformTest, FillsTheBsdRecordFromStatOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixtureEnvironment(fixture.dir.path()));
  BsdRecord record = platform.bsdInfo(42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, 1u);
  EXPECT_EQ(record->pbi_start_tvsec, 1700000002u);  // boot time + 250 ticks / 100 per second
  EXPECT_EQ(record->pbi_start_tvusec, 500'000u);    // and the 50 ticks left over
  EXPECT_EQ(record->pbi_flags & kProcFlagSystem, 0u);
  for (int32_t gone : {7, 12345}) {
    EXPECT_FALSE(platform.bsdInfo(gone)) << gone;
    EXPECT_TRUE(platform.bsdInfo(gone).isGone()) << gone;
  }
  EXPECT_FALSE(platform.bsdInfo(9)) << "cut short";
  EXPECT_FALSE(platform.bsdInfo(9).isGone()) << "cut short, but there";
}

TEST(LinuxPlatformTest, AKernelThreadIsASystemProcessWithItsName) {
  ProcFixture fixture;
  LinuxPlatform platform(fixtureEnvironment(fixture.dir.path()));
  BsdRecord kthreadd = platform.bsdInfo(2);
  ASSERT_TRUE(kthreadd);
  EXPECT_EQ(kthreadd->pbi_flags & kProcFlagSystem, kProcFlagSystem);
  EXPECT_EQ(std::string(kthreadd->pbi_comm), "kthreadd");
  EXPECT_EQ(std::string(kthreadd->pbi_name), "kthreadd");
  // A name longer than the fields fills them, without a terminator.
  BsdRecord worker = platform.bsdInfo(3);
  ASSERT_TRUE(worker);
  EXPECT_EQ(std::string(worker->pbi_name, sizeof worker->pbi_name),
            std::string("kworker/u60:0-ipv6_addrconf_and_more").substr(0, 32));
  EXPECT_EQ(std::string(worker->pbi_comm, sizeof worker->pbi_comm), "kworker/u60:0-ip");
}

TEST(LinuxPlatformTest, WithoutTheBootTimeOfProcStatTheClocksGiveIt) {
  // A /proc mounted with subset=pid has no stat: start times are still known, so that the
  // parents are checked against them and kept.
  ProcFixture fixture;
  std::filesystem::remove(fixture.dir.file("stat"));
  LinuxPlatform platform(fixtureEnvironment(fixture.dir.path()));
  std::optional<uint64_t> boot = bootTimeFromClocks();
  ASSERT_TRUE(boot);
  BsdRecord record = platform.bsdInfo(42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, 1u);
  EXPECT_GE(record->pbi_start_tvsec, *boot + 2 - 1);
  EXPECT_LE(record->pbi_start_tvsec, *boot + 2 + 1);

  CapturingPlatform<LinuxPlatform> run(fixtureEnvironment(fixture.dir.path()));
  std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
  EXPECT_EQ(runParentry(args, run), 0);
  EXPECT_EQ(run.out,
            "/sbin/init    1\n┣╸/opt/my app/bin/a) (b c    42\n┃ ┗╸/bin/sh    43\n"
            "┗╸unknown    9\n");
}

TEST(LinuxPlatformTest, AProcThatIsNoProcfsNeverSpeaksForTheMachinesUsers) {
  // Made up, over another file system: whatever it says, uid_map and all, the user is not
  // shown to be the machine's, and its pids are not this process's.
  for (const char* uidMap :
       {"         0          0 4294967295\n", static_cast<const char*>(nullptr)}) {
    ProcFixture fixture;
    if (uidMap != nullptr) fixture.dir.write("self/uid_map", uidMap);
    fixture.dir.link("self/ns/user", "/proc/self/ns/user");
    Descriptor root(::open(fixture.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(inMachineUserNamespace(root.get()))
        << (uidMap ? "identity uid_map" : "no uid_map");
    EXPECT_FALSE(isOwnProc(root.get()));
  }
}

TEST(LinuxPlatformTest, SpeaksForTheUserOnlyInTheMachinesUserNamespace) {
  ProcFixture fixture;
  LinuxPlatform outside(fixtureEnvironment(fixture.dir.path()));
  EXPECT_EQ(outside.userName(), "");
  EXPECT_FALSE(outside.becomeRoot());
  LinuxEnvironment machine = fixtureEnvironment(fixture.dir.path());
  machine.machineUserNamespace = true;
  LinuxPlatform inside(std::move(machine));
  EXPECT_EQ(inside.userName(), inside.userNameOf(::getuid()).value_or(""));
}

TEST(LinuxPlatformTest, ChecksEveryParentsStartToTheTick) {
  // 10 starts 2.9 s after boot; 11, its child by its stat line, 0.9 s earlier in the same
  // second (10's pid was used again); 12 in the very tick of 10 (a fork and exec).
  TempDir dir;
  dir.write("stat", "btime 1700000000\n");
  dir.write("1/stat", statLine(1, "init", 0, 100));
  dir.link("1/exe", "/sbin/init");
  dir.write("10/stat", statLine(10, "parent", 1, 290));
  dir.link("10/exe", "/bin/parent");
  dir.write("11/stat", statLine(11, "older", 10, 200));
  dir.link("11/exe", "/bin/older-than-its-parent");
  dir.write("12/stat", statLine(12, "same", 10, 290));
  dir.link("12/exe", "/bin/same-tick");
  CapturingPlatform<LinuxPlatform> platform(fixtureEnvironment(dir.path()));
  std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
  EXPECT_EQ(runParentry(args, platform), 0);
  EXPECT_EQ(platform.out,
            "/sbin/init    1\n"
            "┣╸/bin/older-than-its-parent    11\n"
            "┗╸/bin/parent    10\n"
            "  ┗╸/bin/same-tick    12\n");
}

TEST(LinuxPlatformTest, GivesTheArgumentsThatTheCommandLineHolds) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string text;  // of /proc/PID/cmdline
    Strings arguments;
  } cases[] = {
      {std::string("/bin/sleep\0"
                   "1000\0",
                   16),
       {"/bin/sleep", "1000"}},
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {std::string("\0", 1), {""}},
      // Two NULs are one empty argument and its end, then the padding of a rewritten line.
      {std::string("\0\0", 2), {""}},
      {std::string("x\0\0\0", 4), {"x"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("42/stat", statLine(42, "x", 1, 250));
    dir.write("42/cmdline", c.text);
    LinuxPlatform platform(fixtureEnvironment(dir.path()));
    platform.listAllPids();
    EXPECT_EQ(platform.arguments(42)->words(), c.arguments) << ::testing::PrintToString(c.text);
  }
}

TEST(LinuxPlatformTest, KeepsTheFirst4096BytesOfACommandLineAndSaysItWasCut) {
  // A process can point its command line at any of its memory: 4,096 bytes are kept, each
  // argument counted with its NUL, and the last one kept ends with a NUL of its own.
  TempDir dir;
  dir.write("42/stat", statLine(42, "x", 1, 250));
  dir.write("42/cmdline", std::string("a\0", 2) + std::string((1 << 20) + 4096, 'b'));
  dir.write("43/stat", statLine(43, "x", 1, 250));
  dir.write("43/cmdline", std::string("a\0", 2) + std::string(4093, 'b'));  // its NUL: 4,096
  LinuxPlatform platform(fixtureEnvironment(dir.path()));
  platform.listAllPids();
  std::optional<ArgumentText> cut = platform.arguments(42);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->words(), (std::vector<std::string>{"a", std::string(4093, 'b')}));
  EXPECT_TRUE(cut->cut);
  std::optional<ArgumentText> whole = platform.arguments(43);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->words(), (std::vector<std::string>{"a", std::string(4093, 'b')}));
  EXPECT_FALSE(whole->cut);
}

TEST(LinuxPlatformTest, LooksPastAPaddedTitleForMoreWithinOneMebibyteOnly) {
  // A rewritten title padded with NULs is whole; what follows the padding is looked for in
  // the first 1,048,576 bytes of the command line only, however much more there is.
  TempDir dir;
  for (auto [pid, at] : {std::pair{42, (1 << 20) - 1}, {43, 1 << 20}}) {
    dir.write(std::to_string(pid) + "/stat", statLine(pid, "x", 1, 250));
    dir.write(std::to_string(pid) + "/cmdline",
              std::string("title\0", 6) + std::string(static_cast<size_t>(at) - 6, '\0') + "z");
  }
  LinuxPlatform platform(fixtureEnvironment(dir.path()));
  platform.listAllPids();
  std::optional<ArgumentText> seen = platform.arguments(42), unseen = platform.arguments(43);
  ASSERT_TRUE(seen && unseen);
  EXPECT_TRUE(seen->cut) << "the last byte within the bound is looked at";
  EXPECT_FALSE(unseen->cut) << "the first byte beyond it is not";
  EXPECT_EQ(unseen->words(), std::vector<std::string>{"title"});
}

TEST(LinuxPlatformTest, ReadsTheExecutablePathOrFails) {
  ProcFixture fixture;
  LinuxPlatform platform(fixtureEnvironment(fixture.dir.path()));
  EXPECT_EQ(platform.executablePath(42), "/opt/my app/bin/a) (b c");
  EXPECT_EQ(platform.executablePath(2), std::nullopt);  // kernel thread
  EXPECT_EQ(platform.executablePath(7), std::nullopt);  // gone
}

TEST(LinuxPlatformTest, DrivesAWholeRunOverAFixtureTree) {
  ProcFixture fixture;
  // What is read comes from the fixture; who runs the test does not matter here.
  CapturingPlatform<LinuxPlatform> platform(fixtureEnvironment(fixture.dir.path()));
  std::vector<std::string> args{"parentry", "--nocolor", "--nonetwork"};
  int status = runParentry(args, platform);
  const std::string& out = platform.out;
  EXPECT_EQ(status, 0);
  // 2 hangs under pid 0 (not in the snapshot) and is absent, and 3 with it; 7 had gone when
  // it was read and is left out; 9, whose stat cannot be read, falls back to parent 1.
  EXPECT_EQ(out,
            "/sbin/init    1\n┣╸/opt/my app/bin/a) (b c    42\n┃ ┗╸/bin/sh    43\n"
            "┗╸unknown    9\n");

  // The timeline shows every process, the kernel's threads by their names.
  platform.out.clear();
  std::vector<std::string> timeline{"parentry", "--timeline"};
  EXPECT_EQ(runParentry(timeline, platform), 1);
  std::string lines = platform.out;
  EXPECT_NE(lines.find("   [kthreadd]   2\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("   [kworker/u60:0-ipv6_addrconf_and_]   3\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("   7\n"), std::string::npos) << lines;
}

/// Process 42 and 43 share a network namespace, 44 has its own.
class SocketFixture {
 public:
  SocketFixture() {
    dir.write("stat", "btime 1700000000\n");
    for (int pid : {42, 43, 44})
      dir.write(std::to_string(pid) + "/stat", statLine(pid, "x", 1, 100));
    link("42/fd/0", "/dev/null");
    link("42/fd/3", "socket:[1001]");
    link("42/fd/4", "pipe:[77]");
    link("42/fd/5", "socket:[9999]");  // a unix socket: in no internet table
    link("42/fd/10", "socket:[1003]");
    link("42/fd/11", "anon_inode:[eventfd]");
    link("42/fd/12", "/var/log/" + std::string(300, 'l'));  // a long path is a descriptor too
    link("42/fd/14", "socket:[4294968297]");  // 2^32 + 1001: no socket's inode, and not 1001
    link("42/ns/net", "net:[4026531840]");
    dir.write("42/net/tcp",
              kTableHeader + tableLine("0100007F:0277", "00000000:0000", "0A", "1001"));
    dir.write("42/net/udp6",
              kTableHeader +
                  tableLine(kLoopback6 + ":0035", std::string(32, '0') + ":0000", "07", "1003"));
    link("43/fd/7", "socket:[1001]");
    link("43/ns/net", "net:[4026531840]");  // and no net/ of its own: the tables are shared
    link("44/fd/3", "socket:[1001]");
    link("44/ns/net", "net:[4026532000]");
    dir.write("44/net/tcp", kTableHeader);
  }
  void link(const std::string& name, const std::string& target) { dir.link(name, target); }
  TempDir dir;
};

/// The kernel's sources over a fixture tree, which has no namespaces to enter (so its tables
/// are read through each namespace's member) and no sockets to ask: a socket that is in no
/// table there is one of another family.
class FixtureSources : public KernelSocketSources {
 public:
  explicit FixtureSources(int rootFd) : KernelSocketSources(rootFd) {}
  std::vector<Asked> ask(const std::vector<HeldSocket>& sockets, unsigned) override {
    return std::vector<Asked>(sockets.size(), Asked{SocketKind::kOther, {}});
  }
};

/// A LinuxPlatform over `fixture`, every namespace read, with its sockets from FixtureSources.
LinuxEnvironment socketEnvironment(const SocketFixture& fixture) {
  LinuxEnvironment env = fixtureEnvironment(fixture.dir.path());
  env.sockets = std::make_unique<FixtureSources>(env.procRoot.get());
  env.socketsToReadANamespace = 0;
  return env;
}

/// A source of units that has every process's own control-group file read, and keeps the keys
/// of the units they name.
struct OwnFiles : UnitSource {
  bool settled() const override { return false; }
  bool needsOwnFile(int32_t, const std::optional<StatFields>&, bool) const override { return true; }
  std::optional<ServiceUnit> unitNamedBy(std::string_view text) const override {
    return unitOfCgroupFile(text);
  }
  void found(const ServiceUnit& unit) override { units.push_back(unit.key()); }
  std::vector<std::string> units;
};

TEST(LinuxPlatformTest, ReadsTheControlGroupsUnitThroughTheProcessDirectoryOnlyWhenAsked) {
  TempDir dir;
  dir.write("42/stat", statLine(42, "x", 1, 250));
  dir.write("42/cgroup",
            "9:name=systemd:/system.slice/ssh.service\n0::/system.slice/ssh.service\n");
  dir.write("43/stat", statLine(43, "x", 1, 250));
  dir.write("43/cgroup", "0::/system.slice/" + std::string(5000, 'a') + ".service\n");  // no unit
  // A long group path below the unit's, in each hierarchy of a legacy layout: past 4 KiB.
  std::string legacy;
  for (int id = 12; id > 0; --id) {
    legacy += std::to_string(id) + (id == 1 ? ":name=systemd:" : ":cpu:") +
              "/system.slice/cron.service/" + std::string(400, 'g') + "\n";
  }
  ASSERT_GT(legacy.size(), 4096u);
  dir.write("44/stat", statLine(44, "x", 1, 250));
  dir.write("44/cgroup", legacy);
  Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReaderBuffers buffers;
  OwnFiles everyone;
  std::shared_ptr<const ServiceUnit> unit =
      readProcess(root.get(), 42, buffers, {.units = &everyone}).unit;
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name, "ssh.service");
  EXPECT_EQ(unit->user, std::nullopt);
  EXPECT_EQ(unit->file, std::nullopt);
  EXPECT_FALSE(readProcess(root.get(), 42, buffers).unit);
  EXPECT_FALSE(readProcess(root.get(), 43, buffers, {.units = &everyone}).unit);
  unit = readProcess(root.get(), 44, buffers, {.units = &everyone}).unit;
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name, "cron.service");
  EXPECT_EQ(everyone.units, (std::vector<std::string>{"/ssh.service", "/cron.service"}));
}

TEST(LinuxPlatformTest, ReadsTheArgumentsWithTheSnapshotWhenEveryProcesssAreWanted) {
  TempDir dir;
  dir.write("stat", "btime 1700000000\n");
  dir.write("42/stat", statLine(42, "x", 1, 250));
  dir.write("42/cmdline", std::string("/opt/x\0-v\0", 10));
  dir.write("43/stat", statLine(43, "y", 1, 260));
  dir.write("43/cmdline", std::string(1 << 20, 'y'));
  for (bool wanted : {true, false}) {
    LinuxPlatform platform(fixtureEnvironment(dir.path(), 2));
    if (wanted) platform.argumentsOfAllWanted();
    platform.listAllPids();
    dir.write("42/cmdline", std::string("rewritten since\0", 16));
    using Words = std::vector<std::string>;
    Words expected = wanted ? Words{"/opt/x", "-v"} : Words{"rewritten since"};
    EXPECT_EQ(platform.arguments(42)->words(), expected) << "read with the snapshot: " << wanted;
    EXPECT_EQ(platform.arguments(43), ArgumentText::of({std::string(1 << 20, 'y')}));
    dir.write("42/cmdline", std::string("/opt/x\0-v\0", 10));
  }
  // Wanted for one listing only.
  LinuxPlatform platform(fixtureEnvironment(dir.path(), 1));
  platform.argumentsOfAllWanted();
  platform.listAllPids();
  platform.snapshotRecorded();
  platform.listAllPids();
  dir.write("42/cmdline", std::string("again\0", 6));
  EXPECT_EQ(platform.arguments(42)->words(), std::vector<std::string>{"again"});
}

TEST(LinuxPlatformTest, ListsDescriptorsInAscendingOrderWithTheirKinds) {
  SocketFixture fixture;
  LinuxPlatform platform(socketEnvironment(fixture));
  std::string listing;
  for (const proc_fdinfo& entry : platform.descriptors(42)) {
    listing +=
        std::to_string(entry.proc_fd) + (entry.proc_fdtype == kProxFdTypeSocket ? "s " : "- ");
  }
  EXPECT_EQ(listing, "0- 3s 4- 5s 10s 11- 12- 14- ");
  EXPECT_TRUE(platform.descriptors(99).empty());  // no such process
}

TEST(LinuxPlatformTest, AnswersSocketQueriesFromTheTablesOfEachNamespaceReadOnce) {
  SocketFixture fixture;
  LinuxPlatform platform(socketEnvironment(fixture));
  platform.listAllPids();
  auto query = [&](int32_t pid, int32_t fd) {
    std::optional<socket_fdinfo> record = platform.socketInfo(pid, fd);
    return record ? decoded(*record) : "nothing";
  };
  EXPECT_EQ(query(42, 3), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
  EXPECT_EQ(query(42, 10), "UDP IPv6 ::1:53 :::0 CLOSED");
  EXPECT_TRUE(query(42, 5).starts_with("? ?")) << "a unix socket has no internet family";
  EXPECT_EQ(query(42, 4), "nothing");   // a pipe
  EXPECT_EQ(query(42, 12), "nothing");  // a file
  EXPECT_EQ(query(42, 13), "nothing");  // closed, or never open

  ::unlink((fixture.dir.path() + "/42/net/tcp").c_str());
  EXPECT_EQ(query(43, 7), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");  // same namespace
  // 44 is in another namespace now, but holds socket 1001 of the first: it is found there.
  EXPECT_EQ(query(44, 3), "TCP IPv4 127.0.0.1:631 0.0.0.0:0 LISTENING");
}

TEST(LinuxPlatformTest, TakesTheSnapshotWhenThePidsAreListed) {
  SocketFixture fixture;
  LinuxPlatform platform(socketEnvironment(fixture));
  std::vector<int32_t> pids = platform.listAllPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int32_t>{42, 43, 44}));
  // What the listing read is what the answers give, whatever became of the tree since.
  std::filesystem::remove_all(fixture.dir.path() + "/42");
  EXPECT_EQ(platform.descriptors(42).size(), 8u);
  std::optional<socket_fdinfo> record = platform.socketInfo(42, 10);
  ASSERT_TRUE(record);
  EXPECT_EQ(decoded(*record), "UDP IPv6 ::1:53 :::0 CLOSED");
  // A new listing is a new snapshot.
  platform.listAllPids();
  EXPECT_TRUE(platform.descriptors(42).empty());
  EXPECT_FALSE(platform.socketInfo(42, 10));
}

TEST(LinuxPlatformTest, LetsGoOfTheSnapshotOnceItIsRecorded) {
  SocketFixture fixture;
  LinuxPlatform platform(socketEnvironment(fixture));
  platform.listAllPids();
  std::filesystem::remove_all(fixture.dir.path() + "/42");
  EXPECT_EQ(platform.descriptors(43).size(), 1u);
  EXPECT_TRUE(platform.socketInfo(43, 7));
  platform.snapshotRecorded();
  // Asked all the same, it reads the tree as it is now.
  EXPECT_TRUE(platform.descriptors(42).empty());
  EXPECT_FALSE(platform.socketInfo(42, 10));
  EXPECT_EQ(platform.descriptors(43).size(), 1u);
}

TEST(LinuxPlatformTest, ProcessesThatShareADescriptorTableAreReadOnceThroughTheFirst) {
  // A child's table, large enough to be compared first, shared by two processes it makes with
  // CLONE_FILES; a third it makes by fork has a copy of it.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t maker = ::fork();
  if (maker == 0) {
    for (int i = 0; i < 100; ++i) ::open("/dev/null", O_RDONLY);
    const unsigned long sharing = CLONE_FILES;
    for (unsigned long flags : {sharing, sharing, 0ul}) {
      long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0);
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
      }
      auto child = static_cast<int32_t>(pid);
      if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<pid_t> children(3);
  for (pid_t& child : children) ASSERT_EQ(::read(report[0], &child, sizeof child), 4);
  ::close(report[0]);

  LinuxPlatform platform(liveEnvironment());
  std::vector<int32_t> pids = platform.listAllPids();
  // The table is read through the first of the three in the listing; the others share it.
  std::vector<pid_t> sharing{maker, children[0], children[1]};
  auto listed = [&](pid_t pid) { return std::find(pids.begin(), pids.end(), pid) - pids.begin(); };
  std::sort(sharing.begin(), sharing.end(),
            [&](pid_t a, pid_t b) { return listed(a) < listed(b); });
  EXPECT_EQ(platform.descriptorsSharedWith(sharing[0]), std::nullopt);
  EXPECT_EQ(platform.descriptorsSharedWith(sharing[1]), sharing[0]);
  EXPECT_EQ(platform.descriptorsSharedWith(sharing[2]), sharing[0]);
  EXPECT_EQ(platform.descriptorsSharedWith(children[2]), std::nullopt);
  EXPECT_EQ(platform.descriptors(sharing[2]).size(), platform.descriptors(sharing[0]).size());
  EXPECT_GT(platform.descriptors(sharing[0]).size(), 100u);
  for (pid_t pid : {children[0], children[1], children[2], maker}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(LinuxPlatformTest, AnswersForItsOwnProcessLikeTheSystemDoes) {
  LinuxPlatform platform(liveEnvironment());
  BsdRecord record = platform.bsdInfo(::getpid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(std::filesystem::path(platform.executablePath(::getpid()).value_or("")),
            std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<int32_t> pids = platform.listAllPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

}  // namespace
}  // namespace parentry
