// What one process's /proc directory says, read through one handle of that directory, so that
// the facts of two processes that share a pid over time are never mixed; and the small readers
// of /proc's files, links and directories that the whole backend reads through. Safe to call on
// several threads at once, each with buffers of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/stat_line.h"
#include "platform/service_unit.h"

namespace parentry {

/// One open descriptor; `socketInode` is 0 for anything but a socket.
struct FdFact {
  int32_t fd = 0;
  uint64_t socketInode = 0;
};

struct ProcessFacts {
  std::optional<StatFields> stat;
  std::optional<std::string> exe;  ///< the executable's path, raw bytes
  std::vector<FdFact> fds;         ///< ascending
  /// For a process that holds a socket: the target of its ns/net link ("net:[INODE]"), which
  /// names its network namespace; empty when it could not be read.
  std::string networkNamespace;
  std::optional<ServiceUnit> unit;  ///< the service unit its control group names, if read
  bool unitRead = false;            ///< whether its control group was read
  bool unitSettled = false;  ///< whether the unit source was settled before it was read
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

/// Buffers that one reader reuses from process to process.
struct ReaderBuffers {
  std::vector<char> entries = std::vector<char>(64 * 1024);  ///< directory listings
  char text[4096];                                           ///< stat, links
};

/// What tells the reader whose control group to read: every process's, but for those whose
/// unit the source knows. Its knowledge may come while the processes are read; what it knows
/// of a process read before then it checks later. Its calls may come from several threads.
class UnitSource {
 public:
  virtual ~UnitSource() = default;
  /// Whether the source knows all it will know. Asked before anything of a process is read.
  virtual bool settled() const = 0;
  /// Whether the control group of `pid`, whose stat line is `stat` (none: it could not be
  /// read), is to be read; `settled` is what settled() said before it was read.
  virtual bool needsOwnFile(int32_t pid, const std::optional<StatFields>& stat,
                            bool settled) const = 0;
  /// Hears of a unit that a process's own file named.
  virtual void found(const ServiceUnit& unit) = 0;
};

/// Reads process `pid` below the /proc root `rootFd`, and its control group's unit when `units`
/// wants it (none: never). A process whose main thread has ended while others run is read
/// through one of those (its executable and descriptors live on).
ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers,
                         UnitSource* units = nullptr);

/// The unit that the control-group file of the process whose /proc directory is `processFd`
/// names; nothing when it names none or cannot be read whole.
std::optional<ServiceUnit> readUnit(int processFd, ReaderBuffers& buffers);

/// The whole content of `name` below `directoryFd`, or nothing.
std::optional<std::string> readWholeFile(int directoryFd, const std::string& name);

/// The whole (small) file `name` below `directoryFd` into `buffer`: its length, or nothing.
std::optional<size_t> readSmallFile(int directoryFd, const char* name, char* buffer, size_t size);

/// The target of the link `name` below `directoryFd`, in `buffer`; nothing when it cannot be
/// read or may have been cut.
std::optional<std::string_view> readLinkInto(int directoryFd, const char* name, char* buffer,
                                             size_t size);

/// Calls `visit(name, type)` (getdents64's d_type) for every entry of the directory
/// `directoryFd`, read to the end of the listing; false when the listing failed.
bool forEachEntry(int directoryFd, std::vector<char>& buffer,
                  const std::function<void(const char* name, unsigned char type)>& visit);

/// The numeric names in the directory `directoryFd`, read to the end of the listing.
std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers);

}  // namespace parentry
