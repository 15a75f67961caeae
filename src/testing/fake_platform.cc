/*
 * Answers each question from the in-memory table, which tests may fill through add() or directly.
 * The methods here that log do so before looking anything up, so a question that fails still shows
 * in `calls`; the two stream writers are not logged. Questions about one pid go through find(),
 * which hides processes marked gone, while listAllPids() reads the table itself and still names
 * them. That difference lets a test play a process that exits between the listing and the next
 * question.
 */
#include "testing/fake_platform.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/posix/output_file.h"

namespace parentry {
namespace {

// Gives the "HIGH LOW" form that `calls` uses: {0, 42} becomes "0 42".
std::string psnText(const ProcessSerialNumber& psn) {
  return std::to_string(psn.highLongOfPSN) + " " + std::to_string(psn.lowLongOfPSN);
}

}  // namespace

// The reference points into `processes`, so a later add() that makes the vector grow can
// invalidate it.
FakeProcess& FakePlatform::add(FakeProcess process) {
  processes.push_back(std::move(process));
  // Indexed now, while the table is made, rather than on the first question: a benchmark's
  // first run would otherwise pay for the whole index.
  if (indexedCount_ + 1 == processes.size()) {
    // Reached only when the index covers all earlier records. After three direct push_backs, add()
    // sees 0 + 1 against 4 and leaves the indexing to find(). The count rises even for a duplicate
    // pid, whose first position stays.
    index_.try_emplace(processes.back().pid, indexedCount_++);
  }
  return processes.back();
}

FakeProcess* FakePlatform::find(int64_t pid) {
  // Only a change in the table's size triggers a rebuild, so a pid must not be altered in place
  // once indexed. Other fields may change freely, because the index holds positions and not
  // copies.
  if (indexedCount_ != processes.size()) {
    index_.clear();
    for (size_t i = 0; i < processes.size(); ++i) index_.try_emplace(processes[i].pid, i);
    indexedCount_ = processes.size();
  }
  auto found = index_.find(pid);
  // `gone` is read on each lookup, so a test can set it midway. Where a pid occurs twice, a first
  // record that is gone hides the second.
  if (found == index_.end() || processes[found->second].gone) return nullptr;
  return &processes[found->second];
}

std::vector<int32_t> FakePlatform::listAllPids() {
  // The text is built inside a lambda so that it costs nothing when `recordCalls` is off.
  record([&] { return std::string("list"); });
  std::vector<int32_t> pids;
  pids.reserve(processes.size());
  for (const FakeProcess& process : processes) pids.push_back(process.pid);
  return pids;
}

// Keeps two failures apart: gone() for a pid that find() does not give, and nothing for a live
// process whose record cannot be read.
BsdRecord FakePlatform::bsdInfo(int32_t pid) {
  record([&] { return std::string("bsd " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  if (process == nullptr) return BsdRecord::gone();
  if (!process->ppid) return std::nullopt;
  proc_bsdinfo record{};
  record.pbi_flags = process->system ? kProcFlagSystem : 0;
  record.pbi_ppid = *process->ppid;
  record.pbi_uid = process->uid;
  record.pbi_start_tvsec = process->start;
  // The record starts zeroed, so a shorter name ends in a null byte; one that fills the field has
  // no terminator.
  std::memcpy(record.pbi_name, process->name.data(),
              std::min(process->name.size(), sizeof record.pbi_name));
  record.pbi_start_tvusec = process->startMicros;
  return record;
}

std::optional<proc_uniqidentifierinfo> FakePlatform::uniqueIds(int32_t pid) {
  record([&] { return std::string("ids " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  if (process == nullptr || !process->uniqueId) return std::nullopt;
  proc_uniqidentifierinfo record{};
  record.p_uniqueid = *process->uniqueId;
  record.p_puniqueid = process->parentUniqueId;
  return record;
}

std::optional<std::string> FakePlatform::executablePath(int32_t pid) {
  record([&] { return std::string("path " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  return process != nullptr ? process->path : std::nullopt;
}

std::vector<proc_fdinfo> FakePlatform::descriptors(int32_t pid) {
  record([&] { return std::string("fds " + std::to_string(pid)); });
  std::vector<proc_fdinfo> entries;
  if (FakeProcess* process = find(pid)) {
    // Descriptors without a record are listed too; their failure shows only when socketInfo() is
    // asked.
    for (const FakeDescriptor& descriptor : process->descriptors) {
      entries.push_back(proc_fdinfo{descriptor.fd, descriptor.type});
    }
  }
  return entries;
}

std::optional<socket_fdinfo> FakePlatform::socketInfo(int32_t pid, int32_t fd) {
  record([&] { return std::string("socket " + std::to_string(pid) + " " + std::to_string(fd)); });
  FakeProcess* process = find(pid);
  if (process == nullptr) return std::nullopt;
  for (const FakeDescriptor& descriptor : process->descriptors) {
    // Both number and type must match, so asking about a descriptor that is not a socket falls
    // through to the failure at the end.
    if (descriptor.fd != fd || descriptor.type != kProxFdTypeSocket) continue;
    if (!descriptor.record) return std::nullopt;
    return *descriptor.record;
  }
  return std::nullopt;
}

std::vector<socket_fdinfo> FakePlatform::socketsHeldWithoutDescriptor(int32_t pid) {
  record([&] { return std::string("held " + std::to_string(pid)); });
  std::vector<socket_fdinfo> records;
  if (FakeProcess* process = find(pid)) {
    // Each entry must hold a record: an empty FakeRecord has nothing to dereference, whereas
    // socketInfo() takes one as a failed query.
    for (const FakeRecord& held : process->heldWithoutDescriptor) records.push_back(*held);
  }
  return records;
}

std::vector<socket_fdinfo> FakePlatform::socketsHeldByNoProcess() {
  record([] { return std::string("unheld"); });
  std::vector<socket_fdinfo> records;
  for (const FakeRecord& socket : heldByNoProcess) records.push_back(*socket);
  return records;
}

std::optional<int32_t> FakePlatform::descriptorsSharedWith(int32_t pid) {
  record([&] { return std::string("shares " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  return process != nullptr ? process->sharesDescriptorsWith : std::nullopt;
}

std::optional<ArgumentText> FakePlatform::arguments(int32_t pid) {
  record([&] { return std::string("args " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  // An empty argument list is still an answer; only an unset one fails.
  if (process == nullptr || !process->arguments) return std::nullopt;
  return ArgumentText::of(*process->arguments);
}

void FakePlatform::argumentsOfAllWanted() {
  // Changes no state: arguments() answers the same with or without this call.
  record([] { return std::string("arguments of all wanted"); });
}

void FakePlatform::snapshotRecorded() {
  record([] { return std::string("recorded"); });
}

std::optional<int32_t> FakePlatform::responsiblePid(int32_t pid) {
  record([&] { return std::string("responsible " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  // An unknown or gone pid also gets itself back, unlike in the other lookups by pid, which fail.
  if (process == nullptr || !process->responsible) return pid;
  if (*process->responsible == -1) return std::nullopt;
  return *process->responsible;
}

std::optional<ProcessSerialNumber> FakePlatform::processForPid(int32_t pid) {
  record([&] { return std::string("psn " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  // A `parentPsn` of 0 passes here, since the process is known, but makes parentPsn() fail.
  if (process == nullptr || !process->parentPsn) return std::nullopt;
  return ProcessSerialNumber{0, static_cast<uint32_t>(pid)};
}

std::optional<int64_t> FakePlatform::parentPsn(const ProcessSerialNumber& psn) {
  record([&] { return std::string("parentpsn " + psnText(psn)); });
  // The low half is the pid, as processForPid() hands it out; a nonzero high half names no
  // process. The answer is packed: a parent {1, 7} is 4294967303.
  FakeProcess* process = psn.highLongOfPSN == 0 ? find(psn.lowLongOfPSN) : nullptr;
  if (process == nullptr || !process->parentPsn || *process->parentPsn == 0) return std::nullopt;
  return *process->parentPsn;
}

std::optional<int32_t> FakePlatform::pidForProcess(const ProcessSerialNumber& psn) {
  record([&] { return std::string("pidfor " + psnText(psn)); });
  // A low half of 0 is refused before the lookup, even if the table holds pid 0. `parentPsn` need
  // not be set for this direction.
  if (psn.highLongOfPSN != 0 || psn.lowLongOfPSN == 0) return std::nullopt;
  FakeProcess* process = find(psn.lowLongOfPSN);
  return process != nullptr ? std::optional<int32_t>(process->pid) : std::nullopt;
}

std::optional<std::string> FakePlatform::launchdProcessInfo(uint64_t pid) {
  record([&] { return std::string("launchd " + std::to_string(pid)); });
  // The range is checked before the cast, as a huge unsigned value could otherwise turn into a
  // negative pid.
  FakeProcess* process = pid <= INT32_MAX ? find(static_cast<int64_t>(pid)) : nullptr;
  return process != nullptr ? process->launchdDump : std::nullopt;
}

std::optional<ServiceUnit> FakePlatform::serviceUnit(int32_t pid) {
  record([&] { return std::string("unit " + std::to_string(pid)); });
  FakeProcess* process = find(pid);
  return process != nullptr ? process->unit : std::nullopt;
}

std::string FakePlatform::userName() {
  record([&] { return std::string("user"); });
  return user;
}

std::optional<std::string> FakePlatform::userNameOf(uint32_t uid) {
  record([&] { return std::string("username " + std::to_string(uid)); });
  // Looks only in `userNames`, so a process's uid has no name unless the test adds one.
  auto found = userNames.find(uid);
  return found != userNames.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

bool FakePlatform::becomeRoot() {
  record([&] { return std::string("root"); });
  // Only reports the configured result; the other answers do not depend on it.
  return becomeRootResult;
}

bool FakePlatform::dropPrivileges() {
  record([&] { return std::string("drop"); });
  return dropPrivilegesResult;
}

StreamState FakePlatform::writeStandardOutput(std::string_view text) {
  // With room for 5 bytes, a text of 8 has 5 taken and gets `stdoutEnd`. A text that exactly fills
  // the room still gets kOpen, and the next one that is not empty fails.
  size_t taken = std::min(text.size(), stdoutRoom);
  outBytes += taken;
  if (!discardOutput) out.append(text.substr(0, taken));
  stdoutRoom -= taken;
  return taken == text.size() ? StreamState::kOpen : stdoutEnd;
}

void FakePlatform::writeStandardError(std::string_view line) {
  err.append(line);
  err += '\n';
}

std::unique_ptr<OutputFile> FakePlatform::openOutputFile(const std::string& path) {
  record([&] { return std::string("open " + path); });
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // user id.
  return parentry::openOutputFile(path, ::getuid());
}

}  // namespace parentry
