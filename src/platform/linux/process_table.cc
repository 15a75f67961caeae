#include "platform/linux/process_table.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "platform/linux/worker_pool.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

// Fewer processes than this per thread are not worth a thread.
constexpr size_t kProcessesPerThread = 64;

/// The numeric entries of the root that can be pids, read to the end of the listing.
std::vector<int32_t> listPids(int rootFd, ReaderBuffers& buffers) {
  std::vector<int32_t> pids;
  Descriptor listing(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return pids;
  for (uint64_t pid : numericEntries(listing.get(), buffers)) {
    if (pid != 0 && pid <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      pids.push_back(static_cast<int32_t>(pid));
    }
  }
  return pids;
}

}  // namespace

ProcessTable::ProcessTable(int rootFd, bool withUnits) : rootFd_(rootFd), withUnits_(withUnits) {}

ProcessTable ProcessTable::read(int rootFd, unsigned workers,
                                const std::function<void(const ServiceUnit&)>& onUnit) {
  bool withUnits = static_cast<bool>(onUnit);
  ProcessTable table(rootFd, withUnits);
  if (rootFd < 0) return table;
  table.pids_ = listPids(rootFd, table.buffers_);
  const std::vector<int32_t>& pids = table.pids_;
  workers = static_cast<unsigned>(
      std::min<size_t>(workers, std::max<size_t>(1, pids.size() / kProcessesPerThread)));
  // Read in place: the table is never held twice.
  std::vector<ProcessFacts>& read = table.facts_;
  read.resize(pids.size());
  std::vector<ReaderBuffers> buffers(workers);
  runInParallel(pids.size(), workers, [&](size_t i, unsigned worker) {
    read[i] = readProcess(rootFd, pids[i], buffers[worker], withUnits);
    if (read[i].unit) onUnit(*read[i].unit);
  });
  if (!std::is_sorted(pids.begin(), pids.end())) {
    table.byPid_.resize(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) table.byPid_[i] = static_cast<uint32_t>(i);
    std::stable_sort(table.byPid_.begin(), table.byPid_.end(),
                     [&](uint32_t a, uint32_t b) { return pids[a] < pids[b]; });
  }
  return table;
}

size_t ProcessTable::positionOf(int32_t pid) {
  if (next_ < pids_.size() && pids_[next_] == pid) return next_++;
  size_t found = pids_.size();
  if (byPid_.empty()) {
    auto at = std::lower_bound(pids_.begin(), pids_.end(), pid);
    if (at != pids_.end() && *at == pid) found = static_cast<size_t>(at - pids_.begin());
  } else {
    auto at = std::lower_bound(byPid_.begin(), byPid_.end(), pid,
                               [&](uint32_t position, int32_t p) { return pids_[position] < p; });
    if (at != byPid_.end() && pids_[*at] == pid) found = *at;
  }
  if (found != pids_.size()) next_ = found + 1;
  return found;
}

const ProcessFacts& ProcessTable::factsOf(int32_t pid) {
  if (size_t position = positionOf(pid); position != pids_.size()) return facts_[position];
  auto found = unlisted_.find(pid);
  if (found != unlisted_.end()) return found->second;
  return unlisted_.emplace(pid, readProcess(rootFd_, pid, buffers_, withUnits_)).first->second;
}

std::optional<uint64_t> ProcessTable::bootTime() {
  if (!bootTime_) {
    std::optional<std::string> procStat = readWholeFile(rootFd_, "stat");
    bootTime_ = procStat ? parseBootTime(*procStat) : std::nullopt;
  }
  return *bootTime_;
}

}  // namespace parentry
