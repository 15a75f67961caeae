#include "snapshot/process_collector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "lookups/application_services.h"
#include "lookups/launchd_query.h"
#include "network/network_connections.h"
#include "platform/platform.h"
#include "text/labels.h"
#include "text/text_sink.h"
#include "text/utf8.h"

namespace parentry {
namespace {

constexpr size_t kNone = PidIndex::kNone;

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

/// The name of a system process: the record's longer name, else its short one.
std::string systemNameOf(const proc_bsdinfo& record) {
  std::string_view name(record.pbi_name, ::strnlen(record.pbi_name, sizeof record.pbi_name));
  if (name.empty()) name = {record.pbi_comm, ::strnlen(record.pbi_comm, sizeof record.pbi_comm)};
  return textOf(name);
}

/// The text a process's line shows: its path, then each of its arguments (when they were read),
/// made valid UTF-8, after one space.
std::string displayStringOf(const Process& process) {
  std::string text = process.path;
  if (!process.arguments) return text;
  for (const std::string& argument : *process.arguments) {
    text += ' ';
    text += decodeUtf8Lossy(argument);
  }
  return text;
}

/// Whether following the links up from `from` reaches `target` (within `limit` steps).
template <class ParentOf>
bool leadsTo(size_t from, size_t target, size_t limit, ParentOf parentOf) {
  for (size_t i = from, steps = 0; i != kNone && steps <= limit; i = parentOf(i), ++steps) {
    if (i == target) return true;
  }
  return false;
}

}  // namespace

ProcessCollector::ProcessCollector(Platform& platform, TextSink& out,
                                   const CollectOptions& options)
    : platform_(platform), out_(out), options_(options), timestampFormat_(platform) {
  collect();
}

void ProcessCollector::collect() {
  std::vector<int32_t> pids = platform_.listAllPids();
  std::vector<Process> records;
  records.reserve(pids.size());
  // The socket lists made so far, by pid: processes that share a descriptor table share one.
  std::unordered_map<int64_t, Connections> lists;
  for (int32_t listed : pids) {
    int64_t pid = listed;
    if (pid == 0) continue;
    // The BSD record gives both the parent and the start time; it is read once. A process that
    // ended after the listing is left out: it would show as nothing but fallbacks.
    BsdFacts bsd = bsdFacts(pid);
    if (bsd.gone) continue;
    Process process;
    process.pid = pid;
    process.ppid = bsd.ppid;
    process.responsiblePid = getResponsiblePid(pid);
    process.submittedByPid = getSubmittedPid(platform_, listed);
    process.path = pathOf(pid, bsd);
    if (options_.arguments) process.arguments = platform_.arguments(listed);
    process.startTime = static_cast<int64_t>(std::floor(bsd.started));
    process.startTimeKnown = bsd.known;
    process.uid = bsd.uid;
    process.timestamp = timestampFormat_.format(bsd.started);
    std::optional<std::string> plist = getSubmittedByPlist(platform_, static_cast<uint64_t>(pid));
    if (plist && plist->ends_with(".plist")) process.submittedByPlist = std::move(plist);
    process.serviceUnit = platform_.serviceUnit(listed);
    process.network = connectionsOf(listed, lists);
    lists.emplace(pid, process.network);
    records.push_back(std::move(process));
  }

  // Sort compact keys, not records; equal texts keep the order of the pid list.
  struct Key {
    // The timestamp, zero-padded: compares as the text does. Start times are clamped to
    // ±10^15 s, so the text is at most 24 bytes (a nine-character signed year).
    std::array<char, 24> text;
    uint32_t position;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    keys[i].text.fill('\0');
    const std::string& timestamp = records[i].timestamp;
    std::memcpy(keys[i].text.data(), timestamp.data(), std::min(timestamp.size(), keys[i].text.size()));
    keys[i].position = static_cast<uint32_t>(i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.text < b.text; });
  std::vector<Process> sorted;
  sorted.reserve(records.size());
  for (const Key& key : keys) sorted.push_back(std::move(records[key.position]));
  setProcesses(std::move(sorted));
  settleParents();
}

// The true-parent rule, and what keeps the tree a tree on a live process table. A pid can be
// reused while the snapshot is taken, so a recorded parent may be another process by now: one
// that started after the child cannot be its parent, nor can the child itself. Such a source is
// passed over for the next one of the rule, down to pid 1. And no link may close a circle:
// where pids reused within one second still make one, its newest member takes the next source
// that leads out of it.
void ProcessCollector::settleParents() {
  auto indexOf = [&](int64_t pid) { return firstIndexOfPid_.find(pid); };
  const size_t root = indexOf(1);
  const size_t count = processes_.size();
  // The start times side by side: the checks below look them up at random.
  constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> starts(count);
  for (size_t i = 0; i < count; ++i) {
    starts[i] = processes_[i].startTimeKnown ? processes_[i].startTime : kUnknown;
  }
  auto acceptable = [&](const Process& child, int64_t candidate) {
    if (candidate == child.pid) return false;
    size_t parent = indexOf(candidate);
    return parent == kNone || starts[parent] == kUnknown || !child.startTimeKnown ||
           starts[parent] <= child.startTime;
  };

  for (Process& process : processes_) {
    if (!acceptable(process, process.ppid)) process.ppid = 1;
  }
  // Parent links as positions, side by side: the cycle checks follow them at random.
  std::vector<size_t> links(count);
  auto parentOf = [&](size_t i) { return links[i]; };
  auto bsdLink = [&](size_t i) {
    size_t parent = indexOf(processes_[i].ppid);
    return i == root || parent == root ? kNone : parent;
  };
  for (size_t i = 0; i < count; ++i) links[i] = bsdLink(i);
  breakCycles(count, parentOf, [&](size_t i) {
    processes_[i].ppid = 1;
    links[i] = bsdLink(i);
  });

  // The rule's sources in its order, each with its label.
  auto choose = [&](size_t i, auto&& allowed) {
    Process& process = processes_[i];
    std::pair<int64_t, std::string_view> sources[] = {
        {process.submittedByPid.value_or(0) > 1 ? *process.submittedByPid : process.pid,
         kSourceApplicationServices},
        {process.responsiblePid, kSourceResponsiblePid},
        {process.ppid, kSourceParentProcess},
    };
    process.trueParentPid = 1;
    process.source = std::string(kSourceParentProcess);
    for (const auto& [pid, label] : sources) {
      if (acceptable(process, pid) && allowed(pid)) {
        process.trueParentPid = pid;
        process.source = std::string(label);
        return;
      }
    }
  };
  for (size_t i = 0; i < count; ++i) choose(i, [](int64_t) { return true; });
  // A service unit with a file started the process unless the chosen parent runs in that same
  // unit: a service's own tree (a master and its workers) stays as it is.
  auto startedByUnit = [&](size_t i) {
    const Process& process = processes_[i];
    if (i == root || process.submittedByPlist || !process.serviceUnit ||
        !process.serviceUnit->file) {
      return false;
    }
    size_t parent = indexOf(process.trueParentPid);
    if (parent == kNone) return true;
    const std::optional<ServiceUnit>& parentUnit = processes_[parent].serviceUnit;
    return !parentUnit || !parentUnit->sameUnit(*process.serviceUnit);
  };
  // Plist and unit nodes hang on the root.
  auto resolvedLink = [&](size_t i) {
    Process& process = processes_[i];
    process.startedByUnit = startedByUnit(i);
    if (i == root || process.submittedByPlist || process.startedByUnit) return kNone;
    size_t parent = indexOf(process.trueParentPid);
    return parent == root ? kNone : parent;
  };
  for (size_t i = 0; i < count; ++i) links[i] = resolvedLink(i);
  breakCycles(count, parentOf, [&](size_t member) {
    choose(member, [&](int64_t pid) { return !leadsTo(indexOf(pid), member, count, parentOf); });
    links[member] = resolvedLink(member);
  });

  for (Process& process : processes_) {
    if (process.submittedByPlist) process.source = std::string(kSourceLaunchdXpc);
    if (process.startedByUnit) process.source = std::string(kSourceSystemdUnit);
    process.node = std::make_shared<Node>(process.pid, process.path, process.timestamp,
                                          process.source, displayStringOf(process));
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
}

const Process* ProcessCollector::recordOf(int64_t pid) const {
  size_t found = firstIndexOfPid_.find(pid);
  return found == PidIndex::kNone ? nullptr : &processes_[found];
}

ProcessCollector::BsdFacts ProcessCollector::bsdFacts(int64_t pid) {
  BsdRecord record = platform_.bsdInfo(static_cast<int32_t>(pid));
  if (!record) return {1, platform_.now(), false, std::nullopt, record.isGone(), std::nullopt};
  BsdFacts facts{int64_t{record->pbi_ppid}, static_cast<double>(record->pbi_start_tvsec), true,
                 record->pbi_uid, false, std::nullopt};
  if (record->pbi_flags & kProcFlagSystem) facts.systemName = systemNameOf(*record);
  return facts;
}

std::optional<int64_t> ProcessCollector::getPPID(int64_t pid) {
  BsdRecord record = platform_.bsdInfo(static_cast<int32_t>(pid));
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

std::string ProcessCollector::getPath(int64_t pid) {
  std::optional<std::string> path = platform_.executablePath(static_cast<int32_t>(pid));
  return path ? textOf(*path) : "unknown";
}

std::string ProcessCollector::pathOf(int64_t pid, const BsdFacts& bsd) {
  std::optional<std::string> path = platform_.executablePath(static_cast<int32_t>(pid));
  if (path) return textOf(*path);
  // A system process has no executable by nature: it shows its name in brackets, as ps does.
  if (bsd.systemName) return "[" + *bsd.systemName + "]";
  return "unknown";
}

Connections ProcessCollector::connectionsOf(int32_t pid,
                                            const std::unordered_map<int64_t, Connections>& made) {
  if (std::optional<int32_t> owner = platform_.descriptorsSharedWith(pid)) {
    if (auto list = made.find(*owner); list != made.end()) return list->second;
  }
  std::vector<NetworkConnection> connections = networkConnections(platform_, pid);
  if (connections.empty()) return noConnections();
  return std::make_shared<const std::vector<NetworkConnection>>(std::move(connections));
}

double ProcessCollector::getTimestamp(int64_t pid) { return bsdFacts(pid).started; }

std::shared_ptr<Node> ProcessCollector::getNodeForPid(int64_t pid) const {
  const Process* record = recordOf(pid);
  return record == nullptr ? nullptr : record->node;
}

Node* ProcessCollector::nodeOf(int64_t pid) const {
  const Process* record = recordOf(pid);
  return record == nullptr ? nullptr : record->node.get();
}

}  // namespace parentry
