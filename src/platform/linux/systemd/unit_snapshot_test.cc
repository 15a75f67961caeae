#include "platform/linux/systemd/unit_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>

#include "platform/linux/procfs/worker_pool.h"
#include "platform/posix/descriptor.h"
#include "testing/fixture_text.h"
#include "testing/scripted_unit_files.h"
#include "testing/syscall_filter.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

constexpr uint64_t kToolStart = 1000;
constexpr uint32_t kSeveral = UnitMembers::kSeveral;

ServiceUnit unit(const std::string& name) { return {name, std::nullopt, std::nullopt}; }

/// A /proc of the test's own: the tool started at kToolStart; each process's own file names
/// "own-PID.service", which the walk never does.
class ProcFixture {
 public:
  ProcFixture() {
    dir.write("self/stat", statLine(99, "parentry", 1, kToolStart));
    add(42, 'S', 500);   // older than the tool
    add(43, 'S', 1500);  // younger
    add(44, 'S', 500);
    add(45, 'S', 500);
    add(46, 'Z', 500);  // a zombie
    root = Descriptor(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  void add(int32_t pid, char state, uint64_t startTicks) {
    std::string line = statLine(pid, "x", 1, startTicks);
    line[line.find(") S ") + 2] = state;
    dir.write(std::to_string(pid) + "/stat", line);
    dir.write(std::to_string(pid) + "/cgroup",
              "0::/system.slice/own-" + std::to_string(pid) + ".service\n");
  }

  /// What the walk finds: 42 in a.service, 43 in c.service, 44 in b.service, 45 in several
  /// places, 46 in a.service, 47 in d.service.
  static UnitMembership walks(uint64_t startTicks) {
    UnitMembers members{
        {unit("a.service"), unit("b.service"), unit("c.service"), unit("d.service")},
        {{42, 0}, {43, 2}, {44, 1}, {45, kSeveral}, {46, 0}, {47, 3}}};
    return UnitMembership(members, startTicks);
  }

  TempDir dir;
  Descriptor root;
  // No manager is to be found.
  std::shared_ptr<ScriptedUnitFiles> managers = std::make_shared<ScriptedUnitFiles>();
  WorkerPool pool{1};
};

std::string unitOf(const UnitSnapshot& units, const ProcessFacts& facts, int32_t pid) {
  std::optional<ServiceUnit> found = units.unitOf(pid, facts);
  return found ? found->name : "none";
}

std::string unitOf(const UnitSnapshot& units, const ProcessTable& table, int32_t pid) {
  return unitOf(units, *table.factsOf(pid), pid);
}

TEST(UnitSnapshotTest, ChecksAfterTheWalkWhatItSaysOfProcessesReadBeforeIt) {
  ProcFixture proc;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  uint64_t toldStart = 0;
  UnitSnapshot units(proc.root.get(), proc.managers, [&](int, uint64_t startTicks) {
    toldStart = startTicks;
    released.wait();  // the walk ends only once every process has been read
    return std::optional<UnitMembership>(ProcFixture::walks(startTicks));
  });
  ProcessTable table = ProcessTable::read(proc.root.get(), proc.pool, false, &units);
  // 44 has ended since it was read, and another process has its pid.
  proc.dir.write("44/stat", statLine(44, "x", 1, 700));
  release.set_value();
  units.allRead(table, 1);
  proc.add(47, 'S', 500);
  units.awaitFiles();

  EXPECT_EQ(toldStart, kToolStart);
  EXPECT_EQ(unitOf(units, table, 42), "a.service");  // checked: still the same process
  EXPECT_FALSE(table.factsOf(42)->unitRead);
  EXPECT_EQ(unitOf(units, table, 43), "own-43.service");  // younger: its own file
  EXPECT_TRUE(table.factsOf(43)->unitRead);
  EXPECT_EQ(unitOf(units, table, 44), "none");            // the walk may have seen the other one
  EXPECT_EQ(unitOf(units, table, 45), "own-45.service");  // the walk could not tell
  // No group lists a zombie, and no thread of it runs to read its own file through.
  EXPECT_EQ(unitOf(units, table, 46), "none");
  EXPECT_TRUE(table.factsOf(46)->unitRead);
  ReaderBuffers buffers;
  ProcessFacts late = readProcess(proc.root.get(), 47, buffers, {.units = &units});
  EXPECT_EQ(unitOf(units, late, 47), "d.service");  // read after the walk
  EXPECT_FALSE(late.unitRead);
}

TEST(UnitSnapshotTest, ReadsOnlyTheFilesOfWhatTheWalkCannotTellOnceItIsDone) {
  ProcFixture proc;
  UnitSnapshot units(proc.root.get(), proc.managers, [](int, uint64_t startTicks) {
    return std::optional<UnitMembership>(ProcFixture::walks(startTicks));
  });
  while (!units.settled()) std::this_thread::yield();
  ProcessTable table = ProcessTable::read(proc.root.get(), proc.pool, false, &units);
  units.allRead(table, 1);
  units.awaitFiles();
  std::string read;
  for (int32_t pid : {42, 43, 44, 45, 46}) {
    EXPECT_TRUE(table.factsOf(pid)->unitSettled);
    if (table.factsOf(pid)->unitRead) read += std::to_string(pid) + " ";
  }
  EXPECT_EQ(read, "43 45 46 ");
  EXPECT_EQ(unitOf(units, table, 42), "a.service");
  EXPECT_EQ(unitOf(units, table, 44), "b.service");
}

TEST(UnitSnapshotTest, ReadsEveryProcesssFileWhereNoWalkCanStandIn) {
  ProcFixture proc;
  UnitSnapshot failed(proc.root.get(), proc.managers, [](int, uint64_t) { return std::nullopt; });
  ProcessTable table = ProcessTable::read(proc.root.get(), proc.pool, false, &failed);
  failed.allRead(table, 1);
  failed.awaitFiles();
  for (int32_t pid : {42, 43, 44, 45}) {
    EXPECT_EQ(unitOf(failed, table, pid), "own-" + std::to_string(pid) + ".service");
  }

  // Without the tool's own start, no walk can vouch for anything: none is made.
  ::unlink(proc.dir.file("self/stat").c_str());
  bool walked = false;
  UnitSnapshot unknown(proc.root.get(), proc.managers, [&](int, uint64_t startTicks) {
    walked = true;
    return std::optional<UnitMembership>(ProcFixture::walks(startTicks));
  });
  ProcessTable again = ProcessTable::read(proc.root.get(), proc.pool, false, &unknown);
  unknown.allRead(again, 1);
  unknown.awaitFiles();
  EXPECT_FALSE(walked);
  EXPECT_EQ(unitOf(unknown, again, 42), "own-42.service");
}

TEST(UnitSnapshotTest, WhereNoThreadStartsTheWalkIsMadeBeforeTheTableIsRead) {
  ProcFixture proc;
  bool filtered = runWhereNoThreadStarts([&] {
    std::thread::id walkedOn;
    UnitSnapshot units(proc.root.get(), proc.managers, [&](int, uint64_t startTicks) {
      walkedOn = std::this_thread::get_id();
      return std::optional<UnitMembership>(ProcFixture::walks(startTicks));
    });
    EXPECT_EQ(walkedOn, std::this_thread::get_id());
    EXPECT_TRUE(units.settled());
    ProcessTable table = ProcessTable::read(proc.root.get(), proc.pool, false, &units);
    units.allRead(table, 4);
    units.awaitFiles();
    EXPECT_EQ(unitOf(units, table, 42), "a.service");
    EXPECT_EQ(unitOf(units, table, 43), "own-43.service");
    EXPECT_EQ(unitOf(units, table, 44), "b.service");
    EXPECT_EQ(unitOf(units, table, 45), "own-45.service");
    EXPECT_FALSE(table.factsOf(42)->unitRead);
  });
  if (!filtered) GTEST_SKIP() << "cannot filter system calls here";
}

}  // namespace
}  // namespace parentry
