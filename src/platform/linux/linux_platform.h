// The Linux backend: answers the process-table questions from /proc, with the results the macOS
// library gives.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "platform/linux/proc_text.h"
#include "platform/neutral_parent_sources.h"
#include "platform/posix/posix_platform.h"

namespace parentry {

// Linux has no responsible process, process manager or launchd: their neutral answers stand.
class LinuxPlatform : public NeutralParentSources<PosixPlatform> {
 public:
  /// Reads from the /proc tree at `procRoot`; `clockTicks` is the kernel's ticks per second.
  explicit LinuxPlatform(const std::string& procRoot = "/proc", long clockTicks = 0);
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  /// The numeric entries of the root: processes, not threads.
  std::vector<int32_t> listAllPids() override;
  /// From /proc/PID/stat; start = boot time + start ticks / ticks per second.
  std::optional<proc_bsdinfo> bsdInfo(int32_t pid) override;
  /// The target of /proc/PID/exe.
  std::optional<std::string> executablePath(int32_t pid) override;
  /// From /proc/PID/fd: sockets have kind kProxFdTypeSocket, everything else another kind.
  std::vector<proc_fdinfo> descriptors(int32_t pid) override;
  /// From the socket tables of the process's network namespace, which are read once per
  /// namespace. A socket in no internet table gets family 0; a descriptor that is no longer a
  /// socket gives nothing.
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  /// Root of a user namespace is not root of the machine: it has no name here.
  std::string userName() override;
  /// Refused inside a user namespace, whose user id 0 is not the machine's.
  bool becomeRoot() override;

 private:
  /// The whole content of `relative` below the root, or nothing.
  std::optional<std::string> readFile(const std::string& relative) const;
  /// The inode of the socket behind descriptor `fd` of `pid`, or nothing when it is no socket.
  std::optional<uint64_t> socketInode(int32_t pid, int32_t fd) const;
  /// The internet sockets of the network namespace of `pid`; null when they cannot be read.
  const SocketTable* socketTableOf(int32_t pid);
  /// Whether the tool runs in the machine's own user namespace.
  bool inInitialUserNamespace() const;

  int rootFd_ = -1;
  long clockTicks_;
  std::optional<std::optional<uint64_t>> bootTime_;  // read on first need
  std::unordered_map<std::string, SocketTable> socketTables_;  // by network namespace
};

}  // namespace parentry
