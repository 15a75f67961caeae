#include "platform/linux/procfs/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "platform/linux/procfs/descriptor_tables.h"
#include "platform/linux/procfs/worker_pool.h"
#include "platform/posix/descriptor.h"
#include "text/decimal.h"

namespace parentry {
namespace {

// Fewer processes than this per thread are not worth a thread.
constexpr size_t kProcessesPerThread = 64;
// The links of a large table are read in pieces of this many, each through a handle of the
// process of its own: few enough that a few processes' tables spread over the pool, many
// enough that opening the process again costs little beside them.
constexpr size_t kLinksPerPiece = 256;
// A table of up to this many descriptors is read with its process: comparing it with the
// others first would cost more than reading it again for each process that shares it.
constexpr size_t kComparedAbove = 64;

// The root is listed in reads of this many bytes (some 80 entries), each handed to the readers
// as it comes: listing a few thousand processes takes milliseconds of its own. The first read
// is larger: a root whose listing it ends holds too few processes to be worth other threads.
constexpr size_t kListingRead = 2048;
constexpr size_t kFirstListingRead = 4096;
// The listed pids are handed to the readers this many at a time.
constexpr uint32_t kHandedEvery = 32;
// Room for the processes that start while the root is listed, beyond what its link count says.
constexpr size_t kRoomForNewcomers = 1024;
// The most processes a pid namespace can hold (the kernel's PID_MAX_LIMIT).
constexpr size_t kMostProcesses = size_t{1} << 22;

/// The processes of the root, read while it is listed: the calling thread lists (listFirst(),
/// then listRest()) while other threads, and it too once it is done, read the processes it has
/// listed so far (read()). The listing is kept in room for `capacity` pids (as roomForProcesses
/// says, below 2^31), the facts in `facts`; what it lists beyond the room is left to read after
/// the round (overflow()).
class ReadWhileListed {
 public:
  ReadWhileListed(int rootFd, size_t capacity, FactsStorage& facts)
      : listing_(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        pids_(std::make_unique_for_overwrite<int32_t[]>(capacity)),
        capacity_(static_cast<uint32_t>(capacity)),
        facts_(facts) {}

  /// Lists the root's first entries; true when the listing has ended.
  bool listFirst(ReaderBuffers& buffers) {
    ended_ = listing_.get() < 0 || listOnce(buffers, kFirstListingRead);
    return ended_;
  }
  /// Lists the rest of the root.
  void listRest(ReaderBuffers& buffers) {
    while (!ended_) ended_ = listOnce(buffers, kListingRead);
    hand(count_ | kListed);
  }
  /// The pids listed so far.
  size_t listed() const { return count_ + overflow_.size(); }

  /// Reads the processes listed, one at a time, until the listing has ended and none is left.
  void read(int rootFd, ReaderBuffers& buffers, const ReadOptions& options) {
    for (;;) {
      size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      uint32_t state = state_.load(std::memory_order_acquire);
      while (index >= (state & ~kListed) && !(state & kListed)) {
        state_.wait(state, std::memory_order_acquire);
        state = state_.load(std::memory_order_acquire);
      }
      if (index >= (state & ~kListed)) return;
      facts_.make(index, readProcess(rootFd, pids_[index], buffers, options));
    }
  }

  /// The pids listed within the room, in the listing's order.
  std::vector<int32_t> pids() const {
    return std::vector<int32_t>(pids_.get(), pids_.get() + count_);
  }
  /// The pids listed beyond the room, in the listing's order.
  const std::vector<int32_t>& overflow() const { return overflow_; }

 private:
  static constexpr uint32_t kListed = uint32_t{1} << 31;  // the listing has ended

  /// One read of the listing, of up to `size` bytes; true when the listing has ended.
  bool listOnce(ReaderBuffers& buffers, size_t size) {
    bool ended = false;
    readEntries(
        listing_.get(), std::span<char>(buffers.entries.get(), size),
        [&](const char* name, unsigned char) {
          std::optional<uint64_t> pid = parseDecimal(name);
          if (!pid || *pid == 0 ||
              *pid > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return;
          }
          if (count_ == capacity_) {
            overflow_.push_back(static_cast<int32_t>(*pid));
            return;
          }
          pids_[count_++] = static_cast<int32_t>(*pid);
          if (count_ % kHandedEvery == 0) hand(count_);
        },
        &ended);
    return ended;
  }
  void hand(uint32_t state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  Descriptor listing_;
  std::unique_ptr<int32_t[]> pids_;
  uint32_t capacity_;
  uint32_t count_ = 0;  // listed within the room, on the listing thread
  bool ended_ = false;  // the listing has ended
  FactsStorage& facts_;
  std::vector<int32_t> overflow_;
  std::atomic<uint32_t> state_{0};  // the pids handed on so far, and kListed
  std::atomic<size_t> next_{0};     // the next listed pid to read
};

/// Room for the processes the root may list: its link count says, for /proc (the machine's
/// processes, of every pid namespace, and its own few directories), and some that start meanwhile.
size_t roomForProcesses(int rootFd) {
  struct stat root {};
  size_t links = ::fstat(rootFd, &root) == 0 ? root.st_nlink : 0;
  return std::min(links, kMostProcesses) + kRoomForNewcomers;
}

/// The processes whose reading of descriptors was deferred, grouped by the table they share.
/// (Their sizes are no guide: a table's size changes while it is compared.)
std::vector<std::vector<size_t>> groupDeferred(const std::vector<int32_t>& pids,
                                               const FactsStorage& facts) {
  std::vector<size_t> deferred;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].deferred) deferred.push_back(i);
  }
  return groupByTable(std::move(deferred),
                      [&](size_t a, size_t b) { return compareTables(pids[a], pids[b]); });
}

/// Reads the table of a group once, through the first member whose main thread it can be read
/// through; the others share it when they can be shown to (joinTable), else are read alone.
void readGroup(int rootFd, const std::vector<int32_t>& pids, FactsStorage& facts,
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

/// Reads the tables of the groups: each through its first member's main thread, the links in
/// pieces spread over the pool (a few processes can hold most descriptors), then lets the other
/// members join. A group whose first member cannot be read so is read by readGroup.
void readGroups(int rootFd, const std::vector<int32_t>& pids, FactsStorage& facts,
                const std::vector<std::vector<size_t>>& groups, WorkerPool& pool,
                std::vector<ReaderBuffers>& buffers) {
  std::vector<std::optional<DescriptorListing>> listings(groups.size());
  pool.run(groups.size(), [&](size_t g, unsigned worker) {
    size_t first = groups[g].front();
    listings[g] = listDescriptorsOf(rootFd, pids[first], facts[first], buffers[worker]);
  });
  struct Piece {
    size_t group, first, end;
  };
  std::vector<Piece> pieces;
  for (size_t g = 0; g < groups.size(); ++g) {
    size_t links = listings[g] ? listings[g]->fds.size() : 0;
    for (size_t first = 0; first < links; first += kLinksPerPiece) {
      pieces.push_back({g, first, std::min(links, first + kLinksPerPiece)});
    }
  }
  std::vector<LinksRead> read(pieces.size());
  pool.run(pieces.size(), [&](size_t p, unsigned worker) {
    const Piece& piece = pieces[p];
    read[p] = readLinksOf(rootFd, *listings[piece.group], piece.first, piece.end, buffers[worker]);
  });
  std::vector<LinksRead> ofGroup(groups.size());
  for (size_t p = 0; p < pieces.size(); ++p) {
    LinksRead& group = ofGroup[pieces[p].group];
    group.complete = group.complete && read[p].complete;
    group.shortOfResources = group.shortOfResources || read[p].shortOfResources;
    group.rings.insert(group.rings.end(), read[p].rings.begin(), read[p].rings.end());
  }
  std::vector<char> listed(groups.size());
  pool.run(groups.size(), [&](size_t g, unsigned worker) {
    size_t first = groups[g].front();
    bool finished = listings[g] &&
                    finishListed(rootFd, *listings[g], ofGroup[g], facts[first], buffers[worker]);
    listed[g] = static_cast<char>(finished);
    if (!listed[g]) readGroup(rootFd, pids, facts, groups[g], buffers[worker]);
  });
  std::vector<std::pair<size_t, size_t>> joining;  // (group, member)
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!listed[g]) continue;
    for (size_t m = 1; m < groups[g].size(); ++m) joining.emplace_back(g, groups[g][m]);
  }
  pool.run(joining.size(), [&](size_t j, unsigned worker) {
    auto [g, i] = joining[j];
    size_t owner = groups[g].front();
    if (!joinTable(rootFd, pids[i], facts[i], pids[owner], facts[owner].descriptors,
                   buffers[worker])) {
      readDescriptorsOf(rootFd, pids[i], facts[i], buffers[worker]);
    }
  });
}

