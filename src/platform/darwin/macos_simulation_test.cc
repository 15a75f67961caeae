// The simulated macOS itself, where its behaviour is more than a table: which release exports
// which of launchd's pipe routines, and what launchd accepts through each.
#include "platform/darwin/macos_simulation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/darwin/dump_file.h"

namespace parentry {
namespace {

// Handed to the simulated resolver rather than to dlopen, so no such file has to exist on the
// machine that runs the tests.
constexpr const char* kXpcLibrary = "/usr/lib/system/libxpc.dylib";

TEST(MacosSimulationTest, EachReleaseExportsThePipeRoutinesItHas) {
  // 11.7 and 12.0 sit on either side of the limit in exportsInterfaceRoutine(), so moving that
  // limit by one major release fails a case here.
  struct Case {
    MacosVersion version;
    bool interfaceRoutine;
  } cases[] = {{{10, 13}, false}, {{11, 7}, false}, {{12, 0}, true}, {{14, 2}, true}};
  for (const Case& c : cases) {
    MacosSimulation simulation;
    // A new simulation starts as 14.2, so the release has to be set before the lookups below or
    // the older cases would be asked of the wrong one.
    simulation.version = c.version;
    void* library = simulation.resolver().open(kXpcLibrary, 1);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(simulation.resolver().symbol(library, "_xpc_pipe_interface_routine") != nullptr,
              c.interfaceRoutine)
        << c.version.major;
    EXPECT_NE(simulation.resolver().symbol(library, "xpc_pipe_routine"), nullptr);
    EXPECT_NE(simulation.resolver().symbol(library, "xpc_pipe_create_from_port"), nullptr);
    // The handle -2 is macOS's RTLD_DEFAULT, a search of the whole process. It is spelled out
    // because the host's own value may differ (on Linux it is null).
    EXPECT_NE(simulation.resolver().symbol(reinterpret_cast<void*>(-2), "_os_alloc_once_table"),
              nullptr);
  }
}

// The cases show what makes a request complete: xpc_pipe_routine needs both "subsystem" and
// "routine" inside, and either one alone is refused. The interface routine can take 708 as its
// argument instead, but with 0 there it depends on the entries inside.
TEST(MacosSimulationTest, LaunchdTakesTheDumpRequestInEitherFormAndRefusesOneThatNamesNoRoutine) {
  enum class Through { kPipeRoutine, kInterface708, kInterface0 };
  // A dump request about pid 80, on the pipe of libSystem's table.
  struct Case {
    const char* form;
    Through through;
    bool subsystemInside;  // "subsystem" 2 in the request
    bool routineInside;    // "routine" 708 in the request
    bool answered;
  } cases[] = {
      {"xpc_pipe_routine, routine inside", Through::kPipeRoutine, true, true, true},
      {"xpc_pipe_routine, nothing inside", Through::kPipeRoutine, false, false, false},
      {"xpc_pipe_routine, only the routine inside", Through::kPipeRoutine, false, true, false},
      {"xpc_pipe_routine, only the subsystem inside", Through::kPipeRoutine, true, false, false},
      {"interface routine 708", Through::kInterface708, false, false, true},
      {"interface routine 0, routine inside", Through::kInterface0, true, true, true},
      {"interface routine 0, nothing inside", Through::kInterface0, false, false, false},
  };
  for (const Case& c : cases) {
    // A simulation for each case starts the fault list and the live objects from nothing, so the
    // counts checked below belong to this request alone.
    MacosSimulation simulation;
    simulation.add({.pid = 80, .launchdDump = "path = /x.plist\n"});
    SymbolResolver& resolver = simulation.resolver();
    void* library = resolver.open(kXpcLibrary, 1);
    void* pipe = nullptr;
    // Copies the pipe's pointer out of byte 24 of the record, which is a plain char array, so
    // memcpy avoids reading it through a pointer of another type. The pipe is borrowed and is not
    // released at the end.
    std::memcpy(&pipe, static_cast<char*>(simulation.onceTable[1].ptr) + 24, sizeof pipe);

    uintptr_t region = 0;
    // The flags do not fit in a positive int, hence the unsigned literal and the cast. The size
    // has to be the same here, in xpc_shmem_create and in vm_deallocate.
    ASSERT_EQ(vm_allocate(mach_task_self_, &region, 0x100000, static_cast<int>(0xf0000003u)), 0);
    xpc_object_t shmem = xpc_shmem_create(reinterpret_cast<void*>(region), 0x100000);
    xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(request, "pid", 80);
    xpc_dictionary_set_value(request, "shmem", shmem);
    if (c.subsystemInside) xpc_dictionary_set_uint64(request, "subsystem", 2);
    if (c.routineInside) xpc_dictionary_set_uint64(request, "routine", 708);
    // Has to start as null: a refused request is expected to leave it untouched, and the check
    // below tells the two outcomes apart by it.
    xpc_object_t reply = nullptr;
    int status = 0;
    if (c.through == Through::kPipeRoutine) {
      auto send =
          reinterpret_cast<darwin::PipeRoutine>(resolver.symbol(library, "xpc_pipe_routine"));
      status = send(pipe, request, &reply);
    } else {
      auto send = reinterpret_cast<darwin::PipeInterfaceRoutine>(
          resolver.symbol(library, "_xpc_pipe_interface_routine"));
      status = send(pipe, c.through == Through::kInterface708 ? 708 : 0, request, &reply, 0);
    }

    EXPECT_EQ(status == 0, c.answered) << c.form;
    EXPECT_EQ(reply != nullptr, c.answered) << c.form;
    EXPECT_EQ(simulation.faults.size(), c.answered ? 0u : 1u) << c.form << ": a refusal is a fault";
    // A refused request has no reply to read or release. For an answered one, "path = /x.plist\n"
    // is 16 bytes long, so the reply must count 16 and the region must begin with exactly those
    // bytes.
    if (reply != nullptr) {
      EXPECT_EQ(xpc_dictionary_get_int64(reply, "error"), 0) << c.form;
      EXPECT_EQ(xpc_dictionary_get_uint64(reply, "bytes-written"), 16u) << c.form;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(region), 16), "path = /x.plist\n");
      xpc_release(reply);
    }
    // The dictionary holds its own reference to the shmem object, so both releases are needed
    // before the live count can reach 0. The region goes last, after the object that describes it
    // and after its text was read.
    xpc_release(request);
    xpc_release(shmem);
    vm_deallocate(mach_task_self_, region, 0x100000);
    EXPECT_EQ(simulation.liveXpcObjects(), 0u) << c.form;
  }
}

