/*
 * Each test lists fake processes on a FakePlatform, runs the whole snapshot in the
 * ProcessCollector constructor and then reads the records, nodes and queries it leaves behind. The
 * fake answers from what was added before construction, so processes, clock and UTC offset have to
 * be set first. Records come back sorted by start instant, which is why tests either look a pid up
 * or choose start times that fix its position. Two side channels are checked as well: the text
 * printed to the StringSink and, where the order or number of platform queries matters, the fake's
 * log of calls.
 */
#include "snapshot/process_collector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fake_platform.h"
#include "testing/socket_record_builder.h"
#include "text/text_sink.h"

namespace parentry {
namespace {

// Builds a launch-job dump in which nothing but the path varies, so a case that expects no launch
// job is decided by the path's text and not by the shape of the dump around it.
std::string dumpWithPath(const std::string& path) {
  return "com.example.job = {\n\tactive count = 1\n\tpath = " + path + "\n\tstate = running\n}\n";
}

// Keeps the stored order, so comparing the result with a literal list checks the sorting, the
// number of records and the absence of left-out pids in one step.
std::vector<int64_t> pidsOf(const ProcessCollector& pc) {
  std::vector<int64_t> pids;
  for (const Process& process : pc.processes()) pids.push_back(process.pid);
  return pids;
}

// The table fixes the precedence of the parent sources: application services, then the responsible
// process, then the BSD parent, then pid 1 when that parent is not in the snapshot. A candidate
// that is 0, the process itself, not in the snapshot or younger than the child falls through to
// the next source. A launch job comes last and replaces the source label and the plist but leaves
// the chosen pid: with BSD parent 7 and the path "/a b.plist" the parent stays 7 and the source
// becomes "launchd_xpc".
TEST(ProcessCollectorTest, AppliesTheTrueParentRuleAndTheLaunchJobOverride) {
  struct Case {
    const char* name;
    FakeProcess process;  // pid 100; pids 1, 7, 40, 50 and 60 (started in 2027) exist too
    int64_t trueParentPid;
    std::string source;
    std::optional<std::string> plist;
  } cases[] = {
      {"neutral answers", {.pid = 100, .ppid = 7}, 7, "parent_process", {}},
      {"application services",
       {.pid = 100, .ppid = 7, .parentPsn = packPsn(0, 40)},
       40,
       "application_services",
       {}},
      {"application services parent 1 is none",
       {.pid = 100, .ppid = 7, .parentPsn = packPsn(0, 1)},
       7,
       "parent_process",
       {}},
      {"parent serial number of no live process",
       {.pid = 100, .ppid = 7, .parentPsn = packPsn(0, 99)},
       7,
       "parent_process",
       {}},
      {"responsible process",
       {.pid = 100, .ppid = 7, .responsible = 50},
       50,
       "responsible_pid",
       {}},
      {"responsible pid 0 is no process",
       {.pid = 100, .ppid = 7, .responsible = 0},
       7,
       "parent_process",
       {}},
      {"a responsible process outside the snapshot is passed over",
       {.pid = 100, .ppid = 7, .responsible = 999},
       7,
       "parent_process",
       {}},
      // As the kernel reparents an orphan; the ended parent is still its BSD parent.
      {"a BSD parent outside the snapshot gives pid 1",
       {.pid = 100, .ppid = 999},
       1,
       "missing_parent",
       {}},
      {"so does a pid namespace's outside (parent 0)",
       {.pid = 100, .ppid = 0},
       1,
       "missing_parent",
       {}},
      {"a responsible process before a missing BSD parent",
       {.pid = 100, .ppid = 999, .responsible = 50},
       50,
       "responsible_pid",
       {}},
      {"a system process keeps its parent, outside or not",
       {.pid = 100, .ppid = 0, .system = true, .name = "kthreadd"},
       0,
       "parent_process",
       {}},
      {"a launch job's process with a missing parent",
       {.pid = 100, .ppid = 999, .launchdDump = dumpWithPath("/a.plist")},
       1,
       "launchd_xpc",
       "/a.plist"},
      {"responsible is itself",
       {.pid = 100, .ppid = 7, .responsible = 100},
       7,
       "parent_process",
       {}},
      {"a parent started after its child is passed over",
       {.pid = 100, .ppid = 7, .start = 1700000000, .responsible = 60},
       7,
       "parent_process",
       {}},
      {"a process of unknown start may have any parent",
       {.pid = 100, .ppid = std::nullopt, .responsible = 60},
       60,
       "responsible_pid",
       {}},
      {"application services before responsible",
       {.pid = 100, .ppid = 7, .responsible = 50, .parentPsn = packPsn(0, 40)},
       40,
       "application_services",
       {}},
      {"launch job overrides the label only",
       {.pid = 100,
        .ppid = 7,
        .parentPsn = packPsn(0, 40),
        .launchdDump = dumpWithPath("/Library/LaunchDaemons/x.plist")},
       40,
       "launchd_xpc",
       "/Library/LaunchDaemons/x.plist"},
      {"launch job over the BSD parent",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/a b.plist")},
       7,
       "launchd_xpc",
       "/a b.plist"},
      {"upper-case ending ignored",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/x.PLIST")},
       7,
       "parent_process",
       {}},
      {"ending without the dot ignored",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/Library/LaunchDaemons/xplist")},
       7,
       "parent_process",
       {}},
      {"suffix after .plist ignored",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/x.plist.bak")},
       7,
       "parent_process",
       {}},
      {"XPC bundle ignored",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/System/x.xpc")},
       7,
       "parent_process",
       {}},
      {"ill-formed dump ignored",
       {.pid = 100, .ppid = 7, .launchdDump = dumpWithPath("/x\xff.plist")},
       7,
       "parent_process",
       {}},
      {"unreadable BSD record", {.pid = 100, .ppid = std::nullopt}, 1, "parent_process", {}},
  };
  // A fresh platform for each case keeps pid 100 unique and stops one case's answers from reaching
  // the next.
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.add({.pid = 1, .ppid = 0});
    platform.add({.pid = 7});
    platform.add({.pid = 40});
    platform.add({.pid = 50});
    // This start lies after the 1700000000 given to pid 100 in the younger-parent case, so pid 60
    // is refused there. When the record of pid 100 is unreadable there is no start to compare
    // with, and the same pid 60 is accepted.
    platform.add({.pid = 60, .start = 1800000000});
    platform.add(c.process);
    StringSink out;
    ProcessCollector pc(platform, out);
    // The position of pid 100 depends on its start time, which differs between cases, so it is
    // searched for instead of indexed.
    auto p = std::find_if(pc.processes().begin(), pc.processes().end(),
                          [](const Process& process) { return process.pid == 100; });
    // This has to be a fatal check, because the lines below dereference the iterator.
    ASSERT_NE(p, pc.processes().end()) << c.name;
    EXPECT_EQ(p->trueParentPid, c.trueParentPid) << c.name;
    EXPECT_EQ(p->source, c.source) << c.name;
    // The node carries its own copy of the label, which must agree with the record's after a
    // launch job has replaced it.
    EXPECT_EQ(p->node->source, c.source) << c.name;
    EXPECT_EQ(p->submittedByPlist, c.plist.value_or("")) << c.name;
    // Choosing another parent must not rewrite the BSD parent: with ppid 999 the true parent
    // becomes 1 while ppid stays 999. An unreadable BSD record is stored as parent 1, hence the
    // fallback value.
    EXPECT_EQ(p->ppid, c.process.ppid.value_or(1)) << c.name << ": the BSD parent stays";
    // A responsible pid that is 0, unknown to the snapshot or the process itself is an answer and
    // prints nothing; a line appears when the query itself fails.
    EXPECT_EQ(out.text, "") << c.name;
  }
}

// The two kinds of candidate are judged differently when both processes have unique ids. A BSD
// parent must have exactly the id the child names as its parent's: 51 against 51 is kept, 52
// against 51 is refused. A responsible or application-services parent needs a lower id than the
// child: 51 below 101 is kept even though its clock start 2000 is after 1500, and 151 is refused
// even though its start 1000 is before it. If either side lacks ids, start times decide to the
// microsecond, and an equal or unknown start keeps the candidate.
TEST(ProcessCollectorTest, JudgesAParentByItsUniqueIdWhereTheKernelKeepsThemElseByItsStart) {
  // Pid 50 is the candidate parent of pid 100: its BSD parent, its responsible process or its
  // application-services parent. Pid 1 started before both.
  constexpr uint64_t kSecond = 1700000000;
  struct Case {
    const char* name;
    FakeProcess parent;  // pid 50
    FakeProcess child;   // pid 100
    int64_t ppid;        // as settled, the parent in the standard tree
    int64_t trueParentPid;
    std::string source;
  } cases[] = {
      {"a BSD parent 0.9 s younger in the same second is passed over",
       {.pid = 50, .start = kSecond, .startMicros = 950'000},
       {.pid = 100, .ppid = 50, .start = kSecond, .startMicros = 50'000},
       1,
       1,
       "parent_process"},
      {"a BSD parent started in the same tick is kept",
       {.pid = 50, .start = kSecond, .startMicros = 10'000},
       {.pid = 100, .ppid = 50, .start = kSecond, .startMicros = 10'000},
       50,
       50,
       "parent_process"},
      {"a BSD parent a microsecond older is kept",
       {.pid = 50, .start = kSecond, .startMicros = 999'999},
       {.pid = 100, .ppid = 50, .start = kSecond + 1},
       50,
       50,
       "parent_process"},
      {"a responsible process 0.9 s younger in the same second is passed over",
       {.pid = 50, .start = kSecond, .startMicros = 950'000},
       {.pid = 100, .start = kSecond, .startMicros = 50'000, .responsible = 50},
       1,
       1,
       "parent_process"},
      {"an application-services parent 0.9 s younger in the same second is passed over",
       {.pid = 50, .start = kSecond, .startMicros = 950'000},
       {.pid = 100, .start = kSecond, .startMicros = 50'000, .parentPsn = packPsn(0, 50)},
       1,
       1,
       "parent_process"},
      {"a parent of unknown start is kept",
       {.pid = 50, .ppid = std::nullopt},
       {.pid = 100, .ppid = 50, .start = kSecond},
       50,
       50,
       "parent_process"},
      {"a child of unknown start keeps any parent",
       {.pid = 50, .start = kSecond},
       {.pid = 100, .ppid = std::nullopt, .responsible = 50},
       1,
       50,
       "responsible_pid"},
      // Where the kernel keeps the ids of both, they alone judge the BSD parent.
      {"matching ids keep a BSD parent that the wall clock, set back, shows younger",
       {.pid = 50, .start = 2000, .uniqueId = 51, .parentUniqueId = 1},
       {.pid = 100, .ppid = 50, .start = 1500, .uniqueId = 101, .parentUniqueId = 51},
       50,
       50,
       "parent_process"},
      {"other ids pass over a BSD parent that the wall clock shows older: its pid was reused",
       {.pid = 50, .start = 1000, .uniqueId = 52, .parentUniqueId = 1},
       {.pid = 100, .ppid = 50, .start = 1500, .uniqueId = 101, .parentUniqueId = 51},
       1,
       1,
       "parent_process"},
      {"a lower id keeps a responsible process that the wall clock, set back, shows younger",
       {.pid = 50, .start = 2000, .uniqueId = 51, .parentUniqueId = 1},
       {.pid = 100, .start = 1500, .uniqueId = 101, .parentUniqueId = 1, .responsible = 50},
       1,
       50,
       "responsible_pid"},
      {"a lower id keeps an application-services parent that the wall clock shows younger",
       {.pid = 50, .start = 2000, .uniqueId = 51, .parentUniqueId = 1},
       {.pid = 100,
        .start = 1500,
        .uniqueId = 101,
        .parentUniqueId = 1,
        .parentPsn = packPsn(0, 50)},
       1,
       50,
       "application_services"},
      {"a higher id passes over a responsible process that the clock shows older: its pid was "
       "reused",
       {.pid = 50, .start = 1000, .uniqueId = 151, .parentUniqueId = 1},
       {.pid = 100, .start = 1500, .uniqueId = 101, .parentUniqueId = 1, .responsible = 50},
       1,
       1,
       "parent_process"},
      {"a higher id passes over an application-services parent that the clock shows older",
       {.pid = 50, .start = 1000, .uniqueId = 151, .parentUniqueId = 1},
       {.pid = 100,
        .start = 1500,
        .uniqueId = 101,
        .parentUniqueId = 1,
        .parentPsn = packPsn(0, 50)},
       1,
       1,
       "parent_process"},
      {"ids of the child alone: the clock judges the responsible process",
       {.pid = 50, .start = 2000},
       {.pid = 100, .start = 1500, .uniqueId = 101, .responsible = 50},
       1,
       1,
       "parent_process"},
      {"ids of the child alone: the start times judge",
       {.pid = 50, .start = 2000},
       {.pid = 100, .ppid = 50, .start = 1500, .uniqueId = 101, .parentUniqueId = 51},
       1,
       1,
       "parent_process"},
      {"ids of the parent alone: the start times judge",
       {.pid = 50, .start = 2000, .uniqueId = 51, .parentUniqueId = 1},
       {.pid = 100, .ppid = 50, .start = 1500},
       1,
       1,
       "parent_process"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    // Start 0 puts pid 1 before the smallest start in the table, 1000, so it can serve as the
    // fallback parent in each case.
    platform.add({.pid = 1, .ppid = 0, .start = 0});
    platform.add(c.parent);
    platform.add(c.child);
    StringSink out;
    ProcessCollector pc(platform, out);
    auto p = std::find_if(pc.processes().begin(), pc.processes().end(),
                          [](const Process& process) { return process.pid == 100; });
    ASSERT_NE(p, pc.processes().end()) << c.name;
    // A BSD parent that is in the snapshot but refused is replaced by 1 in ppid too, and the
    // source remains "parent_process". That differs from a parent absent from the snapshot, which
    // stays in ppid and gives the source "missing_parent".
    EXPECT_EQ(p->ppid, c.ppid) << c.name;
    EXPECT_EQ(p->trueParentPid, c.trueParentPid) << c.name;
    EXPECT_EQ(p->source, c.source) << c.name;
  }
}

// A responsible value of -1 makes the fake's query fail. The collector then takes the process as
// its own responsible process, which the parent rule skips, so the BSD parent is used.
TEST(ProcessCollectorTest, AFailedResponsibleQueryPrintsOneLineAndFallsThrough) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 10});
  platform.add({.pid = 123, .ppid = 1, .start = 20, .responsible = -1});
  platform.add({.pid = 77, .ppid = 123, .start = 30, .responsible = -1});
  StringSink out;
  ProcessCollector pc(platform, out);
  // Pid 123 is reported before pid 77, which shows that the lines follow the snapshot and not the
  // pid numbers.
  EXPECT_EQ(out.text,
            "Error getting responsible pid for process 123. Setting to responsible pid to itself\n"
            "Error getting responsible pid for process 77. Setting to responsible pid to itself\n");
  // Index 2 is pid 77, since its start of 30 is the latest of the three.
  EXPECT_EQ(pc.processes()[2].responsiblePid, 77);
  EXPECT_EQ(pc.processes()[2].trueParentPid, 123);
  EXPECT_EQ(pc.processes()[2].source, "parent_process");
}

TEST(ProcessCollectorTest, FillsEveryFieldAndFallsBackWhereLookupsFail) {
  FakePlatform platform;
  // This is the start that the unreadable pid 5 receives. The fraction shows where it is kept and
  // where it is dropped: the text has whole seconds, while getTimestamp() returns it in full.
  platform.clock = 1700000123.9;
  // One hour east of UTC: 1700000000 is 22:13:20 UTC and is shown as 23:13:20.
  platform.utcOffset = [](int64_t) { return int64_t{3600}; };
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 0, .ppid = 0, .start = 0, .path = "/kernel"});  // pid 0 gets no record
  platform.add({.pid = 5, .ppid = std::nullopt, .path = std::nullopt});
  // The library's text ends at its first NUL.
  platform.add({.pid = 6,
                .ppid = 1,
                .start = 1699999999,
                .path = std::string("/bad\xff\xfe utf8") + '\0' + "/etc/passwd"});
  StringSink out;
  ProcessCollector pc(platform, out, {.timestamps = true});

  // Pid 6 started one second before pid 1, and pid 5 is placed by the clock, 123.9 seconds after
  // pid 1. Pid 0 was listed but is absent.
  ASSERT_EQ(pidsOf(pc), (std::vector<int64_t>{6, 1, 5}));
  const Process& launchd = pc.processes()[1];
  EXPECT_EQ(launchd.ppid, 0);
  EXPECT_EQ(launchd.path, "/sbin/launchd");
  EXPECT_EQ(launchd.timestamp, "2023-11-14 23:13:20");
  EXPECT_EQ(launchd.submittedByPid, 0);
  EXPECT_EQ(launchd.node->pid, 1);
  EXPECT_EQ(launchd.node->path, "/sbin/launchd");
  EXPECT_EQ(launchd.node->displayString, "/sbin/launchd");
  EXPECT_EQ(launchd.node->timestamp, launchd.timestamp);
  // The node shows the record's texts themselves.
  EXPECT_TRUE(launchd.node->path.sameBlock(launchd.path));
  EXPECT_TRUE(launchd.node->displayString.sameBlock(launchd.path));
  EXPECT_TRUE(launchd.node->timestamp.sameBlock(launchd.timestamp));
  // The collector makes nodes but does not link them into a tree, so the children are still empty
  // here.
  EXPECT_TRUE(launchd.node->children.empty());
  EXPECT_TRUE(launchd.network->records().empty());

  const Process& vanished = pc.processes()[2];
  EXPECT_EQ(vanished.ppid, 1);
  EXPECT_EQ(vanished.path, "unknown");
  // 123 seconds after 23:13:20 is 23:15:23; the remaining 0.9 is cut off, not rounded up.
  EXPECT_EQ(vanished.timestamp, "2023-11-14 23:15:23");  // the time of the lookup
  // Each ill-formed byte becomes one replacement character, so two bytes give two of them, and the
  // text behind the NUL is gone.
  EXPECT_EQ(pc.processes()[0].path, "/bad\uFFFD\uFFFD utf8");

  EXPECT_EQ(pc.getNodeForPid(0), nullptr);
  EXPECT_EQ(pc.getNodeForPid(42), nullptr);
  EXPECT_EQ(pc.getNodeForPid(5), vanished.node);
  EXPECT_EQ(pc.getPPID(6), 1);
  // The query reports that the BSD parent is unreadable, whereas the stored record holds the
  // fallback 1. Callers that must tell the two apart need the query.
  EXPECT_EQ(pc.getPPID(5), std::nullopt);
  EXPECT_EQ(pc.getTimestamp(5), 1700000123.9);
  EXPECT_EQ(pc.getPath(5), "unknown");
}

TEST(ProcessCollectorTest, TheQueriesOfAProcessSayWhatItsRecordShows) {
  // The snapshot makes its records through the same queries: a system process without an
  // executable shows its name, an unreadable record parent 1 and the time of the lookup.
  FakePlatform platform;
  // A quarter of a second is exact in binary, so the doubles can be compared for equality below.
  platform.clock = 1700000123.25;
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/init"});
  platform.add({.pid = 2, .ppid = 0, .start = 1700000000, .system = true, .name = "kthreadd"});
  // A system process that does have an executable shows its path; the name in brackets is used
  // when there is none.
  platform.add({.pid = 3, .ppid = 1, .start = 1700000001, .path = "/sbin/x", .system = true});
  // The 7 microseconds must not appear in getTimestamp(), which gives 1700000002 for this process.
  platform.add({.pid = 4, .ppid = 1, .start = 1700000002, .startMicros = 7, .path = "/bin/a"});
  platform.add({.pid = 5, .ppid = std::nullopt, .path = std::nullopt});
  StringSink out;
  ProcessCollector pc(platform, out);
  struct Case {
    int64_t pid;
    std::string path;
    std::optional<int64_t> ppid;
    double timestamp;
  };
  const Case cases[] = {
      {1, "/sbin/init", 0, 1700000000},
      {2, "[kthreadd]", 0, 1700000000},
      {3, "/sbin/x", 1, 1700000001},
      {4, "/bin/a", 1, 1700000002},
      {5, "unknown", std::nullopt, 1700000123.25},
  };
  for (const Case& c : cases) {
    const Process* record = nullptr;
    for (const Process& process : pc.processes()) {
      if (process.pid == c.pid) record = &process;
    }
    ASSERT_NE(record, nullptr) << c.pid;
    EXPECT_EQ(pc.getPath(c.pid), c.path) << c.pid;
    EXPECT_EQ(record->path, c.path) << c.pid;
    EXPECT_EQ(pc.getPPID(c.pid), c.ppid) << c.pid;
    EXPECT_EQ(record->ppid, c.ppid.value_or(1)) << c.pid;
    EXPECT_EQ(pc.getTimestamp(c.pid), c.timestamp) << c.pid;
    // The record's startTime holds whole seconds, so for pid 5 the expected 1700000123.25 is cut
    // to 1700000123.
    EXPECT_EQ(record->startTime, static_cast<int64_t>(c.timestamp)) << c.pid;
  }
}

TEST(ProcessCollectorTest, MakesTheStartTimeTextsOnlyWhenAsked) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 1700000000, .path = "/sbin/launchd"});
  platform.add({.pid = 5, .ppid = std::nullopt});
  StringSink out;
  ProcessCollector pc(platform, out);
  for (const Process& process : pc.processes()) {
    EXPECT_EQ(process.timestamp, "") << process.pid;
    EXPECT_EQ(process.node->timestamp, "") << process.pid;
    // Pid 5 is exempt because its BSD record is unreadable, so it has no known start whether or
    // not texts are made.
    EXPECT_TRUE(process.startTimeKnown || process.pid == 5) << "the instant is kept all the same";
  }
}

TEST(ProcessCollectorTest, AsksEachProcessInTurnInTheFixedOrder) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0});
  platform.add({.pid = 9, .gone = true});  // its record says it has gone: nothing more is asked
  platform.add({.pid = 8});
  StringSink out;
  ProcessCollector pc(platform, out);
  // One process is asked everything before the next one is begun, and the two queries about the
  // whole machine come last, once each. "shares" must precede "fds", because its answer decides
  // whether the descriptors need reading at all. Pid 9 stops after "bsd 9". Adding, dropping or
  // moving a platform query in the collector changes this list.
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{
                "list",   "bsd 1",     "ids 1",  "responsible 1", "psn 1", "pidfor 0 0",
                "path 1", "launchd 1", "unit 1", "shares 1",      "fds 1", "held 1",
                "bsd 9",  "bsd 8",     "ids 8",  "responsible 8", "psn 8", "pidfor 0 0",
                "path 8", "launchd 8", "unit 8", "shares 8",      "fds 8", "held 8",
                "unheld", "recorded"}));
}

