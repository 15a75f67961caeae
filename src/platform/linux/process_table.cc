#include "platform/linux/process_table.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "platform/linux/descriptor_tables.h"
#include "platform/linux/worker_pool.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

// Fewer processes than this per thread are not worth a thread.
constexpr size_t kProcessesPerThread = 64;
// A table of up to this many descriptors is read with its process: comparing it with the
// others first would cost more than reading it again for each process that shares it.
constexpr size_t kComparedAbove = 64;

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

/// The processes whose reading of descriptors was deferred, grouped by the table they share.
/// (Their sizes are no guide: a table's size changes while it is compared.)
std::vector<std::vector<size_t>> groupDeferred(const std::vector<int32_t>& pids,
                                               const std::vector<ProcessFacts>& facts) {
  std::vector<size_t> deferred;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].deferred) deferred.push_back(i);
  }
  return groupByTable(std::move(deferred),
                      [&](size_t a, size_t b) { return compareTables(pids[a], pids[b]); });
}

/// Reads the table of a group once, through the first member whose main thread it can be read
/// through; the others share it when they can be shown to (joinTable), else are read alone.
void readGroup(int rootFd, const std::vector<int32_t>& pids, std::vector<ProcessFacts>& facts,
               const std::vector<size_t>& group, ReaderBuffers& buffers) {
  std::shared_ptr<const DescriptorTable> table;
  int32_t owner = 0;
  for (size_t i : group) {
    if (table && joinTable(rootFd, pids[i], facts[i], owner, table, buffers)) continue;
    readDescriptorsOf(rootFd, pids[i], facts[i], buffers);
    // Only a table read through the main thread is the one that was compared.
    if (!table && !facts[i].gone && facts[i].thread == pids[i] && facts[i].descriptors) {
      table = facts[i].descriptors;
      owner = pids[i];
    }
  }
}

}  // namespace

std::optional<uint64_t> bootTimeFromClocks() {
  timespec real{}, sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return std::nullopt;
  }
  int64_t nanoseconds = (int64_t{real.tv_sec} - sinceBoot.tv_sec) * 1000000000 +
                        (int64_t{real.tv_nsec} - sinceBoot.tv_nsec);
  if (nanoseconds < 0) return std::nullopt;
  return static_cast<uint64_t>(nanoseconds / 1000000000);
}

ProcessTable::ProcessTable(int rootFd, UnitSource* units) : rootFd_(rootFd), units_(units) {}

ProcessTable ProcessTable::read(int rootFd, unsigned workers, bool live, UnitSource* units) {
  ProcessTable table(rootFd, units);
  if (rootFd < 0) return table;
  table.pids_ = listPids(rootFd, table.buffers_);
  const std::vector<int32_t>& pids = table.pids_;
  workers = static_cast<unsigned>(
      std::min<size_t>(workers, std::max<size_t>(1, pids.size() / kProcessesPerThread)));
  // Read in place: the table is never held twice.
  std::vector<ProcessFacts>& read = table.facts_;
  read.resize(pids.size());
  std::vector<ReaderBuffers> buffers(workers);
  ReadOptions options{.units = units,
                      .deferAbove = live ? std::optional(kComparedAbove) : std::nullopt};
  runInParallel(pids.size(), workers, [&](size_t i, unsigned worker) {
    read[i] = readProcess(rootFd, pids[i], buffers[worker], options);
  });
  std::vector<std::vector<size_t>> groups = groupDeferred(pids, read);
  runInParallel(groups.size(), workers, [&](size_t g, unsigned worker) {
    readGroup(rootFd, pids, read, groups[g], buffers[worker]);
  });
  // The workers' descriptor tables have gone with them: what failed for want of descriptors
  // may be read here.
  for (size_t i = 0; i < pids.size(); ++i) {
    if (read[i].incomplete && !read[i].gone) {
      read[i] = readProcess(rootFd, pids[i], table.buffers_, {.units = units});
    }
  }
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
  return unlisted_.emplace(pid, readProcess(rootFd_, pid, buffers_, {.units = units_}))
      .first->second;
}

std::optional<uint64_t> ProcessTable::bootTime() {
  if (!bootTime_) {
    std::optional<std::string> procStat = readWholeFile(rootFd_, "stat");
    std::optional<uint64_t> stated = procStat ? parseBootTime(*procStat) : std::nullopt;
    bootTime_ = stated ? stated : bootTimeFromClocks();
  }
  return *bootTime_;
}

}  // namespace parentry
