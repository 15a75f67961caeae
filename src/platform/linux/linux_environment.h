// What a Linux snapshot is read from and with: the /proc root, where the sockets come from, the
// service units, the threads. Decided once, by whoever makes the platform: systemEnvironment()
// for the machine the tool runs on, a test for a tree of its own. Nothing below it looks at the
// root to tell which it is.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/linux/sockets/namespace_sockets.h"
#include "platform/linux/sockets/socket_sources.h"
#include "platform/posix/descriptor.h"

namespace parentry {

class UnitSnapshot;

/// Starts the reading of one snapshot's service units below the /proc root it is given (not
/// owned): the walk of the control groups and the questions to the managers
/// (systemd/unit_snapshot.h).
using StartUnits = std::function<std::unique_ptr<UnitSnapshot>(int procRootFd)>;

struct LinuxEnvironment {
  /// The /proc root every process is read below.
  Descriptor procRoot;
  /// The root is the /proc of the tool's own pid namespace: its pids are the ones the kernel's
  /// calls take (kcmp, pidfd_open), so that descriptor tables can be compared, and the network
  /// namespace the tool runs in is the one its processes hold most sockets in, read ahead.
  bool ownPidNamespace = false;
  /// The tool runs in the machine's own user namespace, so that its user id 0 is the machine's.
  bool machineUserNamespace = false;
  /// The kernel's clock ticks per second, the unit of a stat line's start.
  long clockTicks = 100;
  /// The most threads that read at once (at least one).
  unsigned threads = 1;
  /// Where the sockets are read (never null; it reads below procRoot as it likes).
  std::unique_ptr<SocketSources> sockets;
  /// A namespace whose processes hold fewer sockets than this has each asked itself rather than
  /// read with the namespace's (NamespaceSockets).
  size_t socketsToReadANamespace = kSocketsToReadANamespace;
  /// Where a service manager runs the machine, what reads its units; empty elsewhere, and then
  /// no process has a unit.
  StartUnits startUnits;
};

/// The environment of the machine the tool runs on, below its /proc: the sockets from the
/// kernel, the units from systemd where it runs the machine, `threads` readers (0: as many as
/// suit the machine) and `socketsToReadANamespace` as above.
LinuxEnvironment systemEnvironment(unsigned threads, size_t socketsToReadANamespace);

/// Whether the directory `rootFd` is the /proc of this process's pid namespace: procfs, whose
/// "self" names this process.
bool isOwnProc(int rootFd);

/// Whether this process runs in the machine's own user namespace, as far as the /proc root
/// `rootFd` can show: only a procfs can. (A file system mounted over /proc in a user and mount
/// namespace of one's own could show anything, an identity uid_map included.)
bool inMachineUserNamespace(int rootFd);

}  // namespace parentry
