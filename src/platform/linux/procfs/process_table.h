// The process-table reader: one listing of the numeric entries of a /proc root, and the facts of
// every process listed, read on a pool of workers (process_reader.h: each through one handle of
// its directory). Processes that share a descriptor table share one reading of it. It knows
// nothing of sockets beyond the inodes of the descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/procfs/process_reader.h"

namespace parentry {

class WorkerPool;

/// The facts of up to a fixed number of processes, each made in place once (by the thread that
/// reads its process, any order) and never moved: room that no fact takes is never touched.
class FactsStorage {
 public:
  FactsStorage() = default;
  explicit FactsStorage(size_t capacity);
  ~FactsStorage();
  FactsStorage(FactsStorage&& other) noexcept;
  FactsStorage& operator=(FactsStorage&& other) noexcept;
  FactsStorage(const FactsStorage&) = delete;
  FactsStorage& operator=(const FactsStorage&) = delete;

  /// Makes the facts at `index`, below the capacity and not made yet.
  void make(size_t index, ProcessFacts facts);
  /// Says that the facts below `count` are all made (and only those).
  void setMadeCount(size_t count) { size_ = count; }
  /// Moves the facts made into storage for `capacity` (at least size()).
  void grow(size_t capacity);
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  ProcessFacts& operator[](size_t index) { return data_[index]; }
  const ProcessFacts& operator[](size_t index) const { return data_[index]; }

 private:
  void release();

  ProcessFacts* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// The processes of one listing of a /proc root and the facts of each, read whole by read() and
/// never changed after.
class ProcessTable {
 public:
  /// No process.
  ProcessTable() = default;

  /// Lists the /proc root `rootFd` (not owned) to its end and reads every process listed, on
  /// the threads of `pool`. Only when `live` (the root is the /proc of the caller's pid
  /// namespace, whose pids the kernel's calls take) are descriptor tables compared, so that a
  /// shared one is read once. What cannot be read for want of descriptors or memory on the
  /// pool is read again on the calling thread. Empty when the root cannot be listed. The units
  /// `units` (not owned; none: nobody's) wants are read too, and with `arguments` every
  /// process's arguments.
  static ProcessTable read(int rootFd, WorkerPool& pool, bool live, UnitSource* units = nullptr,
                           bool arguments = false);
  /// Process `pid` of the /proc root `rootFd` alone, listed or not, read on the calling thread
  /// without its unit.
  static ProcessTable readOne(int rootFd, int32_t pid);

  /// The pids listed, in the order of the listing.
  const std::vector<int32_t>& pids() const { return pids_; }
  /// The position of `pid` in pids(), or nothing when it was not listed. `near` is where it is
  /// looked for first (a snapshot is asked of one process after another, in the listing's
  /// order): at `near` - 1 and at `near`.
  std::optional<size_t> positionOf(int32_t pid, size_t near = 0) const;
  /// The facts of the process at `position` of pids().
  const ProcessFacts& factsAt(size_t position) const { return facts_[position]; }
  /// The facts of `pid`, or null when it was not listed.
  const ProcessFacts* factsOf(int32_t pid) const;
  /// The machine's boot time, seconds since the epoch, as read with the table: the root's
  /// "stat" says it; without one (a /proc mounted with subset=pid) it is the real-time clock
  /// less the time since boot. Nothing when neither can be read.
  std::optional<uint64_t> bootTime() const { return bootTime_; }

 private:
  std::vector<int32_t> pids_;
  FactsStorage facts_;  // of pids_[i]; in place, once read
  // The kernel lists pids in ascending order; another order is searched through this index of
  // the positions by pid (empty when the listing is in order).
  std::vector<uint32_t> byPid_;
  std::optional<uint64_t> bootTime_;
};

/// The boot time that the real-time and boot-time clocks imply, seconds since the epoch (as
/// /proc/stat gives it: the whole seconds of their difference); nothing when they cannot be
/// read.
std::optional<uint64_t> bootTimeFromClocks();

}  // namespace parentry
