// A simulated macOS, for tests on any system: the calls that the macOS backend makes (libproc,
// the Mach virtual-memory calls, XPC, libSystem's once-table, CoreFoundation, the Process
// Manager and the two private routines) answer from the tables of the current simulation, the
// way the documented calls do. It counts what it was asked, what is still alive, and every
// misuse (a wrong flag, a region given back with the wrong size, an object released twice).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/darwin/symbol_resolver.h"
#include "platform/records.h"

namespace parentry {

struct SimDescriptor {
  int32_t fd = 0;
  uint32_t type = kProxFdTypeSocket;
  std::optional<socket_fdinfo> record;  ///< nothing: the socket query fails
};

struct SimProcess {
  int32_t pid = 0;
  uint32_t ppid = 1;
  uint32_t uid = 0;  ///< effective user id
  uint64_t start = 0;
  std::string path;      ///< "" when it has none
  bool zombie = false;   ///< listed, but its BSD record and path fail
  std::vector<SimDescriptor> descriptors;  ///< ascending
  /// What the responsible-process routine answers: nothing gives the pid itself.
  std::optional<int32_t> responsible;
  bool managed = false;                    ///< the Process Manager knows it
  std::optional<int64_t> parentPsn;        ///< its "ParentPSN" entry, when it has one
  std::optional<std::string> launchdDump;  ///< what launchd writes about it; nothing: an error
  /// Its argument area (KERN_PROCARGS2) is laid out from these, unless `procArgs` gives the
  /// bytes themselves; a zombie's cannot be read.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::optional<std::string> procArgs;
};

class MacosSimulation {
 public:
  /// Becomes the simulation that the calls answer from; there is one at a time. It holds
  /// pid 0 (the kernel) from the start.
  MacosSimulation();
  ~MacosSimulation();
  MacosSimulation(const MacosSimulation&) = delete;
  MacosSimulation& operator=(const MacosSimulation&) = delete;

  SimProcess& add(SimProcess process);
  /// The serial number the Process Manager gives a managed process, packed as "ParentPSN" is.
  static int64_t packedPsnOf(int32_t pid);

  std::vector<SimProcess> processes;

  // Failures to inject.
  bool vmAllocateFails = false;
  bool shmemFails = false;
  bool libraryMissing = false;
  bool routineMissing = false;
  bool responsibleMissing = false;
  bool copyDictionaryFails = false;  ///< ProcessInformationCopyDictionary gives nothing
  int routineStatus = 0;             ///< what the pipe routine returns instead of 0
  std::optional<int64_t> replyError;      ///< "error" in the reply, instead of launchd's own
  std::optional<uint64_t> bytesWritten;   ///< "bytes-written", instead of what was written

  /// The resolver to hand the backend: the library and the two routines, as dlopen/dlsym.
  SymbolResolver& resolver() { return resolver_; }

  // What happened.
  std::vector<std::string> faults;  ///< misuses of the calls; empty when all was well
  int vmAllocations = 0;
  int vmDeallocations = 0;
  int libraryOpens = 0;
  int routineLookups = 0;
  int responsibleLookups = 0;
  int routineCalls = 0;
  /// What is still alive: XPC objects, CoreFoundation objects, reserved regions.
  size_t liveXpcObjects() const;
  size_t liveCfObjects() const;
  size_t reservedRegions() const { return regions_.size(); }

  // For the simulated calls.
  static MacosSimulation& current();
  SimProcess* find(int32_t pid);
  SimProcess* findManaged(uint32_t high, uint32_t low);
  std::map<uintptr_t, size_t> regions_;  // address: size
  std::set<const void*> liveXpc_;
  std::set<const void*> liveCf_;
  char xpcRecord_[64] = {};  // libSystem's record of the XPC library; the pipe is at 24
  char pipe_ = 0;            // what the pipe pointer points at

 private:
  class Resolver : public SymbolResolver {
   public:
    explicit Resolver(MacosSimulation& simulation) : simulation_(simulation) {}
    void* open(const char* path, int mode) override;
    void* symbol(void* handle, const char* name) override;

   private:
    MacosSimulation& simulation_;
  };
  Resolver resolver_{*this};
};

}  // namespace parentry
