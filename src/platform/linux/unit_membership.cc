#include "platform/linux/unit_membership.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform/linux/cgroup_unit.h"
#include "platform/linux/mount_info.h"
#include "platform/linux/process_reader.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

/// Whether the /proc root shows the pid namespace the tool runs in, whose pids the groups list:
/// the tool's "NSpid" line there has one pid only (one more for each namespace between).
bool showsOwnPidNamespace(int procRootFd) {
  std::optional<std::string> status = readWholeFile(procRootFd, "self/status");
  if (!status) return false;
  size_t line = status->find("\nNSpid:");
  if (line == std::string::npos) return false;
  std::string_view rest = std::string_view(*status).substr(line + 7);
  rest = rest.substr(0, rest.find('\n'));
  size_t start = rest.find_first_not_of(" \t");
  return start != std::string_view::npos &&
         rest.find_first_of(" \t", start) == std::string_view::npos;
}

/// Whether the directory `fd` is the root of `mount` (not another mount over it or over its
/// path): the kernel's mount id says so, or where it says none, the device.
bool isRootOf(int fd, const MountEntry& mount) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_INO, &status) != 0) return false;
  if (status.stx_mask & STATX_MNT_ID) return status.stx_mnt_id == mount.id;
  return status.stx_dev_major == mount.major && status.stx_dev_minor == mount.minor;
}

/// The first of `mounts` whose mount point, opened, is that mount's root; -1 for none.
Descriptor openHierarchy(const std::vector<MountEntry>& mounts) {
  for (const MountEntry& mount : mounts) {
    Descriptor root(::open(mount.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() >= 0 && isRootOf(root.get(), mount)) return root;
  }
  return Descriptor();
}

}  // namespace

std::vector<MountEntry> hierarchyMounts(const std::vector<MountEntry>& mounts, bool named) {
  std::vector<MountEntry> found;
  for (const MountEntry& mount : mounts) {
    bool wanted = named ? mount.type == "cgroup" && mount.hasSuperOption("name=systemd")
                        : mount.type == "cgroup2";
    if (wanted && mount.root == "/") found.push_back(mount);
  }
  return found;
}

UnitMembership::UnitMembership(std::optional<UnitMembers> named,
                               std::optional<UnitMembers> unified, uint64_t startTicks)
    : named_(std::move(named)), unified_(std::move(unified)), startTicks_(startTicks) {
  std::unordered_set<std::string> seen;
  auto take = [&](const ServiceUnit& unit) {
    if (seen.insert(unit.key()).second) units_.push_back(unit);
  };
  if (named_) {
    for (const ServiceUnit& unit : named_->units) take(unit);
  }
  if (!unified_) return;
  // The unified hierarchy decides only for the processes in the named one's root group.
  for (auto [pid, place] : unified_->places) {
    if (place < unified_->units.size() &&
        (!named_ || named_->placeOf(pid) == UnitMembers::kNowhere)) {
      take(unified_->units[place]);
    }
  }
}

const ServiceUnit* UnitMembership::placeOf(int32_t pid, bool& known) const {
  known = true;
  const UnitMembers* walk = nullptr;
  uint32_t place = UnitMembers::kNowhere;
  if (named_) {
    walk = &*named_;
    place = named_->placeOf(pid);
  }
  // A process that the named hierarchy lists in no group but its root is the unified one's.
  if (!named_ || place == UnitMembers::kNowhere) {
    walk = unified_ ? &*unified_ : nullptr;
    place = unified_ ? unified_->placeOf(pid) : UnitMembers::kNowhere;
    known = unified_.has_value();
  }
  if (place == UnitMembers::kSeveral) known = false;
  return walk != nullptr && place < walk->units.size() ? &walk->units[place] : nullptr;
}

bool UnitMembership::canVouchFor(const std::optional<StatFields>& stat, uint64_t startTicks) {
  // A zombie is no longer listed in its group.
  return stat && stat->state != 'Z' && stat->startTicks < startTicks;
}

bool UnitMembership::readsOwnFile(int32_t pid, const std::optional<StatFields>& stat) const {
  bool known = false;
  placeOf(pid, known);
  return !known || !canVouchFor(stat, startTicks_);
}

std::optional<ServiceUnit> UnitMembership::unitOf(int32_t pid) const {
  bool known = false;
  const ServiceUnit* unit = placeOf(pid, known);
  return known && unit != nullptr ? std::optional<ServiceUnit>(*unit) : std::nullopt;
}

void UnitMembership::giveFiles(const std::unordered_map<std::string, std::string>& files) {
  for (std::optional<UnitMembers>* walk : {&named_, &unified_}) {
    if (!*walk) continue;
    for (ServiceUnit& unit : (*walk)->units) {
      auto file = files.find(unit.key());
      if (file != files.end()) unit.file = file->second;
    }
  }
}

std::optional<UnitMembership> UnitMembership::read(int procRootFd, uint64_t startTicks) {
  if (!showsOwnPidNamespace(procRootFd)) return std::nullopt;
  std::optional<std::string> groups = readWholeFile(procRootFd, "self/cgroup");
  std::optional<std::string> mountInfo = readWholeFile(procRootFd, "self/mountinfo");
  if (!groups || !mountInfo) return std::nullopt;
  CgroupPaths paths = cgroupPaths(*groups);
  std::vector<MountEntry> mounts = parseMountInfo(*mountInfo);

  // Where there are both, each is walked on a thread of its own: the unified one answers for
  // the processes that the named one has in its root group.
  Descriptor namedRoot, unifiedRoot;
  if (paths.named) {
    namedRoot = openHierarchy(hierarchyMounts(mounts, true));
    if (namedRoot.get() < 0) return std::nullopt;
  }
  if (paths.unified) unifiedRoot = openHierarchy(hierarchyMounts(mounts, false));
  std::optional<UnitMembers> named, unified;
  std::thread unifiedWalk;
  if (unifiedRoot.get() >= 0) {
    auto walk = [&] { unified = readUnitMembers(unifiedRoot.get(), false); };
    if (paths.named) {
      unifiedWalk = std::thread(walk);
    } else {
      walk();
    }
  }
  if (paths.named) named = readUnitMembers(namedRoot.get(), true);
  if (unifiedWalk.joinable()) unifiedWalk.join();
  if (paths.named && !named) return std::nullopt;
  // Without the named hierarchy, the unified one is every process's.
  if (!named && !unified) return std::nullopt;
  return UnitMembership(std::move(named), std::move(unified), startTicks);
}

}  // namespace parentry
