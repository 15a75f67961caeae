#include "platform/linux/systemd/unit_members.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/posix/descriptor.h"
#include "testing/temp_dir.h"

namespace parentry {
namespace {

/// A hierarchy of the test's own: each group a directory, its processes in cgroup.procs.
class Hierarchy {
 public:
  /// Makes group `path` listing `pids` (a whole cgroup.procs text).
  Hierarchy& group(const std::string& path, const std::string& procs = "") {
    dir.write(path.empty() ? "cgroup.procs" : path + "/cgroup.procs", procs);
    return *this;
  }

  /// What a walk finds: "PID=KEY" for each process (KEY: ServiceUnit::key(), "outside" or
  /// "several"), in pid order; "failed" when it gives nothing.
  std::string walk(bool withOutside = false) const {
    Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<UnitMembers> members = readUnitMembers(root.get(), withOutside);
    if (!members) return "failed";
    std::string text;
    for (auto [pid, place] : members->places) {
      if (!text.empty()) text += ' ';
      text += std::to_string(pid) + '=';
      if (place == UnitMembers::kOutside) {
        text += "outside";
      } else if (place == UnitMembers::kSeveral) {
        text += "several";
      } else {
        text += members->units.at(place).key();
      }
      EXPECT_EQ(members->placeOf(pid), place);
    }
    return text;
  }

