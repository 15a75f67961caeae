/*
 * Answers the macOS calls from memory: the extern "C" functions at the end carry the system's
 * names and read their state from the one MacosSimulation alive, which current() finds or throws
 * without. Misuse by the caller is noted in `faults`, often without stopping the call, while XPC
 * objects, CoreFoundation objects and reserved regions are real allocations tracked until they are
 * released. For a launchd dump, the Resolver hands out the address of a pipe routine, the caller
 * passes it a request dictionary, dumpThroughPipe checks pipe and routine, and answerDump writes
 * the text to the request's region or descriptor and makes the reply.
 */
#include "platform/darwin/macos_simulation.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

namespace parentry {
namespace {

// Set by the constructor and cleared by the destructor. The C calls have no parameter for a
// context, so this pointer is how they reach their state.
MacosSimulation* currentSimulation = nullptr;

constexpr int kProcNotFound = -600;  // the Process Manager's procNotFound
// Mach status codes: vm_allocate and vm_deallocate return them directly and leave errno alone.
constexpr int kKernNoSpace = 3;
constexpr int kKernInvalidAddress = 1;
// The literal does not fit a signed int, so it is written unsigned and cast; the caller's int must
// hold the same bits, as vm_allocate compares for equality.
constexpr int kRegionFlags = static_cast<int>(0xf0000003u);
// Keeps serial numbers apart from pids: pid 5 has the low half 0x20005, and a bare pid passed as a
// serial number is refused by findManaged.
constexpr uint32_t kPsnBase = 0x20000;
constexpr uint64_t kDumpProcess = 708;
// Smaller than the 64-byte record the caller declares, so a reply leaves the last 8 bytes of the
// caller's buffer as they were.
constexpr int kUniqueIdsSize = 56;  // the kernel's proc_uniqidentifierinfo
// Only its address is used, as a handle that no other object can equal.
char libraryHandle;                 // what dlopen of the XPC library gives

// Notes a misuse and returns, so the caller of this function still has to decide what the call
// answers.
void fault(const std::string& what) { MacosSimulation::current().faults.push_back(what); }

// --- XPC objects: reference counted; a dictionary holds a reference to each value ---

struct XpcObject {
  // Virtual because release() deletes through this base and live() needs dynamic_cast to tell the
  // types apart.
  virtual ~XpcObject() = default;
  // The first reference belongs to whoever created the object.
  int references = 1;
};

struct XpcDictionary : XpcObject {
  // Signed and unsigned numbers are separate alternatives, so a value stored as one is not found
  // when read as the other. A pointer here stands for one reference that the dictionary owns.
  std::map<std::string, std::variant<int64_t, uint64_t, XpcObject*>> entries;
  ~XpcDictionary() override;
};

struct XpcShmem : XpcObject {
  // Borrowed: the memory belongs to the region made by vm_allocate and is not freed with this
  // object.
  void* region = nullptr;
  size_t length = 0;
};

// Has no content; its dynamic type is what isPipe() looks for.
struct XpcPipe : XpcObject {};

/// A descriptor in a dictionary: the library's own duplicate, closed with the object.
struct XpcFd : XpcObject {
  int fd = -1;
  ~XpcFd() override {
    if (fd >= 0) ::close(fd);
  }
};

template <class T>
T* make() {
  T* object = new T();
  // Entered in the live set at once, since live() rejects a pointer that is not there.
  MacosSimulation::current().liveXpc_.insert(object);
  return object;
}

template <class T>
T* live(xpc_object_t object, const char* call) {
  auto& simulation = MacosSimulation::current();
  // Membership is checked before the pointer is followed, so a released object, or null, gives a
  // fault and null instead of a read of freed memory.
  if (!simulation.liveXpc_.contains(object)) {
    fault(std::string(call) + " on an object that is not alive");
    return nullptr;
  }
  // The cast from void* holds because the XPC types derive from XpcObject alone, so that base lies
  // at the object's own address.
  T* typed = dynamic_cast<T*>(static_cast<XpcObject*>(object));
  if (typed == nullptr) fault(std::string(call) + " on an object of another type");
  return typed;
}

// Drops one reference and destroys the object at zero. A region object made (1), put into a
// dictionary (2) and released by its maker (1) goes away with the dictionary (0).
void release(XpcObject* object) {
  if (--object->references > 0) return;
  MacosSimulation::current().liveXpc_.erase(object);
  delete object;
}

// Gives back the reference held for each object value, which may destroy it in turn; numbers need
// nothing. Defined down here because it calls release().
XpcDictionary::~XpcDictionary() {
  for (auto& [key, value] : entries) {
    if (auto* held = std::get_if<XpcObject*>(&value)) release(*held);
  }
}

// --- CoreFoundation objects ---

constexpr CFTypeID kStringType = 7;
// The three type ids must differ from each other and from 0, which CFGetTypeID answers for an
// object that is not alive.
constexpr CFTypeID kDictionaryType = 18;
constexpr CFTypeID kNumberType = 22;

struct CfObject {
  virtual ~CfObject() = default;
  CFTypeID type = 0;
  int references = 1;
};

struct CfString : CfObject {
  std::string text;
};

struct CfNumber : CfObject {
  int64_t value = 0;
};

struct CfDictionary : CfObject {
  // Searched from the front, so of two entries with the same key the earlier is found. Each value
  // counts as one reference held by the dictionary.
  std::vector<std::pair<std::string, CfObject*>> entries;  // keys are strings
  ~CfDictionary() override;
};

// `type` and `T` are given separately and nothing ties them: CFGetTypeID reports `type`, while the
// dynamic_casts go by `T`, so a caller has to pass a matching pair.
template <class T>
T* makeCf(CFTypeID type) {
  T* object = new T();
  object->type = type;
  MacosSimulation::current().liveCf_.insert(object);
  return object;
}

// The CoreFoundation counterpart of live(), without its type check: the callers cast the result
// themselves, since what a wrong type means differs between them.
CfObject* liveCf(const void* object, const char* call) {
  if (!MacosSimulation::current().liveCf_.contains(object)) {
    fault(std::string(call) + " on an object that is not alive");
    return nullptr;
  }
  return static_cast<CfObject*>(const_cast<void*>(object));
}

// Works as release() does for XPC objects: the object leaves the live set before it is deleted,
// and a dictionary's destructor comes back here for its values.
void releaseCf(CfObject* object) {
  if (--object->references > 0) return;
  MacosSimulation::current().liveCf_.erase(object);
  delete object;
}

CfDictionary::~CfDictionary() {
  for (auto& [key, value] : entries) releaseCf(value);
}

// --- the private routines ---

/// The uint64 entry `key` of a request, or nothing.
std::optional<uint64_t> uint64Entry(const XpcDictionary& request, const char* key) {
  auto entry = request.entries.find(key);
  if (entry == request.entries.end()) return std::nullopt;
  // An entry stored as int64 does not count, even when its value is the same.
  if (const auto* value = std::get_if<uint64_t>(&entry->second)) return *value;
  return std::nullopt;
}

/// Whether the request names the dump routine inside it, as requests through xpc_pipe_routine
/// must: "subsystem" 708 >> 8 and "routine" 708.
bool namesDumpRoutine(const XpcDictionary& request) {
  // 708 >> 8 is 2. A missing entry gives an empty optional, which equals no number, so both
  // entries must be there.
  return uint64Entry(request, "subsystem") == kDumpProcess >> 8 &&
         uint64Entry(request, "routine") == kDumpProcess;
}

/// launchd's pipe: the one in libSystem's record, or one made from the bootstrap port.
bool isPipe(void* pipe) {
  auto& simulation = MacosSimulation::current();
  // The record's pipe is matched by address because it is not in the live set; other pointers are
  // looked up there before they are cast.
  if (pipe == &simulation.pipe_) return true;
  return simulation.liveXpc_.contains(pipe) &&
         dynamic_cast<XpcPipe*>(static_cast<XpcObject*>(pipe)) != nullptr;
}

/// The object of type `T` under `key` in a request, or null.
template <class T>
T* objectEntry(const XpcDictionary& request, const char* key) {
  auto entry = request.entries.find(key);
  if (entry == request.entries.end()) return nullptr;
  // Null here means that the entry is a number; the dynamic_cast below gives null for an object of
  // another type.
  auto* const* object = std::get_if<XpcObject*>(&entry->second);
  return object == nullptr ? nullptr : dynamic_cast<T*>(*object);
}

/// launchd's write of `text` to a descriptor: all of it, unless the simulation cuts it short.
/// A write that cannot go on for 2 s (a pipe that nobody reads) stalls launchd: a fault.
int64_t writeDump(int fd, std::string_view text) {
  auto& simulation = MacosSimulation::current();
  // The cut applies to the text before anything is written, so the shortened dump still ends with
  // error 0.
  if (simulation.shortWrite) text = text.substr(0, std::min(text.size(), *simulation.shortWrite));
  while (!text.empty()) {
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    // Only a timeout returns 0. When poll itself fails, the write below is tried and its errno is
    // reported. A regular file counts as ready at once, so it cannot stall here.
    if (::poll(&ready, 1, 2000) == 0) {
      fault("launchd's write to the request's descriptor stalled: nobody reads it");
      return EAGAIN;
    }
    // A page at a time: once poll says a pipe has room, so much goes in without waiting.
    ssize_t written = ::write(fd, text.data(), std::min<size_t>(text.size(), 4096));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return errno;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

/// launchd's answer to a dump request that reached it. From macOS 12 on launchd writes into the
/// region the request carries ("shmem") and counts the bytes in its reply; before, it takes no
/// region but writes the whole text to the descriptor the request carries ("fd"), and its
/// reply has no count.
int answerDump(XpcDictionary& request, xpc_object_t* reply) {
  // Failure has two levels: a nonzero return means that no reply was made, while a refusal by
  // launchd returns 0 and puts its code under "error" in the reply.
  auto& simulation = MacosSimulation::current();
  if (reply == nullptr) return EINVAL;
  auto pid = request.entries.find("pid");
  if (pid == request.entries.end() || !std::holds_alternative<int64_t>(pid->second)) {
    fault("the request lacks its pid");
    return EINVAL;
  }
  auto* region = objectEntry<XpcShmem>(request, "shmem");
  auto* descriptor = objectEntry<XpcFd>(request, "fd");
  int64_t asked = std::get<int64_t>(pid->second);
  // The range is checked before narrowing: 4294967297 would otherwise turn into pid 1 and give the
  // dump of another process.
  SimProcess* process =
      asked >= 0 && asked <= INT32_MAX ? simulation.find(static_cast<int32_t>(asked)) : nullptr;
  // launchd knows nothing about a process it did not start.
  bool known = process != nullptr && process->launchdDump;
  // The reply starts with one reference, which passes to the caller, who must release it.
  auto* answer = make<XpcDictionary>();
  int64_t error = 0;
  if (simulation.version.takesDumpRegion()) {
    if (region == nullptr) {
      fault("launchd of macOS 12 and later takes the dump's region (\"shmem\"), and got none");
      error = EINVAL;
    } else if (!known) {
      error = ESRCH;
    } else {
      // The dump is cut to the region: 5000 bytes into a region of 4096 give a count of 4096, and
      // the reply does not say that more was left.
      size_t length = std::min(process->launchdDump->size(), region->length);
      std::memcpy(region->region, process->launchdDump->data(), length);
      // The explicit uint64_t selects the unsigned alternative, the one xpc_dictionary_get_uint64
      // reads; a signed entry would read as 0.
      answer->entries["bytes-written"] = uint64_t{length};
    }
    // Applied last and to refusals too, so the count in the reply can differ from what was copied.
    if (simulation.bytesWritten) answer->entries["bytes-written"] = *simulation.bytesWritten;
  } else if (descriptor == nullptr) {
    fault(region != nullptr ? "launchd before macOS 12 takes no region: it writes the dump to a "
                              "descriptor (\"fd\")"
                            : "the request lacks the descriptor for the dump (\"fd\")");
    error = EINVAL;
  } else if (simulation.descriptorRefused) {
    // Comes before the check for a known process, so a refused descriptor gives EBADF even for a
    // pid that launchd did not start.
    error = EBADF;
  } else if (!known) {
    error = ESRCH;
  } else {
    error = writeDump(descriptor->fd, *process->launchdDump);
  }
  // An override replaces only the reported code; a dump already written to the region or
  // descriptor stays there.
  answer->entries["error"] = simulation.replyError.value_or(error);
  *reply = answer;
  return 0;
}

/// The argument area as the kernel lays it out: argc, the executable's path, NUL padding to the
/// next multiple of 8 bytes, the arguments, the environment, each string ended by a NUL.
std::string procArgsArea(const SimProcess& process) {
  // A ready-made area is returned as it is, which allows contents that the layout below cannot
  // produce.
  if (process.procArgs) return *process.procArgs;
  auto argc = static_cast<int32_t>(process.arguments.size());
  std::string area(sizeof argc, '\0');
  std::memcpy(area.data(), &argc, sizeof argc);
  area += process.path;
  // Adds 1 to 8 NULs, so the path is ended even at a multiple of 8: a path of 13 bytes gets 3, one
  // of 16 gets 8. The count starts at the path and leaves out the 4 bytes of argc.
  area.append(8 - process.path.size() % 8, '\0');
  // Nothing separates the arguments from the environment; a reader has only argc to tell where one
  // stops.
  for (const auto* strings : {&process.arguments, &process.environment}) {
    for (const std::string& text : *strings) area.append(text).push_back('\0');
  }
  return area;
}

/// A request through one of the pipe routines (`name`) that reaches launchd if the call is
/// sound. The routine is named by `routine`, or, when that is 0, by the entries inside the
/// request; launchd refuses a request that names none.
int dumpThroughPipe(const char* name, void* pipe, uint64_t routine, xpc_object_t request,
                    xpc_object_t* reply) {
  auto& simulation = MacosSimulation::current();
  if (!isPipe(pipe)) fault(std::string(name) + " was given something other than a pipe");
  // A set status ends the call before the request is looked at, so `reply` is not written.
  if (simulation.routineStatus != 0) return simulation.routineStatus;
  auto* dictionary = live<XpcDictionary>(request, name);
  if (dictionary == nullptr) return EINVAL;
  // Either routine number 708, or 0 together with a request that names the routine itself; any
  // other number is refused even if the entries are right.
  if (routine != kDumpProcess && !(routine == 0 && namesDumpRoutine(*dictionary))) {
    fault(std::string(name) + " with a request for a routine other than 708");
    return ENOTSUP;
  }
  return answerDump(*dictionary, reply);
}

// Its address is handed out as void* by the Resolver, so the signature must agree with the type
// the caller casts it to. The call is counted before anything is checked, so failed calls count
// too.
int interfaceRoutine(void* pipe, uint64_t routine, xpc_object_t request, xpc_object_t* reply,
                     uint64_t flags) {
  ++MacosSimulation::current().interfaceRoutineCalls;
  if (flags != 0) fault("_xpc_pipe_interface_routine with flags");
  return dumpThroughPipe("_xpc_pipe_interface_routine", pipe, routine, request, reply);
}

int pipeRoutine(void* pipe, xpc_object_t request, xpc_object_t* reply) {
  ++MacosSimulation::current().pipeRoutineCalls;
  // This routine has no parameter for the number; passing 0 makes dumpThroughPipe look for it in
  // the request's entries.
  return dumpThroughPipe("xpc_pipe_routine", pipe, 0, request, reply);
}

xpc_object_t createPipeFromPort(unsigned int port, uint64_t flags) {
  auto& simulation = MacosSimulation::current();
  if (port != bootstrap_port || flags != 0) {
    // Wrong arguments are noted, but a pipe is still made, so the caller's later steps are
    // exercised as well.
    fault("xpc_pipe_create_from_port with something other than the bootstrap port and 0");
  }
  if (simulation.pipeCreationFails) return nullptr;
  ++simulation.pipesCreated;
  // The caller owns this pipe and must release it, unlike the one in the library's record, which
  // is no counted object.
  return make<XpcPipe>();
}

int responsibleRoutine(int pid) {
  SimProcess* process = MacosSimulation::current().find(pid);
  if (process == nullptr) return -1;
  // A process with no responsible process set answers for itself; -1 is kept for a pid that is not
  // found.
  return process->responsible.value_or(pid);
}

}  // namespace

MacosSimulation::MacosSimulation() {
  // Thrown before the pointer is changed, and a constructor that throws runs no destructor, so the
  // earlier simulation stays current.
  if (currentSimulation != nullptr) throw std::logic_error("one simulation at a time");
  currentSimulation = this;
  // The record must hold its pipe, and slot 1 must point to the record, for a lookup through
  // _os_alloc_once_table to arrive at `pipe_`.
  setRecordPipe(&pipe_);
  onceTable[1] = {.once = -1, .ptr = xpcRecord_};         // an entry that is set up holds ~0
  add({.pid = 0, .ppid = 0, .uniqueId = 0, .path = ""});  // the kernel
}

MacosSimulation::~MacosSimulation() {
  // Frees the regions that the caller never gave back; vm_deallocate has already taken the others
  // out of the map.
  for (auto& [address, size] : regions_) delete[] reinterpret_cast<char*>(address);
  currentSimulation = nullptr;
}

MacosSimulation& MacosSimulation::current() {
  if (currentSimulation == nullptr) throw std::logic_error("no simulation");
  return *currentSimulation;
}

SimProcess& MacosSimulation::add(SimProcess process) {
  // An id given as 0 counts as given, which is how the kernel keeps 0 and does not use up a
  // number.
  if (!process.uniqueId) process.uniqueId = nextUniqueId_++;
  processes.push_back(std::move(process));
  return processes.back();
}

void MacosSimulation::startNewest(int count) {
  int32_t pid = 0;
  // Starts from the highest pid in the list, including processes that are gone, so that no new pid
  // repeats an old one.
  for (const SimProcess& process : processes) pid = std::max(pid, process.pid);
  std::vector<SimProcess> started;
  started.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    started.push_back({.pid = ++pid, .uniqueId = nextUniqueId_++, .path = "/usr/bin/true"});
  }
  // With 50 as the highest pid and a count of 3, the pids made are 51, 52, 53; reversed and put in
  // front they are listed as 53, 52, 51.
  std::reverse(started.begin(), started.end());  // the newest first
  processes.insert(processes.begin(), std::make_move_iterator(started.begin()),
                   std::make_move_iterator(started.end()));
}

SimProcess& MacosSimulation::reuse(SimProcess process) {
  SimProcess* earlier = find(process.pid);
  if (earlier == nullptr) throw std::logic_error("no process had that pid");
  // Children of the earlier process get its unique id fixed now, while it can still be read. After
  // the replacement below, parentIdOf would find the newcomer under that pid and report it as
  // their parent.
  for (SimProcess& child : processes) {
    if (child.ppid == static_cast<uint32_t>(process.pid) && !child.parentUniqueId) {
      child.parentUniqueId = earlier->uniqueId;
    }
  }
  if (!process.uniqueId) process.uniqueId = nextUniqueId_++;
  *earlier = std::move(process);
  // The newcomer takes over the earlier entry, so it keeps that place in the pid list instead of
  // being listed as the newest.
  return *earlier;
}

uint64_t MacosSimulation::parentIdOf(const SimProcess& process) {
  // A fixed id wins over the lookup by pid. Without one, a parent that is gone gives 0.
  if (process.parentUniqueId) return *process.parentUniqueId;
  const SimProcess* parent = find(static_cast<int32_t>(process.ppid));
  return parent != nullptr ? parent->uniqueId.value_or(0) : 0;
}

void MacosSimulation::setRecordPipe(void* pipe) {
  // Stores the pointer itself at byte 24 of the record. Copying its bytes makes no demand on the
  // alignment of that place.
  std::memcpy(xpcRecord_ + 24, &pipe, sizeof pipe);
}

int64_t MacosSimulation::packedPsnOf(int32_t pid) {
  // The sum stays unsigned and is then widened, so the upper 32 bits are 0: pid 5 gives 0x20005,
  // or 131077.
  uint32_t low = kPsnBase + static_cast<uint32_t>(pid);  // the high long is 0
  return low;
}

SimProcess* MacosSimulation::find(int32_t pid) {
  auto found = std::find_if(processes.begin(), processes.end(),
                            [&](const SimProcess& process) { return process.pid == pid; });
  // Entries marked `gone` stay in `processes` and are still listed by proc_listallpids, yet are
  // not found here: the view a caller has of a process that exits between the listing and the
  // question.
  return found == processes.end() || found->gone ? nullptr : &*found;
}

SimProcess* MacosSimulation::findManaged(uint32_t high, uint32_t low) {
  // The lower bound comes before the subtraction, which would wrap around for a smaller number.
  if (high != 0 || low < kPsnBase) return nullptr;
  SimProcess* process = find(static_cast<int32_t>(low - kPsnBase));
  return process != nullptr && process->managed && !process->zombie ? process : nullptr;
}

size_t MacosSimulation::liveXpcObjects() const { return liveXpc_.size(); }
size_t MacosSimulation::liveCfObjects() const { return liveCf_.size(); }

void* MacosSimulation::Resolver::open(const char* path, int mode) {
  ++simulation_.libraryOpens;
  // A wrong mode is noted but does not fail the call; only a missing library or another path gives
  // null.
  if (mode != 1) simulation_.faults.push_back("dlopen with a mode other than RTLD_LAZY");
  if (simulation_.libraryMissing || std::string_view(path) != "/usr/lib/system/libxpc.dylib") {
    return nullptr;
  }
  return &libraryHandle;
}

void* MacosSimulation::Resolver::symbol(void* handle, const char* name) {
  std::string_view wanted(name);
  // The handle -2 reaches the same lookup as the opened library, but exported() gives it only the
  // once table. Each name is counted before `unexported` is consulted, so failed lookups are
  // counted as well.
  if (handle == &libraryHandle || handle == reinterpret_cast<void*>(-2)) {  // RTLD_DEFAULT
    ++simulation_.lookups[name];
    return simulation_.unexported.contains(name) ? nullptr : exported(handle, wanted);
  }
  // -1 is RTLD_NEXT on macOS. The responsibility routine is found through this handle alone;
  // asking the library's handle for it gives null.
  if (handle == reinterpret_cast<void*>(-1) &&
      wanted == "responsibility_get_pid_responsible_for_pid") {
    ++simulation_.responsibleLookups;
    return simulation_.responsibleMissing ? nullptr : reinterpret_cast<void*>(&responsibleRoutine);
  }
  return nullptr;
}

void* MacosSimulation::Resolver::exported(void* handle, std::string_view name) {
  if (name == "_os_alloc_once_table") return simulation_.onceTable.data();  // found everywhere
  if (handle != &libraryHandle) return nullptr;
  // Depends on the simulated version; below it the name is unknown and a caller has to use
  // xpc_pipe_routine.
  if (name == "_xpc_pipe_interface_routine" && simulation_.version.exportsInterfaceRoutine()) {
    return reinterpret_cast<void*>(&interfaceRoutine);
  }
  if (name == "xpc_pipe_routine") return reinterpret_cast<void*>(&pipeRoutine);
  if (name == "xpc_pipe_create_from_port") return reinterpret_cast<void*>(&createPipeFromPort);
  return nullptr;
}

/// The number of type `T` under `key`; 0 for a missing entry or one of another type, as the
/// library answers.
template <class T>
T numberEntry(xpc_object_t dictionary, const char* key, const char* call) {
  auto* d = live<XpcDictionary>(dictionary, call);
  if (d == nullptr) return 0;
  auto entry = d->entries.find(key);
  if (entry == d->entries.end()) return 0;
  if (auto* value = std::get_if<T>(&entry->second)) return *value;
  return 0;
}

}  // namespace parentry

// --- the calls, as the backend declares them ---

using parentry::MacosSimulation;
using parentry::SimProcess;

extern "C" {

// These two are only compared for equality: the task by vm_allocate and vm_deallocate, the port by
// createPipeFromPort.
unsigned int mach_task_self_ = 0x103;
unsigned int bootstrap_port = 0x707;
const CFAllocatorRef kCFAllocatorDefault = nullptr;

int proc_listallpids(void* buffer, int buffersize) {
  auto& simulation = MacosSimulation::current();
  int count = static_cast<int>(simulation.processes.size());
  if (buffer == nullptr) return count + 20;  // room for processes that start meanwhile
  if (simulation.startDuringListing > 0) {
    // The exchange sets the number back to 0, so they start during one listing only. With 5
    // processes the size query says 25; if 20 start now, all 25 places are filled, and asking
    // again finds a steady list.
    simulation.startNewest(std::exchange(simulation.startDuringListing, 0));
    count = static_cast<int>(simulation.processes.size());
  }
  // The newest first: what does not fit is the oldest.
  int written = std::min(count, std::max(buffersize, 0) / 4);
  auto* pids = static_cast<int32_t*>(buffer);
  for (int i = 0; i < written; ++i) pids[i] = simulation.processes[static_cast<size_t>(i)].pid;
  return written;
}

// Answers the number of bytes filled, or 0 for failure. A process that is gone fails for all
// flavors; a zombie fails for the two records but can still be asked for its descriptors.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize) {
  auto& simulation = MacosSimulation::current();
  SimProcess* process = simulation.find(pid);
  if (arg != 0) simulation.faults.push_back("proc_pidinfo with an argument");
  if (process == nullptr) {
    errno = ESRCH;
    return 0;
  }
  if (flavor == 3) {  // PROC_PIDTBSDINFO
    if (buffersize < static_cast<int>(sizeof(parentry::proc_bsdinfo))) {
      errno = ENOMEM;
      return 0;
    }
    if (process->zombie) return 0;
    parentry::proc_bsdinfo record{};
    record.pbi_flags = process->system ? parentry::kProcFlagSystem : 0;
    record.pbi_ppid = process->ppid;
    record.pbi_uid = process->uid;
    // A name as long as the field or longer fills it without a closing NUL, so a reader must stop
    // at the field's size.
    std::memcpy(record.pbi_comm, process->comm.data(),
                std::min(process->comm.size(), sizeof record.pbi_comm));
    record.pbi_start_tvsec = process->start;
    record.pbi_start_tvusec = process->startMicros;
    std::memcpy(buffer, &record, sizeof record);
    return sizeof record;
  }
  if (flavor == 17) {  // PROC_PIDUNIQIDENTIFIERINFO: the kernel copies its own record out
    if (buffersize < parentry::kUniqueIdsSize) {
      errno = ENOMEM;
      return 0;
    }
    if (process->zombie) {
      errno = ESRCH;
      return 0;
    }
    parentry::proc_uniqidentifierinfo record{};
    record.p_uniqueid = process->uniqueId.value_or(0);
    record.p_puniqueid = simulation.parentIdOf(*process);
    // Copies 56 bytes and says so; a caller that insists on its full 64-byte record would refuse
    // this answer.
    std::memcpy(buffer, &record, parentry::kUniqueIdsSize);
    return parentry::kUniqueIdsSize;
  }
  if (flavor == 1) {  // PROC_PIDLISTFDS: without a buffer, room for the table and 20 more
    // Takes the last descriptor for the highest, so the list must be in ascending order.
    // Descriptors 0, 1 and 7 make 8 slots and a size of (8 + 20) * 8 = 224 bytes, though the
    // filling call then returns only 24.
    int slots = process->descriptors.empty() ? 0 : process->descriptors.back().fd + 1;
    if (buffer == nullptr) return (slots + 20) * 8;
    size_t fits = static_cast<size_t>(std::max(buffersize, 0)) / 8;
    size_t count = std::min(fits, process->descriptors.size());
    auto* entries = static_cast<parentry::proc_fdinfo*>(buffer);
    for (size_t i = 0; i < count; ++i) {
      entries[i] = {process->descriptors[i].fd, process->descriptors[i].type};
    }
    return static_cast<int>(count * 8);
  }
  errno = EINVAL;
  return 0;
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
  SimProcess* process = MacosSimulation::current().find(pid);
  // A buffer size outside 1024 to 4096 is refused before the process is considered, so the errno
  // is EINVAL even for a pid that does not exist.
  if (buffersize < 1024 || buffersize > 4096) {
    errno = EINVAL;
    return 0;
  }
  if (process == nullptr || process->zombie || process->path.empty() ||
      process->path.size() >= buffersize) {
    errno = ESRCH;
    return 0;
  }
  // The NUL is copied but not counted: "/usr/bin/true" writes 14 bytes and returns 13.
  std::memcpy(buffer, process->path.c_str(), process->path.size() + 1);
  return static_cast<int>(process->path.size());
}

int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize) {
  SimProcess* process = MacosSimulation::current().find(pid);
  if (process == nullptr || flavor != 3 ||
      buffersize < static_cast<int>(sizeof(parentry::socket_fdinfo))) {
    return 0;
  }
  for (const parentry::SimDescriptor& descriptor : process->descriptors) {
    // A socket without a record is listed by proc_pidinfo but answers 0 here, as one closed after
    // the listing would.
    if (descriptor.fd != fd || descriptor.type != parentry::kProxFdTypeSocket ||
        !descriptor.record) {
      continue;
    }
    std::memset(buffer, 0, sizeof(parentry::socket_fdinfo));  // zeroed, then filled
    std::memcpy(buffer, &*descriptor.record, sizeof(parentry::socket_fdinfo));
    return sizeof(parentry::socket_fdinfo);
  }
  return 0;
}