// A refusal looks different here from one for a request that names no routine: the send still
// returns 0 and a reply arrives, and the refusal is a nonzero "error" inside it.
TEST(MacosSimulationTest, EachReleasesLaunchdTakesItsOwnFormOfTheDumpAndRefusesTheOther) {
  // Through xpc_pipe_routine, the routine named inside: a region ("shmem") or a descriptor
  // ("fd") for the dump about pid 80.
  struct Case {
    MacosVersion version;
    bool region;
    bool answered;
  } cases[] = {
      {{10, 13}, false, true}, {{11, 7}, false, true},  {{10, 13}, true, false},
      {{12, 0}, true, true},   {{14, 2}, false, false},
  };
  const std::string text = "path = /x.plist\n";
  for (const Case& c : cases) {
    std::string form = std::to_string(c.version.major) + (c.region ? ", region" : ", descriptor");
    MacosSimulation simulation;
    simulation.version = c.version;
    simulation.add({.pid = 80, .launchdDump = text});
    void* library = simulation.resolver().open(kXpcLibrary, 1);
    auto send = reinterpret_cast<darwin::PipeRoutine>(
        simulation.resolver().symbol(library, "xpc_pipe_routine"));
    void* pipe = nullptr;
    std::memcpy(&pipe, static_cast<char*>(simulation.onceTable[1].ptr) + 24, sizeof pipe);

    uintptr_t region = 0;
    // The region and the file are both made in every case, though the request carries one of them,
    // so that the checks below can show that the other stayed empty.
    ASSERT_EQ(vm_allocate(mach_task_self_, &region, 0x100000, static_cast<int>(0xf0000003u)), 0);
    DumpFile file;
    ASSERT_TRUE(file.valid());
    xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(request, "pid", 80);
    // Both entries are needed with this routine; without them the request would be refused before
    // the form of the dump mattered.
    xpc_dictionary_set_uint64(request, "subsystem", 2);
    xpc_dictionary_set_uint64(request, "routine", 708);
    xpc_object_t shmem = nullptr;
    if (c.region) {
      shmem = xpc_shmem_create(reinterpret_cast<void*>(region), 0x100000);
      xpc_dictionary_set_value(request, "shmem", shmem);
    } else {
      // The request takes a copy of the descriptor, so `file` keeps its own and can still be read
      // after the send.
      xpc_dictionary_set_fd(request, "fd", file.fd());
    }
    xpc_object_t reply = nullptr;
    ASSERT_EQ(send(pipe, request, &reply), 0) << form;
    ASSERT_NE(reply, nullptr) << form;
    // The getters give 0 for a key that is absent, so a reply without "error" passes as success,
    // and one without "bytes-written" compares equal to 0 below.
    EXPECT_EQ(xpc_dictionary_get_int64(reply, "error") == 0, c.answered) << form;
    EXPECT_EQ(simulation.faults.size(), c.answered ? 0u : 1u) << form << ": a refusal is a fault";
    // A region's dump is counted in the reply; a descriptor's is in the file, uncounted.
    EXPECT_EQ(xpc_dictionary_get_uint64(reply, "bytes-written"), c.answered && c.region ? 16u : 0u)
        << form;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(region), 16),
              c.answered && c.region ? text : std::string(16, '\0'))
        << form;
    EXPECT_EQ(file.contents(100), c.answered && !c.region ? text : "") << form;
    xpc_release(reply);
    xpc_release(request);
    if (shmem != nullptr) xpc_release(shmem);
    vm_deallocate(mach_task_self_, region, 0x100000);
    EXPECT_EQ(simulation.liveXpcObjects(), 0u) << form << ": the descriptor's copy went with it";
  }
}

