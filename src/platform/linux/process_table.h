// The process-table reader: one listing of the numeric entries of a /proc root, and the facts of
// every process listed, read on a pool of workers (process_reader.h: each through one handle of
// its directory). It knows nothing of sockets beyond the inodes of a process's descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/linux/process_reader.h"

namespace parentry {

class ProcessTable {
 public:
  /// An empty table over the /proc root `rootFd` (not owned; -1 for none), which reads a
  /// process when it is asked for, with its control group's unit when `withUnits`.
  explicit ProcessTable(int rootFd = -1, bool withUnits = false);

  /// Lists the root to its end and reads every process listed, on up to `workers` threads.
  /// Empty when the root cannot be listed. With `onUnit`, each process's unit is read too and
  /// handed to it as soon as it is read, on the worker that read it.
  static ProcessTable read(int rootFd, unsigned workers,
                           const std::function<void(const ServiceUnit&)>& onUnit = nullptr);

  /// The pids listed, in the order of the listing.
  const std::vector<int32_t>& pids() const { return pids_; }
  /// The facts of `pid`: as read with the listing, or read now (on the calling thread) for a
  /// pid it did not hold. The reference stays valid as long as the table.
  const ProcessFacts& factsOf(int32_t pid);
  /// The machine's boot time from the root's "stat" (seconds since the epoch), read on first
  /// need; nothing when it cannot be read.
  std::optional<uint64_t> bootTime();

 private:
  /// The position of `pid` in the listing, or pids_.size().
  size_t positionOf(int32_t pid);

  int rootFd_;
  bool withUnits_;
  std::vector<int32_t> pids_;
  std::vector<ProcessFacts> facts_;  // of pids_[i]; in place, once read
  // The kernel lists pids in ascending order; another order is searched through this index of
  // the positions by pid (empty when the listing is in order).
  std::vector<uint32_t> byPid_;
  size_t next_ = 0;  // where the last search ended: the snapshot asks in the listing's order
  std::unordered_map<int32_t, ProcessFacts> unlisted_;  // read when asked for
  std::optional<std::optional<uint64_t>> bootTime_;
  ReaderBuffers buffers_;  // of the calling thread
};

}  // namespace parentry
