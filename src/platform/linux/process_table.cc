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

ProcessTable::ProcessTable(int rootFd, UnitSource* units) : rootFd_(rootFd), units_(units) {}

ProcessTable ProcessTable::read(int rootFd, unsigned workers, UnitSource* units) {
  ProcessTable table(rootFd, units);
  if (rootFd < 0) return table;
  table.pids_ = listPids(rootFd, table.buffers_);
  const std::vector<int32_t>& pids = table.pids_;
  workers = static_cast<unsigned>(
      std::min<size_t>(workers, std::max<size_t>(1, pids.size() / kProcessesPerThread)));
  std::vector<ProcessFacts> read(pids.size());
  std::vector<ReaderBuffers> buffers(workers);
  runInParallel(pids.size(), workers, [&](size_t i, unsigned worker) {
    read[i] = readProcess(rootFd, pids[i], buffers[worker], units);
  });
  table.facts_.reserve(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) table.facts_.insert_or_assign(pids[i], std::move(read[i]));
  return table;
}

const ProcessFacts& ProcessTable::factsOf(int32_t pid) {
  auto found = facts_.find(pid);
  if (found != facts_.end()) return found->second;
  return facts_.emplace(pid, readProcess(rootFd_, pid, buffers_, units_)).first->second;
}

std::optional<uint64_t> ProcessTable::bootTime() {
  if (!bootTime_) {
    std::optional<std::string> procStat = readWholeFile(rootFd_, "stat");
    bootTime_ = procStat ? parseBootTime(*procStat) : std::nullopt;
  }
  return *bootTime_;
}

}  // namespace parentry
