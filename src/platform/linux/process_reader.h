// What one process's /proc directory says, read through one handle of that directory, so that
// the facts of two processes that share a pid over time are never mixed; and the small readers
// of /proc's files, links and directories that the whole backend reads through. Safe to call on
// several threads at once, each with buffers of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/stat_line.h"
#include "platform/service_unit.h"

namespace parentry {

/// One open descriptor; `socketInode` is 0 for anything but a socket. A socket's inode fits 32
/// bits: the kernel numbers its pseudo-inodes so, and sock_diag reports them so.
struct FdFact {
  int32_t fd = 0;
  uint32_t socketInode = 0;
};

struct ProcessFacts {
  std::optional<StatFields> stat;
  std::optional<uint32_t> uid;     ///< effective user id
  std::optional<std::string> exe;  ///< the executable's path, raw bytes
  std::vector<FdFact> fds;         ///< ascending
  /// For a process that holds a socket: the target of its ns/net link ("net:[INODE]"), which
  /// names its network namespace; empty when it could not be read.
  std::string networkNamespace;
  /// The service unit its control group names, if read (null otherwise: few processes have one
  /// where no service manager runs, and every process holds this field).
  std::unique_ptr<const ServiceUnit> unit;
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

/// Buffers that one reader reuses from process to process. They are not cleared: only the part
/// that a listing fills is ever touched.
struct ReaderBuffers {
  static constexpr size_t kEntriesSize = 64 * 1024;
  std::unique_ptr<char[]> entries = std::make_unique_for_overwrite<char[]>(kEntriesSize);
  char text[4096];  ///< stat, links
};

/// Reads process `pid` below the /proc root `rootFd`, and its control group's unit when
/// `withUnit`. A process whose main thread has ended while others run is read through one of
/// those (its executable and descriptors live on).
ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers, bool withUnit = false);

/// The whole content of `name` below `directoryFd`, or nothing.
std::optional<std::string> readWholeFile(int directoryFd, const std::string& name);

/// The whole (small) file `name` below `directoryFd` into `buffer`: its length, or nothing.
std::optional<size_t> readSmallFile(int directoryFd, const char* name, char* buffer, size_t size);

/// Whether the stat file `statName` below `directoryFd` says that its process started at
/// `startTicks`: that a pid names the same process as before, not a later one that took it.
bool startedAt(int directoryFd, const char* statName, uint64_t startTicks);

/// The target of the link `name` below `directoryFd`, in `buffer`; nothing when it cannot be
/// read or may have been cut.
std::optional<std::string_view> readLinkInto(int directoryFd, const char* name, char* buffer,
                                             size_t size);

/// The numeric names in the directory `directoryFd`, read to the end of the listing.
std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers);

}  // namespace parentry
