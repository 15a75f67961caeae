#include "snapshot/process_collector.h"

#include <algorithm>
#include <cstring>

#include "lookups/application_services.h"
#include "lookups/launchd_query.h"
#include "network/network_connections.h"
#include "platform/platform.h"
#include "snapshot/proc_info.h"
#include "text/utf8.h"
#include "tree/node.h"

namespace parentry {

ProcessCollector::ProcessCollector(Platform& platform, std::string& out)
    : platform_(platform), out_(out), timestampFormat_(platform) {
  collect();
}

void ProcessCollector::collect() {
  int32_t room = platform_.listAllPids(nullptr, 0);
  if (room <= 0) return;  // no listing, no snapshot
  std::vector<int32_t> pids(static_cast<size_t>(room));
  int32_t bytes = room > INT32_MAX / 4 ? INT32_MAX / 4 * 4 : room * 4;
  int32_t listed = platform_.listAllPids(pids.data(), bytes);
  size_t count = listed > 0 ? std::min(static_cast<size_t>(listed), pids.size()) : 0;

  std::vector<Process> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t pid = pids[i];
    if (pid == 0) continue;
    Process process;
    process.pid = pid;
    // The BSD record gives both the parent and the start time; it is read once.
    proc_bsdinfo bsd{};
    bool haveBsd = readBsdInfo(pid, bsd);
    process.ppid = haveBsd ? int64_t{bsd.pbi_ppid} : 1;
    process.responsiblePid = getResponsiblePid(pid);
    process.submittedByPid = getSubmittedPid(platform_, static_cast<int32_t>(pid));
    process.path = getPath(pid);
    double started = haveBsd ? static_cast<double>(bsd.pbi_start_tvsec) : platform_.now();
    process.timestamp = timestampFormat_.format(started);

    if (*process.submittedByPid > 1) {
      process.trueParentPid = *process.submittedByPid;
      process.source = "application_services";
    } else if (process.responsiblePid != pid) {
      process.trueParentPid = process.responsiblePid;
      process.source = "responsible_pid";
    } else {
      process.trueParentPid = process.ppid;
      process.source = "parent_process";
    }
    std::optional<std::string> plist = getSubmittedByPlist(platform_, static_cast<uint64_t>(pid));
    if (plist && plist->ends_with(".plist")) {
      process.submittedByPlist = std::move(plist);
      process.source = "launchd_xpc";
    }
    process.network = NetworkConnections(platform_, static_cast<int32_t>(pid)).connections;
    process.node = std::make_shared<Node>(pid, process.path, process.timestamp, process.source,
                                          process.path);
    records.push_back(std::move(process));
  }
  std::stable_sort(records.begin(), records.end(), [](const Process& a, const Process& b) {
    return a.timestamp < b.timestamp;
  });
  setProcesses(std::move(records));
}

void ProcessCollector::setProcesses(std::vector<Process> processes) {
  processes_ = std::move(processes);
  indexPids();
}

void ProcessCollector::indexPids() {
  firstIndexOfPid_.clear();
  firstIndexOfPid_.reserve(processes_.size());
  for (size_t i = 0; i < processes_.size(); ++i) firstIndexOfPid_.try_emplace(processes_[i].pid, i);
}

bool ProcessCollector::readBsdInfo(int64_t pid, proc_bsdinfo& record) {
  return platform_.pidInfo(static_cast<int32_t>(pid), PROC_PIDTBSDINFO, 0, &record, InfoSize) ==
         InfoSize;
}

std::optional<int64_t> ProcessCollector::getPPID(int64_t pid) {
  proc_bsdinfo record{};
  if (!readBsdInfo(pid, record)) return std::nullopt;
  return int64_t{record.pbi_ppid};
}

int64_t ProcessCollector::getResponsiblePid(int64_t pid) {
  int32_t responsible = platform_.responsiblePidForPid(static_cast<int32_t>(pid));
  if (responsible == -1) {
    out_ += "Error getting responsible pid for process " + std::to_string(pid) +
            ". Setting to responsible pid to itself\n";
    return pid;
  }
  return responsible;
}

std::string ProcessCollector::getPath(int64_t pid) {
  std::vector<char> buffer(static_cast<size_t>(MaxPathLen), '\0');
  int32_t length = platform_.pidPath(static_cast<int32_t>(pid), buffer.data(),
                                     static_cast<uint32_t>(MaxPathLen));
  if (length == 0) return "unknown";
  buffer.back() = '\0';  // a backend that filled the whole buffer still ends here
  return decodeUtf8Lossy(std::string_view(buffer.data(), std::strlen(buffer.data())));
}

double ProcessCollector::getTimestamp(int64_t pid) {
  proc_bsdinfo record{};
  if (!readBsdInfo(pid, record)) return platform_.now();
  return static_cast<double>(record.pbi_start_tvsec);
}

std::shared_ptr<Node> ProcessCollector::getNodeForPid(int64_t pid) const {
  auto found = firstIndexOfPid_.find(pid);
  if (found == firstIndexOfPid_.end()) return nullptr;
  return processes_[found->second].node;
}

void ProcessCollector::printTimeline(const std::optional<std::string>& outputFile) {
  std::string listing;
  for (const Process& process : processes_) {
    if (!listing.empty()) listing += '\n';
    listing += process.timestamp;
    listing += "   ";
    listing += escapeControls(process.path);
    listing += "   ";
    listing += std::to_string(process.pid);
  }
  if (processes_.empty()) return;
  out_ += listing;
  out_ += '\n';
  if (outputFile && !platform_.writeFileAtomically(*outputFile, listing)) appendWriteFailure(out_);
}

}  // namespace parentry