int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp,
           size_t newlen) {
  auto& simulation = MacosSimulation::current();
  // The name must be CTL_KERN (1), KERN_PROCARGS2 (49) and the pid.
  if (namelen != 3 || name[0] != 1 || name[1] != 49) {
    simulation.faults.push_back("sysctl of something other than KERN_PROCARGS2");
    errno = ENOTSUP;
    return -1;
  }
  if (newp != nullptr || newlen != 0 || oldlenp == nullptr) {
    simulation.faults.push_back("sysctl asked to set a value, or with no size");
    errno = EINVAL;
    return -1;
  }
  SimProcess* process = simulation.find(name[2]);
  // The kernel's pid 0 has no argument area, so it fails in the same way as a zombie or an unknown
  // pid.
  if (process == nullptr || process->zombie || process->pid == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string area = parentry::procArgsArea(*process);
  if (oldp == nullptr) {  // the size query
    *oldlenp = area.size();
    return 0;
  }
  // Size queries have returned by now, so this counts the attempts to read the contents.
  ++simulation.procArgsReads;
  if (*oldlenp < area.size()) {
    // The kernel copies the top of the stack that fits: argc, then the area's last bytes (the
    // environment's end), and the buffer comes back full.
    if (*oldlenp < sizeof(int32_t)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(oldp, area.data(), sizeof(int32_t));
    // With an area of 100 bytes and a buffer of 40, argc takes 4 and the last 36 bytes of the area
    // follow. The size stays 40 and the call succeeds, so a full buffer is the caller's only sign
    // that the start is missing.
    size_t tail = *oldlenp - sizeof(int32_t);
    std::memcpy(static_cast<char*>(oldp) + sizeof(int32_t), area.data() + area.size() - tail, tail);
    return 0;
  }
  std::memcpy(oldp, area.data(), area.size());
  *oldlenp = area.size();
  return 0;
}

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  auto& simulation = MacosSimulation::current();
  if (std::string_view(name) != "kern.argmax" || newp != nullptr || newlen != 0 ||
      oldlenp == nullptr) {
    simulation.faults.push_back("sysctlbyname of something other than reading kern.argmax");
    errno = ENOENT;
    return -1;
  }
  if (oldp == nullptr) {
    *oldlenp = sizeof simulation.argMax;
    return 0;
  }
  // The size query above gives sizeof argMax; a smaller buffer is refused whole, with no part of
  // the value written.
  if (*oldlenp < sizeof simulation.argMax) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, &simulation.argMax, sizeof simulation.argMax);
  *oldlenp = sizeof simulation.argMax;
  return 0;
}