// A descriptor is accepted before macOS 12, so the request gets as far as the write. The send must
// then come back with an error in the reply instead of hanging.
TEST(MacosSimulationTest, LaunchdsWriteToAPipeThatNobodyReadsStalls) {
  MacosSimulation simulation;
  simulation.version = {10, 13};
  simulation.add({.pid = 80, .launchdDump = std::string(1 << 20, '\t')});  // more than a pipe holds
  int ends[2];
  // The reading end stays open until after the send. Were it closed, the write would fail at once
  // with EPIPE or raise SIGPIPE, instead of filling the pipe and stalling.
  ASSERT_EQ(::pipe(ends), 0);
  xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_int64(request, "pid", 80);
  xpc_dictionary_set_uint64(request, "subsystem", 2);
  xpc_dictionary_set_uint64(request, "routine", 708);
  xpc_dictionary_set_fd(request, "fd", ends[1]);
  void* library = simulation.resolver().open(kXpcLibrary, 1);
  auto send = reinterpret_cast<darwin::PipeRoutine>(
      simulation.resolver().symbol(library, "xpc_pipe_routine"));
  void* pipe = nullptr;
  std::memcpy(&pipe, static_cast<char*>(simulation.onceTable[1].ptr) + 24, sizeof pipe);
  xpc_object_t reply = nullptr;
  ASSERT_EQ(send(pipe, request, &reply), 0);
  EXPECT_NE(xpc_dictionary_get_int64(reply, "error"), 0);
  // Compares the whole list, so a second fault or a change in the wording of this message fails
  // the test.
  EXPECT_EQ(simulation.faults,
            std::vector<std::string>{
                "launchd's write to the request's descriptor stalled: nobody reads it"});
  xpc_release(reply);
  xpc_release(request);
  ::close(ends[0]);
  ::close(ends[1]);
}

// Ids are handed out in the order of the calls: pid 1 gets 1, pid 50 gets 2, pid 60 gets 3, the
// reused pid 50 gets 4 and pid 70 gets 5. Reordering the calls changes the expected numbers below.
TEST(MacosSimulationTest, TheKernelCopiesItsUniqueIdsOutAndGivesAReusedPidANewOne) {
  MacosSimulation simulation;
  // The parent is given because the default of 1 would make this process its own parent.
  simulation.add({.pid = 1, .ppid = 0});
  simulation.add({.pid = 50});
  simulation.add({.pid = 60, .ppid = 50});
  // Pid 60 must go on reporting 2 as its parent's id, although looking up pid 50 from here on
  // finds id 4.
  simulation.reuse({.pid = 50});  // pid 50 ends, and a new process takes its pid
  simulation.add({.pid = 70, .ppid = 50});
  struct Case {
    int32_t pid;
    int size;
    int answer;
    uint64_t self, parent;
  } cases[] = {
      {1, 56, 56, 1, 0},   // launchd, child of the kernel
      {50, 64, 56, 4, 1},  // the new owner of pid 50; a larger buffer gets the kernel's record
      {60, 56, 56, 3, 2},  // still names the earlier owner of pid 50
      {70, 56, 56, 5, 4},  // started under the new one
      {60, 55, 0, 0, 0},   // too small a buffer
      {99, 56, 0, 0, 0},   // no such process
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the zeros expected after a failed call show that nothing was
    // written, and errno can come from this call alone.
    proc_uniqidentifierinfo record{};
    errno = 0;
    EXPECT_EQ(proc_pidinfo(c.pid, 17, 0, &record, c.size), c.answer) << c.pid << " " << c.size;
    EXPECT_EQ(record.p_uniqueid, c.self) << c.pid;
    EXPECT_EQ(record.p_puniqueid, c.parent) << c.pid;
    if (c.answer == 0) {
      // The size decides between the two errors: pid 60 exists but 55 bytes is one too few, giving
      // ENOMEM, while pid 99 has room enough and gives ESRCH.
      EXPECT_EQ(errno, c.size < 56 ? ENOMEM : ESRCH) << c.pid;
    }
  }
  // A short buffer and an unknown pid are ordinary failures that a caller may meet, so neither may
  // be recorded as a misuse.
  EXPECT_EQ(simulation.faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace parentry
