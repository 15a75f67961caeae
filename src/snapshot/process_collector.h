// The one snapshot of the machine's processes that every output mode rests on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "snapshot/pid_index.h"
#include "snapshot/process.h"
#include "snapshot/timestamp_format.h"

namespace parentry {

class BsdRecord;
class Platform;
class TextSink;

/// What the snapshot reads besides what every mode needs.
struct CollectOptions {
  bool arguments = false;   ///< each process's argument vector; its line then shows it
  bool timestamps = false;  ///< each process's start-time text (Process::timestamp)
};

class ProcessCollector {
 public:
  /// Takes the snapshot. Lines that the lookups print (failed responsible-process queries) go to
  /// `out`, in snapshot order.
  ProcessCollector(Platform& platform, TextSink& out, const CollectOptions& options = {});

  /// The records, ascending by start instant; equal instants keep the pid-list order.
  const std::vector<Process>& processes() const { return processes_; }
  /// The records, to modify in place (their pids, order and nodes must stay).
  std::vector<Process>& processes() { return processes_; }
  /// The node of each record, in the records' order, side by side: what linking follows at
  /// random for every process.
  const std::vector<Node*>& nodes() const { return nodes_; }
  /// Where the nodes are made: what is linked into them is best made there too.
  NodeArena* nodeArena() const { return arena_.get(); }
  /// The position of the first record (in stored order) with `pid`, or PidIndex::kNone.
  size_t positionOf(int64_t pid) const { return firstIndexOfPid_.find(pid); }
  /// Replaces the records (the pid index follows).
  void setProcesses(std::vector<Process> processes);

  // The queries of one process, each from its BSD record as the snapshot reads it (once per
  // process, for the three), or from a record read now for `pid`.

  /// The BSD parent, or nothing when the BSD record cannot be read.
  std::optional<int64_t> getPPID(int64_t pid);
  static std::optional<int64_t> getPPID(const BsdRecord& record);
  /// The responsible process of `pid`; `pid` itself, with one printed line, when the system
  /// cannot tell.
  int64_t getResponsiblePid(int64_t pid);
  /// The executable path of `pid`; for a system process without one its name in brackets, as
  /// ps shows it; else "unknown". Records of one executable share one text.
  SharedText getPath(int64_t pid);
  SharedText getPath(int64_t pid, const BsdRecord& record);
  /// The start time in seconds since the epoch, whole seconds as its text shows them; the
  /// current time when the BSD record cannot be read.
  double getTimestamp(int64_t pid);
  /// The node of the first record (in stored order) with `pid`, or null.
  std::shared_ptr<Node> getNodeForPid(int64_t pid) const;
  /// The same node, without taking a share of it: what linking uses for every process.
  Node* nodeOf(int64_t pid) const;

 private:
  /// The start of a process, to the microsecond.
  struct Start {
    double shown;     ///< seconds since the epoch, as the text shows them
    int64_t seconds;  ///< the same instant, whole seconds
    int32_t micros;   ///< and microseconds into it
    bool known;       ///< false: the record was unreadable, and this is the time of the lookup
  };
  Start startOf(const BsdRecord& record);
  /// The socket lists of the records made so far, by pid (see the .cc).
  class ListsMade;
  /// The sockets of `pid`: the list of the process whose descriptor table it shares, when that
  /// one's record is among `made`; else read now.
  Connections connectionsOf(int32_t pid, ListsMade& made);
  void collect();
  /// The record of the listed process `pid`, whose BSD record is `bsd`.
  Process makeRecord(int32_t pid, const BsdRecord& bsd, ListsMade& lists);
  /// Sorts `records` by their start instants, in place.
  static void sortByStart(std::vector<Process>& records);
  void indexPids();
  void gatherNodes();
  const Process* recordOf(int64_t pid) const;
  /// Drops parents that cannot be the real ones (see the .cc) and makes every node.
  void settleParents();

  Platform& platform_;
  TextSink& out_;
  NodeArenaHandle arena_{NodeArena::make()};
  CollectOptions options_;
  TimestampFormat timestampFormat_;
  std::vector<Process> processes_;
  // The paths made while the snapshot is collected, each viewed in its own text.
  std::unordered_map<std::string_view, SharedText> paths_;
  PidIndex firstIndexOfPid_;
  std::vector<Node*> nodes_;  // processes_[i].node, side by side
};

}  // namespace parentry