int vm_allocate(unsigned int target, uintptr_t* address, uintptr_t size, int flags) {
  auto& simulation = MacosSimulation::current();
  if (target != mach_task_self_) simulation.faults.push_back("vm_allocate in another task");
  if (flags != parentry::kRegionFlags) simulation.faults.push_back("vm_allocate with other flags");
  if (size == 0 || size % 4096 != 0) simulation.faults.push_back("vm_allocate of a partial page");
  // Checked after the arguments, so misuse is noted even when the reservation is made to fail;
  // `address` is then left untouched.
  if (simulation.vmAllocateFails) return parentry::kKernNoSpace;
  ++simulation.vmAllocations;
  // The parentheses zero the memory, as fresh pages from the kernel are.
  char* region = new char[size]();
  *address = reinterpret_cast<uintptr_t>(region);
  // The exact size is kept because vm_deallocate accepts only a region given back whole.
  simulation.regions_[*address] = size;
  return 0;
}

int vm_deallocate(unsigned int target, uintptr_t address, uintptr_t size) {
  auto& simulation = MacosSimulation::current();
  // Refused calls count too, so this can exceed the number of regions that were freed.
  ++simulation.vmDeallocations;
  if (target != mach_task_self_) simulation.faults.push_back("vm_deallocate in another task");
  auto region = simulation.regions_.find(address);
  if (region == simulation.regions_.end() || region->second != size) {
    simulation.faults.push_back("vm_deallocate of something not reserved whole");
    return parentry::kKernInvalidAddress;
  }
  delete[] reinterpret_cast<char*>(address);
  simulation.regions_.erase(region);
  return 0;
}

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values,
                                   size_t count) {
  if (keys != nullptr || values != nullptr || count != 0) {
    parentry::fault("xpc_dictionary_create with entries");
  }
  return parentry::make<parentry::XpcDictionary>();
}

