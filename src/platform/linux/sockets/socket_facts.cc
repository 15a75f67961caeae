/*
 * Keeps the facts in a vector that may stand unsorted, with an inode twice, while settled_ is
 * false. Additions append and clear that flag when the order breaks; lookups and walks over the
 * array call settle() first, so that they can count on ascending inodes, one each. A table at the
 * end turns Linux's TCP states into BSD's.
 */
#include "platform/linux/sockets/socket_facts.h"

#include <algorithm>

namespace parentry {
namespace {

bool byInode(const SocketFacts::value_type& a, const SocketFacts::value_type& b) {
  return a.first < b.first;
}

}  // namespace

SocketFacts::SocketFacts(std::initializer_list<value_type> facts) {
  for (const value_type& fact : facts) emplace(fact.first, fact.second);
}

void SocketFacts::insert_or_assign(uint64_t inode, const SocketFact& fact) {
  // Appended: the last one added for an inode is the one that stays (settle()).
  if (settled_ && !facts_.empty() && facts_.back().first >= inode) settled_ = false;
  facts_.emplace_back(inode, fact);
}

void SocketFacts::emplace(uint64_t inode, const SocketFact& fact) {
  if (!contains(inode)) insert_or_assign(inode, fact);
}

void SocketFacts::insert(const_iterator first, const_iterator last) {
  // Gathered apart, so that contains() searches a table that stays settled; appending in this loop
  // could bring on a sort for each fact.
  std::vector<value_type> added;
  for (; first != last; ++first) {
    if (!contains(first->first)) added.push_back(*first);
  }
  // Of two for one inode in the range, the first.
  std::stable_sort(added.begin(), added.end(), byInode);
  added.erase(
      std::unique(added.begin(), added.end(),
                  [](const value_type& a, const value_type& b) { return a.first == b.first; }),
      added.end());
  for (const value_type& fact : added) insert_or_assign(fact.first, fact.second);
}

SocketFact& SocketFacts::operator[](uint64_t inode) {
  settle();
  auto at = std::lower_bound(facts_.begin(), facts_.end(), value_type{inode, {}}, byInode);
  if (at != facts_.end() && at->first == inode) return at->second;
  // Inserted at its sorted place, which keeps the table settled but shifts the facts behind it.
  // The reference holds only until the table next changes.
  return facts_.insert(at, value_type{inode, {}})->second;
}

void SocketFacts::merge(SocketFacts& other) {
  if (facts_.empty()) {
    swap(other);
    return;
  }
  settle();
  other.settle();
  std::vector<value_type> merged, kept;
  merged.reserve(facts_.size() + other.facts_.size());
  auto mine = facts_.begin();
  for (value_type& theirs : other.facts_) {
    while (mine != facts_.end() && mine->first < theirs.first) merged.push_back(*mine++);
    // The table's own fact is not pushed here: `mine` stays on it, and the next round's loop or
    // the tail insert below takes it. With {1, 5} and {0, 5, 7}, merged becomes 0, 1, 5, 7 and
    // kept 5.
    if (mine != facts_.end() && mine->first == theirs.first) {
      kept.push_back(theirs);
    } else {
      merged.push_back(theirs);
    }
  }
  merged.insert(merged.end(), mine, facts_.end());
  facts_.swap(merged);
  other.facts_.swap(kept);
}

SocketFacts SocketFacts::joined(std::span<SocketFacts* const> parts) {
  // Each part sorted by inode, they are walked side by side: the least inode of their heads
  // each time, from the last part whose head it is.
  std::vector<std::pair<const_iterator, const_iterator>> heads;
  size_t total = 0;
  for (SocketFacts* part : parts) {
    if (part->empty()) continue;
    part->settle();
    heads.emplace_back(part->facts_.cbegin(), part->facts_.cend());
    total += part->facts_.size();
  }
  SocketFacts all;
  // With one part that holds anything, its array is taken over without a copy; the swap leaves
  // that part empty as the others are.
  if (heads.size() == 1) {
    for (SocketFacts* part : parts) {
      if (!part->empty()) all.swap(*part);
    }
    return all;
  }
  all.facts_.reserve(total);
  while (!heads.empty()) {
    auto chosen = heads.begin();
    for (auto head = heads.begin(); head != heads.end(); ++head) {
      // "<=" lets a later part win a tie; erase_if below keeps the heads in the order of the
      // parts, so this holds to the end.
      if (head->first->first <= chosen->first->first) chosen = head;
    }
    uint64_t least = chosen->first->first;
    all.facts_.push_back(*chosen->first);
    // Every part whose head is this inode steps past it, which drops the earlier parts' facts for
    // it.
    for (auto& head : heads) {
      if (head.first->first == least) ++head.first;
    }
    // A part read to its end has to go before the next round, which reads through every head.
    std::erase_if(heads, [](const auto& head) { return head.first == head.second; });
  }
  // Emptied only now, since the heads point into the parts' arrays until the walk is done.
  for (SocketFacts* part : parts) SocketFacts().swap(*part);
  return all;
}

void SocketFacts::settle() const {
  if (settled_) return;
  // Stable: of the facts added for one inode, the last stays.
  std::stable_sort(facts_.begin(), facts_.end(), byInode);
  auto write = facts_.begin();
  for (auto read = facts_.begin(); read != facts_.end(); ++read) {
    // Skips a fact when the next has the same inode: 3, 9, 9 keeps the 3 and the second 9.
    if (read + 1 != facts_.end() && (read + 1)->first == read->first) continue;
    *write++ = *read;
  }
  facts_.erase(write, facts_.end());
  settled_ = true;
}

SocketFacts::const_iterator SocketFacts::find(uint64_t inode) const {
  settle();
  auto at = std::lower_bound(facts_.cbegin(), facts_.cend(), inode,
                             [](const value_type& fact, uint64_t key) { return fact.first < key; });
  return at != facts_.cend() && at->first == inode ? at : facts_.cend();
}

SocketFacts::const_iterator SocketFacts::begin() const {
  settle();
  return facts_.cbegin();
}

size_t SocketFacts::size() const {
  // Unsettled, the array may hold an inode twice and would count too many.
  settle();
  return facts_.size();
}

int32_t bsdTcpState(uint32_t linuxState) {
  // Indexed by Linux's numbering: ESTABLISHED 1, SYN_SENT, SYN_RECV, FIN_WAIT1, FIN_WAIT2,
  // TIME_WAIT, CLOSE, CLOSE_WAIT, LAST_ACK, LISTEN, CLOSING, NEW_SYN_RECV 12.
  static constexpr int32_t kBsd[13] = {-1, 4, 2, 3, 6, 9, 10, 0, 5, 8, 1, 7, 3};
  // Index 0 holds -1 too, as Linux's states start at 1; 13 and above never reach the array.
  return linuxState < 13 ? kBsd[linuxState] : -1;
}

}  // namespace parentry
