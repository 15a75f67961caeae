#include "platform/linux/systemd/unit_members.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/systemd/cgroup_unit.h"
#include "platform/posix/descriptor.h"
#include "text/decimal.h"

namespace parentry {
namespace {

/// One walk: what it found so far, and what it has spent of its bounds.
class Walk {
 public:
  Walk(dev_t device, const WalkBounds& bounds) : device_(device), bounds_(bounds) {}

  /// The index of `unit` in the units found, made on first sight.
  uint32_t unitIndex(ServiceUnit unit) {
    auto [found, made] = indexOf_.try_emplace(unit.key(), static_cast<uint32_t>(units_.size()));
    if (made) units_.push_back(std::move(unit));
    return found->second;
  }

  /// The group `name` below the group `parent`, opened; nothing for a group that went away
  /// meanwhile or an entry that is no group. False when it cannot be read or is past the bounds.
  bool open(int parent, const char* name, size_t depth, Descriptor& group) {
    group = Descriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (group.get() < 0) return errno == ENOENT || errno == ENOTDIR;
    struct stat status {};
    // A mount over a group is no part of the hierarchy.
    if (::fstat(group.get(), &status) != 0 || status.st_dev != device_) group.reset();
    return ++groups_ <= bounds_.groups && depth <= bounds_.depth;
  }

  size_t groupsPerUnit() const { return bounds_.groupsPerUnit; }

  /// The names of the groups below `group`; false when they cannot be listed.
  /// At least `most` of them (all, when there are fewer), read a listing at a time.
  bool subgroups(int group, std::vector<std::string>& names,
                 size_t most = std::numeric_limits<size_t>::max()) {
    names.clear();
    auto visit = [&](const char* name, unsigned char type) {
      std::string_view entry(name);
      if ((type == DT_DIR || type == DT_UNKNOWN) && entry != "." && entry != "..") {
        names.emplace_back(entry);
      }
    };
    for (;;) {
      long got = readEntries(group, entries_, visit);
      if (got <= 0) return got == 0;  // a listing that fails: the directory has gone, or is none
      if (names.size() >= most) return true;
    }
  }

  /// Takes the processes that `group`'s cgroup.procs lists as being at `place`. False when they
  /// cannot be read (a group that went away lists none) or are past the bounds.
  bool list(int group, uint32_t place) {
    Descriptor procs(::openat(group, "cgroup.procs", O_RDONLY | O_CLOEXEC));
    if (procs.get() < 0) return errno == ENOENT || errno == ENODEV;
    std::string_view text;
    if (!readAll(procs.get(), text)) {
      // A threaded group's processes are listed by the domain group above it; a group
      // removed while it was read lists nothing more.
      return errno == EOPNOTSUPP || errno == ENODEV;
    }
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      std::optional<uint64_t> pid = parseDecimal(text.substr(0, end));
      text.remove_prefix(end + 1);
      if (!pid || *pid == 0 || *pid > INT32_MAX) return false;  // no list of pids
      if (places_.size() >= bounds_.listed) return false;
      places_.emplace_back(static_cast<int32_t>(*pid), place);
    }
    return text.empty();
  }

  /// What was found: only the units that list processes, each process once.
  UnitMembers finish() {
    UnitMembers members;
    std::sort(places_.begin(), places_.end());
    std::vector<uint32_t> kept(units_.size(), UnitMembers::kNowhere);
    for (size_t i = 0; i < places_.size();) {
      auto [pid, place] = places_[i];
      size_t next = i + 1;
      while (next < places_.size() && places_[next].first == pid) {
        if (places_[next].second != place) place = UnitMembers::kSeveral;
        ++next;
      }
      if (place < units_.size()) {
        if (kept[place] == UnitMembers::kNowhere) {
          kept[place] = static_cast<uint32_t>(members.units.size());
          members.units.push_back(units_[place]);
        }
        place = kept[place];
      }
      members.places.emplace_back(pid, place);
      i = next;
    }
    return members;
  }

 private:
  /// The whole content of the file `fd` into a buffer of the walk's own.
  bool readAll(int fd, std::string_view& text) {
    size_t length = 0;
    for (;;) {
      if (length == text_.size()) text_.resize(std::max<size_t>(4096, 2 * text_.size()));
      ssize_t got = ::read(fd, text_.data() + length, text_.size() - length);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      length += static_cast<size_t>(got);
    }
    text = std::string_view(text_.data(), length);
    return true;
  }

