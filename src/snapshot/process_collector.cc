#include "snapshot/process_collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lookups/application_services.h"
#include "lookups/launchd_query.h"
#include "network/network_connections.h"
#include "platform/platform.h"
#include "text/labels.h"
#include "text/shell_words.h"
#include "text/text_sink.h"
#include "text/utf8.h"
#include "tree/lineage.h"

namespace parentry {
namespace {

constexpr size_t kNone = PidIndex::kNone;

/// A start instant, in the order of time: seconds since the epoch, microseconds into it.
using Instant = std::pair<int64_t, int32_t>;
Instant instantOf(const Process& process) { return {process.startTime, process.startMicros}; }

/// Finds the records whose parent links (parentOf(i): an index, or kNone for a record that is
/// attached to nothing or to the root) run in a circle, and has `repair(i)` give one member of
/// each circle, the newest, a link that leads out of it. Linear in the number of records.
template <class ParentOf, class Repair>
void breakCycles(size_t count, ParentOf parentOf, Repair repair) {
  enum : uint8_t { kNew, kOnWalk, kSettled };
  std::vector<uint8_t> state(count, kNew);
  std::vector<size_t> walk;
  for (size_t start = 0; start < count; ++start) {
    walk.clear();
    size_t i = start;
    while (i != kNone && state[i] != kSettled) {
      if (state[i] == kOnWalk) {
        auto member = std::find(walk.begin(), walk.end(), i);
        repair(*std::max_element(member, walk.end()));
        for (size_t w : walk) state[w] = kNew;
        walk.clear();
        i = start;
        continue;
      }
      state[i] = kOnWalk;
      walk.push_back(i);
      i = parentOf(i);
    }
    for (size_t w : walk) state[w] = kSettled;
  }
}

/// A text of the library (a path, a name) as shown: up to its first NUL, made valid UTF-8.
std::string textOf(std::string_view bytes) {
  return decodeUtf8Lossy(bytes.substr(0, bytes.find('\0')));
}

/// The path of a process whose executable cannot be read.
const SharedText& unknownPath() {
  static const SharedText kUnknown = SharedText::uncounted("unknown");
  return kUnknown;
}

/// The name of a system process: the record's longer name, else its short one.
std::string systemNameOf(const proc_bsdinfo& record) {
  std::string_view name(record.pbi_name, ::strnlen(record.pbi_name, sizeof record.pbi_name));
  if (name.empty()) name = {record.pbi_comm, ::strnlen(record.pbi_comm, sizeof record.pbi_comm)};
  return textOf(name);
}

/// The text a process's line shows: its path, then each of its arguments (when they were read),
/// made valid UTF-8, after one space, each word quoted as a shell would need to read it back,
/// and where they were cut, the mark that says so (no argument shows as it: a bracket is
/// quoted). Without arguments it is the path itself, shared.
SharedText displayStringOf(const Process& process) {
  if (!process.arguments) return process.path;
  std::string text;
  appendShellWord(text, process.path.view());
  process.arguments->forEach([&](std::string_view argument) {
    text += ' ';
    appendShellWord(text, decodeUtf8Lossy(argument));
  });
  if (process.arguments->cut) text += kArgumentsCutMark;
  return text;
}

/// Puts `records` in the order of `positions` (a permutation: the record at positions[i] goes to
/// i), in place, so that the table is never held twice.
void permute(std::vector<Process>& records, std::vector<uint32_t>& positions) {
  for (size_t start = 0; start < records.size(); ++start) {
    if (positions[start] == start) continue;
    // Follow the cycle through `start`, moving each record to its place.
    Process held = std::move(records[start]);
    size_t at = start;
    for (;;) {
      size_t from = positions[at];
      positions[at] = static_cast<uint32_t>(at);
      if (from == start) {
        records[at] = std::move(held);
        break;
      }
      records[at] = std::move(records[from]);
      at = from;
    }
  }
}

/// Whether following the links up from `from` reaches `target` (within `limit` steps).
template <class ParentOf>
bool leadsTo(size_t from, size_t target, size_t limit, ParentOf parentOf) {
  for (size_t i = from, steps = 0; i != kNone && steps <= limit; i = parentOf(i), ++steps) {
    if (i == target) return true;
  }
  return false;
}

/// The true-parent rule over the records of a snapshot, sorted by start, with the checks that
/// keep the tree a tree (ProcessCollector::settleParents() says which). Parent links are kept
/// as positions side by side, and the starts and which records are the system's own too: the
/// checks follow them at random.
class ParentRule {
  /// The parent link of each record, as a position.
  struct Links {
    const std::vector<size_t>* links;
    size_t operator()(size_t i) const { return (*links)[i]; }
  };
  Links parentOf() const { return Links{&links_}; }

