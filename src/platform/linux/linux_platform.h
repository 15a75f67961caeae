// The Linux backend: answers the process-information questions from /proc, with the results
// the macOS library gives.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "platform/linux/proc_text.h"
#include "platform/posix/posix_platform.h"

namespace parentry {

class LinuxPlatform : public PosixPlatform {
 public:
  /// Reads from the /proc tree at `procRoot`; `clockTicks` is the kernel's ticks per second.
  explicit LinuxPlatform(const std::string& procRoot = "/proc", long clockTicks = 0);
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  /// The numeric entries of the root: processes, not threads.
  int32_t listAllPids(int32_t* buffer, int32_t bufferSize) override;
  /// PROC_PIDTBSDINFO from /proc/PID/stat; start = boot time + start ticks / ticks per second.
  /// PROC_PIDLISTFDS from /proc/PID/fd, in ascending descriptor order: sockets have kind
  /// PROX_FDTYPE_SOCKET, everything else another kind.
  int32_t pidInfo(int32_t pid, int32_t flavor, uint64_t arg, void* buffer,
                  int32_t bufferSize) override;
  /// The target of /proc/PID/exe.
  int32_t pidPath(int32_t pid, char* buffer, uint32_t bufferSize) override;
  /// PROC_PIDFDSOCKETINFO from the socket tables of the process's network namespace, which are
  /// read once per namespace. A socket in no internet table gets family 0; a descriptor that is
  /// no longer a socket fails the call.
  int32_t pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                    int32_t bufferSize) override;
  // Linux has no responsible process, process manager or launchd: the neutral answers of
  // PosixPlatform stand.

 private:
  /// The whole content of `relative` below the root, or nothing.
  std::optional<std::string> readFile(const std::string& relative) const;
  int32_t bsdInfo(int32_t pid, void* buffer, int32_t bufferSize);
  int32_t listFds(int32_t pid, void* buffer, int32_t bufferSize);
  /// The inode of the socket behind descriptor `fd` of `pid`, or nothing when it is no socket.
  std::optional<uint64_t> socketInode(int32_t pid, int32_t fd) const;
  /// The internet sockets of the network namespace of `pid`; null when they cannot be read.
  const SocketTable* socketTableOf(int32_t pid);

  int rootFd_ = -1;
  long clockTicks_;
  std::optional<std::optional<uint64_t>> bootTime_;  // read on first need
  std::unordered_map<std::string, SocketTable> socketTables_;  // by network namespace
};

}  // namespace parentry
