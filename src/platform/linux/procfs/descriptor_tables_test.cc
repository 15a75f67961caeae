#include "platform/linux/procfs/descriptor_tables.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace parentry {
namespace {

using Groups = std::vector<std::vector<size_t>>;

/// Compares members by the table each is given in `tables`, as kcmp orders tables; the pairs
/// in `failing` cannot be compared (a process that has gone).
struct ScriptedTables {
  std::map<size_t, int> tables;
  std::vector<std::pair<size_t, size_t>> failing;
  TableOrder operator()(size_t a, size_t b) const {
    for (auto [x, y] : failing) {
      if ((a == x && b == y) || (a == y && b == x)) return TableOrder::kUnknown;
    }
    int ta = tables.at(a), tb = tables.at(b);
    return ta == tb ? TableOrder::kSame : ta < tb ? TableOrder::kBefore : TableOrder::kAfter;
  }
};

TEST(DescriptorTablesTest, GroupsTheMembersOfEachTable) {
  struct Case {
    const char* what;
    std::vector<size_t> members;
    ScriptedTables compare;
    Groups expected;
  } cases[] = {
      {"none", {}, {}, {}},
      {"one", {4}, {{{4, 1}}}, {{4}}},
      {"three tables, interleaved",
       {0, 1, 2, 3, 4, 5, 6},
       {{{0, 9}, {1, 3}, {2, 9}, {3, 5}, {4, 3}, {5, 9}, {6, 7}}},
       {{0, 2, 5}, {1, 4}, {3}, {6}}},
      {"all one table", {7, 3, 5}, {{{7, 1}, {3, 1}, {5, 1}}}, {{3, 5, 7}}},
      // A comparison that fails keeps members apart, never joins different tables.
      {"a comparison fails", {0, 1, 2}, {{{0, 1}, {1, 1}, {2, 2}}, {{0, 1}}}, {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(groupByTable(c.members, c.compare), c.expected) << c.what;
}

TEST(DescriptorTablesTest, GroupingStaysWithinBoundsWhateverTheComparisonsSay) {
  // Answers that contradict each other: every table is "before" every other.
  std::vector<size_t> members(1000);
  for (size_t i = 0; i < members.size(); ++i) members[i] = i;
  Groups groups = groupByTable(members, [](size_t a, size_t b) {
    return (a * 7919 + b) % 3 == 0 ? TableOrder::kSame : TableOrder::kBefore;
  });
  size_t total = 0;
  for (const auto& group : groups) total += group.size();
  EXPECT_EQ(total, members.size());
}

TEST(DescriptorTablesTest, TheKernelTellsProcessesThatShareATable) {
  // A child made with CLONE_FILES shares this process's table; one made by fork has a copy.
  auto child = [](unsigned long flags) {
    long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return static_cast<pid_t>(pid);
  };
  if (compareTables(::getpid(), ::getpid()) != TableOrder::kSame) {
    GTEST_SKIP() << "kcmp is not allowed here";
  }
  pid_t sharing = child(CLONE_FILES);
  pid_t copying = child(0);
  ASSERT_GT(sharing, 0);
  ASSERT_GT(copying, 0);
  EXPECT_EQ(compareTables(::getpid(), sharing), TableOrder::kSame);
  TableOrder copy = compareTables(::getpid(), copying);
  EXPECT_TRUE(copy == TableOrder::kBefore || copy == TableOrder::kAfter);
  EXPECT_EQ(compareTables(::getpid(), 0), TableOrder::kUnknown);
  for (pid_t pid : {sharing, copying}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace parentry
