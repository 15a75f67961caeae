// Where the first record of each pid is, in a list of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace parentry {

class PidIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  /// Indexes `pids` (the records' pids, in order): the first position of each pid counts.
  void build(const std::vector<int64_t>& pids);
  /// The first position of `pid`, or kNone.
  size_t find(int64_t pid) const {
    if (dense_) {
      if (pid < 0 || static_cast<uint64_t>(pid) >= table_.size()) return kNone;
      uint32_t at = table_[static_cast<size_t>(pid)];
      return at == kEmpty ? kNone : at;
    }
    auto found = sparse_.find(pid);
    return found == sparse_.end() ? kNone : found->second;
  }

 private:
  static constexpr uint32_t kEmpty = static_cast<uint32_t>(-1);
  // Pids are small numbers, handed out densely: a table indexed by pid costs one look; a
  // table that would be mostly empty is a hash map instead.
  bool dense_ = true;
  std::vector<uint32_t> table_;
  std::unordered_map<int64_t, size_t> sparse_;
};

}  // namespace parentry
