// Which processes share one descriptor table (made with CLONE_FILES and no CLONE_THREAD): the
// kernel compares two processes' tables with kcmp(KCMP_FILES), and orders them, so a sort finds
// the processes of each table side by side. A table shared by many processes is then read once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace parentry {

/// How two descriptor tables compare.
enum class TableOrder {
  kSame,
  kBefore,  ///< the first orders before the second
  kAfter,
  kUnknown,  ///< they differ, or cannot be compared (a process has gone, no rights)
};

/// kcmp(KCMP_FILES) of the tables of the (main threads of) processes `a` and `b`, pids of the
/// caller's pid namespace. Sound only while both threads run: a thread that ends gives its
/// table up, and two that have compare the same.
TableOrder compareTables(int32_t a, int32_t b);

/// Splits `members` into groups whose tables `compare(a, b)` says are the same, each group in
/// ascending order, the groups by their first member. A merge sort by `compare` brings each
/// table's members side by side; it stays within its bounds whatever `compare` answers, so a
/// comparison that fails midway (kUnknown) can only keep members of one table apart.
template <class Compare>
std::vector<std::vector<size_t>> groupByTable(std::vector<size_t> members, Compare compare) {
  std::vector<size_t> scratch(members.size());
  for (size_t width = 1; width < members.size(); width *= 2) {
    for (size_t start = 0; start < members.size(); start += 2 * width) {
      size_t middle = std::min(start + width, members.size());
      size_t end = std::min(start + 2 * width, members.size());
      size_t left = start, right = middle, out = start;
      while (left < middle && right < end) {
        bool rightFirst = compare(members[right], members[left]) == TableOrder::kBefore;
        scratch[out++] = rightFirst ? members[right++] : members[left++];
      }
      while (left < middle) scratch[out++] = members[left++];
      while (right < end) scratch[out++] = members[right++];
    }
    members.swap(scratch);
  }
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == 0 || compare(members[i - 1], members[i]) != TableOrder::kSame) groups.emplace_back();
    groups.back().push_back(members[i]);
  }
  for (std::vector<size_t>& group : groups) std::sort(group.begin(), group.end());
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace parentry