xpc_object_t xpc_shmem_create(void* region, size_t length) {
  auto& simulation = MacosSimulation::current();
  auto reserved = simulation.regions_.find(reinterpret_cast<uintptr_t>(region));
  // The memory must begin where a region begins; a length shorter than the region is accepted. A
  // mismatch is noted, but the object is still made.
  if (reserved == simulation.regions_.end() || reserved->second < length) {
    simulation.faults.push_back("shared memory over memory that is not a reserved region");
  }
  if (simulation.shmemFails) return nullptr;
  auto* shmem = parentry::make<parentry::XpcShmem>();
  shmem->region = region;
  shmem->length = length;
  return shmem;
}

void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value) {
  if (auto* d = parentry::live<parentry::XpcDictionary>(dictionary, "xpc_dictionary_set_int64")) {
    d->entries[key] = value;
  }
}

void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value) {
  if (auto* d = parentry::live<parentry::XpcDictionary>(dictionary, "xpc_dictionary_set_uint64")) {
    d->entries[key] = value;
  }
}

void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd) {
  auto* d = parentry::live<parentry::XpcDictionary>(dictionary, "xpc_dictionary_set_fd");
  if (d == nullptr) return;
  // From here on the caller may close its own descriptor: the copy stays open until the dictionary
  // is destroyed.
  int copy = ::dup(fd);  // the dictionary's own; a descriptor that cannot be copied is not set
  if (copy < 0) {
    parentry::fault("xpc_dictionary_set_fd with a descriptor that is not open");
    return;
  }
  ++MacosSimulation::current().descriptorsHandedOver;
  auto* object = parentry::make<parentry::XpcFd>();
  object->fd = copy;
  d->entries[key] = object;
}

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  auto* d = parentry::live<parentry::XpcDictionary>(dictionary, "xpc_dictionary_set_value");
  auto* v = parentry::live<parentry::XpcObject>(value, "xpc_dictionary_set_value");
  // Both objects are checked before the count changes, so a bad dictionary or value leaves
  // everything as it was.
  if (d == nullptr || v == nullptr) return;
  // The caller keeps its own reference and still has to release it.
  ++v->references;  // the dictionary holds it
  d->entries[key] = v;
}

