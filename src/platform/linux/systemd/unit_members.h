// The processes of each service unit as a control-group hierarchy lists them: systemd's slices
// walked down to its units' groups, and every process listed in a unit's group or in any group
// below it (those belong to the unit too). A machine's units take tens of reads this way, where
// each process's own /proc/PID/cgroup takes one read per process. The groups are hostile: below
// a delegated subtree (a user's own manager, a container engine) any process of it may make
// groups of any name and number, so each name counts only as the path of a process in it would
// (cgroup_unit.h), and the walk is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/service_unit.h"

namespace parentry {

/// Where one walk of a hierarchy found the processes it lists.
struct UnitMembers {
  static constexpr uint32_t kNowhere = UINT32_MAX;      ///< not listed in any group walked
  static constexpr uint32_t kOutside = UINT32_MAX - 1;  ///< listed in a group of no unit
  static constexpr uint32_t kSeveral = UINT32_MAX - 2;  ///< listed in places that disagree

  std::vector<ServiceUnit> units;  ///< every unit a process was listed in, each once, no file
  /// By pid, ascending: the index into `units` of each listed process's unit, or kOutside, or
  /// kSeveral for a process listed in more than one place (it moved while the groups were read,
  /// or its threads are in groups of several units).
  std::vector<std::pair<int32_t, uint32_t>> places;

  /// Where `pid` was listed: an index into `units`, kOutside, kSeveral or kNowhere.
  uint32_t placeOf(int32_t pid) const;
};

/// How far a walk goes: past these, it gives nothing. A machine's manager makes a few levels
/// and some hundreds of groups; past tens of thousands, reading each process's own file is the
/// cheaper way. A pid is listed once per group it is in, and pids are below 2^22.
struct WalkBounds {
  size_t depth = 64;                ///< groups below the root, one inside the other
  size_t groups = 16384;            ///< groups opened in all
  size_t listed = size_t{1} << 22;  ///< processes listed in all
  /// Groups opened below one unit's own (or below a group of no unit): past these, the rest of
  /// its subtree is not walked, and the processes there, listed nowhere, read their own files.
  /// A unit's processes may make any number of groups below it; a service that runs containers
  /// makes some hundreds.
  size_t groupsPerUnit = 256;
};

/// Walks the hierarchy below the directory `rootFd`, its root group as the root of systemd's
/// layout: slices hold units, a unit's group and all below it are the unit's, and in
/// user@UID.service the slices hold that user's own units, while anything else in it is the
/// manager's own. With `withOutside`, the processes of every other group but the root (the
/// system's slices, groups outside that layout, and all below them) are listed as kOutside, so
/// that a process it lists nowhere is in the root group, or was not there at the time. Pids are
/// those of the caller's pid namespace. Nothing when a group or its processes cannot be read
/// (but for a group that went away meanwhile), or when the hierarchy goes past `bounds`.
std::optional<UnitMembers> readUnitMembers(int rootFd, bool withOutside,
                                           const WalkBounds& bounds = {});

}  // namespace parentry
