// The Linux backend: a thin adapter that answers the seam from the process table (pid ->
// facts, process_table.h) and the sockets of the network namespaces its processes are in
// (namespace_sockets.h), with the results the macOS library gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/procfs/process_table.h"
#include "platform/linux/sockets/namespace_sockets.h"
#include "platform/linux/sockets/socket_sources.h"
#include "platform/linux/systemd/unit_snapshot.h"
#include "platform/neutral_parent_sources.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/posix_platform.h"

namespace parentry {

// Linux has no responsible process, process manager or launchd: their neutral answers stand.
class LinuxPlatform : public NeutralParentSources<PosixPlatform> {
 public:
  /// Reads from the /proc tree at `procRoot` (a fixture tree in tests); `clockTicks` is the
  /// kernel's ticks per second (0: the system's), `threads` the most threads that read at once
  /// (0: as many as suit the machine). The sockets come from `sources` (null: the kernel's,
  /// below the same root); those of a namespace whose processes hold fewer than `askedBelow`
  /// are asked themselves, rather than read with the namespace's (NamespaceSockets).
  explicit LinuxPlatform(const std::string& procRoot = "/proc", long clockTicks = 0,
                         unsigned threads = 0, std::unique_ptr<SocketSources> sources = nullptr,
                         size_t askedBelow = kAskedBelow);

  /// The numeric entries of the root (processes, not threads), read to the end. The seam asks
  /// for them first, so the snapshot is taken here: every process listed, then the sockets of
  /// every network namespace they hold sockets in, on several threads. The other questions are
  /// answered from it (a pid it does not hold is read when asked for).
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
  /// The socket as the resolver finds it. A socket of another family gets family 0; a
  /// descriptor that is no socket (any more) gives nothing.
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  /// /proc/PID/cmdline, read when asked, while the pid is still the snapshot's process.
  std::optional<std::vector<std::string>> arguments(int32_t pid) override;
  /// Lets go of the process table and of every namespace's sockets; what processesNotRead()
  /// says of them stays.
  void snapshotRecorded() override;
  /// The unit its control group names (only where systemd runs the machine: as the walk of
  /// the control groups found it, or as its own file names it), with the file its manager
  /// named while the processes and sockets were read.
  std::optional<ServiceUnit> serviceUnit(int32_t pid) override;
  /// The process whose descriptor table was read for `pid` too (kcmp says they share it).
  std::optional<int32_t> descriptorsSharedWith(int32_t pid) override;
  /// The processes that could not be read, or whose sockets could not be asked, for want of
  /// descriptors, memory or threads, even on the calling thread.
  size_t processesNotRead() override;
  /// Root of a user namespace is not root of the machine: it has no name here.
  std::string userName() override;
  /// Refused inside a user namespace, whose user id 0 is not the machine's.
  bool becomeRoot() override;

 private:
  /// Whether the tool runs in the machine's own user namespace, as far as the root can show:
  /// only a real /proc can.
  bool inInitialUserNamespace() const;
  /// Starts reading the sockets of the namespace the tool runs in, on threads of its own, when
  /// it holds enough of them to be read; no thread otherwise.
  std::jthread readOwnNamespaceAhead();

  Descriptor root_;
  /// The root is the /proc of this process's pid namespace: the pids it lists are the ones the
  /// kernel's calls (kcmp, pidfd_open) take.
  bool live_;
  long clockTicks_;
  unsigned threads_;
  std::unique_ptr<SocketSources> sources_;
  size_t askedBelow_;
  ProcessTable processes_;
  NamespaceSockets sockets_;
  bool units_;  // the root is the /proc of a machine that systemd runs: processes have units
  std::optional<size_t> notRead_;               // processesNotRead() of a snapshot let go of
  std::unique_ptr<UnitSnapshot> unitSnapshot_;  // of the last listing, where there are units
};

}  // namespace parentry
