/*
 * Finds the systemd unit of a process from the text of its cgroup file. The text is first cut into
 * lines to pick one path, the path is split into groups, and the groups are walked from the root:
 * slices are skipped and the first other group has to be a unit. If that unit is a user's manager,
 * the walk goes on once more inside it. The steps work on views into the caller's text, and the
 * name is copied into a string when a unit is returned.
 */
#include "platform/linux/systemd/cgroup_unit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace parentry {
namespace {

constexpr size_t kMostUnitNameBytes = 255;
constexpr std::array<std::string_view, 11> kUnitTypes = {"service", "socket",    "target", "device",
                                                         "mount",   "automount", "swap",   "timer",
                                                         "path",    "slice",     "scope"};

bool isUnitNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
}

/// The unit name a group name stands for: systemd writes a "_" before a name that could clash
/// with the kernel's own files ("_cpu.service").
std::string_view unescaped(std::string_view group) {
  // One "_" is taken off, so a group named just "_" becomes empty and is refused as a unit name.
  return group.starts_with('_') ? group.substr(1) : group;
}

/// The first position at or after `from` that is no slice.
size_t skipSlices(const std::vector<std::string_view>& groups, size_t from) {
  while (from < groups.size() && isSliceGroup(groups[from])) ++from;
  return from;
}

}  // namespace

bool isManagersOwnScope(std::string_view group, bool directlyInManager) {
  return directlyInManager && group == "init.scope";
}

bool isSliceGroup(std::string_view group) {
  std::string_view name = unescaped(group);
  return name.ends_with(".slice") && isUnitName(name) && name.find('@') == std::string_view::npos;
}

std::optional<std::string_view> unitOfGroup(std::string_view group) {
  std::string_view name = unescaped(group);
  if (!isUnitName(name) || name.ends_with(".slice")) return std::nullopt;
  return name;
}

std::optional<uint32_t> managerOfUnit(std::string_view unit) {
  constexpr std::string_view kPrefix = "user@", kSuffix = ".service";
  if (!unit.starts_with(kPrefix) || !unit.ends_with(kSuffix)) return std::nullopt;
  // The prefix and suffix cannot overlap, as "user@" has no dot, so this length does not go below
  // zero.
  std::string_view digits =
      unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size());
  // One spelling per uid: "0" is taken, "01000" is not.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint32_t uid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // (uid_t)-1 is no user.
  if (error != std::errc() || end != digits.data() + digits.size() ||
      uid == std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return uid;
}

bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > kMostUnitNameBytes) return false;
  // The type follows the last dot, so "a.b.c.timer" is a timer with the prefix "a.b.c".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view type = name.substr(dot + 1);
  if (std::find(kUnitTypes.begin(), kUnitTypes.end(), type) == kUnitTypes.end()) return false;
  std::string_view prefix = name.substr(0, dot);
  if (!std::all_of(prefix.begin(), prefix.end(), isUnitNameByte)) return false;
  size_t at = prefix.find('@');
  return at != 0 && (at == std::string_view::npos || at + 1 < prefix.size());
}

std::optional<ServiceUnit> unitOfCgroupPath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> groups;
  if (path.size() > 1) {
    for (std::string_view rest = path.substr(1);;) {
      size_t slash = rest.find('/');
      std::string_view group = rest.substr(0, slash);
      // One such component rejects the whole path; a trailing "/" does too, as it leaves an empty
      // last group.
      if (group.empty() || group == "." || group == "..") return std::nullopt;
      groups.push_back(group);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  size_t at = skipSlices(groups, 0);
  std::optional<std::string_view> unit =
      at < groups.size() ? unitOfGroup(groups[at]) : std::nullopt;
  if (!unit) return std::nullopt;
  if (std::optional<uint32_t> user = managerOfUnit(*unit)) {
    // Groups inside the manager are looked at only past further slices. If none is left, or the
    // one found is no unit, the result stays the manager's own unit.
    size_t inside = skipSlices(groups, at + 1);
    if (inside < groups.size()) {
      auto userUnit = unitOfGroup(groups[inside]);
      // The manager itself runs in the init.scope of its own group: it is the system's unit.
      if (userUnit && !isManagersOwnScope(groups[inside], inside == at + 1)) {
        return ServiceUnit{std::string(*userUnit), user, std::nullopt};
      }
    }
  }
  return ServiceUnit{std::string(*unit), std::nullopt, std::nullopt};
}

CgroupPaths cgroupPaths(std::string_view text) {
  // Each line: hierarchy id, ":", its controllers separated by ",", ":", the path.
  CgroupPaths paths;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    std::string_view line = text.substr(0, end);
    size_t first = line.find(':');
    // Just the first two colons split the line, so a path may hold colons itself, as in
    // "/system.slice/a:b.service".
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      // The first match is kept; later lines for the same hierarchy do not replace it.
      if (!paths.unified) paths.unified = path;
      continue;
    }
    for (std::string_view rest = controllers;;) {
      size_t comma = rest.find(',');
      // Names are compared whole between commas: "cpu,name=systemd" matches, "name=systemdx" does
      // not.
      if (rest.substr(0, comma) == "name=systemd" && !paths.named) paths.named = path;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return paths;
}

std::optional<ServiceUnit> unitOfCgroupFile(std::string_view text) {
  CgroupPaths paths = cgroupPaths(text);
  // A named path other than the root settles the answer even when it names no unit; the unified
  // path is not tried after it.
  if (paths.named && *paths.named != "/") return unitOfCgroupPath(*paths.named);
  return paths.unified ? unitOfCgroupPath(*paths.unified) : std::nullopt;
}

}  // namespace parentry
