// One snapshot of a Linux machine, as a value: every process of one listing of /proc with its
// facts (procfs/), the sockets of every network namespace they hold sockets in (sockets/), and
// the service units they run in (systemd/). It is read whole, on several threads, as its
// environment says, and never changes after: every question about it is a lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/linux_environment.h"
#include "platform/linux/procfs/process_table.h"
#include "platform/linux/sockets/namespace_sockets.h"
#include "platform/service_unit.h"

namespace parentry {

class LinuxSnapshot {
 public:
  /// Reads the whole machine below `env`'s root: every process listed, the sockets of every
  /// network namespace they hold sockets in, their units where a service manager runs, and
  /// with `arguments` their arguments.
  static LinuxSnapshot read(const LinuxEnvironment& env, bool arguments = false);
  /// Reads process `pid` alone, as it is now (listed or not), with its sockets; no unit: the
  /// units are known for a whole snapshot only.
  static LinuxSnapshot readAlone(const LinuxEnvironment& env, int32_t pid);

  ~LinuxSnapshot();
  LinuxSnapshot(LinuxSnapshot&&) noexcept;
  LinuxSnapshot& operator=(LinuxSnapshot&&) noexcept;

  /// The processes listed and their facts.
  const ProcessTable& processes() const { return processes_; }
  /// The facts of the socket `inode` that `pid`, whose facts are `facts`, holds: family 0 for
  /// a socket of another family; nothing when no place knows it.
  std::optional<SocketFact> socketOf(int32_t pid, const ProcessFacts& facts, uint64_t inode) const;
  /// The sockets that serve others and that no process of the snapshot holds
  /// (NamespaceSockets::heldByNoProcess).
  const std::vector<SocketFact>& socketsHeldByNoProcess() const {
    return sockets_.heldByNoProcess();
  }
  /// The service unit `pid`, whose facts are `facts`, runs in, with its unit file when its
  /// manager named one; nothing where there are no units, or it is in none.
  std::optional<ServiceUnit> unitOf(int32_t pid, const ProcessFacts& facts) const;
  /// The units whose managers could not be asked about them in time, by manager.
  std::vector<UnitsNotAsked> unitsNotAsked() const;
  /// How many processes could not be read in full, or had sockets that could not be asked, for
  /// want of descriptors, memory or threads, even on the calling thread.
  size_t processesNotRead() const { return notRead_; }

 private:
  explicit LinuxSnapshot(const LinuxEnvironment& env);

  ProcessTable processes_;
  NamespaceSockets sockets_;  // holds the facts of processes_, which never move
  std::unique_ptr<UnitSnapshot> units_;
  size_t notRead_ = 0;
};

}  // namespace parentry
