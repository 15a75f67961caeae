// The sockets of a network namespace as the Linux backend keeps them: compact facts (a
// namespace can hold very many), turned into library records only when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "platform/records.h"

namespace parentry {

/// The sockets of one network namespace, by inode: a map in one flat array, sorted when it is
/// read (a hundred thousand sockets take one allocation of 56 bytes each, where a node map took
/// 80 in as many allocations). Added facts are appended, and sorted once when the table is next
/// read; a fact added for an inode it holds replaces the one it held. Reading a table that has
/// had facts added since it was last read sorts it: not on several threads at once (settle() it
/// first).
class SocketFacts {
 public:
  using value_type = std::pair<uint64_t, SocketFact>;
  using const_iterator = std::vector<value_type>::const_iterator;

  SocketFacts() = default;
  /// The facts given; of two for one inode, the first.
  SocketFacts(std::initializer_list<value_type> facts);

  /// Adds `fact` for `inode`, in place of any it held.
  void insert_or_assign(uint64_t inode, const SocketFact& fact);
  /// Adds `fact` for `inode` unless it holds one.
  void emplace(uint64_t inode, const SocketFact& fact);
  /// Adds the facts of [first, last) for the inodes it holds none for.
  void insert(const_iterator first, const_iterator last);
  /// The fact of `inode`, made (zero) when it holds none.
  SocketFact& operator[](uint64_t inode);
  /// Moves over the facts of `other` for the inodes it holds none for; `other` keeps the rest.
  void merge(SocketFacts& other);
  /// The facts of every one of `parts` in one table, each inode's from the last part that holds
  /// it; the parts are left empty. Each fact is copied once, into a table made at its size.
  static SocketFacts joined(std::span<SocketFacts* const> parts);
  void swap(SocketFacts& other) noexcept {
    facts_.swap(other.facts_);
    std::swap(settled_, other.settled_);
  }

  const_iterator find(uint64_t inode) const;
  bool contains(uint64_t inode) const { return find(inode) != end(); }
  const_iterator begin() const;
  const_iterator end() const { return facts_.end(); }
  size_t size() const;
  bool empty() const { return facts_.empty(); }
  /// Sorts what was added since the table was last read.
  void settle() const;

 private:
  mutable std::vector<value_type> facts_;  ///< sorted by inode, one each, once settled
  mutable bool settled_ = true;
};

/// The BSD numbers of the TCP states a socket that no process holds is judged by.
inline constexpr int32_t kBsdTcpClosed = 0;
inline constexpr int32_t kBsdTcpListen = 1;

/// Linux's TCP state number as the BSD number the records carry (LISTEN 10 reads 1,
/// ESTABLISHED 1 reads 4); -1 for a number Linux does not define.
int32_t bsdTcpState(uint32_t linuxState);

}  // namespace parentry