 public:
  ParentRule(std::vector<Process>& records, const PidIndex& index)
      : records_(records), index_(index), root_(index.find(1)), links_(records.size()) {
    starts_.reserve(records.size());
    systems_.reserve(records.size());
    for (const Process& process : records) {
      starts_.push_back(process.startTimeKnown ? instantOf(process) : kUnknownStart);
      systems_.push_back(process.system);
    }
  }

  /// Gives every record whose BSD parent cannot be its parent parent 1, then does the same
  /// for the newest member of each circle the BSD links still make.
  void settleBsdParents() {
    // One pass: a record's link follows its own parent alone, and the records are many.
    for (size_t i = 0; i < records_.size(); ++i) {
      if (!genuineBsdParent(records_[i])) records_[i].ppid = 1;
      links_[i] = bsdLink(i);
    }
    breakCycles(records_.size(), parentOf(), [&](size_t i) {
      records_[i].ppid = 1;
      links_[i] = bsdLink(i);
    });
  }

  /// Chooses every record's true parent and its label, and whether its service unit started
  /// it; the newest member of each circle the links make takes the next source that leads out.
  void chooseTrueParents() {
    for (size_t i = 0; i < records_.size(); ++i) {
      choose(i, [](int64_t) { return true; });
      links_[i] = resolvedLink(i);
    }
    breakCycles(records_.size(), parentOf(), [&](size_t member) {
      choose(member, [&](int64_t pid) {
        return !leadsTo(indexOf(pid), member, records_.size(), parentOf());
      });
      links_[member] = resolvedLink(member);
    });
  }

 private:
  static constexpr Instant kUnknownStart{std::numeric_limits<int64_t>::min(), -1};

  size_t indexOf(int64_t pid) const { return index_.find(pid); }

  /// Whether `candidate` can be the parent of `child`: it is another process, and did not
  /// start after it, by their unique ids where both have them, else by their starts (as far as
  /// either is known).
  bool acceptable(const Process& child, int64_t candidate) const {
    if (candidate == child.pid) return false;
    size_t parent = indexOf(candidate);
    if (parent == kNone) return true;
    if (child.uniqueIds && records_[parent].uniqueIds) {
      return records_[parent].uniqueIds->self < child.uniqueIds->self;
    }
    return starts_[parent] == kUnknownStart || !child.startTimeKnown ||
           starts_[parent] <= instantOf(child);
  }

  /// Whether the BSD parent of `child` is its parent: by the unique ids where both have them.
  bool genuineBsdParent(const Process& child) const {
    size_t parent = indexOf(child.ppid);
    if (child.ppid == child.pid || parent == kNone || !child.uniqueIds ||
        !records_[parent].uniqueIds) {
      return acceptable(child, child.ppid);
    }
    return records_[parent].uniqueIds->self == child.uniqueIds->parent;
  }

  /// The position of the BSD parent of record `i`; kNone for the root and under it.
  size_t bsdLink(size_t i) const {
    size_t parent = indexOf(records_[i].ppid);
    return i == root_ || parent == root_ ? kNone : parent;
  }

