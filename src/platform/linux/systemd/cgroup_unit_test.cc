/*
 * Checks how cgroup texts and unit names are read, mostly through tables of inputs with the unit
 * expected for each. Whole cgroup texts go through unitOfCgroupFile, so one case covers the choice
 * of line, the splitting of the path and the walk over its groups. Small helpers build the
 * expected units for the system and for a user, and a printer makes failed comparisons readable.
 * The last test calls the name check directly.
 */
#include "platform/linux/systemd/cgroup_unit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace parentry {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ServiceUnit and not in the unnamed one below.
void PrintTo(const ServiceUnit& unit, std::ostream* out) {
  *out << unit.name;
  if (unit.user) *out << " of user " << *unit.user;
}

namespace {

ServiceUnit systemUnit(std::string name) { return {std::move(name), std::nullopt, std::nullopt}; }
ServiceUnit userUnit(uint32_t user, std::string name) {
  return {std::move(name), user, std::nullopt};
}

// This machine's layout: legacy controllers, systemd's named hierarchy and the unified one.
std::string hybrid(const std::string& named, const std::string& unified) {
  // The rdma, cpu and memory lines are there to be ignored: their paths must not affect the
  // result, not even memory's "/x".
  return "12:rdma:/\n11:cpu,cpuacct:/\n10:memory:/x\n9:name=systemd:" + named + "\n0::" + unified +
         "\n";
}

// The uid cases sit at the edge of 32 bits: 4294967294 is the largest taken as a user, while
// 4294967295 is (uid_t)-1. Where the text after "user@" is no accepted uid, as with "01000" or
// "alice", the group is an ordinary system unit and the units below it do not count.
TEST(CgroupUnitTest, FindsTheUnitAsSystemdLaysOutItsGroups) {
  struct Case {
    std::string text;
    // The user is part of the comparison, so the right name under the wrong manager fails.
    std::optional<ServiceUnit> unit;
  } cases[] = {
      {"0::/system.slice/ssh.service\n", systemUnit("ssh.service")},
      {hybrid("/system.slice/cron.service", "/system.slice/cron.service"),
       systemUnit("cron.service")},
      // Legacy: systemd's hierarchy alone holds the units.
      {hybrid("/system.slice/cron.service", "/"), systemUnit("cron.service")},
      {hybrid("/", "/system.slice/cron.service"), systemUnit("cron.service")},
      {"1:cpu,name=systemd:/system.slice/a.service\n0::/\n", systemUnit("a.service")},
      {"1:name=systemdx:/system.slice/a.service\n0::/system.slice/b.service\n",
       systemUnit("b.service")},
      {"0::/init.scope\n", systemUnit("init.scope")},
      {"0::/system.slice/system-getty.slice/getty@tty1.service\n",
       systemUnit("getty@tty1.service")},
      {"0::/system.slice/system-systemd\\x2dfsck.slice/"
       "systemd-fsck@dev-disk-by\\x2duuid-1.service\n",
       systemUnit("systemd-fsck@dev-disk-by\\x2duuid-1.service")},
      // Groups below the unit, made by what it runs (a delegated subtree), change nothing.
      {"0::/system.slice/docker.service/ssh.service\n", systemUnit("docker.service")},
      {"0::/system.slice/docker.service/x.slice/y\n", systemUnit("docker.service")},
      {"0::/machine.slice/systemd-nspawn@c.service/payload/system.slice/ssh.service\n",
       systemUnit("systemd-nspawn@c.service")},
      // Names that could clash with the kernel's files are written with "_" first.
      {"0::/system.slice/_cpu.service\n", systemUnit("cpu.service")},
      {"0::/_tasks.slice/_a.service\n", systemUnit("a.service")},
      {"0::/system.slice/a:b.service\n", systemUnit("a:b.service")},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", systemUnit("session-3.scope")},
      {"0::/system.slice/run-u7.service\n", systemUnit("run-u7.service")},
      // A user's own manager, and the units it runs.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/sync.service\n",
       userUnit(1000, "sync.service")},
      // The manager itself, in its own init.scope, is the system's unit that started it; a
      // group of that name below its slices is a unit of its own.
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n",
       systemUnit("user@1000.service")},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/init.scope\n",
       userUnit(1000, "init.scope")},
      {"0::/user.slice/user-0.slice/user@0.service/app.slice/app-gnome.slice/a-1.scope\n",
       userUnit(0, "a-1.scope")},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service/inner.service\n",
       userUnit(1000, "x.service")},
      {"0::/user.slice/user-1000.slice/user@1000.service\n", systemUnit("user@1000.service")},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice\n",
       systemUnit("user@1000.service")},
      {"0::/user.slice/user-1000.slice/user@1000.service/not a unit\n",
       systemUnit("user@1000.service")},
      {"0::/user.slice/user@01000.service/app.slice/x.service\n", systemUnit("user@01000.service")},
      {"0::/user.slice/user@alice.service/x.service\n", systemUnit("user@alice.service")},
      {"0::/user.slice/user@4294967295.service/x.service\n", systemUnit("user@4294967295.service")},
      {"0::/user.slice/user@4294967294.service/x.service\n", userUnit(4294967294u, "x.service")},
      {"0::/user.slice/user@99999999999.service/x.service\n",
       systemUnit("user@99999999999.service")},
  };
  for (const Case& c : cases) EXPECT_EQ(unitOfCgroupFile(c.text), c.unit) << c.text;
}