int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key) {
  return parentry::numberEntry<int64_t>(dictionary, key, "xpc_dictionary_get_int64");
}

uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key) {
  return parentry::numberEntry<uint64_t>(dictionary, key, "xpc_dictionary_get_uint64");
}

void xpc_release(xpc_object_t object) {
  if (auto* o = parentry::live<parentry::XpcObject>(object, "xpc_release")) parentry::release(o);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (encoding != parentry::darwin::kCFStringEncodingUTF8) parentry::fault("a string not in UTF-8");
  auto* string = parentry::makeCf<parentry::CfString>(parentry::kStringType);
  string->text = text;
  // Converted to the base first, because liveCf() later turns the untyped pointer back into a
  // CfObject*.
  return reinterpret_cast<CFStringRef>(static_cast<parentry::CfObject*>(string));
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dictionary) {
  auto* original =
      dynamic_cast<parentry::CfDictionary*>(parentry::liveCf(dictionary, "CFDictionaryCreateCopy"));
  if (original == nullptr) return nullptr;
  auto* copy = parentry::makeCf<parentry::CfDictionary>(parentry::kDictionaryType);
  // A shallow copy: both dictionaries point to the same values, so each value needs the extra
  // reference added below to outlive the release of either one.
  copy->entries = original->entries;
  for (auto& [key, value] : copy->entries) ++value->references;
  return reinterpret_cast<CFDictionaryRef>(static_cast<parentry::CfObject*>(copy));
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  auto* d =
      dynamic_cast<parentry::CfDictionary*>(parentry::liveCf(dictionary, "CFDictionaryGetValue"));
  auto* k = dynamic_cast<parentry::CfString*>(parentry::liveCf(key, "CFDictionaryGetValue"));
  if (d == nullptr || k == nullptr) return nullptr;
  for (auto& [name, value] : d->entries) {
    // No reference is added, so the value is the caller's to use only while the dictionary lives,
    // and must not be released.
    if (name == k->text) return static_cast<const void*>(value);
  }
  return nullptr;
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  parentry::CfObject* o = parentry::liveCf(object, "CFGetTypeID");
  return o == nullptr ? 0 : o->type;
}

