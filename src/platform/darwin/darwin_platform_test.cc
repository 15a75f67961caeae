// The macOS backend, run over the simulated macOS: what each call gives, each step of each
// lookup failing in turn (with everything given back), and one whole run of the tool.
#include "platform/darwin/darwin_platform.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "app/driver.h"
#include "lookups/application_services.h"
#include "lookups/launchd_query.h"
#include "platform/darwin/macos_simulation.h"
#include "testing/capturing_platform.h"
#include "testing/socket_record_builder.h"

namespace parentry {
namespace {

/// launchd's dump about a process of a job, in the format launchd writes.
std::string jobDump(const std::string& label, const std::string& plist) {
  // The path has a line of its own near the start of the dump, so a copy cut off further on still
  // gives it. The closing brace and its newline are the last two bytes; the launchd query test
  // counts on that when it inserts padding just inside the block.
  return "system/" + label + " = {\n\tactive count = 1\n\tpath = " + plist +
         "\n\ttype = LaunchDaemon\n\tstate = running\n\n\tprogram = /usr/local/bin/agent\n"
         "\targuments = {\n\t\t/usr/local/bin/agent\n\t}\n\n\tenvironment = {\n"
         "\t\tXPC_SERVICE_NAME => " +
         label +
         "\n\t}\n\n\tdomain = system\n\tpid = 80\n"
         "\tlast exit code = (never exited)\n}\n";
}

/// Nothing of the simulated system may be left in use, and nothing may have been misused.
void expectAllGivenBack(const MacosSimulation& simulation, const std::string& context) {
  // Comparing with an empty vector, and not just asking whether it is empty, makes a failure print
  // the faults themselves. The three counts are of what is still held at this moment, so call this
  // only after the calls under test have returned.
  EXPECT_EQ(simulation.faults, std::vector<std::string>{}) << context;
  EXPECT_EQ(simulation.liveXpcObjects(), 0u) << context;
  EXPECT_EQ(simulation.liveCfObjects(), 0u) << context;
  EXPECT_EQ(simulation.reservedRegions(), 0u) << context;
}

// One simulated system holds a process for each kind of answer: normal, zombie, ended after the
// listing, and a system process. Pid 12 is never added and stands for a pid that does not exist.
TEST(DarwinPlatformTest, AsksTheProcessInformationLibraryAsDocumented) {
  MacosSimulation simulation;
  simulation.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  simulation.add({.pid = 7, .ppid = 1, .start = 200, .zombie = true});
  // Each value sits at an edge. 999,999 is the largest microsecond part, and a path of 4095
  // characters with its terminator fills the 4096-byte buffer exactly. Of the descriptors, 0 is no
  // socket, 5 has a socket record and 6 has none.
  simulation.add({.pid = 9,
                  .ppid = 1,
                  .start = 300,
                  .startMicros = 999'999,
                  .path = std::string(4095, 'p'),
                  .descriptors = {{.fd = 0, .type = kProxFdTypeVnode},
                                  {.fd = 5, .record = makeSocketRecord({.localPort = 22})},
                                  {.fd = 6}}});
  // It stays in the listing although it has ended, so the caller gets its pid and must then cope
  // with its record being gone.
  simulation.add({.pid = 8, .ppid = 1, .start = 250, .path = "/bin/ended", .gone = true});
  simulation.add({.pid = 3, .ppid = 0, .start = 50, .system = true, .comm = "kernel_task"});
  DarwinPlatform platform(simulation.resolver());

  // The kernel, a zombie, a process that ended after the listing.
  EXPECT_EQ(platform.listAllPids(), (std::vector<int32_t>{0, 1, 7, 9, 8, 3}));
  EXPECT_EQ(platform.bsdInfo(9)->pbi_start_tvsec, 300u);
  EXPECT_EQ(platform.bsdInfo(9)->pbi_start_tvusec, 999'999u);
  // An empty record has two meanings, kept apart by isGone(): a zombie has no readable record but
  // still exists, while an ended process is reported as gone. The checks below need both halves.
  EXPECT_FALSE(platform.bsdInfo(7)) << "a zombie's BSD record fails";
  // The kernel counts unique ids up from its own 0; each names the parent's.
  std::optional<proc_uniqidentifierinfo> launchd = platform.uniqueIds(1);
  std::optional<proc_uniqidentifierinfo> child = platform.uniqueIds(9);
  ASSERT_TRUE(launchd && child);
  // Ids follow the order of adding: launchd is first and gets 1, the zombie 2 and pid 9 gets 3.
  // They are not pids, so the parent id 1 matches launchd's unique id and only by chance its pid
  // too.
  EXPECT_EQ(launchd->p_uniqueid, 1u);
  EXPECT_EQ(launchd->p_puniqueid, 0u);
  EXPECT_EQ(child->p_uniqueid, 3u);
  EXPECT_EQ(child->p_puniqueid, 1u);
  EXPECT_FALSE(platform.uniqueIds(7)) << "nor are a zombie's ids found";
  EXPECT_FALSE(platform.uniqueIds(12));
  EXPECT_EQ(platform.bsdInfo(9)->pbi_flags & kProcFlagSystem, 0u);
  EXPECT_FALSE(platform.bsdInfo(7).isGone()) << "a zombie is there";
  // Pid 8 was listed and then ended, pid 12 never was: both must give the same answer, as the
  // caller cannot tell them apart.
  for (int32_t gone : {8, 12}) {
    EXPECT_FALSE(platform.bsdInfo(gone)) << gone;
    EXPECT_TRUE(platform.bsdInfo(gone).isGone()) << gone << ": the library says ESRCH";
  }
  BsdRecord system = platform.bsdInfo(3);
  ASSERT_TRUE(system);
  // The flag is masked out, so other bits in pbi_flags would not matter to this check.
  EXPECT_EQ(system->pbi_flags & kProcFlagSystem, kProcFlagSystem);
  EXPECT_EQ(std::string(system->pbi_comm), "kernel_task");
  EXPECT_EQ(platform.executablePath(9), std::string(4095, 'p'));
  EXPECT_FALSE(platform.executablePath(7));
  std::vector<proc_fdinfo> fds = platform.descriptors(9);
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[1].proc_fd, 5);
  EXPECT_TRUE(platform.descriptors(12).empty());
  // The expected port comes from the same record builder, so the test compares the field as stored
  // and needs no view on its byte order.
  EXPECT_EQ(platform.socketInfo(9, 5)->insi_lport, makeSocketRecord({.localPort = 22}).insi_lport);
  EXPECT_FALSE(platform.socketInfo(9, 6));
  EXPECT_FALSE(platform.socketInfo(9, 0));
  expectAllGivenBack(simulation, "libproc");
}

// Covers the difference between an area that was read and holds no arguments (an empty
// ArgumentText) and one that could not be read or parsed (nullopt).
TEST(DarwinPlatformTest, ReadsTheArgumentVectorFromTheKernelsArgumentArea) {
  using namespace std::string_view_literals;
  MacosSimulation simulation;
  // The empty third argument must survive as an argument of its own, and the last one must come
  // through byte for byte although it holds a byte that is not UTF-8 and an escape character. The
  // environment follows the arguments in the area, so reading past the argument count would show
  // up as extra entries.
  simulation.add({.pid = 10,
                  .path = "/usr/bin/python3",
                  .arguments = {"python3", "/srv/a b.py", "", "\xff\x1b[2J"},
                  .environment = {"SECRET=hunter2", "HOME=/var/root"}});
  simulation.add({.pid = 11, .zombie = true, .arguments = {"gone"}});
  simulation.add({.pid = 12, .path = "/bin/sh"});
  // Areas of the simulation's own making: nothing after the path, and no terminator at all.
  simulation.add(
      {.pid = 13, .path = "/bin/x", .procArgs = std::string("\x02\0\0\0/bin/x\0\0\0\0"sv)});
  // The count says 1, but the path runs to the end of the area with no terminator, so there is no
  // telling where arguments would begin: nullopt. Pid 13 claims 2 arguments and has only zero
  // bytes after its path, which is an empty answer instead.
  simulation.add({.pid = 14, .path = "/bin/y", .procArgs = std::string("\x01\0\0\0/bin/y"sv)});
  DarwinPlatform platform(simulation.resolver());
  EXPECT_EQ(platform.arguments(10),
            ArgumentText::of({"python3", "/srv/a b.py", "", "\xff\x1b[2J"}));  // no environment
  EXPECT_EQ(platform.arguments(11), std::nullopt) << "a zombie's area cannot be read";
  EXPECT_EQ(platform.arguments(12), ArgumentText{});
  EXPECT_EQ(platform.arguments(13), ArgumentText{});
  EXPECT_EQ(platform.arguments(14), std::nullopt);
  EXPECT_EQ(platform.arguments(99), std::nullopt);

  // An area larger than kern.argmax and the room to spare (a process that exec'd while the
  // limit was higher): the first answer holds the environment's end only, and is asked again.
  simulation.argMax = 1024;
  simulation.add({.pid = 15,
                  .path = "/bin/z",
                  .arguments = {"z", "-q"},
                  .environment = {std::string(100'000, 'E'), "LAST=1"}});
  // The counter also includes the earlier pids' reads, so only the difference is checked: one read
  // that fills its buffer and one with enough room.
  int reads = simulation.procArgsReads;
  EXPECT_EQ(platform.arguments(15), ArgumentText::of({"z", "-q"}));
  EXPECT_EQ(simulation.procArgsReads - reads, 2);
  expectAllGivenBack(simulation, "KERN_PROCARGS2");
}

/// The releases whose launchd takes the dump request in each of its forms: a descriptor to
/// write to (10.13 to 11), a region to write into (12 and later).
const MacosVersion kDescriptorRelease{10, 13};
const MacosVersion kRegionRelease{14, 2};

std::string nameOf(const MacosVersion& version) {
  return "macOS " + std::to_string(version.major) + "." + std::to_string(version.minor);
}

/// How many descriptors the process has open.
size_t openDescriptors() {
  // The count also takes in the descriptor that opendir itself opens and the directory's dot
  // entries. That surplus is the same on each call, so compare two results with each other and do
  // not read one as an exact number.
  size_t count = 0;
  if (DIR* listing = ::opendir("/dev/fd")) {
    while (::readdir(listing) != nullptr) ++count;
    ::closedir(listing);
  }
  // When /dev/fd cannot be opened the result is 0.
  return count;
}

// Each case breaks one step of the query and says what must still come back and what must have
// been used up to that point. Every case asks launchd twice, once directly and once through the
// plist lookup, which is why the counters below expect 2 and not 1.
TEST(DarwinPlatformTest, TheLaunchdQueryFailsQuietlyAtEachStepAndGivesEverythingBack) {
  const std::string plist = "/Library/LaunchDaemons/com.example.agent.plist";
  const std::string dump = jobDump("com.example.agent", plist);
  // The plist starts at offset 55 and is 46 bytes long, so its line ends at 55 + 46 + 1 = 102.
  const size_t pathEnd = dump.find(plist) + plist.size() + 1;  // after its line
  std::string large = dump;
  // Adds 1.5 MiB of tabs before the closing brace. The dump then exceeds the 1 MiB region, while
  // the plist line stays within the first part and can still be found.
  large.insert(large.size() - 2, std::string(0x180000, '\t') + "\n");
  const std::vector<MacosVersion> both{kDescriptorRelease, kRegionRelease};
  struct Case {
    const char* step;
    // A case about the region or the descriptor runs only on the release that uses it; the others
    // run on both.
    std::vector<MacosVersion> releases;
    // Runs after the process is added and before the platform is made. The lambdas capture
    // nothing, so they convert to a plain function pointer.
    void (*inject)(MacosSimulation&);
    // No value means that the backend gave no answer, while 0 means that it answered with an empty
    // string. In the table, {} and 0 are therefore different expectations.
    std::optional<size_t> answerLength;  // of the backend's bytes
    std::optional<std::string> plist;    // what the lookup makes of them
    // This also pins the order of the steps. The routine is looked up before a region or
    // descriptor is taken, so a missing routine gives false; the pipe is obtained afterwards, so a
    // failure to get one gives true, and what was taken must be given back.
    bool handedOver;       // whether the region was reserved (and so given back), or the descriptor
                           // put into the request
    bool ownPipe = false;  // whether a pipe was made (and so released)
    bool large = false;    // launchd's dump is larger than a region holds
  } cases[] = {
      {"all well", both, [](MacosSimulation&) {}, dump.size(), plist, true},
      {"no library", both, [](MacosSimulation& s) { s.libraryMissing = true; }, {}, {}, false},
      {"neither routine",
       both,
       [](MacosSimulation& s) {
         // Both names have to be missing, since the second is tried where the first is not there.
         s.unexported = {"_xpc_pipe_interface_routine", "xpc_pipe_routine"};
       },
       {},
       {},
       false},
      {"non-zero status", both, [](MacosSimulation& s) { s.routineStatus = 5; }, {}, {}, true},
      {"an error in the reply", both, [](MacosSimulation& s) { s.replyError = 1; }, {}, {}, true},
      // Where libSystem's table gives no pipe, one made from the bootstrap port.
      {"no table", both, [](MacosSimulation& s) { s.unexported = {"_os_alloc_once_table"}; },
       dump.size(), plist, true, true},
      {"entry not set up", both, [](MacosSimulation& s) { s.onceTable[1].once = 0; }, dump.size(),
       plist, true, true},
      {"entry without its record", both, [](MacosSimulation& s) { s.onceTable[1].ptr = nullptr; },
       dump.size(), plist, true, true},
      {"record without its pipe", both, [](MacosSimulation& s) { s.setRecordPipe(nullptr); },
       dump.size(), plist, true, true},
      {"no pipe, and none can be made",
       both,
       [](MacosSimulation& s) {
         // Removing the recorded pipe forces the fallback of making one, and the next line makes
         // that fail as well. No pipe then exists to be released, so ownPipe stays false.
         s.setRecordPipe(nullptr);
         s.pipeCreationFails = true;
       },
       {},
       {},
       true},
      {"no pipe, and nothing to make one",
       both,
       [](MacosSimulation& s) {
         // Here the fallback cannot even be called, since its routine is not exported; the outcome
         // must be the same as when the call fails.
         s.setRecordPipe(nullptr);
         s.unexported = {"xpc_pipe_create_from_port"};
       },
       {},
       {},
       true},
      {"a dump larger than a region holds: its first 1 MiB", both, [](MacosSimulation&) {},
       0x100000, plist, true, false, true},
      // From macOS 12 on: the region.
      {"no region",
       {kRegionRelease},
       [](MacosSimulation& s) { s.vmAllocateFails = true; },
       {},
       {},
       false},
      {"no shared memory",
       {kRegionRelease},
       [](MacosSimulation& s) { s.shmemFails = true; },
       {},
       {},
       true},
      {"bytes-written past the region",
       {kRegionRelease},
       [](MacosSimulation& s) { s.bytesWritten = 0x200000; },
       0x100000,
       plist,
       true},
      {"nothing written",
       {kRegionRelease},
       [](MacosSimulation& s) { s.bytesWritten = 0; },
       0,
       {},
       true},
      // Before: the descriptor.
      {"the descriptor refused",
       {kDescriptorRelease},
       [](MacosSimulation& s) { s.descriptorRefused = true; },
       {},
       {},
       true},
      {"a short write that ends before the path",
       {kDescriptorRelease},
       [](MacosSimulation& s) { s.shortWrite = 40; },
       40,
       {},
       true},
      {"a short write that ends after the path's line",
       {kDescriptorRelease},
       [](MacosSimulation& s) { s.shortWrite = 120; },
       120,
       plist,
       true},
      {"nothing written",
       {kDescriptorRelease},
       [](MacosSimulation& s) { s.shortWrite = 0; },
       0,
       {},
       true},
  };
  // The short-write cases depend on the dump's layout: 40 bytes must stop before the path at 55,
  // and 120 must reach past its line's end at 102. These checks stop the test if a change to the
  // dump or the plist moves those offsets.
  ASSERT_LT(pathEnd, 120u);
  ASSERT_GT(dump.find(plist), 40u);
  // Taken before any simulation exists, so a descriptor left open in one case also shows in the
  // cases after it.
  const size_t descriptorsBefore = openDescriptors();
  for (const Case& c : cases) {
    for (const MacosVersion& release : c.releases) {
      std::string step = nameOf(release) + ", " + c.step;
      MacosSimulation simulation;
      simulation.version = release;
      simulation.add(
          {.pid = 80, .path = "/usr/local/bin/agent", .launchdDump = c.large ? large : dump});
      c.inject(simulation);
      DarwinPlatform platform(simulation.resolver());
      std::optional<std::string> answer = platform.launchdProcessInfo(80);
      // The length is wrapped in an optional so that an empty answer and no answer do not compare
      // equal.
      EXPECT_EQ(answer ? std::optional<size_t>(answer->size()) : std::nullopt, c.answerLength)
          << step;
      if (answer) {
        // What launchd wrote, from its start (a region past the text holds zeros).
        const std::string& written = c.large ? large : dump;
        // Only the part that both share is compared. With bytes-written reported as 2 MiB, the
        // answer is cut to the 1 MiB region and is longer than the dump, so just the dump's own
        // length is checked; after a short write it is the answer that is shorter.
        EXPECT_TRUE(
            answer->starts_with(written.substr(0, std::min(answer->size(), written.size()))))
            << step;
      }
      // This is the second query of the case. It runs against the same injected failure, so it
      // also shows that the first one left nothing behind that changes the outcome.
      EXPECT_EQ(getSubmittedByPlist(platform, 80), c.plist) << step;
      bool region = release.takesDumpRegion();
      // The unused form must stay at 0: a region on the older release, or a descriptor on the
      // newer one, would fail here or on the next check.
      EXPECT_EQ(simulation.vmDeallocations, region && c.handedOver ? 2 : 0)
          << step << ": one region per query";
      EXPECT_EQ(simulation.descriptorsHandedOver, !region && c.handedOver ? 2 : 0)
          << step << ": one descriptor per query";
      EXPECT_EQ(simulation.pipesCreated, c.ownPipe ? 2 : 0) << step << ": one per query";
      expectAllGivenBack(simulation, step);
      EXPECT_EQ(openDescriptors(), descriptorsBefore) << step << ": every descriptor closed";
    }
  }

  // launchd's own answers: about a pid it does not know, and a dump that is not UTF-8.
  for (const MacosVersion& release : both) {
    MacosSimulation simulation;
    simulation.version = release;
    // The byte 0xff cannot occur in UTF-8. The backend still hands the bytes over as they are; it
    // is the plist lookup that refuses them.
    simulation.add({.pid = 80, .launchdDump = jobDump("x", "/x\xff.plist")});
    DarwinPlatform platform(simulation.resolver());
    EXPECT_FALSE(platform.launchdProcessInfo(81)) << nameOf(release);
    EXPECT_TRUE(platform.launchdProcessInfo(80)) << nameOf(release);
    EXPECT_EQ(getSubmittedByPlist(platform, 80), std::nullopt) << nameOf(release);
    // Three queries were made: pid 81, pid 80 and the plist lookup. A library handle or routine
    // kept between calls would bring these counts down to 1.
    EXPECT_EQ(simulation.libraryOpens, 3) << "the library is opened on every query";
    EXPECT_EQ(simulation.lookups["_xpc_pipe_interface_routine"], 3)
        << "and the routine looked up on every query";
    EXPECT_EQ(simulation.lookups["_os_alloc_once_table"], 3) << "and the table too";
    expectAllGivenBack(simulation, "launchd's own answers, " + nameOf(release));
  }
}

// The versions lie on both sides of the change, with 11.7 just before it and 12.0 the first after
// it. Each is asked once, so every counter is either 0 or 1.
TEST(DarwinPlatformTest, EachMacosVersionGetsTheFormOfTheRequestItsLaunchdTakes) {
  // A launchd of the wrong release refuses the other form (the simulation counts that as a
  // fault): a region from 12 on, a descriptor before.
  struct Case {
    MacosVersion version;
    bool region;  // through _xpc_pipe_interface_routine, with a region; else xpc_pipe_routine,
                  // with a descriptor
  } cases[] = {
      {{10, 13}, false}, {{10, 15}, false}, {{11, 7}, false}, {{12, 0}, true}, {{14, 2}, true},
  };
  const std::string plist = "/Library/LaunchAgents/com.example.helper.plist";
  for (const Case& c : cases) {
    std::string version = nameOf(c.version);
    MacosSimulation simulation;
    simulation.version = c.version;
    simulation.add({.pid = 80, .launchdDump = jobDump("com.example.helper", plist)});
    DarwinPlatform platform(simulation.resolver());
    EXPECT_EQ(getSubmittedByPlist(platform, 80), plist) << version;
    EXPECT_EQ(simulation.interfaceRoutineCalls, c.region ? 1 : 0) << version;
    EXPECT_EQ(simulation.pipeRoutineCalls, c.region ? 0 : 1) << version;
    EXPECT_EQ(simulation.vmAllocations, c.region ? 1 : 0) << version;
    EXPECT_EQ(simulation.descriptorsHandedOver, c.region ? 0 : 1) << version;
    EXPECT_EQ(simulation.lookups["xpc_pipe_routine"], c.region ? 0 : 1)
        << version << ": looked up only where the newer routine is missing";
    expectAllGivenBack(simulation, version);
  }
}

// The lookup gives 0 for any failure on the way, so a real parent must be told from it: pid 1 has
// to come back as 1. Knowing the process does not depend on its dictionary, so infoForPID has an
// answer even when the copy fails.
TEST(DarwinPlatformTest, TheProcessManagersParentOrNoneAndEveryDictionaryReleased) {
  struct Case {
    const char* step;
    SimProcess process;  // pid 20; pid 30 is managed, pid 1 too, pid 31 is a zombie
    bool copyFails;
    int32_t expected;
    bool known;  // infoForPID has information
  } cases[] = {
      {"unknown to the manager", {.pid = 20}, false, 0, false},
      {"no dictionary",
       {.pid = 20, .managed = true, .parentPsn = MacosSimulation::packedPsnOf(30)},
       true,
       0,
       true},
      {"no entry", {.pid = 20, .managed = true}, false, 0, true},
      {"parent ended",
       {.pid = 20, .managed = true, .parentPsn = MacosSimulation::packedPsnOf(31)},
       false,
       0,
       true},
      {"parent of no process",
       {.pid = 20, .managed = true, .parentPsn = MacosSimulation::packedPsnOf(99)},
       false,
       0,
       true},
      {"live parent",
       {.pid = 20, .managed = true, .parentPsn = MacosSimulation::packedPsnOf(30)},
       false,
       30,
       true},
      {"pid 1 as parent",
       {.pid = 20, .managed = true, .parentPsn = MacosSimulation::packedPsnOf(1)},
       false,
       1,
       true},
      {"an entry that is no number",
       {.pid = 20,
        .managed = true,
        .parentPsnText = std::to_string(MacosSimulation::packedPsnOf(30))},
       false,
       0,
       true},
  };
  for (const Case& c : cases) {
    MacosSimulation simulation;
    simulation.add({.pid = 1, .managed = true});
    simulation.add({.pid = 30, .managed = true});
    // It is managed and so can be named by a serial number, yet it is a zombie: the way back from
    // that number to a pid finds none.
    simulation.add({.pid = 31, .zombie = true, .managed = true});
    simulation.add(c.process);
    simulation.copyDictionaryFails = c.copyFails;
    DarwinPlatform platform(simulation.resolver());
    // Both lookups run before the check for leftovers, so a dictionary that either of them fails
    // to release is caught, also in the cases that end early.
    EXPECT_EQ(getSubmittedPid(platform, 20), c.expected) << c.step;
    EXPECT_EQ(infoForPID(platform, 20).has_value(), c.known) << c.step;
    expectAllGivenBack(simulation, c.step);
  }
}

// Only -1 and a missing routine mean no answer. 0 and the pid itself are passed on unchanged,
// which leaves it to the caller to decide whether they name a useful parent.
TEST(DarwinPlatformTest, TheResponsibleProcessOrNothing) {
  struct Case {
    const char* step;
    bool missing;
    std::optional<int32_t> routineAnswer;  // nothing: the pid itself
    std::optional<int32_t> expected;
  } cases[] = {
      {"routine missing", true, {}, std::nullopt},
      {"-1", false, -1, std::nullopt},
      {"0", false, 0, 0},
      {"itself", false, {}, 20},
      {"another", false, 30, 30},
  };
  for (const Case& c : cases) {
    MacosSimulation simulation;
    simulation.add({.pid = 20, .responsible = c.routineAnswer});
    simulation.responsibleMissing = c.missing;
    DarwinPlatform platform(simulation.resolver());
    EXPECT_EQ(platform.responsiblePid(20), c.expected) << c.step;
    EXPECT_EQ(platform.responsiblePid(20), c.expected) << c.step;
    EXPECT_EQ(simulation.responsibleLookups, 2) << c.step << ": looked up on every call";
  }
}

/// The sample Mac of the whole run, on `release`: every source of a parent, and a launch job.
void runTheSampleMac(const MacosVersion& release) {
  MacosSimulation simulation;
  simulation.version = release;
  const std::string job = "/Library/LaunchDaemons/com.example.agent.plist";
  simulation.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  simulation.add({.pid = 50,
                  .start = 200,
                  .path = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
                  .managed = true});
  // The Process Manager names Finder as the parent, and that goes before the ordinary parent:
  // Safari is shown under pid 50. The socket's state 4 is printed as ESTABLISHED.
  simulation.add(
      {.pid = 60,
       .start = 300,
       .path = "/Applications/Safari.app/Contents/MacOS/Safari",
       .descriptors = {{.fd = 4,
                        .record = makeSocketRecord({.localPort = 49152,
                                                    .remotePort = 443,
                                                    .localAddress = ipv4Field(10, 0, 0, 5),
                                                    .remoteAddress = ipv4Field(17, 253, 144, 10),
                                                    .state = 4})}},
       .managed = true,
       .parentPsn = MacosSimulation::packedPsnOf(50)});
  simulation.add({.pid = 70, .start = 400, .path = "/usr/libexec/helper", .responsible = 60});
  simulation.add({.pid = 80,
                  .start = 500,
                  .path = "/usr/local/bin/agent",
                  .launchdDump = jobDump("com.example.agent", job)});
  // It has the same job as pid 80, so the two must share one plist node in the tree and not get
  // one each.
  simulation.add({.pid = 81,
                  .start = 600,
                  .path = "/usr/local/bin/agent-helper",
                  .launchdDump = jobDump("com.example.agent", job)});
  simulation.add({.pid = 90, .ppid = 50, .start = 700, .path = "/bin/zsh"});
  // A zombie has no readable path or record but still belongs in the tree, where it is shown as
  // unknown under launchd. Pid 96 was listed too but has ended, so it must not appear.
  simulation.add({.pid = 95, .start = 800, .zombie = true});
  simulation.add({.pid = 96, .start = 900, .path = "/bin/ended", .gone = true});

  CapturingPlatform<DarwinPlatform> platform(simulation.resolver());
  std::vector<std::string> args{"parentry", "--nocolor", "--sources"};
  EXPECT_EQ(runParentry(args, platform), 0);
  EXPECT_EQ(platform.out,
            "/sbin/launchd    1    Aquired parent from -> parent_process\n"
            "┣╸/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder    50    Aquired "
            "parent from -> parent_process\n"
            "┃ ┣╸/Applications/Safari.app/Contents/MacOS/Safari    60    Aquired parent from -> "
            "application_services\n"
            "┃ ┃ ┣╸TCP - 10.0.0.5:49152 -> 17.253.144.10:443 - ESTABLISHED\n"
            "┃ ┃ ┗╸/usr/libexec/helper    70    Aquired parent from -> responsible_pid\n"
            "┃ ┗╸/bin/zsh    90    Aquired parent from -> parent_process\n"
            "┣╸/Library/LaunchDaemons/com.example.agent.plist\n"
            "┃ ┣╸/usr/local/bin/agent    80    Aquired parent from -> launchd_xpc\n"
            "┃ ┗╸/usr/local/bin/agent-helper    81    Aquired parent from -> launchd_xpc\n"
            "┗╸unknown    95    Aquired parent from -> parent_process\n");
  // 96 ended after the listing: nothing but its record was asked for. One region, or one
  // descriptor, per process (pid 0 and 96 get none).
  bool region = release.takesDumpRegion();
  // Ten pids are listed with the kernel's 0. Without 0 and 96, eight are left, the zombie and
  // launchd among them, and each costs one query.
  EXPECT_EQ(simulation.vmAllocations, region ? 8 : 0);
  EXPECT_EQ(simulation.vmDeallocations, region ? 8 : 0);
  EXPECT_EQ(simulation.descriptorsHandedOver, region ? 0 : 8);
  expectAllGivenBack(simulation, "the whole run");
}

TEST(DarwinPlatformTest, AWholeRunOverTheSimulatedMacShowsEverySourceOfAParent) {
  for (const MacosVersion& release : {kDescriptorRelease, kRegionRelease}) {
    SCOPED_TRACE(nameOf(release));
    runTheSampleMac(release);
  }
}

TEST(DarwinPlatformTest, AListingThatFillsItsRoomIsAskedAgainAndStillHoldsLaunchd) {
  // 25 processes start between the size query and the listing: the first listing, the
  // newest first, has no room left for the oldest (launchd among them).
  MacosSimulation simulation;
  simulation.add({.pid = 1, .ppid = 0, .start = 100, .path = "/sbin/launchd"});
  simulation.add({.pid = 50, .start = 200, .path = "/usr/sbin/syslogd"});
  simulation.startDuringListing = 25;
  DarwinPlatform platform(simulation.resolver());
  std::vector<int32_t> pids = platform.listAllPids();
  // The 25 new processes start only once, so the second listing is complete: 25 + 0, 1 and 50 =
  // 28.
  ASSERT_EQ(pids.size(), 28u);
  // The list runs from newest to oldest, so these three stand at its end and are the first to be
  // lost when the room is too small.
  EXPECT_EQ(std::vector<int32_t>(pids.end() - 3, pids.end()), (std::vector<int32_t>{0, 1, 50}));

  // Set again so that the list also grows during the tool's own run, which must still find launchd
  // as the root.
  simulation.startDuringListing = 25;
  CapturingPlatform<DarwinPlatform> run(simulation.resolver());
  std::vector<std::string> args{"parentry", "--nocolor", "--standard"};
  EXPECT_EQ(runParentry(args, run), 1);
  EXPECT_TRUE(run.out.starts_with("/sbin/launchd    1\n┣╸/usr/bin/true    ")) << run.out;
  EXPECT_NE(run.out.find("┗╸/usr/sbin/syslogd    50\n"), std::string::npos) << run.out;
  expectAllGivenBack(simulation, "the listings");
}

// Start times cannot decide parenthood here. By the clock, vim (1500) is older than its parent zsh
// (2000), and the new process on pid 340 (1550) looks old enough to be the parent of sleep (2100).
// Vim must stay under zsh, and sleep must go to launchd.
TEST(DarwinPlatformTest, AWallClockSetBackMovesNoProcessAwayFromItsParent) {
  MacosSimulation simulation;
  const std::string terminal =
      "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";
  simulation.add({.pid = 1, .ppid = 0, .start = 1000, .path = "/sbin/launchd"});
  simulation.add({.pid = 300, .start = 1900, .path = terminal});
  simulation.add({.pid = 310, .ppid = 300, .start = 2000, .path = "/bin/zsh"});
  simulation.add({.pid = 340, .ppid = 300, .start = 2050, .path = "/bin/bash"});
  simulation.add({.pid = 330, .ppid = 340, .start = 2100, .path = "/bin/sleep"});
  // The wall clock is set back by 700 s. Vim starts under zsh; bash ends, and its pid is used
  // again by a process that, by the clock, looks older than bash's child; a helper names as
  // responsible a process that started 0.9 s after it.
  simulation.add({.pid = 320, .ppid = 310, .start = 1500, .path = "/usr/bin/vim"});
  simulation.reuse({.pid = 340, .start = 1550, .path = "/usr/libexec/reused"});
  // It starts in the same second as pid 360, at 0.05 s against 0.95 s. Only the microseconds show
  // that the responsible process came later and cannot have started it, so the helper stays under
  // zsh, its ordinary parent.
  simulation.add({.pid = 350,
                  .ppid = 310,
                  .start = 1700,
                  .startMicros = 50'000,
                  .path = "/usr/libexec/helper",
                  .responsible = 360});
  simulation.add({.pid = 360, .start = 1700, .startMicros = 950'000, .path = "/usr/libexec/agent"});

  // Siblings stand in order of their recorded start, with the clock change left in: 1550, 1700,
  // 1900 and 2100 under launchd, then 1500 and 1700 under zsh.
  const std::string tree =
      "/sbin/launchd    1\n"
      "┣╸/usr/libexec/reused    340\n"
      "┣╸/usr/libexec/agent    360\n"
      "┣╸" +
      terminal +
      "    300\n"
      "┃ ┗╸/bin/zsh    310\n"
      "┃   ┣╸/usr/bin/vim    320\n"
      "┃   ┗╸/usr/libexec/helper    350\n"
      "┗╸/bin/sleep    330\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"parentry", "--nocolor"}, 0}, {{"parentry", "--nocolor", "--standard"}, 1}};
  for (Case& c : cases) {
    // A new platform for each run starts with empty output, while the simulation is shared. The
    // tree must be the same in both modes; only the exit status differs.
    CapturingPlatform<DarwinPlatform> platform(simulation.resolver());
    EXPECT_EQ(runParentry(c.args, platform), c.status) << c.args.back();
    EXPECT_EQ(platform.out, tree) << c.args.back();
  }
  expectAllGivenBack(simulation, "the runs");
}

}  // namespace
}  // namespace parentry