  /// Sets the true parent of record `i` and its label: the first source of the rule, in its
  /// order, that can be its parent and that `allowed(pid)` lets it take; else pid 1. A source
  /// that names no process of the snapshot is passed over too; where none is left, the process
  /// hangs under pid 1 as the kernel reparents an orphan, rather than nowhere (pid 1 and the
  /// system's own processes excepted: nothing is above the first, and kernel threads stay
  /// below kthreadd). One of the system's own processes is no parent for any other: it is out
  /// of the tree, and a program that the kernel starts itself (a helper such as modprobe) would
  /// be out with it.
  template <class Allowed>
  void choose(size_t i, Allowed allowed) {
    Process& process = records_[i];
    std::pair<int64_t, std::string_view> sources[] = {
        {process.submittedByPid.value_or(0) > 1 ? *process.submittedByPid : process.pid,
         kSourceApplicationServices},
        {process.responsiblePid, kSourceResponsiblePid},
        {process.ppid, kSourceParentProcess},
    };
    process.trueParentPid = 1;
    process.source = kSourceParentProcess;
    for (const auto& [pid, label] : sources) {
      // The BSD parent was judged already.
      bool judged = label == kSourceParentProcess;
      size_t at = indexOf(pid);
      bool missing = at == kNone || (systems_[at] != 0 && !process.system);
      if (missing && judged && i != root_ && !process.system) {
        process.source = kSourceMissingParent;
        return;
      }
      if ((judged || (!missing && acceptable(process, pid))) && allowed(pid)) {
        process.trueParentPid = pid;
        process.source = label;
        return;
      }
    }
  }

  /// Whether a service unit with a file started record `i`: the parent the rule chose does
  /// not run in that same unit (a service's own tree, a master and its workers, stays as it
  /// is).
  bool startedByUnit(size_t i) const {
    const Process& process = records_[i];
    if (i == root_ || !process.submittedByPlist.empty() || !process.serviceUnit ||
        !process.serviceUnit->file) {
      return false;
    }
    size_t parent = indexOf(process.trueParentPid);
    if (parent == kNone) return true;
    const std::unique_ptr<const ServiceUnit>& parentUnit = records_[parent].serviceUnit;
    return !parentUnit || !parentUnit->sameUnit(*process.serviceUnit);
  }

  /// The position of the true parent of record `i` (and whether its unit started it); kNone
  /// for the root, under it, and for the records that hang on plist and unit nodes, which hang
  /// on the root.
  size_t resolvedLink(size_t i) {
    Process& process = records_[i];
    process.startedByUnit = startedByUnit(i);
    if (i == root_ || !process.submittedByPlist.empty() || process.startedByUnit) return kNone;
    size_t parent = indexOf(process.trueParentPid);
    return parent == root_ ? kNone : parent;
  }

  std::vector<Process>& records_;
  const PidIndex& index_;
  size_t root_;
  std::vector<Instant> starts_;
  std::vector<uint8_t> systems_;  ///< whether each record is one of the system's own
  std::vector<size_t> links_;
};

}  // namespace

/// The socket lists of the records made so far, found by pid: processes that share a descriptor
/// table share one list. The records are indexed only once a process shares a table (few do),
/// and from then on as they are made; the first record of a pid counts.
class ProcessCollector::ListsMade {
 public:
  explicit ListsMade(const std::vector<Process>& records) : records_(records) {}

  /// The list of the record of `pid`, or null. The records must not move meanwhile.
  const Connections* find(int64_t pid) {
    for (; indexed_ < records_.size(); ++indexed_) {
      positions_.emplace(records_[indexed_].pid, indexed_);
    }
    auto found = positions_.find(pid);
    return found == positions_.end() ? nullptr : &records_[found->second].network;
  }

