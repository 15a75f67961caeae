// The service unit that a process's control group names, read the way systemd lays out its
// groups: slices hold units, a unit's group holds its processes (and whatever groups it makes
// below itself), and a user's own manager, user@UID.service, holds that user's slices and units.
// The group names are hostile text: where a subtree is delegated (a user's manager, a container
// engine), any process of it may create groups of any name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/service_unit.h"

namespace parentry {

/// Whether `name` is the name of a unit that can run: at most 255 bytes of ASCII letters,
/// digits and ":-_.\@", a prefix that is not empty and does not start with "@", a known type
/// after the last dot (service, socket, target, device, mount, automount, swap, timer, path,
/// slice, scope), and after an "@" an instance that is not empty (a template never runs).
bool isUnitName(std::string_view name);

/// Whether `group` (one component of a control-group path) is a slice's: slices hold units and
/// other slices.
bool isSliceGroup(std::string_view group);

/// Whether `group`, a group in user@UID.service's own (`directlyInManager`) or below its slices,
/// is the one the user's manager itself runs in, its init.scope: that process belongs to the
/// system's unit user@UID.service, which started it.
bool isManagersOwnScope(std::string_view group, bool directlyInManager);

/// The unit that `group` stands for when it names one that is no slice: its name, without the
/// "_" that systemd writes before a name that could clash with the kernel's own files
/// ("_cpu.service").
std::optional<std::string_view> unitOfGroup(std::string_view group);

/// The user whose own manager `unit` is ("user@1000.service": 1000): a uid in canonical decimal,
/// not (uid_t)-1; nothing for any other unit.
std::optional<uint32_t> managerOfUnit(std::string_view unit);

/// The unit a systemd control-group path names, without a file: below the slices the path
/// starts with, the first group is the unit; when that is user@UID.service, the first group
/// below the slices inside it is a unit of that user's manager, if there is one (but for the
/// manager's own init.scope, whose process is user@UID.service's). Nothing for a
/// path that names no unit (the root, slices only, a group whose name is no unit's) or is not
/// plain (not absolute, or with an empty, "." or ".." component: a group outside the reader's
/// control-group namespace shows as "/..").
std::optional<ServiceUnit> unitOfCgroupPath(std::string_view path);

/// The paths that the text of /proc/PID/cgroup gives for the hierarchies systemd keeps its
/// units in: the first whole line (ended by a newline) of the one named "name=systemd" (the
/// legacy and hybrid layouts), and the first of the unified one ("0::").
struct CgroupPaths {
  std::optional<std::string_view> named;
  std::optional<std::string_view> unified;
};
CgroupPaths cgroupPaths(std::string_view text);

/// The unit that the text of /proc/PID/cgroup names: the path of the hierarchy named
/// "name=systemd" (the legacy and hybrid layouts) unless that is the root, else the path of
/// the unified hierarchy ("0::"). Only whole lines count, ended by a newline; nothing when the
/// text names no unit.
std::optional<ServiceUnit> unitOfCgroupFile(std::string_view text);

}  // namespace parentry
