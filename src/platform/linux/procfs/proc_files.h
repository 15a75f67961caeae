// The small readers of /proc's files, links and directories that the whole Linux backend reads
// through, each a system call or a few. Safe to call on several threads at once, each with
// buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/procfs/stat_line.h"

namespace parentry {

class RingReadings;

/// Buffers that one reader reuses from process to process. They are not cleared: only the part
/// that a listing fills is ever touched.
struct ReaderBuffers {
  static constexpr size_t kEntriesSize = 64 * 1024;
  std::unique_ptr<char[]> entries = std::make_unique_for_overwrite<char[]>(kEntriesSize);
  char text[4096];  ///< stat, links
  /// The io_uring instances read, shared by the readers of one snapshot (none: each instance is
  /// read wherever it is held).
  RingReadings* rings = nullptr;
};

/// `number` in decimal, as a C string in `out`: the name of the entry of a process, a thread
/// or a descriptor.
const char* decimalName(char (&out)[32], uint64_t number);

/// Opens the directory `name` below `at`, as openat does: a descriptor, or -1.
int openDirectory(int at, const char* name);

/// The whole content of `name` below `directoryFd`, or nothing.
std::optional<std::string> readWholeFile(int directoryFd, const std::string& name);

/// The whole (small) file `name` below `directoryFd` into `buffer`: its length, or nothing.
std::optional<size_t> readSmallFile(int directoryFd, const char* name, char* buffer, size_t size);

/// The whole text of the file `name` below `directoryFd`, whatever its length: in
/// `buffers.text` when it fits, else read again in full into `longer`; nothing when it cannot
/// be read. (A process's control-group file passes 4 KiB with a long group path in each of a
/// legacy layout's hierarchies; the kernel keeps each path below PATH_MAX.)
std::optional<std::string_view> readFileInFull(int directoryFd, const char* name,
                                               ReaderBuffers& buffers, std::string& longer);

/// The stat line of `name` below `directoryFd` ("stat", "task/TID/stat"), parsed; nothing
/// when it cannot be read.
std::optional<StatFields> readStat(int directoryFd, const char* name, ReaderBuffers& buffers);

/// Whether the stat file `statName` below `directoryFd` says that its process started at
/// `startTicks`: that a pid names the same process as before, not a later one that took it.
bool startedAt(int directoryFd, const char* statName, uint64_t startTicks);

/// The target of the link `name` below `directoryFd`, in `buffer`; nothing when it cannot be
/// read or may have been cut.
std::optional<std::string_view> readLinkInto(int directoryFd, const char* name, char* buffer,
                                             size_t size);

/// Reads the next entries of the directory `directoryFd` into `buffer` and calls `visit(name,
/// type)` for each: what getdents64 returned (0 at the end, -1 on failure). `*ended` (when
/// given) says whether the listing of a /proc directory has ended with it: it failed or found
/// nothing, or it left room for another entry (see forEachEntry).
long readEntries(int directoryFd, std::span<char> buffer,
                 const std::function<void(const char* name, unsigned char type)>& visit,
                 bool* ended = nullptr);

/// Calls `visit(name, type)` (getdents64's d_type) for every entry of the directory
/// `directoryFd`, read to the end of the listing; false when the listing failed. With
/// `endsWhereRoomIsLeft`, a read that leaves room for another entry of any name ends the
/// listing: for the directories of /proc, which the kernel lists until the buffer is full or
/// the directory ends (and which would only list what was added since, to a read after).
bool forEachEntry(int directoryFd, std::span<char> buffer,
                  const std::function<void(const char* name, unsigned char type)>& visit,
                  bool endsWhereRoomIsLeft = false);

/// The numeric names in the directory `directoryFd` (one of /proc's), read to the end of the
/// listing, or (with `moreThan`) until more than that many are read (which costs a large
/// directory little); `*failed` (when given) becomes true when the listing broke off (the
/// directory has gone).
std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers,
                                     bool* failed = nullptr,
                                     std::optional<size_t> moreThan = std::nullopt);

