// The process-table reader: one listing of the numeric entries of a /proc root, and the facts of
// every process listed, read on a pool of workers (process_reader.h: each through one handle of
// its directory). It knows nothing of sockets beyond the inodes of a process's descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/linux/process_reader.h"

namespace parentry {

class ProcessTable {
 public:
  /// An empty table over the /proc root `rootFd` (not owned; -1 for none), which reads a
  /// process when it is asked for, with its control group's unit where `units` (not owned;
  /// none: nobody's) wants it.
  explicit ProcessTable(int rootFd = -1, UnitSource* units = nullptr);

  /// Lists the root to its end and reads every process listed, on up to `workers` threads.
  /// Empty when the root cannot be listed. The units `units` wants are read too.
  static ProcessTable read(int rootFd, unsigned workers, UnitSource* units = nullptr);

  /// The pids listed, in the order of the listing.
  const std::vector<int32_t>& pids() const { return pids_; }
  /// The facts of `pid`: as read with the listing, or read now (on the calling thread) for a
  /// pid it did not hold. The reference stays valid as long as the table.
  const ProcessFacts& factsOf(int32_t pid);
  /// The machine's boot time from the root's "stat" (seconds since the epoch), read on first
  /// need; nothing when it cannot be read.
  std::optional<uint64_t> bootTime();

 private:
  int rootFd_;
  UnitSource* units_;
  std::vector<int32_t> pids_;
  std::unordered_map<int32_t, ProcessFacts> facts_;
  std::optional<std::optional<uint64_t>> bootTime_;
  ReaderBuffers buffers_;  // of the calling thread
};

}  // namespace parentry
