// An in-memory process table behind the platform seam, for tests. It answers as a real system
// would from the processes it holds, and records every question it was asked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace parentry {

/// A socket record, held by reference: a large table shares a few.
class FakeRecord {
 public:
  FakeRecord() = default;
  FakeRecord(const socket_fdinfo& record)  // NOLINT: converts, as an optional would
      : record_(std::make_shared<const socket_fdinfo>(record)) {}
  explicit operator bool() const { return record_ != nullptr; }
  const socket_fdinfo& operator*() const { return *record_; }

 private:
  std::shared_ptr<const socket_fdinfo> record_;
};

struct FakeDescriptor {
  int32_t fd = 0;
  uint32_t type = kProxFdTypeSocket;
  FakeRecord record;  ///< none: the socket query fails
};

struct FakeProcess {
  int32_t pid = 0;
  std::optional<uint32_t> ppid = 1;  ///< nothing: the BSD record cannot be read
  uint32_t uid = 0;                  ///< effective user id
  uint64_t start = 0;                ///< seconds since the epoch
  uint64_t startMicros = 0;          ///< and microseconds into that second
  std::optional<uint64_t> uniqueId;  ///< the kernel's unique id; nothing: it keeps none
  uint64_t parentUniqueId = 0;       ///< the unique id it keeps of the BSD parent
  std::optional<std::string> path;   ///< raw bytes; nothing: the path cannot be read
  /// Listed, but gone by the time it is asked about: its BSD record says so, and every other
  /// question fails as for a pid that names nothing.
  bool gone = false;
  bool system = false;  ///< a system process: the record's kProcFlagSystem
  std::string name;     ///< the record's name (pbi_name, cut to its size)
  /// The process whose descriptor table this one shares.
  std::optional<int32_t> sharesDescriptorsWith;
  /// The answer of the responsible-process query: nothing gives the pid itself, -1 a failure.
  std::optional<int32_t> responsible;
  /// The "ParentPSN" entry; when set, the process manager knows this process (its serial
  /// number is {0, pid}), and 0 stands for information without the entry. A process named by
  /// {0, pid} turns back into that pid.
  std::optional<int64_t> parentPsn;
  std::optional<std::string> launchdDump;   ///< launchd's text; nothing: the query fails
  std::vector<FakeDescriptor> descriptors;  ///< in ascending descriptor order
  /// The sockets it holds other than as descriptors (registered with an io_uring).
  std::vector<FakeRecord> heldWithoutDescriptor;
  std::optional<std::vector<std::string>> arguments;  ///< nothing: they cannot be read
  std::optional<ServiceUnit> unit;                    ///< the service unit it runs in
};

/// Packs a serial number as the process manager's "ParentPSN" entry does.
constexpr int64_t packPsn(uint32_t high, uint32_t low) {
  return static_cast<int64_t>((uint64_t{high} << 32) | low);
}

class FakePlatform : public Platform {
 public:
  std::vector<FakeProcess> processes;  ///< in pid-list order
  std::string user = "root";
  std::unordered_map<uint32_t, std::string> userNames = {{0, "root"}};  ///< the user database
  bool becomeRootResult = false;
  bool dropPrivilegesResult = true;
  double clock = 1700000000.75;
  std::function<int64_t(int64_t)> utcOffset = [](int64_t) { return int64_t{0}; };
  std::string out;             ///< what was written to standard output (unless it is discarded)
  bool discardOutput = false;  ///< count standard output in `outBytes` only
  size_t outBytes = 0;
  std::string err;  ///< what was written to standard error
  /// Standard output takes this many bytes, then answers `stdoutEnd`.
  size_t stdoutRoom = static_cast<size_t>(-1);
  StreamState stdoutEnd = StreamState::kFailed;
  /// Every question, in order: "arguments of all wanted", "list", "bsd PID", "ids PID",
  /// "path PID", "shares PID", "fds PID", "socket PID FD", "held PID", "unheld", "args PID",
  /// "recorded", "responsible PID", "psn PID", "parentpsn HIGH LOW", "pidfor HIGH LOW",
  /// "launchd PID", "unit PID", "user", "username UID", "root", "drop", "open PATH".
  std::vector<std::string> calls;
  bool recordCalls = true;  ///< off for benchmarks, which would otherwise measure the log
  size_t notRead = 0;       ///< what processesNotRead() answers
  std::vector<FakeRecord> heldByNoProcess;   ///< what socketsHeldByNoProcess() answers
  std::vector<UnitsNotAsked> unitsNotAsked;  ///< what serviceUnitsNotAsked() answers

  FakeProcess& add(FakeProcess process);

  std::vector<int32_t> listAllPids() override;
  BsdRecord bsdInfo(int32_t pid) override;
  std::optional<proc_uniqidentifierinfo> uniqueIds(int32_t pid) override;
  std::optional<std::string> executablePath(int32_t pid) override;
  std::vector<proc_fdinfo> descriptors(int32_t pid) override;
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  std::vector<socket_fdinfo> socketsHeldWithoutDescriptor(int32_t pid) override;
  std::vector<socket_fdinfo> socketsHeldByNoProcess() override;
  std::optional<ArgumentText> arguments(int32_t pid) override;
  void argumentsOfAllWanted() override;
  std::optional<int32_t> descriptorsSharedWith(int32_t pid) override;
  size_t processesNotRead() override { return notRead; }
  std::vector<UnitsNotAsked> serviceUnitsNotAsked() override { return unitsNotAsked; }
  void snapshotRecorded() override;
  std::optional<int32_t> responsiblePid(int32_t pid) override;
  std::optional<ProcessSerialNumber> processForPid(int32_t pid) override;
  std::optional<int64_t> parentPsn(const ProcessSerialNumber& psn) override;
  std::optional<int32_t> pidForProcess(const ProcessSerialNumber& psn) override;
  std::optional<std::string> launchdProcessInfo(uint64_t pid) override;
  std::optional<ServiceUnit> serviceUnit(int32_t pid) override;
  std::string userName() override;
  std::optional<std::string> userNameOf(uint32_t uid) override;
  bool becomeRoot() override;
  bool dropPrivileges() override;
  double now() override { return clock; }
  int64_t utcOffsetAt(int64_t seconds) override { return utcOffset(seconds); }
  StreamState writeStandardOutput(std::string_view text) override;
  void writeStandardError(std::string_view line) override;
  /// Writes for real, as the POSIX backends do (tests give paths in their own directories).
  std::unique_ptr<OutputFile> openOutputFile(const std::string& path) override;

 private:
  /// The process `pid` names, or null (also for one that has gone).
  FakeProcess* find(int64_t pid);
  /// Logs the call that `describe` names, when calls are recorded.
  template <class Describe>
  void record(Describe describe) {
    if (recordCalls) calls.push_back(describe());
  }

  // The first position of each pid: kept by add(), made anew when `processes` grew otherwise.
  std::unordered_map<int64_t, size_t> index_;
  size_t indexedCount_ = 0;
};

}  // namespace parentry
