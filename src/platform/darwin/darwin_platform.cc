#include "platform/darwin/darwin_platform.h"

#include <cerrno>
#include <cstring>

#include "platform/darwin/darwin_declarations.h"
#include "platform/darwin/dump_file.h"
#include "platform/darwin/libproc_buffers.h"
#include "platform/darwin/process_arguments.h"
#include "platform/darwin/symbol_resolver.h"

namespace parentry {
namespace {

// The library's flavours, and the path buffer: 4096 bytes is the most proc_pidpath accepts.
constexpr int kListFds = 1;
constexpr int kBsdInfo = 3;
constexpr int kUniqueIdentifierInfo = 17;
constexpr int kFdSocketInfo = 3;
constexpr uint32_t kMaxPathLen = 4096;

// The name of a process's argument area, CTL_KERN.KERN_PROCARGS2.PID, and of the most bytes of
// arguments and environment that an exec takes.
constexpr int kCtlKern = 1;
constexpr int kKernProcArgs2 = 49;
constexpr const char* kArgMaxName = "kern.argmax";

// The dynamic linker's constants on macOS.
void* const kRtldNext = reinterpret_cast<void*>(-1);
void* const kRtldDefault = reinterpret_cast<void*>(-2);
constexpr int kRtldLazy = 1;

// launchd's request pipe: its library, its routines and its "dump process" request. From
// macOS 12 on libxpc exports _xpc_pipe_interface_routine, which takes the routine's number, and
// launchd writes the dump into a region that the request carries. Before, launchctl sends the
// request through xpc_pipe_routine with the routine named inside it, as a subsystem (the
// number's upper bits) and the routine itself, and launchd takes no region there: it writes
// the dump to a descriptor that the request carries, before it replies.
constexpr const char* kXpcLibrary = "/usr/lib/system/libxpc.dylib";
constexpr const char* kInterfaceRoutine = "_xpc_pipe_interface_routine";
constexpr const char* kPipeRoutine = "xpc_pipe_routine";
constexpr const char* kPipeCreator = "xpc_pipe_create_from_port";
constexpr uint64_t kDumpProcess = 708;
constexpr uint64_t kDumpProcessSubsystem = kDumpProcess >> 8;
// The reply region: 1 MiB anywhere, purgeable, with memory tag 240. The flags are an int whose
// top bit is set.
constexpr uintptr_t kRegionSize = 0x100000;
constexpr int kRegionFlags = static_cast<int>(0xf0000003u);
// libSystem's table, the XPC library's entry in it, and the pipe's place in its record.
constexpr const char* kOnceTable = "_os_alloc_once_table";
constexpr size_t kXpcEntry = 1;
constexpr size_t kPipeOffset = 24;

::ProcessSerialNumber systemPsn(const ProcessSerialNumber& psn) {
  ::ProcessSerialNumber system;
  system.highLongOfPSN = psn.highLongOfPSN;
  system.lowLongOfPSN = psn.lowLongOfPSN;
  return system;
}

/// The XPC library's record in libSystem's table, or null when the table is not exported or
/// its entry has not been set up.
void* xpcRecord(SymbolResolver& resolver) {
  auto* table =
      static_cast<const darwin::AllocOnceEntry*>(resolver.symbol(kRtldDefault, kOnceTable));
  if (table == nullptr || table[kXpcEntry].once == 0) return nullptr;
  return table[kXpcEntry].ptr;
}

/// The bootstrap pipe that the record holds, or null.
void* pipeIn(void* record) {
  void* pipe = nullptr;
  if (record != nullptr) {
    std::memcpy(&pipe, static_cast<const char*>(record) + kPipeOffset, sizeof pipe);
  }
  return pipe;
}

/// Everything one launchd query holds, given back on every way out of it.
class LaunchdQuery {
 public:
  explicit LaunchdQuery(SymbolResolver& resolver) : resolver_(resolver) {}
  ~LaunchdQuery() {
    if (reserved_) vm_deallocate(mach_task_self_, region_, kRegionSize);
    if (reply_ != nullptr) xpc_release(reply_);
    if (shmem_ != nullptr) xpc_release(shmem_);
    if (request_ != nullptr) xpc_release(request_);
    if (ownPipe_ != nullptr) xpc_release(ownPipe_);
  }
  LaunchdQuery(const LaunchdQuery&) = delete;
  LaunchdQuery& operator=(const LaunchdQuery&) = delete;

