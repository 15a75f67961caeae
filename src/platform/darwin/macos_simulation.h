// A simulated macOS, for tests on any system: the calls that the macOS backend makes (libproc,
// the Mach virtual-memory calls, XPC, libSystem's once-table, CoreFoundation, the Process
// Manager and the private routines) answer from the tables of the current simulation, the way
// the documented calls do on the simulated release. It counts what it was asked, what is still
// alive, and every misuse (a wrong flag, a region given back with the wrong size, an object
// released twice, a request launchd would refuse).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/darwin/darwin_declarations.h"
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
  uint64_t startMicros = 0;
  /// The kernel's unique id: nothing gives the next one when the process is added, as the
  /// kernel counts them up from boot.
  std::optional<uint64_t> uniqueId;
  /// The id the kernel keeps of its parent: nothing gives that of the process at `ppid`.
  std::optional<uint64_t> parentUniqueId;
  std::string path;     ///< "" when it has none
  bool zombie = false;  ///< listed, but its BSD record and path fail
  /// Listed, but ended since: the calls answer as for a pid that names nothing (ESRCH).
  bool gone = false;
  bool system = false;                     ///< a system process (kProcFlagSystem)
  std::string comm;                        ///< its short name, cut to the record's 16 bytes
  std::vector<SimDescriptor> descriptors;  ///< ascending
  /// What the responsible-process routine answers: nothing gives the pid itself.
  std::optional<int32_t> responsible;
  bool managed = false;                      ///< the Process Manager knows it
  std::optional<int64_t> parentPsn;          ///< its "ParentPSN" entry, when it has one
  std::optional<std::string> parentPsnText;  ///< a "ParentPSN" entry that is a string instead
  std::optional<std::string> launchdDump;    ///< what launchd writes about it; nothing: an error
  /// Its argument area (KERN_PROCARGS2) is laid out from these, unless `procArgs` gives the
  /// bytes themselves; a zombie's cannot be read.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::optional<std::string> procArgs;
};

/// A release of macOS: what its libraries export differs.
struct MacosVersion {
  int major = 14;
  int minor = 2;
  /// libxpc exports _xpc_pipe_interface_routine from macOS 12 on; xpc_pipe_routine and
  /// xpc_pipe_create_from_port on every release from 10.13.
  bool exportsInterfaceRoutine() const { return major >= 12; }
  /// launchd writes the dump into the request's region ("shmem") from macOS 12 on; before, it
  /// takes no region and writes to the request's descriptor ("fd").
  bool takesDumpRegion() const { return major >= 12; }
};

class MacosSimulation {
 public:
  /// Becomes the simulation that the calls answer from; there is one at a time. It holds
  /// pid 0 (the kernel) from the start, and libSystem's table with the XPC library's entry set
  /// up and its pipe to launchd.
  MacosSimulation();
  ~MacosSimulation();
  MacosSimulation(const MacosSimulation&) = delete;
  MacosSimulation& operator=(const MacosSimulation&) = delete;

  SimProcess& add(SimProcess process);
  /// Starts `process` under the pid of one the table holds, in its place in the pid list and
  /// with a unique id of its own: the earlier process has ended and its pid is used again. Its
  /// children still name it by its id, as a table read while that happens shows them.
  SimProcess& reuse(SimProcess process);
  /// Starts `count` processes (/usr/bin/true, under launchd) at once; they are listed first,
  /// the newest first, as the kernel lists its processes.
  void startNewest(int count);
  /// The serial number the Process Manager gives a managed process, packed as "ParentPSN" is.
  static int64_t packedPsnOf(int32_t pid);

  std::vector<SimProcess> processes;  ///< in the kernel's order: the newest first
  MacosVersion version;
  int argMax = 1 << 20;  ///< kern.argmax
  /// Processes that start between the size query of the pid list and the next listing.
  int startDuringListing = 0;

  /// libSystem's table: entry 1 is the XPC library's, its record's pipe at byte 24.
  std::array<darwin::AllocOnceEntry, 4> onceTable{};
  /// Puts `pipe` into the XPC library's record (null: the record holds none).
  void setRecordPipe(void* pipe);

  // Failures to inject.
  bool vmAllocateFails = false;
  bool shmemFails = false;
  bool libraryMissing = false;
  /// Names that the libraries do not export, beyond what the version lacks.
  std::set<std::string> unexported;
  bool pipeCreationFails = false;  ///< xpc_pipe_create_from_port gives nothing
  bool responsibleMissing = false;
  bool copyDictionaryFails = false;      ///< ProcessInformationCopyDictionary gives nothing
  int routineStatus = 0;                 ///< what the pipe routines return instead of 0
  std::optional<int64_t> replyError;     ///< "error" in the reply, instead of launchd's own
  std::optional<uint64_t> bytesWritten;  ///< "bytes-written", instead of what was written
  /// Before macOS 12: launchd cannot use the request's descriptor, and replies EBADF.
  bool descriptorRefused = false;
  /// Before macOS 12: launchd's write to the descriptor ends after so many bytes (a full disk),
  /// and it replies 0 all the same.
  std::optional<size_t> shortWrite;

  /// The resolver to hand the backend: the library, the table and the private routines, as
  /// dlopen/dlsym.
  SymbolResolver& resolver() { return resolver_; }

  // What happened.
  std::vector<std::string> faults;  ///< misuses of the calls; empty when all was well
  int vmAllocations = 0;
  int vmDeallocations = 0;
  int libraryOpens = 0;
  std::map<std::string, int> lookups;  ///< of the table and in the XPC library, by name
  int responsibleLookups = 0;
  int interfaceRoutineCalls = 0;  ///< requests through _xpc_pipe_interface_routine
  int pipeRoutineCalls = 0;       ///< requests through xpc_pipe_routine
  int pipesCreated = 0;           ///< by xpc_pipe_create_from_port
  int procArgsReads = 0;          ///< KERN_PROCARGS2 asked with a buffer
  int descriptorsHandedOver = 0;  ///< by xpc_dictionary_set_fd
  /// What is still alive: XPC objects, CoreFoundation objects, reserved regions.
  size_t liveXpcObjects() const;
  size_t liveCfObjects() const;
  size_t reservedRegions() const { return regions_.size(); }

  // For the simulated calls.
  static MacosSimulation& current();
  SimProcess* find(int32_t pid);
  /// The unique id that the kernel keeps of the parent of `process`.
  uint64_t parentIdOf(const SimProcess& process);
  SimProcess* findManaged(uint32_t high, uint32_t low);
  std::map<uintptr_t, size_t> regions_;  // address: size
  std::set<const void*> liveXpc_;
  std::set<const void*> liveCf_;
  char xpcRecord_[64] = {};    // libSystem's record of the XPC library; the pipe is at 24
  char pipe_ = 0;              // the record's pipe: libSystem's, never released by its users
  uint64_t nextUniqueId_ = 1;  // the kernel's own process has 0

 private:
  class Resolver : public SymbolResolver {
   public:
    explicit Resolver(MacosSimulation& simulation) : simulation_(simulation) {}
    void* open(const char* path, int mode) override;
    void* symbol(void* handle, const char* name) override;

   private:
    /// What the simulated release exports under `name` in the library or the whole process.
    void* exported(void* handle, std::string_view name);
    MacosSimulation& simulation_;
  };
  Resolver resolver_{*this};
};

}  // namespace parentry
