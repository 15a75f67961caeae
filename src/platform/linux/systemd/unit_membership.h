// Which service unit each process of a snapshot runs in, where systemd runs the machine: from a
// walk of the hierarchy systemd keeps its units in (unit_members.h), made before the processes
// are read, for every process that started before the tool did; for any other, from its own
// /proc/PID/cgroup, read with the rest of its facts through its own directory. The answer is
// the one the process's own file gives (cgroup_unit.h): the walk is of systemd's named
// hierarchy where the machine has one (the legacy and hybrid layouts), else of the unified one.
// The walk lists every process but those of the root group: one it lists nowhere reads its own
// file (in the named hierarchy's root group the unified one decides, and a process that moved
// from a group not yet read to one read already is listed nowhere), but for a kernel thread,
// which runs in no unit and is in no tree.
//
// Why the walk is right about a pid: a process that started before the tool (its start ticks
// are below the tool's own) and whose stat line is read after the walk was alive all through
// it, so the pid that it listed was that process's. A younger process may hold a pid that
// another one held while the groups were read; a zombie is no longer listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/procfs/mount_info.h"
#include "platform/linux/procfs/stat_line.h"
#include "platform/linux/systemd/unit_members.h"
#include "platform/service_unit.h"

namespace parentry {

/// The mounts of `mounts` that show the whole of systemd's named hierarchy (`named`) or of the
/// unified one from the root of the reader's control-group namespace (their root is "/";
/// elsewhere they show a group inside it, or "/.." for one outside), in their order.
std::vector<MountEntry> hierarchyMounts(const std::vector<MountEntry>& mounts, bool named);

class UnitMembership {
 public:
  /// From the walk of one run (of systemd's named hierarchy, or of the unified one), made with
  /// the processes outside units. `startTicks` are the tool's own.
  UnitMembership(UnitMembers members, uint64_t startTicks);

  /// Walks the hierarchy that the tool's own control groups and mount table (below the /proc
  /// root `procRootFd`) show; `startTicks` are the tool's own. Nothing where a walk cannot
  /// stand in for the processes' own files: the root is not the /proc of the tool's pid
  /// namespace, the hierarchy is not mounted with the root of the tool's control-group
  /// namespace as its root, or its walk failed.
  static std::optional<UnitMembership> read(int procRootFd, uint64_t startTicks);

  /// Whether a walk made after the tool started can tell the unit of a process whose stat line
  /// is `stat`, read after it: it started before the tool (`startTicks`) and is no zombie.
  static bool canVouchFor(const std::optional<StatFields>& stat, uint64_t startTicks);

  /// Every unit the walk found a process in, each once, without a file.
  const std::vector<ServiceUnit>& units() const { return members_.units; }
  /// Whether the unit of process `pid`, whose stat line is `stat` (none: unreadable), is to be
  /// read from its own control-group file: the walk cannot vouch for it, listed it in places
  /// that disagree, or listed it nowhere (it is in the root group, or moved between two groups
  /// while they were read: one read before the other that it moved to). A kernel thread runs in
  /// no unit and reads nothing (it is in no tree).
  bool readsOwnFile(int32_t pid, const std::optional<StatFields>& stat) const;
  /// The unit the walk found `pid` in (for a process of which readsOwnFile() is false), with
  /// the file given to it.
  std::optional<ServiceUnit> unitOf(int32_t pid) const;
  /// Gives each unit found the file that `files` holds for its key (ServiceUnit::key()).
  void giveFiles(const std::unordered_map<std::string, std::string>& files);

 private:
  UnitMembers members_;
  uint64_t startTicks_;
};

}  // namespace parentry