 private:
  const std::vector<Process>& records_;
  std::unordered_map<int64_t, size_t> positions_;
  size_t indexed_ = 0;
};

ProcessCollector::ProcessCollector(Platform& platform, TextSink& out, const CollectOptions& options)
    : platform_(platform), out_(out), options_(options), timestampFormat_(platform) {
  collect();
}

void ProcessCollector::collect() {
  if (options_.arguments == ArgumentsRead::kOfAll) platform_.argumentsOfAllWanted();
  std::vector<int32_t> pids = platform_.listAllPids();
  std::vector<Process> records;
  records.reserve(pids.size());
  // The lists made are found in the records themselves, which never move: room for all of
  // them is taken above.
  ListsMade lists(records);
  for (int32_t listed : pids) {
    if (listed == 0) continue;
    // The BSD record gives both the parent and the start time; it is read once. A process that
    // ended after the listing is left out: it would show as nothing but fallbacks.
    BsdRecord bsd = platform_.bsdInfo(listed);
    if (bsd.isGone()) continue;
    records.push_back(makeRecord(listed, bsd, lists));
  }
  socketsHeldByNoProcess_ = connectionsOfRecords(platform_.socketsHeldByNoProcess(), 0);
  // Everything the records need is in them now: their paths, and what the backend kept.
  decltype(paths_)().swap(paths_);
  platform_.snapshotRecorded();
  sortByStart(records);
  setProcesses(std::move(records));
  settleParents();
}

Process ProcessCollector::makeRecord(int32_t listed, const BsdRecord& bsd, ListsMade& lists) {
  int64_t pid = listed;
  Start start = startOf(bsd);
  Process process;
  process.pid = pid;
  process.ppid = getPPID(bsd).value_or(1);
  if (std::optional<proc_uniqidentifierinfo> ids = platform_.uniqueIds(listed)) {
    process.uniqueIds = UniqueIds{ids->p_uniqueid, ids->p_puniqueid};
  }
  process.responsiblePid = getResponsiblePid(pid);
  process.submittedByPid = getSubmittedPid(platform_, listed);
  process.path = getPath(pid, bsd);
  if (options_.arguments == ArgumentsRead::kOfAll) readArguments(process);
  process.startTime = start.seconds;
  process.startMicros = start.micros;
  process.startTimeKnown = start.known;
  if (bsd) process.uid = bsd->pbi_uid;
  process.system = bsd && (bsd->pbi_flags & kProcFlagSystem);
  if (options_.timestamps) process.timestamp = timestampFormat_.format(start.shown);
  std::optional<std::string> plist = getSubmittedByPlist(platform_, static_cast<uint64_t>(pid));
  if (plist && plist->ends_with(".plist")) process.submittedByPlist = SharedText(*plist);
  if (auto unit = platform_.serviceUnit(listed)) {
    process.serviceUnit = std::make_unique<const ServiceUnit>(std::move(*unit));
  }
  process.network = connectionsOf(listed, lists);
  return process;
}

void ProcessCollector::sortByStart(std::vector<Process>& records) {
  // Sort compact keys, not records, by the instant: the local-time text can run backwards (the
  // end of daylight-saving time, any TZ). Equal instants keep the order of the pid list.
  struct Key {
    Instant start;
    uint32_t position;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    keys[i] = {instantOf(records[i]), static_cast<uint32_t>(i)};
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.start < b.start; });
  std::vector<uint32_t> positions(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) positions[i] = keys[i].position;
  std::vector<Key>().swap(keys);
  permute(records, positions);
}

// The true-parent rule, and what keeps the tree a tree on a live process table. A pid can be
// reused while the snapshot is taken, so a recorded parent may be another process by now: one
// that started after the child (to the microsecond) cannot be its parent, nor can the child
// itself. Where the kernel keeps unique ids, they alone judge: the BSD parent is the process
// whose id the child names, and any other parent must have an id below the child's, since the
// kernel counts them up as processes start. The wall clock can be set back after boot, and
// then a real parent looks younger. A source found wrong is passed over for the next one of
// the rule, down to pid 1. And no link may close a circle: where reused pids still make one,
// its newest member takes the next source that leads out.
void ProcessCollector::settleParents() {
  ParentRule rule(processes_, firstIndexOfPid_);
  rule.settleBsdParents();
  rule.chooseTrueParents();
  for (Process& process : processes_) {
    if (!process.submittedByPlist.empty()) process.source = kSourceLaunchdXpc;
    if (process.startedByUnit) process.source = kSourceSystemdUnit;
    process.node = makeNode(arena_.get(), process.pid, process.path, process.timestamp,
                            process.source, displayStringOf(process));
  }
  gatherNodes();
}

void ProcessCollector::readArguments(Process& process) {
  if (std::optional<ArgumentText> arguments =
          platform_.arguments(static_cast<int32_t>(process.pid))) {
    process.arguments = std::make_unique<const ArgumentText>(std::move(*arguments));
  }
}

void ProcessCollector::readArgumentsOf(const Node* root) {
  std::unordered_set<const Node*> shown;
  if (root != nullptr) shown = processNodesIn(*root);
  for (Process& process : processes_) {
    if (!process.node || (root != nullptr && !shown.contains(process.node.get()))) continue;
    readArguments(process);
    process.node->displayString = displayStringOf(process);
  }
}

ProcessCollector::~ProcessCollector() {
  // The records go in their order, and a node with the last of its holders: its record, or its
  // parent's list when its parent is the older (gone first). A node going looks at each of its
  // children (whether it was the last holder): they lie anywhere, and are fetched a few records
  // ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < processes_.size(); ++i) {
    if (i + kAhead < nodes_.size() && nodes_[i + kAhead] != nullptr) {
      for (const auto& child : nodes_[i + kAhead]->children) __builtin_prefetch(child.get());
    }
    processes_[i].node.reset();
  }
}

