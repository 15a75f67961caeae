#include "platform/linux/unit_membership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parentry {
namespace {

ServiceUnit unit(const std::string& name) { return {name, std::nullopt, std::nullopt}; }

constexpr uint32_t kOutside = UnitMembers::kOutside, kSeveral = UnitMembers::kSeveral;
constexpr uint64_t kToolStart = 1000;

/// The named hierarchy: a.service and b.service; the unified one: c.service and a.service.
UnitMembers named() {
  return {{unit("a.service"), unit("b.service")}, {{10, 0}, {11, kOutside}, {12, kSeveral}, {14, 1}}};
}
UnitMembers unified() {
  return {{unit("c.service"), unit("a.service")}, {{10, 1}, {13, 0}, {15, kSeveral}, {17, 1}}};
}

StatFields old() { return {'S', 1, kToolStart - 1}; }

/// What the membership says of `pid`: "own" when its own file is to be read, else its unit's
/// key or "none".
std::string answer(const UnitMembership& membership, int32_t pid) {
  if (membership.readsOwnFile(pid, old())) return "own";
  std::optional<ServiceUnit> found = membership.unitOf(pid);
  return found ? found->key() : "none";
}

std::string keys(const std::vector<ServiceUnit>& units) {
  std::string text;
  for (const ServiceUnit& each : units) text += each.key() + " ";
  return text;
}

TEST(UnitMembershipTest, TakesTheNamedHierarchysPlaceUnlessThatIsItsRootGroup) {
  UnitMembership both(named(), unified(), kToolStart);
  UnitMembership namedOnly(named(), std::nullopt, kToolStart);
  UnitMembership unifiedOnly(std::nullopt, unified(), kToolStart);
  struct Case {
    int32_t pid;
    const char* both;
    const char* namedOnly;  // the unified hierarchy could not be walked
    const char* unifiedOnly;  // the machine has no named hierarchy
  } cases[] = {
      {10, "/a.service", "/a.service", "/a.service"},
      {11, "none", "none", "none"},  // in a group of no unit: the unified one is not asked
      {12, "own", "own", "none"},    // listed where the walk could not tell
      {13, "/c.service", "own", "/c.service"},  // in the named root group only
      {14, "/b.service", "/b.service", "none"},
      {15, "own", "own", "own"},
      {16, "none", "own", "none"},  // in neither: both root groups
      {17, "/a.service", "own", "/a.service"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(both, c.pid), c.both) << c.pid;
    EXPECT_EQ(answer(namedOnly, c.pid), c.namedOnly) << c.pid;
    EXPECT_EQ(answer(unifiedOnly, c.pid), c.unifiedOnly) << c.pid;
  }
  // The units asked about are those some process is found in, each once.
  EXPECT_EQ(keys(both.units()), "/a.service /b.service /c.service ");
  EXPECT_EQ(keys(namedOnly.units()), "/a.service /b.service ");
  EXPECT_EQ(keys(unifiedOnly.units()), "/a.service /c.service ");
}

TEST(UnitMembershipTest, VouchesOnlyForProcessesOlderThanTheToolThatAreNoZombies) {
  struct Case {
    std::optional<StatFields> stat;
    bool vouched;
  } cases[] = {
      {StatFields{'S', 1, kToolStart - 1}, true},
      {StatFields{'R', 1, 0}, true},
      {StatFields{'S', 1, kToolStart}, false},  // started in the tool's tick: maybe after it
      {StatFields{'S', 1, kToolStart + 1}, false},
      {StatFields{'Z', 1, 0}, false},
      {std::nullopt, false},
  };
  UnitMembership membership(named(), unified(), kToolStart);
  for (const Case& c : cases) {
    EXPECT_EQ(UnitMembership::canVouchFor(c.stat, kToolStart), c.vouched);
    EXPECT_EQ(membership.readsOwnFile(10, c.stat), !c.vouched);
  }
}

TEST(UnitMembershipTest, WalksOnlyHierarchiesMountedFromTheNamespacesRoot) {
  std::vector<MountEntry> mounts = parseMountInfo(
      "41 32 0:38 /.. /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n"
      "42 32 0:38 / /mnt/named rw - cgroup cgroup rw,xattr,name=systemd\n"
      "43 32 0:40 / /mnt/x rw - cgroup cgroup rw,name=systemdx\n"
      "44 32 0:38 / /mnt/also rw shared:9 - cgroup systemd rw,cpu,name=systemd\n"
      "45 32 0:39 /system.slice /mnt/inside rw - cgroup2 cgroup2 rw\n"
      "46 32 0:39 / /mnt/unified rw - cgroup2 cgroup2 rw,nsdelegate\n"
      "47 32 0:42 / /mnt/t rw - tmpfs cgroup2 rw\n"
      "48 32 0:43 / /mnt/cpu rw - cgroup cgroup rw,cpu\n");
  auto points = [](const std::vector<MountEntry>& found) {
    std::string text;
    for (const MountEntry& mount : found) text += mount.point + " ";
    return text;
  };
  EXPECT_EQ(points(hierarchyMounts(mounts, true)), "/mnt/named /mnt/also ");
  EXPECT_EQ(points(hierarchyMounts(mounts, false)), "/mnt/unified ");
}

}  // namespace
}  // namespace parentry
