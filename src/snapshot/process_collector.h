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

  /// The BSD parent of `pid`, or nothing when its BSD record cannot be read.
  std::optional<int64_t> getPPID(int64_t pid);
  /// The responsible process of `pid`; `pid` itself, with one printed line, when the system
  /// cannot tell.
  int64_t getResponsiblePid(int64_t pid);
  /// The executable path of `pid`, or "unknown".
  SharedText getPath(int64_t pid);
  /// The start time of `pid` in seconds since the epoch, or the current time when unreadable.
  double getTimestamp(int64_t pid);
  /// The node of the first record (in stored order) with `pid`, or null.
  std::shared_ptr<Node> getNodeForPid(int64_t pid) const;
  /// The same node, without taking a share of it: what linking uses for every process.
  Node* nodeOf(int64_t pid) const;

 private:
  /// What the BSD record says, with the fallbacks for an unreadable one: parent 1, started now.
  struct BsdFacts {
    int64_t ppid;
    double started;   ///< seconds since the epoch, as the text shows them
    int64_t seconds;  ///< the same instant, whole seconds
    int32_t micros;   ///< and microseconds into it
    bool known;
    std::optional<uint32_t> uid;
    bool gone;                              ///< the process ended after the listing
    std::optional<std::string> systemName;  ///< the name of a system process
  };
  BsdFacts bsdFacts(int64_t pid);
  /// What the record of `pid` shows as its path: its executable, else a system process's name.
  /// Records of one executable share one text (of `paths_`).
  SharedText pathOf(int64_t pid, const BsdFacts& bsd);
  /// The socket lists of the records made so far, by pid (see the .cc).
  class ListsMade;
  /// The sockets of `pid`: the list of the process whose descriptor table it shares, when that
  /// one's record is among `made`; else read now.
  Connections connectionsOf(int32_t pid, ListsMade& made);
  void collect();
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