  TempDir dir;
};

TEST(UnitMembersTest, FindsEachUnitsProcessesAsSystemdLaysOutItsGroups) {
  Hierarchy tree;
  tree.group("", "1\n2\n")  // the root's own: never listed
      .group("init.scope", "3\n")
      .group("system.slice", "4\n")
      .group("system.slice/ssh.service", "10\n11\n")
      .group("system.slice/system-getty.slice/getty@tty1.service", "12\n")
      .group("system.slice/_cpu.service", "13\n")
      // Below a unit's group, every group is the unit's, whatever its name.
      .group("system.slice/docker.service/payload/x.service", "14\n")
      .group("system.slice/docker.service/inner.slice", "15\n")
      // A user's own manager: its slices hold that user's units; the rest is the manager's.
      .group("user.slice/user-1000.slice/user@1000.service", "20\n")
      // The manager itself runs in its init.scope; one below its slices is a unit of its own.
      .group("user.slice/user-1000.slice/user@1000.service/init.scope", "21\n")
      .group("user.slice/user-1000.slice/user@1000.service/app.slice/init.scope", "29\n")
      .group("user.slice/user-1000.slice/user@1000.service/app.slice", "22\n")
      .group("user.slice/user-1000.slice/user@1000.service/app.slice/sync.service", "23\n")
      .group("user.slice/user-1000.slice/user@1000.service/app.slice/sync.service/sub", "24\n")
      .group("user.slice/user-1000.slice/user@1000.service/not a unit/x.service", "25\n")
      .group("user.slice/user-1000.slice/user@1000.service/app.slice/user@7.service/a.scope",
             "26\n")
      .group("user.slice/user-1000.slice/session-3.scope", "27\n")
      // No user's manager: a name that is no canonical uid.
      .group("user.slice/user@01000.service/app.slice/x.service", "28\n");
  const std::string rest =
      "10=/ssh.service 11=/ssh.service 12=/getty@tty1.service 13=/cpu.service "
      "14=/docker.service 15=/docker.service 20=/user@1000.service 21=/user@1000.service "
      "22=/user@1000.service 23=1000/sync.service 24=1000/sync.service 25=/user@1000.service "
      "26=1000/user@7.service 27=/session-3.scope 28=/user@01000.service 29=1000/init.scope";
  EXPECT_EQ(tree.walk(), "3=/init.scope " + rest);
  // Outside the units: the system's slices' own processes; the root's are listed nowhere.
  EXPECT_EQ(tree.walk(true), "3=/init.scope 4=outside " + rest);
}

TEST(UnitMembersTest, ListsOnlyTheUnitsThatHoldProcesses) {
  Hierarchy tree;
  tree.group("system.slice/empty.service").group("system.slice/a.service", "5\n");
  Descriptor root(::open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<UnitMembers> members = readUnitMembers(root.get(), false);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->units.size(), 1u);
  EXPECT_EQ(members->units[0], (ServiceUnit{"a.service", std::nullopt, std::nullopt}));
  EXPECT_EQ(members->placeOf(5), 0u);
  EXPECT_EQ(members->placeOf(6), UnitMembers::kNowhere);
}

TEST(UnitMembersTest, TakesNoUnitFromNamesOutsideTheLayout) {
  Hierarchy tree;
  // Groups a delegated subtree or a container engine may make, at the top or among slices.
  tree.group("docker/abc/ssh.service", "30\n")
      .group("system.slice/getty@.service", "31\n")  // a template never runs
      .group("system.slice/@x.service", "32\n")
      .group("system.slice/a b.service", "33\n")
      .group("system.slice/a\nb.service", "34\n")
      .group("system.slice/\x1b[2J.service", "35\n")
      .group("system.slice/ssh.Service", "36\n")
      .group("system.slice/a@b.slice/x.service", "37\n")
      .group("system.slice/" + std::string(247, 'a') + ".service", "38\n");  // 255 bytes
  tree.dir.write("system.slice/file.service", "not a group\n");
  tree.dir.link("system.slice/link.service", tree.dir.file("system.slice/a b.service"));
  EXPECT_EQ(tree.walk(), "38=/" + std::string(247, 'a') + ".service");
  EXPECT_EQ(tree.walk(true),
            "30=outside 31=outside 32=outside 33=outside 34=outside 35=outside 36=outside "
            "37=outside 38=/" +
                std::string(247, 'a') + ".service");
}

TEST(UnitMembersTest, TellsOfAProcessListedInPlacesThatDisagree) {
  Hierarchy tree;
  // It moved while the groups were read, or (the legacy layout) its threads are in both.
  tree.group("system.slice/a.service", "40\n41\n")
      .group("system.slice/a.service/sub", "41\n")
      .group("system.slice/b.service", "40\n")
      .group("system.slice", "42\n")
      .group("system.slice/c.service", "42\n");
  EXPECT_EQ(tree.walk(), "40=several 41=/a.service 42=/c.service");
  EXPECT_EQ(tree.walk(true), "40=several 41=/a.service 42=several");
}

TEST(UnitMembersTest, GivesNothingForWhatIsNoListOfProcesses) {
  for (const std::string procs :
       {"1\nx\n", "1\n2", "0\n", "-1\n", "4294967296\n", "2147483648\n", " 1\n", "1 2\n"}) {
    Hierarchy tree;
    tree.group("system.slice/a.service", procs);
    EXPECT_EQ(tree.walk(), "failed") << procs;
  }
  Hierarchy fine;
  fine.group("system.slice/a.service", "2147483647\n1\n");
  EXPECT_EQ(fine.walk(), "1=/a.service 2147483647=/a.service");
  // A group whose processes are not listed is one that went away while it was read.
  Hierarchy gone;
  gone.dir.makeDirectories("system.slice/a.service");
  gone.group("system.slice/b.service", "3\n");
  EXPECT_EQ(gone.walk(), "3=/b.service");
}

TEST(UnitMembersTest, GivesNothingForAHierarchyPastItsBounds) {
  Hierarchy tree;
  // Five groups, four deep; five processes listed.
  tree.group("system.slice/a.service/b/c", "1\n2\n").group("system.slice/d.service", "3\n4\n5\n");
  auto walk = [&](WalkBounds bounds) {
    Descriptor root(::open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<UnitMembers> members = readUnitMembers(root.get(), false, bounds);
    return members ? members->places.size() : 0;
  };
  EXPECT_EQ(walk({4, 5, 5}), 5u);
  EXPECT_EQ(walk({3, 5, 5}), 0u);
  EXPECT_EQ(walk({4, 4, 5}), 0u);
  EXPECT_EQ(walk({4, 5, 4}), 0u);
  // By default, as deep as a machine's managers make them, and deeper.
  std::string deep = "a.service";
  for (size_t level = 1; level < WalkBounds{}.depth; ++level) deep += "/g";
  tree.group(deep, "6\n");
  EXPECT_EQ(walk({}), 6u);
  tree.group(deep + "/g", "7\n");
  EXPECT_EQ(walk({}), 0u);
}

TEST(UnitMembersTest, LeavesWhatIsBelowAUnitsFirstGroupsToTheProcessesOwnFiles) {
  // Any number of groups below a unit cost no more than the first few: the processes in the
  // rest are listed nowhere, and read their own files.
  Hierarchy tree;
  tree.group("system.slice/a.service", "1\n");
  for (int g = 2; g <= 6; ++g)
    tree.group("system.slice/a.service/g" + std::to_string(g), std::to_string(g) + "\n");
  tree.group("system.slice/b.service/x/y", "7\n");
  Descriptor root(::open(tree.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<UnitMembers> members =
      readUnitMembers(root.get(), false, WalkBounds{.groupsPerUnit = 2});
  ASSERT_TRUE(members);
  size_t listed = 0;
  for (int32_t pid = 2; pid <= 6; ++pid) {
    uint32_t place = members->placeOf(pid);
    EXPECT_TRUE(place == UnitMembers::kNowhere ||
                (place < members->units.size() && members->units[place].name == "a.service"))
        << pid;
    listed += place != UnitMembers::kNowhere;
  }
  EXPECT_EQ(listed, 2u);
  ASSERT_LT(members->placeOf(1), members->units.size());
  EXPECT_EQ(members->units[members->placeOf(1)].name, "a.service");
  // Two groups below b.service's own, one in the other: both walked.
  ASSERT_LT(members->placeOf(7), members->units.size());
  EXPECT_EQ(members->units[members->placeOf(7)].name, "b.service");
}

TEST(UnitMembersTest, GivesNothingForADescriptorThatIsNoDirectory) {
  TempDir dir;
  dir.write("file", "");
  Descriptor file(::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(readUnitMembers(file.get(), false));
  EXPECT_FALSE(readUnitMembers(-1, false));
}

}  // namespace
}  // namespace parentry
