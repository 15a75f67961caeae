// Our own declarations of the macOS calls the backend makes, written from their documented
// signatures, so that the backend compiles on any system: on macOS they are the system's own
// functions, elsewhere a simulation provides them. Types are spelled with the built-in types
// they stand for, so that a system header that declares the same function agrees.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// --- libproc (libSystem) ---
int proc_listallpids(void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);

// --- sysctl (libSystem): the name is an array of ints; the sizes are size_t ---
int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

// --- the Mach virtual-memory calls: vm_map_t is a mach_port_t (unsigned int), vm_address_t and
// vm_size_t are uintptr_t, kern_return_t is int ---
extern unsigned int mach_task_self_;
/// The own bootstrap port (to launchd): a public data symbol of libSystem.
extern unsigned int bootstrap_port;
int vm_allocate(unsigned int target, uintptr_t* address, uintptr_t size, int flags);
int vm_deallocate(unsigned int target, uintptr_t address, uintptr_t size);

// --- XPC (libxpc, part of libSystem); outside Objective-C an object is a plain pointer ---
using xpc_object_t = void*;
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values,
                                   size_t count);
xpc_object_t xpc_shmem_create(void* region, size_t length);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
/// Puts a duplicate of `fd` into the dictionary, which closes it when it is released.
void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd);
int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
void xpc_release(xpc_object_t object);

// --- CoreFoundation ---
using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFStringRef = const struct __CFString*;
using CFNumberRef = const struct __CFNumber*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFNumberType = CFIndex;
using CFStringEncoding = uint32_t;
using Boolean = unsigned char;
extern const CFAllocatorRef kCFAllocatorDefault;
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef dictionary);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
void CFRelease(CFTypeRef object);

// --- the Process Manager (ApplicationServices), deprecated since macOS 10.9 ---
#pragma pack(push, 2)
/// The system's serial number: a type of its own, never our parentry::ProcessSerialNumber.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN;
  uint32_t lowLongOfPSN;
};
#pragma pack(pop)
__attribute__((deprecated("deprecated since macOS 10.9"))) int32_t GetProcessForPID(
    int pid, struct ProcessSerialNumber* psn);
__attribute__((deprecated("deprecated since macOS 10.9"))) CFDictionaryRef
ProcessInformationCopyDictionary(const struct ProcessSerialNumber* psn, uint32_t infoToReturn);
__attribute__((deprecated("deprecated since macOS 10.9"))) int32_t GetProcessPID(
    const struct ProcessSerialNumber* psn, int* pid);

}  // extern "C"

namespace parentry::darwin {

inline constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
/// kProcessDictionaryIncludeAllInformationMask: all the information the manager has.
inline constexpr uint32_t kAllInformationMask = 0xFFFFFFFF;

// libxpc's private routines, and libSystem's private data, are found at run time only: a
// name imported at link time that a release drops would stop the whole program from launching.

/// One entry of libSystem's private per-process table (_os_alloc_once_table): a once-flag, 0
/// until the entry is set up, and the record it set up.
struct AllocOnceEntry {
  long once;
  void* ptr;
};

/// _xpc_pipe_interface_routine (exported from macOS 12 on): `request` to the routine numbered
/// `routine` on the pipe; 0 on success, and the reply is a new object.
using PipeInterfaceRoutine = int (*)(void* pipe, uint64_t routine, xpc_object_t request,
                                     xpc_object_t* reply, uint64_t flags);
/// xpc_pipe_routine (exported on every release the tool supports): `request` on the pipe, the
/// routine named inside it; 0 on success, and the reply is a new object.
using PipeRoutine = int (*)(void* pipe, xpc_object_t request, xpc_object_t* reply);
/// xpc_pipe_create_from_port: a new pipe to the service behind `port`, which the caller
/// releases; null on failure.
using PipeCreator = xpc_object_t (*)(unsigned int port, uint64_t flags);
/// The private routine that names the process responsible for a pid; -1 on failure.
using ResponsibleRoutine = int (*)(int pid);

}  // namespace parentry::darwin