CFTypeID CFNumberGetTypeID(void) { return parentry::kNumberType; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  parentry::CfObject* object = parentry::liveCf(number, "CFNumberGetValue");
  auto* n = dynamic_cast<parentry::CfNumber*>(object);
  // CoreFoundation does not check: it reads any object as a number.
  if (object != nullptr && n == nullptr) {
    parentry::fault("CFNumberGetValue on an object that is no number");
  }
  // Only the 64-bit type is served; any other answers false and leaves `value` unwritten.
  if (n == nullptr || type != parentry::darwin::kCFNumberSInt64Type) return 0;
  std::memcpy(value, &n->value, sizeof n->value);
  return 1;
}

void CFRelease(CFTypeRef object) {
  if (parentry::CfObject* o = parentry::liveCf(object, "CFRelease")) parentry::releaseCf(o);
}

int32_t GetProcessForPID(int pid, struct ProcessSerialNumber* psn) {
  SimProcess* process = MacosSimulation::current().find(pid);
  // Processes that are not managed have no serial number, and neither do zombies; `psn` is then
  // left unwritten.
  if (process == nullptr || !process->managed || process->zombie) return parentry::kProcNotFound;
  psn->highLongOfPSN = 0;
  psn->lowLongOfPSN = static_cast<uint32_t>(MacosSimulation::packedPsnOf(pid));
  return 0;
}

