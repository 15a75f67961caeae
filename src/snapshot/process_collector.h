// The one snapshot of the machine's processes that every output mode rests on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "snapshot/process.h"
#include "snapshot/timestamp_format.h"

namespace parentry {

class Platform;
struct proc_bsdinfo;

class ProcessCollector {
 public:
  /// Takes the snapshot. Lines that the lookups print (failed responsible-process queries) are
  /// appended to `out`, in snapshot order.
  ProcessCollector(Platform& platform, std::string& out);

  static constexpr int32_t InfoSize = 136;
  static constexpr int64_t MaxPathLen = 4096;

  /// The records, ascending by timestamp text; equal texts keep the pid-list order.
  const std::vector<Process>& processes() const { return processes_; }
  /// Replaces the records (the pid index follows).
  void setProcesses(std::vector<Process> processes);

  /// The BSD parent of `pid`, or nothing when its BSD record cannot be read.
  std::optional<int64_t> getPPID(int64_t pid);
  /// The responsible process of `pid`; `pid` itself, with one printed line, when the system
  /// cannot tell.
  int64_t getResponsiblePid(int64_t pid);
  /// The executable path of `pid`, or "unknown".
  std::string getPath(int64_t pid);
  /// The start time of `pid` in seconds since the epoch, or the current time when unreadable.
  double getTimestamp(int64_t pid);
  /// The node of the first record (in stored order) with `pid`, or null.
  std::shared_ptr<Node> getNodeForPid(int64_t pid) const;

  /// Prints one line per record ("timestamp   path   pid") and, when `outputFile` is given and
  /// there is at least one record, writes the same lines, newline-joined, to that file.
  void printTimeline(const std::optional<std::string>& outputFile);

 private:
  void collect();
  bool readBsdInfo(int64_t pid, proc_bsdinfo& record);
  void indexPids();

  Platform& platform_;
  std::string& out_;
  TimestampFormat timestampFormat_;
  std::vector<Process> processes_;
  std::unordered_map<int64_t, size_t> firstIndexOfPid_;
};

}  // namespace parentry
