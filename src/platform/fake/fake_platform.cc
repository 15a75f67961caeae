/*
 * Answers the platform's process queries from a vector of processes that the test fills. A query
 * finds its process by pid through a lazily built index and turns a missing process or an unset
 * optional field into that call's own failure value. The queries that write to the call log do so
 * before the lookup, so failed questions are logged too. Only the atomic file write reaches the
 * real system.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/posix/atomic_file.h"

namespace parentry {

// The reference lasts until the vector next reallocates, so a later add may invalidate it.
FakeProcess& FakePlatform::add(FakeProcess process) {
  processes.push_back(std::move(process));
  return processes.back();
}

FakeProcess* FakePlatform::find(int64_t pid) {
  // Only a change in the number of processes triggers a rebuild, so pids must stay as they are
  // once a lookup has been made. With duplicate pids, try_emplace keeps the first position.
  if (indexedCount_ != processes.size()) {
    index_.clear();
    for (size_t i = 0; i < processes.size(); ++i) index_.try_emplace(processes[i].pid, i);
    indexedCount_ = processes.size();
  }
  auto found = index_.find(pid);
  return found == index_.end() ? nullptr : &processes[found->second];
}

int32_t FakePlatform::listAllPids(int32_t* buffer, int32_t bufferSize) {
  auto count = static_cast<int32_t>(processes.size());
  // The size query answers in pids, not bytes, with room for 8 more: 3 processes give 11.
  if (buffer == nullptr) return count + 8;
  // The buffer size is in bytes at 4 per pid, so 10 bytes take 2 pids and the rest are left out.
  int32_t written = std::min(count, bufferSize / 4);
  for (int32_t i = 0; i < written; ++i) buffer[i] = processes[static_cast<size_t>(i)].pid;
  return written;
}

int32_t FakePlatform::pidInfo(int32_t pid, int32_t flavor, uint64_t, void* buffer,
                              int32_t bufferSize) {
  FakeProcess* process = find(pid);
  if (flavor == PROC_PIDTBSDINFO) {
    calls.push_back("bsd " + std::to_string(pid));
    if (process == nullptr || !process->ppid || buffer == nullptr || bufferSize < 136) return 0;
    proc_bsdinfo record{};
    record.pbi_ppid = *process->ppid;
    record.pbi_start_tvsec = process->start;
    std::memcpy(buffer, &record, sizeof record);
    return 136;
  }
  if (flavor != PROC_PIDLISTFDS) return 0;
  calls.push_back("fds " + std::to_string(pid));
  if (process == nullptr) return 0;
  auto needed = static_cast<int32_t>(process->descriptors.size() * sizeof(proc_fdinfo));
  if (buffer == nullptr) return needed + 2 * static_cast<int32_t>(sizeof(proc_fdinfo));
  // A negative size is raised to 0 first; cast directly to size_t it would become huge and let the
  // loop write past the buffer.
  size_t fits = std::min(process->descriptors.size(),
                         static_cast<size_t>(std::max(bufferSize, 0)) / sizeof(proc_fdinfo));
  auto* entries = static_cast<proc_fdinfo*>(buffer);
  for (size_t i = 0; i < fits; ++i) {
    entries[i] = proc_fdinfo{process->descriptors[i].fd, process->descriptors[i].type};
  }
  return process->reportedListBytes.value_or(static_cast<int32_t>(fits * sizeof(proc_fdinfo)));
}

int32_t FakePlatform::pidPath(int32_t pid, char* buffer, uint32_t bufferSize) {
  calls.push_back("path " + std::to_string(pid));
  FakeProcess* process = find(pid);
  // The path needs one byte more than its length for the NUL: 7 bytes fit a buffer of 8 but not of
  // 7. The returned length leaves the NUL out.
  if (process == nullptr || !process->path || process->path->size() >= bufferSize) return 0;
  std::memcpy(buffer, process->path->c_str(), process->path->size() + 1);
  return static_cast<int32_t>(process->path->size());
}

int32_t FakePlatform::pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                                int32_t bufferSize) {
  calls.push_back("socket " + std::to_string(pid) + " " + std::to_string(fd));
  FakeProcess* process = find(pid);
  if (process == nullptr || flavor != PROC_PIDFDSOCKETINFO || bufferSize < 792) return 0;
  for (const FakeDescriptor& descriptor : process->descriptors) {
    if (descriptor.fd != fd || !descriptor.record) continue;
    std::memcpy(buffer, &*descriptor.record, sizeof(socket_fdinfo));
    // The whole record is copied whatever count is reported, so a test can pair a full record with
    // a short result.
    return descriptor.recordResult;
  }
  return 0;
}

int32_t FakePlatform::responsiblePidForPid(int32_t pid) {
  calls.push_back("responsible " + std::to_string(pid));
  FakeProcess* process = find(pid);
  return process != nullptr && process->responsible ? *process->responsible : pid;
}

std::optional<ProcessSerialNumber> FakePlatform::processForPid(int32_t pid) {
  calls.push_back("psn " + std::to_string(pid));
  FakeProcess* process = find(pid);
  if (process == nullptr || !process->parentPsn) return std::nullopt;
  return ProcessSerialNumber{0, static_cast<uint32_t>(pid)};
}

// The outer optional is empty when the process manager does not know the process, the inner one
// when it does but the entry is absent.
std::optional<std::optional<int64_t>> FakePlatform::parentPsnEntry(const ProcessSerialNumber& psn) {
  FakeProcess* process = psn.highLongOfPSN == 0 ? find(psn.lowLongOfPSN) : nullptr;
  if (process == nullptr || !process->parentPsn) return std::nullopt;
  // A value of 0 stands for a dictionary without the entry.
  if (*process->parentPsn == 0) return std::optional<int64_t>{};
  return std::optional<int64_t>{*process->parentPsn};
}

int32_t FakePlatform::pidForProcess(const ProcessSerialNumber& psn) {
  lastPsnAsked = psn;
  // The serial number {0, 0} is refused before the lookup, so it cannot match a process with pid
  // 0.
  if (psn.highLongOfPSN != 0 || psn.lowLongOfPSN == 0) return 0;
  FakeProcess* process = find(psn.lowLongOfPSN);
  return process != nullptr ? process->pid : 0;
}

std::optional<std::string> FakePlatform::launchdProcessInfo(uint64_t pid) {
  calls.push_back("launchd " + std::to_string(pid));
  FakeProcess* process = pid <= INT32_MAX ? find(static_cast<int64_t>(pid)) : nullptr;
  return process != nullptr ? process->launchdDump : std::nullopt;
}

int FakePlatform::setUserId(uint32_t uid) {
  setUserIdCalls.push_back(uid);
  return setUserIdResult;
}

bool FakePlatform::writeFileAtomically(const std::string& path, std::string_view text) {
  // The qualified name picks the namespace's function; unqualified, the call would find this
  // method and recurse.
  return parentry::writeFileAtomically(path, text);
}

}  // namespace parentry
