// The Linux backend: a thin adapter that answers the seam from one snapshot of the machine
// (linux_snapshot.h), read when the pids are listed, with the results the macOS library gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_environment.h"
#include "platform/linux/linux_snapshot.h"
#include "platform/neutral_parent_sources.h"
#include "platform/posix/posix_platform.h"

namespace parentry {

// Linux has no responsible process, process manager or launchd: their neutral answers stand.
class LinuxPlatform : public NeutralParentSources<PosixPlatform> {
 public:
  /// Reads what `env` says, as it says.
  explicit LinuxPlatform(LinuxEnvironment env);

  /// Takes the snapshot: every process listed, then the sockets of every network namespace
  /// they hold sockets in, on several threads. The other questions are answered from it; a
  /// pid it does not hold (or every pid, before the first listing and once the snapshot is
  /// recorded) is read alone when it is asked about.
  std::vector<int32_t> listAllPids() override;
  /// From /proc/PID/stat; start = boot time + start ticks / ticks per second, to the
  /// microsecond; the effective user is the owner of /proc/PID. A kernel thread is a system
  /// process, and its name is the stat line's. A process that had ended when it was read is
  /// gone.
  BsdRecord bsdInfo(int32_t pid) override;
  /// The target of /proc/PID/exe.
  std::optional<std::string> executablePath(int32_t pid) override;
  /// From /proc/PID/fd: sockets have kind kProxFdTypeSocket, everything else kProxFdTypeVnode.
  std::vector<proc_fdinfo> descriptors(int32_t pid) override;
  /// The socket as the snapshot found it. A socket of another family gets family 0; a
  /// descriptor that is no socket (any more) gives nothing.
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  /// The sockets registered with the io_uring instances of its descriptor table, as the
  /// resolver finds them, in the order of their inodes.
  std::vector<socket_fdinfo> socketsHeldWithoutDescriptor(int32_t pid) override;
  /// As the resolver found them after the sockets of the snapshot (by inode).
  std::vector<socket_fdinfo> socketsHeldByNoProcess() override;
  /// /proc/PID/cmdline, as far as it is kept: read with the snapshot when every process's was
  /// wanted, else when asked, while the pid is still the snapshot's process.
  std::optional<ArgumentText> arguments(int32_t pid) override;
  /// The next listing reads every process's arguments with the rest, on the reading threads.
  void argumentsOfAllWanted() override;
  /// Lets go of the snapshot; what processesNotRead() says of it stays.
  void snapshotRecorded() override;
  /// The unit the snapshot found the process in, with its file.
  std::optional<ServiceUnit> serviceUnit(int32_t pid) override;
  /// Of the last listing's snapshot.
  std::vector<UnitsNotAsked> serviceUnitsNotAsked() override;
  /// The process whose descriptor table was read for `pid` too (kcmp says they share it).
  std::optional<int32_t> descriptorsSharedWith(int32_t pid) override;
  /// Of the last listing's snapshot.
  size_t processesNotRead() override;
  /// Root of a user namespace is not root of the machine: it has no name here.
  std::string userName() override;
  /// Refused inside a user namespace, whose user id 0 is not the machine's.
  bool becomeRoot() override;

 private:
  /// Calls `answer(snapshot, facts)` with the snapshot that holds `pid` and its facts there:
  /// the last listing's, or one of `pid` read alone.
  template <class Answer>
  auto fromSnapshot(int32_t pid, Answer answer);

  LinuxEnvironment env_;
  std::optional<LinuxSnapshot> snapshot_;  // of the last listing, until it is recorded
  size_t next_ = 0;     // after the last position asked about: the core asks in listing order
  size_t notRead_ = 0;  // of the last listing
  bool argumentsWanted_ = false;              // by the next listing
  std::vector<UnitsNotAsked> unitsNotAsked_;  // of the last listing
};

}  // namespace parentry
