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

/// Whose argument vectors the snapshot reads: a line that shows them is made with them.
enum class ArgumentsRead {
  kNone,
  kOfAll,     ///< every process's, with the snapshot
  kWhenShown  ///< none yet: readArgumentsOf() reads those of the processes shown
};

/// What the snapshot reads besides what every mode needs.
struct CollectOptions {
  ArgumentsRead arguments = ArgumentsRead::kNone;
  bool timestamps = false;  ///< each process's start-time text (Process::timestamp)
};

class ProcessCollector {
 public:
  /// Takes the snapshot. Lines that the lookups print (failed responsible-process queries) go to
  /// `out`, in snapshot order.
  ProcessCollector(Platform& platform, TextSink& out, const CollectOptions& options = {});
  ProcessCollector(const ProcessCollector&) = delete;
  ProcessCollector& operator=(const ProcessCollector&) = delete;
  ~ProcessCollector();

  /// The records, ascending by start instant; equal instants keep the pid-list order.
  const std::vector<Process>& processes() const { return processes_; }
  /// The records, to modify in place (their pids, order and nodes must stay).
  std::vector<Process>& processes() { return processes_; }
  /// The node of each record, in the records' order, side by side: what linking follows at
  /// random for every process.
  const std::vector<Node*>& nodes() const { return nodes_; }
  /// Where the nodes are made: what is linked into them is best made there too.
  NodeArena* nodeArena() const { return arena_.get(); }
  /// The sockets that serve others and that no process of the snapshot holds (as
  /// Platform::socketsHeldByNoProcess says), with pid 0.
  const std::vector<NetworkConnection>& socketsHeldByNoProcess() const {
    return socketsHeldByNoProcess_;
  }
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
  /// Reads the argument vectors of the records whose nodes are in the tree below `root` (with
  /// ArgumentsRead::kWhenShown: the processes shown), or of every record (null), and shows them
  /// on their lines.
  void readArgumentsOf(const Node* root);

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
  /// Reads the argument vector of `process` into it.
  void readArguments(Process& process);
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
  std::vector<NetworkConnection> socketsHeldByNoProcess_;
};

}  // namespace parentry
