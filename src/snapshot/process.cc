/*
 * Maps leaf numbers to the socket records that have a kind, skipping the others.
 */
#include "snapshot/process.h"

#include <utility>

namespace parentry {

ConnectionList::ConnectionList(std::vector<NetworkConnection> records)
    : records_(std::move(records)) {
  for (const NetworkConnection& record : records_) leafCount_ += record.type().has_value();
  if (leafCount_ == records_.size()) return;
  // With a kind on records 0 and 2 of three, leaf 1 is record 2.
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].type()) kinded_.push_back(static_cast<uint32_t>(i));
  }
}

void ConnectionList::appendLeafText(size_t i, std::string& out) const {
  // An empty kinded_ can also mean no record has a kind; leafCount_ is then 0, so no i is valid.
  records_[kinded_.empty() ? i : kinded_[i]].appendLeafText(out);
}

void ConnectionList::fetchAhead() const {
  // The first two records; the rest are read after them, in their order.
  if (!records_.empty()) __builtin_prefetch(records_.data());
  if (records_.size() > 1) __builtin_prefetch(records_.data() + 1);
}

}  // namespace parentry