  /// The dump about `pid`, in the form the system's libxpc says its launchd takes.
  std::optional<std::string> run(uint64_t pid) {
    request_ = xpc_dictionary_create(nullptr, nullptr, 0);
    if (request_ == nullptr) return std::nullopt;
    xpc_dictionary_set_int64(request_, "pid", static_cast<int64_t>(pid));
    // The record is taken before the routines are looked up; its pipe when the call is made.
    record_ = xpcRecord(resolver_);
    library_ = resolver_.open(kXpcLibrary, kRtldLazy);
    if (library_ == nullptr) return std::nullopt;
    if (auto routine = reinterpret_cast<darwin::PipeInterfaceRoutine>(
            resolver_.symbol(library_, kInterfaceRoutine))) {
      return intoRegion(routine);
    }
    if (auto routine =
            reinterpret_cast<darwin::PipeRoutine>(resolver_.symbol(library_, kPipeRoutine))) {
      return intoFile(routine);
    }
    return std::nullopt;
  }

 private:
  /// From macOS 12 on: the request carries a fresh region, and the reply counts the bytes that
  /// launchd wrote at its start.
  std::optional<std::string> intoRegion(darwin::PipeInterfaceRoutine routine) {
    uintptr_t address = 0;
    if (vm_allocate(mach_task_self_, &address, kRegionSize, kRegionFlags) != 0) {
      return std::nullopt;
    }
    region_ = address;
    reserved_ = true;
    shmem_ = xpc_shmem_create(reinterpret_cast<void*>(region_), kRegionSize);
    if (shmem_ == nullptr) return std::nullopt;
    xpc_dictionary_set_value(request_, "shmem", shmem_);
    void* pipe = this->pipe();
    if (pipe == nullptr || routine(pipe, kDumpProcess, request_, &reply_, 0) != 0 || !succeeded()) {
      return std::nullopt;
    }
    uint64_t written = xpc_dictionary_get_uint64(reply_, "bytes-written");
    size_t length = written < kRegionSize ? static_cast<size_t>(written) : kRegionSize;
    return std::string(reinterpret_cast<const char*>(region_), length);
  }

  /// Before macOS 12: the request names the routine inside it and carries a descriptor of a
  /// file that nothing else can open, which launchd writes the whole dump to before it
  /// replies; the text is read from the file's start, as much as a region would hold.
  std::optional<std::string> intoFile(darwin::PipeRoutine routine) {
    file_.emplace();
    if (!file_->valid()) return std::nullopt;
    xpc_dictionary_set_uint64(request_, "subsystem", kDumpProcessSubsystem);
    xpc_dictionary_set_uint64(request_, "routine", kDumpProcess);
    xpc_dictionary_set_fd(request_, "fd", file_->fd());
    void* pipe = this->pipe();
    if (pipe == nullptr || routine(pipe, request_, &reply_) != 0 || !succeeded()) {
      return std::nullopt;
    }
    return file_->contents(kRegionSize);
  }

  /// The pipe of the record, read now, or else one of our own to launchd; null when neither
  /// can be had.
  void* pipe() {
    if (void* pipe = pipeIn(record_)) return pipe;
    auto create = reinterpret_cast<darwin::PipeCreator>(resolver_.symbol(library_, kPipeCreator));
    if (create != nullptr) ownPipe_ = create(bootstrap_port, 0);
    return ownPipe_;
  }

  /// Whether launchd's reply says that it wrote the dump.
  bool succeeded() const {
    return reply_ != nullptr && xpc_dictionary_get_int64(reply_, "error") == 0;
  }