void ProcessCollector::setProcesses(std::vector<Process> processes) {
  processes_ = std::move(processes);
  indexPids();
}

void ProcessCollector::indexPids() {
  std::vector<int64_t> pids;
  pids.reserve(processes_.size());
  for (const Process& process : processes_) pids.push_back(process.pid);
  firstIndexOfPid_.build(pids);
  gatherNodes();
}

void ProcessCollector::gatherNodes() {
  nodes_.resize(processes_.size());
  for (size_t i = 0; i < processes_.size(); ++i) nodes_[i] = processes_[i].node.get();
}

const Process* ProcessCollector::recordOf(int64_t pid) const {
  size_t found = firstIndexOfPid_.find(pid);
  return found == PidIndex::kNone ? nullptr : &processes_[found];
}

ProcessCollector::Start ProcessCollector::startOf(const BsdRecord& record) {
  if (!record) {
    double now = platform_.now();
    double seconds = std::floor(now);
    return {now, static_cast<int64_t>(seconds), static_cast<int32_t>((now - seconds) * 1e6), false};
  }
  // Both fields are unsigned: kept within what the signed fields hold (and a second).
  auto seconds = static_cast<int64_t>(
      std::min<uint64_t>(record->pbi_start_tvsec, std::numeric_limits<int64_t>::max()));
  auto micros = static_cast<int32_t>(std::min<uint64_t>(record->pbi_start_tvusec, 999'999));
  return {static_cast<double>(seconds), seconds, micros, true};
}

std::optional<int64_t> ProcessCollector::getPPID(int64_t pid) {
  return getPPID(platform_.bsdInfo(static_cast<int32_t>(pid)));
}

std::optional<int64_t> ProcessCollector::getPPID(const BsdRecord& record) {
  if (!record) return std::nullopt;
  return int64_t{record->pbi_ppid};
}

int64_t ProcessCollector::getResponsiblePid(int64_t pid) {
  std::optional<int32_t> responsible = platform_.responsiblePid(static_cast<int32_t>(pid));
  if (!responsible) {
    out_.write("Error getting responsible pid for process " + std::to_string(pid) +
               ". Setting to responsible pid to itself\n");
    return pid;
  }
  return *responsible;
}

SharedText ProcessCollector::getPath(int64_t pid) {
  return getPath(pid, platform_.bsdInfo(static_cast<int32_t>(pid)));
}

SharedText ProcessCollector::getPath(int64_t pid, const BsdRecord& bsd) {
  std::optional<std::string> path = platform_.executablePath(static_cast<int32_t>(pid));
  if (path) {
    // Every key is a text as shown, valid UTF-8 without NUL: bytes equal to one are shown as
    // they are, and need no decoding.
    if (auto made = paths_.find(std::string_view(*path)); made != paths_.end()) return made->second;
    std::string text = textOf(*path);
    if (auto made = paths_.find(text); made != paths_.end()) return made->second;
    SharedText shared(text);
    paths_.emplace(shared.view(), shared);
    return shared;
  }
  // A system process has no executable by nature: it shows its name in brackets, as ps does.
  if (bsd && (bsd->pbi_flags & kProcFlagSystem)) return "[" + systemNameOf(*bsd) + "]";
  return unknownPath();
}

Connections ProcessCollector::connectionsOf(int32_t pid, ListsMade& made) {
  if (std::optional<int32_t> owner = platform_.descriptorsSharedWith(pid)) {
    if (const Connections* list = made.find(*owner)) return *list;
  }
  std::vector<NetworkConnection> connections = networkConnections(platform_, pid);
  if (connections.empty()) return noConnections();
  return std::make_shared<const ConnectionList>(std::move(connections));
}

double ProcessCollector::getTimestamp(int64_t pid) {
  return startOf(platform_.bsdInfo(static_cast<int32_t>(pid))).shown;
}

std::shared_ptr<Node> ProcessCollector::getNodeForPid(int64_t pid) const {
  const Process* record = recordOf(pid);
  return record == nullptr ? nullptr : record->node;
}

}  // namespace parentry