/// Whether `error` (an errno) says the system ran out of descriptors or memory.
bool isShortage(int error);

/// The inode of a descriptor's link target "socket:[INODE]", or 0 (also for an inode beyond 32
/// bits, which no socket has).
uint32_t socketInodeOfLink(std::string_view target);

/// Whether a descriptor's link target names an io_uring instance.
bool isRingLink(std::string_view target);

/// The most of the io_uring instances of one descriptor table whose registered files are read,
/// and the most bytes of their fdinfo read in all: the kernel writes the whole list (a ring
/// may register as many files as the process may open) for every read of it.
constexpr size_t kMostRingsRead = 64;
constexpr size_t kMostRingBytes = 1 << 20;

/// Appends to `into` the sockets that the fdinfo text of an io_uring instance lists among its
/// registered files ("UserFiles:\tN", then "  I: socket:[INODE]" a file; the kernel lists
/// them only while nobody holds the ring's lock); a last line that is cut off is left out.
void parseRegisteredSockets(std::string_view fdinfo, std::vector<uint32_t>& into);

/// Reads the sockets registered with the io_uring instance open as descriptor `fd` of the
/// thread or process whose directory is `taskFd` into `into`, from at most `budget` bytes of
/// its fdinfo; `budget` is lowered by what was read. False when the fdinfo cannot be opened.
bool readRegisteredSockets(int taskFd, int32_t fd, size_t& budget, std::vector<uint32_t>& into);

/// The io_uring instances whose registered sockets the readers of one snapshot have read, for
/// all of them at once. The kernel lists an instance's registered files only while its lock is
/// free (it only tries the lock), and writes the whole list, however little of it is read:
/// two readers of one instance at once make each other's listing come back empty, and an
/// instance that many processes hold (forked after it was made) would be listed in full once
/// for each. So every instance is read by one reader at a time, and once: another process's
/// descriptor of the same instance (the same open file, as kcmp tells) takes what its reading
/// gave.
class RingReadings {
 public:
  /// As readRegisteredSockets, for descriptor `fd` of thread `tid` (of the pid namespace the
  /// /proc read is of, which must be the caller's own), whose directory is `taskFd`; `budget`
  /// is not lowered for an instance read before.
  bool read(int taskFd, int32_t tid, int32_t fd, size_t& budget, std::vector<uint32_t>& into);

 private:
  /// The most instances of one inode kept: a kernel that gives every instance one inode (the
  /// one anonymous files share, before Linux 6.8) would have each compared with them all.
  static constexpr size_t kMostOfOneInode = 16;
  struct Reading {
    int32_t tid;
    int32_t fd;
    std::vector<uint32_t> sockets;
  };
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<Reading>> byInode_;  ///< by the instance's inode
};

/// How many times more a descriptor table is listed while descriptors vanish as it is read: a
/// process can move a socket from one number to another (dup2, then close the old one) as
/// fast as it likes, and each listing finds it at its new number with some luck only. Each
/// listing costs one read of the table's directory.
constexpr int kMostRelistings = 16;

/// The descriptor of the thread or process whose directory is `taskFd` that is the socket
/// `inode` now, looked for in a new listing of its table (the socket's link, not the socket,
/// is read: nothing of a file system is asked); nothing when none is, or it cannot be listed.
std::optional<int32_t> descriptorOfSocket(int taskFd, uint64_t inode, ReaderBuffers& buffers);

/// Calls `visit(threadFd, tid)` for the threads of the process whose directory is
/// `processFd`, but thread `skip`: newest first (they live longest), listed again while there
/// are any, until `visit` returns true or a bounded number of threads has been tried. True
/// when a visit returned true. `threadFd` is the thread's directory. A thread may have ended
/// before or while it is visited: what fails through it is to be trusted only when its stat
/// line says that it runs afterwards. (Reading the line first would take much of what time a
/// thread that is about to end has left.)
bool forEachThread(int processFd, uint64_t skip, ReaderBuffers& buffers,
                   const std::function<bool(int, uint64_t)>& visit);

}  // namespace parentry