  SymbolResolver& resolver_;
  void* record_ = nullptr;
  void* library_ = nullptr;
  xpc_object_t request_ = nullptr;
  xpc_object_t shmem_ = nullptr;
  xpc_object_t reply_ = nullptr;
  xpc_object_t ownPipe_ = nullptr;
  uintptr_t region_ = 0;
  bool reserved_ = false;
  std::optional<DumpFile> file_;
};

/// kern.argmax, or 0 when it cannot be read.
size_t argumentMax() {
  int value = 0;
  size_t size = sizeof value;
  if (sysctlbyname(kArgMaxName, &value, &size, nullptr, 0) != 0 || size != sizeof value ||
      value <= 0) {
    return 0;
  }
  return static_cast<size_t>(value);
}

}  // namespace

std::vector<int32_t> DarwinPlatform::listAllPids() {
  return fetchPidList([](void* buffer, int size) { return proc_listallpids(buffer, size); });
}

BsdRecord DarwinPlatform::bsdInfo(int32_t pid) {
  int error = 0;
  std::optional<proc_bsdinfo> record = fetchRecord<proc_bsdinfo>([&](void* buffer, int size) {
    errno = 0;
    int filled = proc_pidinfo(pid, kBsdInfo, 0, buffer, size);
    error = errno;
    return filled;
  });
  if (record) return *record;
  // The library says ESRCH for a pid that names no process (any more).
  return error == ESRCH ? BsdRecord::gone() : BsdRecord();
}

std::optional<proc_uniqidentifierinfo> DarwinPlatform::uniqueIds(int32_t pid) {
  return fetchRecord<proc_uniqidentifierinfo>(
      [&](void* buffer, int size) {
        return proc_pidinfo(pid, kUniqueIdentifierInfo, 0, buffer, size);
      },
      kUniqueIdsFilled);
}

std::optional<std::string> DarwinPlatform::executablePath(int32_t pid) {
  char buffer[kMaxPathLen];
  buffer[0] = '\0';
  if (proc_pidpath(pid, buffer, kMaxPathLen) <= 0) return std::nullopt;
  return std::string(buffer, ::strnlen(buffer, kMaxPathLen));
}

std::vector<proc_fdinfo> DarwinPlatform::descriptors(int32_t pid) {
  return fetchEntryList<proc_fdinfo>(
      [&](void* buffer, int size) { return proc_pidinfo(pid, kListFds, 0, buffer, size); });
}

std::optional<socket_fdinfo> DarwinPlatform::socketInfo(int32_t pid, int32_t fd) {
  return fetchRecord<socket_fdinfo>(
      [&](void* buffer, int size) { return proc_pidfdinfo(pid, fd, kFdSocketInfo, buffer, size); });
}

std::optional<ArgumentText> DarwinPlatform::arguments(int32_t pid) {
  int name[3] = {kCtlKern, kKernProcArgs2, pid};
  std::optional<std::string> area = fetchProcArgs2(
      [&](void* buffer, size_t* size) { return sysctl(name, 3, buffer, size, nullptr, 0); },
      argumentMax());
  if (!area) return std::nullopt;
  std::optional<std::vector<std::string>> words = parseProcArgs2(*area);
  if (!words) return std::nullopt;
  return ArgumentText::of(*words);
}

std::optional<int32_t> DarwinPlatform::responsiblePid(int32_t pid) {
  auto routine = reinterpret_cast<darwin::ResponsibleRoutine>(
      resolver_.symbol(kRtldNext, "responsibility_get_pid_responsible_for_pid"));
  if (routine == nullptr) return std::nullopt;
  int responsible = routine(pid);
  if (responsible == -1) return std::nullopt;
  return responsible;
}

// The Process Manager has been deprecated since macOS 10.9 and is still the only place that
// knows an application's launcher.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::optional<ProcessSerialNumber> DarwinPlatform::processForPid(int32_t pid) {
  ::ProcessSerialNumber psn{};
  if (GetProcessForPID(pid, &psn) != 0) return std::nullopt;
  return ProcessSerialNumber{psn.highLongOfPSN, psn.lowLongOfPSN};
}

std::optional<int64_t> DarwinPlatform::parentPsn(const ProcessSerialNumber& psn) {
  ::ProcessSerialNumber system = systemPsn(psn);
  CFDictionaryRef information =
      ProcessInformationCopyDictionary(&system, darwin::kAllInformationMask);
  if (information == nullptr) return std::nullopt;
  CFDictionaryRef copy = CFDictionaryCreateCopy(kCFAllocatorDefault, information);
  CFRelease(information);
  if (copy == nullptr) return std::nullopt;
  std::optional<int64_t> result;
  CFStringRef key =
      CFStringCreateWithCString(kCFAllocatorDefault, "ParentPSN", darwin::kCFStringEncodingUTF8);
  const void* value = key != nullptr ? CFDictionaryGetValue(copy, key) : nullptr;
  int64_t number = 0;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
      CFNumberGetValue(static_cast<CFNumberRef>(value), darwin::kCFNumberSInt64Type, &number)) {
    result = number;
  }
  if (key != nullptr) CFRelease(key);
  CFRelease(copy);
  return result;
}

std::optional<int32_t> DarwinPlatform::pidForProcess(const ProcessSerialNumber& psn) {
  ::ProcessSerialNumber system = systemPsn(psn);
  int pid = 0;
  (void)GetProcessPID(&system, &pid);  // a serial number of no live process leaves the slot 0
  if (pid == 0) return std::nullopt;
  return pid;
}

#pragma GCC diagnostic pop

std::optional<std::string> DarwinPlatform::launchdProcessInfo(uint64_t pid) {
  LaunchdQuery query(resolver_);
  return query.run(pid);
}

}  // namespace parentry