CFDictionaryRef ProcessInformationCopyDictionary(const struct ProcessSerialNumber* psn,
                                                 uint32_t infoToReturn) {
  auto& simulation = MacosSimulation::current();
  if (infoToReturn != parentry::darwin::kAllInformationMask) {
    // A wrong mask is noted, and the dictionary is still made in full.
    simulation.faults.push_back("ProcessInformationCopyDictionary without all information");
  }
  SimProcess* process = simulation.findManaged(psn->highLongOfPSN, psn->lowLongOfPSN);
  if (process == nullptr || simulation.copyDictionaryFails) return nullptr;
  auto* dictionary = parentry::makeCf<parentry::CfDictionary>(parentry::kDictionaryType);
  auto* name = parentry::makeCf<parentry::CfString>(parentry::kStringType);
  name->text = process->path;
  // The name's first reference passes to the dictionary, so it is not raised here and releasing
  // the dictionary frees its values too.
  dictionary->entries.emplace_back("CFBundleExecutable", name);
  if (process->parentPsn) {
    auto* parent = parentry::makeCf<parentry::CfNumber>(parentry::kNumberType);
    parent->value = *process->parentPsn;
    dictionary->entries.emplace_back("ParentPSN", parent);
  }
  // Puts a string under the key that normally holds a number, so a caller must check the type
  // before reading it. If both are set, the number was added first and is the one found.
  if (process->parentPsnText) {
    auto* parent = parentry::makeCf<parentry::CfString>(parentry::kStringType);
    parent->text = *process->parentPsnText;
    dictionary->entries.emplace_back("ParentPSN", parent);
  }
  return reinterpret_cast<CFDictionaryRef>(static_cast<parentry::CfObject*>(dictionary));
}

int32_t GetProcessPID(const struct ProcessSerialNumber* psn, int* pid) {
  // The reverse of GetProcessForPID: 0x20005 leads back to pid 5, provided that the process is
  // still there and managed.
  SimProcess* process =
      MacosSimulation::current().findManaged(psn->highLongOfPSN, psn->lowLongOfPSN);
  if (process == nullptr) return parentry::kProcNotFound;
  *pid = process->pid;
  return 0;
}

}  // extern "C"
