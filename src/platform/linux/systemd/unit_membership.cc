#include "platform/linux/systemd/unit_membership.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/linux/procfs/mount_info.h"
#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/systemd/cgroup_unit.h"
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

UnitMembership::UnitMembership(UnitMembers members, uint64_t startTicks)
    : members_(std::move(members)), startTicks_(startTicks) {}

bool UnitMembership::canVouchFor(const std::optional<StatFields>& stat, uint64_t startTicks) {
  // A zombie is no longer listed in its group.
  return stat && stat->state != 'Z' && stat->startTicks < startTicks;
}

bool UnitMembership::readsOwnFile(int32_t pid, const std::optional<StatFields>& stat) const {
  if (stat && (stat->flags & kTaskKernelThread)) return false;
  uint32_t place = members_.placeOf(pid);
  // The walk lists every process but the root group's: one listed nowhere is there, or was in
  // no group at the moment its group was read.
  bool unknown = place == UnitMembers::kSeveral || place == UnitMembers::kNowhere;
  return unknown || !canVouchFor(stat, startTicks_);
}

std::optional<ServiceUnit> UnitMembership::unitOf(int32_t pid) const {
  uint32_t place = members_.placeOf(pid);
  if (place >= members_.units.size()) return std::nullopt;
  return members_.units[place];
}

void UnitMembership::giveFiles(const std::unordered_map<std::string, std::string>& files) {
  for (ServiceUnit& unit : members_.units) {
    auto file = files.find(unit.key());
    if (file != files.end()) unit.file = file->second;
  }
}

std::optional<UnitMembership> UnitMembership::read(int procRootFd, uint64_t startTicks) {
  if (!showsOwnPidNamespace(procRootFd)) return std::nullopt;
  std::optional<std::string> groups = readWholeFile(procRootFd, "self/cgroup");
  std::optional<std::string> mountInfo = readWholeFile(procRootFd, "self/mountinfo");
  if (!groups || !mountInfo) return std::nullopt;
  CgroupPaths paths = cgroupPaths(*groups);
  std::vector<MountEntry> mounts = parseMountInfo(*mountInfo);

  // The hierarchy whose path in a process's own file counts: the named one, where there is one.
  bool named = paths.named.has_value();
  if (!named && !paths.unified) return std::nullopt;
  Descriptor root = openHierarchy(hierarchyMounts(mounts, named));
  if (root.get() < 0) return std::nullopt;
  std::optional<UnitMembers> members = readUnitMembers(root.get(), true);
  if (!members) return std::nullopt;
  return UnitMembership(std::move(*members), startTicks);
}

}  // namespace parentry