/// The machine's boot time, as ProcessTable::bootTime() says.
std::optional<uint64_t> readBootTime(int rootFd) {
  std::optional<std::string> procStat = readWholeFile(rootFd, "stat");
  std::optional<uint64_t> stated = procStat ? parseBootTime(*procStat) : std::nullopt;
  return stated ? stated : bootTimeFromClocks();
}

}  // namespace

FactsStorage::FactsStorage(size_t capacity)
    : data_(capacity > 0 ? std::allocator<ProcessFacts>().allocate(capacity) : nullptr),
      capacity_(capacity) {}

FactsStorage::~FactsStorage() { release(); }

FactsStorage::FactsStorage(FactsStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FactsStorage& FactsStorage::operator=(FactsStorage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FactsStorage::make(size_t index, ProcessFacts facts) {
  std::construct_at(data_ + index, std::move(facts));
}

void FactsStorage::grow(size_t capacity) {
  FactsStorage grown(capacity);
  for (size_t i = 0; i < size_; ++i) grown.make(i, std::move(data_[i]));
  grown.size_ = size_;
  *this = std::move(grown);
}

void FactsStorage::release() {
  if (data_ == nullptr) return;
  std::destroy_n(data_, size_);
  std::allocator<ProcessFacts>().deallocate(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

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

ProcessTable ProcessTable::read(int rootFd, WorkerPool& pool, bool live, UnitSource* units,
                                bool arguments) {
  ProcessTable table;
  if (rootFd < 0) return table;
  table.bootTime_ = readBootTime(rootFd);
  // Read in place: the table is never held twice.
  FactsStorage& read = table.facts_;
  read = FactsStorage(roomForProcesses(rootFd));
  std::vector<ReaderBuffers> buffers(pool.size());
  // Pids of another namespace's /proc are no pids of the tool's own to compare descriptors by.
  RingReadings rings;
  if (live) {
    for (ReaderBuffers& reader : buffers) reader.rings = &rings;
  }
  ReadOptions options{.units = units,
                      .deferAbove = live ? std::optional(kComparedAbove) : std::nullopt,
                      .arguments = arguments};
  ReadWhileListed listed(rootFd, read.capacity(), read);
  unsigned workers = pool.size();
  if (listed.listFirst(buffers[0])) {
    workers = static_cast<unsigned>(std::max<size_t>(1, listed.listed() / kProcessesPerThread));
  }
  pool.runBeside(
      workers, [&](size_t, unsigned worker) { listed.read(rootFd, buffers[worker], options); },
      workers, [&] { listed.listRest(buffers[0]); });
  table.pids_ = listed.pids();
  read.setMadeCount(table.pids_.size());
  if (!listed.overflow().empty()) {  // more processes than the root's links said
    size_t first = table.pids_.size();
    table.pids_.insert(table.pids_.end(), listed.overflow().begin(), listed.overflow().end());
    read.grow(table.pids_.size());
    pool.run(listed.overflow().size(), [&](size_t i, unsigned worker) {
      read.make(first + i, readProcess(rootFd, table.pids_[first + i], buffers[worker], options));
    });
    read.setMadeCount(table.pids_.size());
  }
  const std::vector<int32_t>& pids = table.pids_;
  std::vector<std::vector<size_t>> groups = groupDeferred(pids, read);
  readGroups(rootFd, pids, read, groups, pool, buffers);
  // The workers' descriptor tables have gone with them: what failed for want of descriptors
  // may be read here.
  for (size_t i = 0; i < pids.size(); ++i) {
    if (read[i].incomplete && !read[i].gone) {
      read[i] = readProcess(rootFd, pids[i], buffers[0], {.units = units});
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

ProcessTable ProcessTable::readOne(int rootFd, int32_t pid) {
  ProcessTable table;
  table.pids_ = {pid};
  table.facts_ = FactsStorage(1);
  ReaderBuffers buffers;
  table.facts_.make(0, readProcess(rootFd, pid, buffers));
  table.facts_.setMadeCount(1);
  table.bootTime_ = readBootTime(rootFd);
  return table;
}

std::optional<size_t> ProcessTable::positionOf(int32_t pid, size_t near) const {
  if (near > 0 && near <= pids_.size() && pids_[near - 1] == pid) return near - 1;
  if (near < pids_.size() && pids_[near] == pid) return near;
  if (byPid_.empty()) {
    auto at = std::lower_bound(pids_.begin(), pids_.end(), pid);
    if (at != pids_.end() && *at == pid) return static_cast<size_t>(at - pids_.begin());
  } else {
    auto at = std::lower_bound(byPid_.begin(), byPid_.end(), pid,
                               [&](uint32_t position, int32_t p) { return pids_[position] < p; });
    if (at != byPid_.end() && pids_[*at] == pid) return *at;
  }
  return std::nullopt;
}

const ProcessFacts* ProcessTable::factsOf(int32_t pid) const {
  std::optional<size_t> position = positionOf(pid);
  return position ? &facts_[*position] : nullptr;
}

}  // namespace parentry