  dev_t device_;
  WalkBounds bounds_;
  std::vector<ServiceUnit> units_;
  std::unordered_map<std::string, uint32_t> indexOf_;  // by ServiceUnit::key()
  std::vector<std::pair<int32_t, uint32_t>> places_;
  std::vector<char> entries_ = std::vector<char>(32 * 1024);
  std::vector<char> text_;
  size_t groups_ = 0;
};

/// Takes the processes of `group` and of the groups below it as members of `unit`, opening at
/// most `left` groups below it.
bool walkUnitGroups(Walk& walk, int group, uint32_t unit, size_t depth, size_t& left) {
  std::vector<std::string> names;
  if (!walk.list(group, unit) || !walk.subgroups(group, names, left)) return false;
  for (const std::string& name : names) {
    if (left == 0) return true;
    --left;
    Descriptor below;
    if (!walk.open(group, name.c_str(), depth + 1, below)) return false;
    if (below.get() >= 0 && !walkUnitGroups(walk, below.get(), unit, depth + 1, left)) {
      return false;
    }
  }
  return true;
}

/// Takes the processes of `group` and of the groups below it (as many as the bounds allow a
/// unit) as members of `unit`.
bool walkUnit(Walk& walk, int group, uint32_t unit, size_t depth) {
  size_t left = walk.groupsPerUnit();
  return walkUnitGroups(walk, group, unit, depth, left);
}

/// Walks `group`, which holds slices and units: the system manager's, or (with `user`) those
/// of that user's own manager, inside its group; then `owner`, that manager's unit, has the
/// processes of its slices and of every group in it that is no unit. `outside` has those of
/// the system's slices and of groups outside the layout, if they are to be listed.
bool walkSlices(Walk& walk, int group, std::optional<uint32_t> user, std::optional<uint32_t> owner,
                std::optional<uint32_t> outside, size_t depth, size_t managerDepth = SIZE_MAX) {
  std::optional<uint32_t> others = owner ? owner : outside;
  std::vector<std::string> names;
  if ((depth > 0 && others && !walk.list(group, *others)) || !walk.subgroups(group, names)) {
    return false;
  }
  for (const std::string& name : names) {
    std::optional<std::string_view> unit = unitOfGroup(name);
    bool slice = isSliceGroup(name);
    if (!slice && !unit && !others) continue;  // outside the layout: no unit
    Descriptor below;
    if (!walk.open(group, name.c_str(), depth + 1, below)) return false;
    if (below.get() < 0) continue;
    bool read = true;
    if (slice) {
      read = walkSlices(walk, below.get(), user, owner, outside, depth + 1, managerDepth);
    } else if (!unit) {
      read = walkUnit(walk, below.get(), *others, depth + 1);
    } else if (owner && isManagersOwnScope(name, depth == managerDepth)) {
      read = walkUnit(walk, below.get(), *owner, depth + 1);
    } else {
      uint32_t index = walk.unitIndex(ServiceUnit{std::string(*unit), user, std::nullopt});
      std::optional<uint32_t> manager = user ? std::nullopt : managerOfUnit(*unit);
      read = manager
                 ? walkSlices(walk, below.get(), manager, index, std::nullopt, depth + 1, depth + 1)
                 : walkUnit(walk, below.get(), index, depth + 1);
    }
    if (!read) return false;
  }
  return true;
}

}  // namespace

uint32_t UnitMembers::placeOf(int32_t pid) const {
  auto found = std::lower_bound(
      places.begin(), places.end(), pid,
      [](const std::pair<int32_t, uint32_t>& a, int32_t b) { return a.first < b; });
  return found != places.end() && found->first == pid ? found->second : kNowhere;
}

std::optional<UnitMembers> readUnitMembers(int rootFd, bool withOutside, const WalkBounds& bounds) {
  struct stat root {};
  if (::fstat(rootFd, &root) != 0 || !S_ISDIR(root.st_mode)) return std::nullopt;
  Walk walk(root.st_dev, bounds);
  // The root group's own processes are not read: on a machine whose manager keeps only kernel
  // threads there, they are few, but elsewhere it may hold every task of the machine, other
  // pid namespaces' too, which the kernel walks through to list the caller's.
  std::optional<uint32_t> outside;
  if (withOutside) outside = UnitMembers::kOutside;
  if (!walkSlices(walk, rootFd, std::nullopt, std::nullopt, outside, 0)) return std::nullopt;
  return walk.finish();
}

}  // namespace parentry