// The cases fail at different steps: a line that is cut or has too few colons gives no path, a
// path with an empty, "." or ".." component is refused whole, and otherwise the first group past
// the slices, if there is one, has a name that is no unit's.
TEST(CgroupUnitTest, NamesNoUnitForTextThatIsNotOne) {
  const std::string longest = std::string(247, 'a') + ".service";  // 255 bytes
  // The longest name, 247 + 8 = 255 bytes, is accepted first, so that the 256-byte case below is
  // shown to fail for its one extra byte.
  EXPECT_EQ(unitOfCgroupFile("0::/" + longest + "\n"), systemUnit(longest));
  std::string cases[] = {
      "",
      "0::/\n",
      "0::/system.slice\n",
      "0::/system.slice/system-getty.slice\n",
      "0::/system.slice/ssh.service",  // cut: no newline
      "0::/system.slice/ssh.service (deleted)\n",
      "0::system.slice/ssh.service\n",
      "0::/system.slice/../ssh.service\n",
      "0::/../../system.slice/ssh.service\n",
      "0::/./system.slice/ssh.service\n",
      "0::/system.slice//ssh.service\n",
      "0::/system.slice/ssh.service/\n",
      "0::/system.slice/getty@.service\n",  // a template
      "0::/system.slice/@x.service\n",
      "0::/system.slice/.service\n",
      "0::/system.slice/ssh\n",
      "0::/system.slice/ssh.exe\n",
      "0::/system.slice/ssh.Service\n",
      "0::/system.slice/\xc3\xbcnit.service\n",
      "0::/system.slice/a\tb.service\n",
      "0::/system.slice/a\x1b[2J.service\n",
      "0::/system.slice/_\n",
      "0::/a" + std::string(247, 'a') + ".service\n",  // 256 bytes
      "0::/" + std::string(100000, 'a') + "\n",
      "0::/x.slice/" + std::string(100000, 'a') + ".service\n",
      "0:/system.slice/ssh.service\n",
      "system.slice/ssh.service\n",
      "\n\n::\n:\n",
  };
  for (const std::string& text : cases) {
    // Two of the texts hold 100000 letters, so a failure prints just the first 80 bytes.
    EXPECT_EQ(unitOfCgroupFile(text), std::nullopt) << text.substr(0, 80);
  }
}

TEST(CgroupUnitTest, ReadsOnlyWholeLinesAndTheFirstOfEachHierarchy) {
  // Lines without two colons are passed over and do not end the reading, and the first "0::" line
  // after them wins.
  EXPECT_EQ(unitOfCgroupFile("garbage\n\n0::/system.slice/a.service\n0::/system.slice/b.service\n"),
            systemUnit("a.service"));
  // The cut second line is dropped without spoiling the whole line before it.
  EXPECT_EQ(unitOfCgroupFile("0::/system.slice/a.service\n0::/system.slice/b.servi"),
            systemUnit("a.service"));
  // First means first in the text: the line with id 9 wins over the one with id 8, as the ids are
  // not compared.
  EXPECT_EQ(unitOfCgroupFile("9:name=systemd:/system.slice/a.service\n"
                             "8:name=systemd:/system.slice/b.service\n0::/\n"),
            systemUnit("a.service"));
}

// "-.slice" is valid here although unitOfGroup gives no unit for a slice: this check covers the
// form of a name, not the role of its group. "a." fails because an empty type is not among the
// known ones, and "a/b.service" because "/" is not an allowed byte.
TEST(CgroupUnitTest, KnowsAUnitNameWhenItSeesOne) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"ssh.service", true},
      {"a.socket", true},
      {"-.slice", true},
      {"dev-sda1.device", true},
      {"x.automount", true},
      {"a@b.service", true},
      {"a@b@c.service", true},
      {"a\\x2db.mount", true},
      {"a.b.c.timer", true},
      {"user@1000.service", true},
      {"a@.service", false},
      {"@a.service", false},
      {"a", false},
      {".service", false},
      {"a.", false},
      {"a.unknown", false},
      {"a b.service", false},
      {"a/b.service", false},
      {"a\nb.service", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUnitName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace parentry
