/*
 * Fills a flat table or a hash map from a pid list, keeping each pid's first position.
 */
#include "snapshot/pid_index.h"

#include <algorithm>

namespace parentry {

void PidIndex::build(const std::vector<int64_t>& pids) {
  table_.clear();
  sparse_.clear();
  int64_t largest = pids.empty() ? 0 : *std::max_element(pids.begin(), pids.end());
  int64_t smallest = pids.empty() ? 0 : *std::min_element(pids.begin(), pids.end());
  // Positions must stay below the marker kEmpty; ten pids allow a largest pid of 65696.
  dense_ = smallest >= 0 && pids.size() < kEmpty &&
           static_cast<uint64_t>(largest) <= 16 * pids.size() + 65536;
  if (dense_) {
    table_.assign(static_cast<size_t>(largest) + 1, kEmpty);
    // Backwards, so the first position is written last: {7, 7} leaves 0.
    for (size_t i = pids.size(); i-- > 0;)
      table_[static_cast<size_t>(pids[i])] = static_cast<uint32_t>(i);
    return;
  }
  sparse_.reserve(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) sparse_.try_emplace(pids[i], i);
}

}  // namespace parentry
