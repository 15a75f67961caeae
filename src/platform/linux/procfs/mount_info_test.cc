/*
 * Checks the mountinfo parser on literal text. The first test feeds single lines and compares the
 * entry, flattened by describe, with an expected string; the second checks several lines together.
 * The last fills in an entry by hand, so the option search is tested without the parser.
 */
#include "platform/linux/procfs/mount_info.h"

#include <gtest/gtest.h>

#include <string>

namespace parentry {
namespace {

/// A mount as one line of text: "ID MAJOR:MINOR ROOT POINT TYPE SUPER_OPTIONS".
std::string describe(const MountEntry& mount) {
  // An entry with no super options still gets the separator, which is why some expected strings
  // end in a space.
  return std::to_string(mount.id) + " " + std::to_string(mount.major) + ":" +
         std::to_string(mount.minor) + " " + mount.root + " " + mount.point + " " + mount.type +
         " " + mount.superOptions;
}

TEST(MountInfoTest, ReadsEachWholeLine) {
  // Among the refused lines, "01" has no colon, "0:" has no minor number, 4294967296 is one more
  // than 32 bits hold, and "\400" is octal for 256.
  struct Case {
    std::string line;
    std::string mount;  // "" for none
  } cases[] = {
      {"41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n",
       "41 0:38 / /sys/fs/cgroup/systemd cgroup rw,name=systemd"},
      // Tags between the options and "-".
      {"30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n",
       "30 0:26 / /sys/fs/cgroup cgroup2 rw,nsdelegate"},
      // Paths as the kernel escapes them; a root outside the reader's namespace.
      {"7 1 0:39 /.. /a\\040b\\011c\\012d\\134e rw - cgroup2 none rw\n",
       "7 0:39 /.. /a b\tc\nd\\e cgroup2 rw"},
      {"8 1 259:3 /x /y rw - ext4 /dev/x\n", "8 259:3 /x /y ext4 "},
      {"8 1 0:1 / /y rw - tmpfs\n", "8 0:1 / /y tmpfs "},
      {"8 1 0:1 / /y rw\n", ""},  // no "-"
      {"8 1 0:1 / /y rw -\n", ""},
      {"8 1 0:1 / /y\n", ""},
      {"8 1 01 / /y rw - tmpfs x rw\n", ""},
      {"8 1 0: / /y rw - tmpfs x rw\n", ""},
      {"8 1 0:4294967296 / /y rw - tmpfs x rw\n", ""},
      {"x 1 0:1 / /y rw - tmpfs x rw\n", ""},
      {"8 1 0:1 /\\04 /y rw - tmpfs x rw\n", ""},
      {"8 1 0:1 / /y\\9 rw - tmpfs x rw\n", ""},
      {"8 1 0:1 / /\\400 rw - tmpfs x rw\n", ""},
      {"8 1 0:1 / /y rw - tmpfs x rw", ""},  // cut: no newline
      {"\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<MountEntry> mounts = parseMountInfo(c.line);
    if (c.mount.empty()) {
      EXPECT_TRUE(mounts.empty()) << c.line;
    } else {
      // An assertion that stops the test, since mounts[0] below needs an entry to exist.
      ASSERT_EQ(mounts.size(), 1u) << c.line;
      EXPECT_EQ(describe(mounts[0]), c.mount);
    }
  }
}

// The line that does not fit stands between two good ones, so this also shows that parsing goes on
// after a refusal.
TEST(MountInfoTest, KeepsTheOrderAndLeavesOutWhatDoesNotFit) {
  std::vector<MountEntry> mounts = parseMountInfo(
      "1 0 0:1 / / rw - ext4 /dev/root rw\ngarbage\n2 1 0:2 / /proc rw - proc proc rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[1].point, "/proc");
}

TEST(MountInfoTest, FindsASuperOptionOnlyWhole) {
  MountEntry mount;
  mount.superOptions = "rw,cpu,name=systemd";
  EXPECT_TRUE(mount.hasSuperOption("name=systemd"));
  EXPECT_TRUE(mount.hasSuperOption("rw"));
  // A prefix of an option is not a match.
  EXPECT_FALSE(mount.hasSuperOption("name=system"));
  // This text does occur in the list, but it spans a comma, and the search compares one option at
  // a time.
  EXPECT_FALSE(mount.hasSuperOption("cpu,name=systemd"));
  // The reverse of the prefix case: the option in the list is longer than the one asked for.
  mount.superOptions = "rw,name=systemdx";
  EXPECT_FALSE(mount.hasSuperOption("name=systemd"));
}

}  // namespace
}  // namespace parentry
