#include "platform/linux/systemd/unit_membership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parentry {
namespace {

ServiceUnit unit(const std::string& name) { return {name, std::nullopt, std::nullopt}; }

constexpr uint32_t kOutside = UnitMembers::kOutside, kSeveral = UnitMembers::kSeveral;
constexpr uint64_t kToolStart = 1000;

/// A walk that found a.service and b.service.
UnitMembers walked() {
  return {{unit("a.service"), unit("b.service")},
          {{10, 0}, {11, kOutside}, {12, kSeveral}, {14, 1}}};
}

StatFields started(char state, uint64_t startTicks) {
  return {.state = state, .ppid = 1, .startTicks = startTicks};
}

StatFields old() { return started('S', kToolStart - 1); }

/// What the membership says of `pid`: "own" when its own file is to be read, else its unit's
/// key or "none".
std::string answer(const UnitMembership& membership, int32_t pid) {
  if (membership.readsOwnFile(pid, old())) return "own";
  std::optional<ServiceUnit> found = membership.unitOf(pid);
  return found ? found->key() : "none";
}

TEST(UnitMembershipTest, TakesTheWalksPlaceWhereItTellsOne) {
  UnitMembership named(walked(), kToolStart);
  struct Case {
    int32_t pid;
    const char* answer;
  } cases[] = {
      {10, "/a.service"},
      {11, "none"},  // in a group of no unit
      {12, "own"},   // listed where the walk could not tell
      // Listed nowhere: in the root group, or it moved from a group not yet read to one read
      // already. Its own file says which.
      {13, "own"},
      {14, "/b.service"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(named, c.pid), c.answer) << c.pid;
  // A kernel thread, listed nowhere, runs in no unit: nothing is read.
  StatFields kernel = old();
  kernel.flags = kTaskKernelThread;
  EXPECT_FALSE(named.readsOwnFile(13, kernel));
  EXPECT_EQ(named.unitOf(13), std::nullopt);
  ASSERT_EQ(named.units().size(), 2u);
  EXPECT_EQ(named.units()[1], unit("b.service"));
  // The files given stay with the units.
  named.giveFiles({{"/b.service", "/etc/b.service"}, {"/x.service", "/etc/x.service"}});
  EXPECT_EQ(named.unitOf(14)->file, "/etc/b.service");
  EXPECT_EQ(named.unitOf(10)->file, std::nullopt);
}

TEST(UnitMembershipTest, VouchesOnlyForProcessesOlderThanTheToolThatAreNoZombies) {
  struct Case {
    std::optional<StatFields> stat;
    bool vouched;
  } cases[] = {
      {started('S', kToolStart - 1), true},
      {started('R', 0), true},
      {started('S', kToolStart), false},  // started in the tool's tick: maybe after it
      {started('S', kToolStart + 1), false},
      {started('Z', 0), false},
      {std::nullopt, false},
  };
  UnitMembership membership(walked(), kToolStart);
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