// What is compared is the start instant as a number; the snapshot is taken without timestamp
// texts.
TEST(ProcessCollectorTest, SortsStablyByTimestampText) {
  FakePlatform platform;
  // Many processes listed in the same second keep the order of the listing, not that of their
  // pids (enough of them that an unstable sort would reorder them).
  std::vector<int64_t> sameSecond;
  for (int32_t i = 0; i < 60; ++i) {
    // 37 and 60 have no common factor, so the 60 values are distinct and cover 1000 to 1059 in
    // mixed order: 1000, 1037, 1014, 1051 and so on. A sort that fell back on the pid would be
    // noticed.
    int32_t pid = 1000 + (i * 37) % 60;
    sameSecond.push_back(pid);
    platform.add({.pid = pid, .start = 2000});
    // Listed in the middle of the run but an hour younger, at 5600, so the sort has to lift it out
    // without disturbing its neighbours.
    if (i == 30) platform.add({.pid = 4, .start = 2000 + 3600});
  }
  platform.add({.pid = 1, .ppid = 0, .start = 1000});
  platform.add({.pid = 2, .start = 1999});
  // The latest start times give the longest texts (24 characters), compared to their end.
  platform.add({.pid = 9, .start = 1'000'000'000'000'000});
  platform.add({.pid = 8, .start = 999'999'999'999'999});
  StringSink out;
  ProcessCollector pc(platform, out);
  std::vector<int64_t> expected{1, 2};
  expected.insert(expected.end(), sameSecond.begin(), sameSecond.end());
  expected.insert(expected.end(), {4, 8, 9});
  EXPECT_EQ(pidsOf(pc), expected);
}

TEST(ProcessCollectorTest, SortsByTheMicrosecondAndAnUnknownStartByTheTimeOfItsLookup) {
  FakePlatform platform;
  platform.clock = 1700000000.9;  // when the unreadable record of pid 5 is looked up
  platform.add({.pid = 1, .ppid = 0, .start = 1600000000});
  platform.add({.pid = 4, .start = 1700000000, .startMicros = 950'000});
  platform.add({.pid = 5, .ppid = std::nullopt});
  platform.add({.pid = 3, .start = 1700000000, .startMicros = 500'000});
  platform.add({.pid = 2, .start = 1700000000, .startMicros = 500'000});
  platform.add({.pid = 6, .start = 1700000000});
  StringSink out;
  ProcessCollector pc(platform, out);
  // Within second 1700000000 the fractions are .0 for pid 6, .5 for pids 3 and 2, .9 for pid 5 by
  // the clock and .95 for pid 4. The tie at .5 keeps 3 before 2, as they were listed.
  EXPECT_EQ(pidsOf(pc), (std::vector<int64_t>{1, 6, 3, 2, 5, 4}));
  ProcessCollector withTexts(platform, out, {.timestamps = true});
  // Indexes 4 and 5 are pids 5 and 4, which are 0.05 seconds apart; their equal texts show that
  // the order cannot have come from the text.
  EXPECT_EQ(withTexts.processes()[4].timestamp, withTexts.processes()[5].timestamp)
      << "the text is in seconds";
}

TEST(ProcessCollectorTest, OrdersByTheInstantWhereverTheLocalTimeTextRunsBackwards) {
  // The offset changes at kChange; pid 2 starts after pid 3, whose local text is later.
  constexpr int64_t kChange = 1700000000;
  // In the first case pid 3 starts at 21:43:20 UTC, plus two hours 23:43:20, and pid 2 at 22:33:20
  // UTC, plus one hour 23:33:20. The later process thus has the smaller text. In the second case
  // the texts differ by more than a day in the wrong direction.
  struct Case {
    const char* name;
    int64_t before, after;  // the offsets on either side of the change
    std::string earlierText, laterText;
  } cases[] = {
      {"the end of daylight-saving time", 7200, 3600, "2023-11-14 23:43:20", "2023-11-14 23:33:20"},
      {"a TZ that jumps a day back", 14 * 3600, -12 * 3600, "2023-11-15 11:43:20",
       "2023-11-14 10:33:20"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.utcOffset = [&](int64_t t) { return t < kChange ? c.before : c.after; };
    platform.add({.pid = 1, .ppid = 0, .start = kChange - 3600});
    // Added before pid 3, so neither the listing order nor the pid order can produce the expected
    // 1, 3, 2.
    platform.add({.pid = 2, .start = kChange + 1200});
    platform.add({.pid = 3, .start = kChange - 1800});
    StringSink out;
    ProcessCollector pc(platform, out, {.timestamps = true});
    EXPECT_EQ(pidsOf(pc), (std::vector<int64_t>{1, 3, 2})) << c.name;
    EXPECT_EQ(pc.processes()[1].timestamp, c.earlierText) << c.name << ": the text is shown as is";
    EXPECT_EQ(pc.processes()[2].timestamp, c.laterText) << c.name;
  }
}

TEST(ProcessCollectorTest, AProcessThatEndedAfterTheListingIsLeftOut) {
  // A record that cannot be read keeps its fallbacks; one whose process has gone is no record.
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 5, .ppid = std::nullopt, .path = std::nullopt});
  // Its start and path are readable, so it is dropped because it is marked gone and not for lack
  // of data.
  platform.add({.pid = 6, .ppid = 1, .start = 200, .path = "/bin/gone", .gone = true});
  platform.add({.pid = 7, .ppid = 6, .start = 300, .path = "/bin/child"});
  StringSink out;
  ProcessCollector pc(platform, out);
  // Pid 7 is placed by its start of 300; pid 5 is last because its unknown start is replaced by
  // the fake's clock.
  EXPECT_EQ(pidsOf(pc), (std::vector<int64_t>{1, 7, 5}));
  EXPECT_EQ(pc.getNodeForPid(6), nullptr);
  EXPECT_EQ(pc.processes()[2].path, "unknown");
  // The child of the process that has gone lives on: it hangs under pid 1, as the kernel has
  // reparented it by now, and says why; its BSD parent is still the one it had.
  EXPECT_EQ(pc.processes()[1].trueParentPid, 1);
  EXPECT_EQ(pc.processes()[1].source, "missing_parent");
  EXPECT_EQ(pc.processes()[1].ppid, 6);
}

// Sharing depends on the other process's record having been made already, so pid 10 is listed
// before pid 11. Pid 12 names a process without a record and therefore has its own descriptors
// read.
TEST(ProcessCollectorTest, ProcessesThatShareADescriptorTableShareOneListOfItsSockets) {
  FakePlatform platform;
  FakeRecord udp = makeSocketRecord({.kind = kSockInfoIn, .localPort = 53});
  platform.add({.pid = 1, .ppid = 0, .start = 100});
  platform.add({.pid = 10, .start = 200, .descriptors = {{.fd = 3, .record = udp}}});
  platform.add({.pid = 11, .start = 300, .sharesDescriptorsWith = 10});
  platform.add({.pid = 12, .start = 400, .sharesDescriptorsWith = 99});  // not in the snapshot
  StringSink out;
  ProcessCollector pc(platform, out);
  const std::vector<Process>& processes = pc.processes();
  ASSERT_EQ(pidsOf(pc), (std::vector<int64_t>{1, 10, 11, 12}));
  ASSERT_EQ(processes[1].network->records().size(), 1u);
  // This compares the two handles and not their contents: both records refer to one list, so a
  // change made through one is seen through the other.
  EXPECT_EQ(processes[2].network, processes[1].network);
  EXPECT_TRUE(processes[3].network->records().empty());
  std::vector<std::string> asked;
  for (const std::string& call : platform.calls) {
    if (call.starts_with("fds") || call.starts_with("socket")) asked.push_back(call);
  }
  // There is no "fds 11": the shared list is taken over without another read. The one socket query
  // belongs to descriptor 3 of pid 10.
  EXPECT_EQ(asked, (std::vector<std::string>{"fds 1", "fds 10", "socket 10 3", "fds 12"}));
}

TEST(ProcessCollectorTest, RecordsOfOneExecutableShareOneTextOfItsPath) {
  FakePlatform platform;
  platform.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  platform.add({.pid = 10, .start = 200, .path = "/usr/bin/sleep"});
  platform.add({.pid = 11, .start = 300, .path = "/usr/bin/sleep"});
  // The path is cut at its NUL before an existing text is looked up, so this process finds the one
  // made for pid 10. Looking it up by the raw bytes would give it a text of its own.
  platform.add({.pid = 12, .start = 400, .path = std::string("/usr/bin/sleep") + '\0' + "/x"});
  // It has the shared path as a prefix, so a lookup that compared no further than the shorter text
  // would confuse the two.
  platform.add({.pid = 13, .start = 500, .path = "/usr/bin/sleeper"});
  StringSink out;
  ProcessCollector pc(platform, out);
  const std::vector<Process>& processes = pc.processes();
  ASSERT_EQ(pidsOf(pc), (std::vector<int64_t>{1, 10, 11, 12, 13}));
  EXPECT_TRUE(processes[1].path.sameBlock(processes[2].path));
  EXPECT_TRUE(processes[1].path.sameBlock(processes[3].path)) << "the same text as shown";
  EXPECT_EQ(processes[4].path, "/usr/bin/sleeper");
  EXPECT_FALSE(processes[1].path.sameBlock(processes[4].path));
  EXPECT_FALSE(processes[0].path.sameBlock(processes[1].path));
}

TEST(ProcessCollectorTest, AnEmptyListingGivesAnEmptySnapshot) {
  FakePlatform platform;
  StringSink out;
  ProcessCollector pc(platform, out);
  EXPECT_TRUE(pc.processes().empty());
  EXPECT_EQ(pc.getNodeForPid(1), nullptr);
}

TEST(ProcessCollectorTest, FindsTheFirstRecordOfAPidInStoredOrder) {
  // Pids close together are looked up in a table, pids far apart in a hash map.
  for (int32_t other : {8, 2'000'000'000}) {
    FakePlatform platform;
    platform.add({.pid = 7, .start = 50});
    // Listed second but started first, so it becomes record 0: "first" refers to the order after
    // sorting, not to the listing.
    platform.add({.pid = 7, .start = 40});
    platform.add({.pid = other, .start = 60});
    StringSink out;
    ProcessCollector pc(platform, out);
    EXPECT_EQ(pc.getNodeForPid(7), pc.processes()[0].node) << other;
    // Records with the same pid still have separate nodes; the lookup reaches the first of them.
    EXPECT_NE(pc.processes()[0].node, pc.processes()[1].node) << other;
  }
}

TEST(ProcessCollectorTest, ItsNodesLieSideBySideAndOutliveIt) {
  FakePlatform platform;
  for (int32_t pid = 1; pid <= 3; ++pid) {
    // Equal starts keep the listing order, so pids 1, 2 and 3 stay at indexes 0, 1 and 2.
    platform.add({.pid = pid, .ppid = 1, .start = 1000, .path = "/bin/p" + std::to_string(pid)});
  }
  StringSink out;
  // Declared outside the inner block so that these two handles survive the collector and the rest
  // of its records.
  std::shared_ptr<Node> first;
  std::shared_ptr<Node> last;
  {
    ProcessCollector pc(platform, out);
    ASSERT_EQ(pc.processes().size(), 3u);
    ASSERT_NE(pc.nodeArena(), nullptr);
    for (const Process& process : pc.processes()) {
      // The list of children must allocate from the same arena as the node, or linking would place
      // its memory elsewhere.
      EXPECT_EQ(process.node->children.get_allocator().arena(), pc.nodeArena());
    }
    // Made one after the other, in the records' order.
    EXPECT_LT(pc.nodes()[0], pc.nodes()[1]);
    EXPECT_LT(pc.nodes()[1], pc.nodes()[2]);
    first = pc.processes()[0].node;
    last = pc.processes()[2].node;
  }
  // The memory they were made in is still theirs.
  first->add(last);
  // Pid 2 does not appear, because no node was linked until the line above, which put pid 3
  // directly below pid 1.
  EXPECT_EQ(first->treeText({.color = false}), "/bin/p1    1\n\u2517\u2578/bin/p3    3");
}

}  // namespace
}  // namespace parentry
