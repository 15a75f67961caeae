// An in-memory process table behind the platform seam, for tests. It answers as the real
// library would from the processes it holds, and records the questions it was asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace parentry {

struct FakeDescriptor {
  int32_t fd = 0;
  uint32_t type = PROX_FDTYPE_SOCKET;
  std::optional<socket_fdinfo> record;  ///< nothing: the socket query fails
  int32_t recordResult = 792;           ///< what the socket query reports when there is a record
};

struct FakeProcess {
  int32_t pid = 0;
  std::optional<uint32_t> ppid = 1;  ///< nothing: the BSD record cannot be read
  uint64_t start = 0;                ///< seconds since the epoch
  std::optional<std::string> path;   ///< raw bytes; nothing: the path cannot be read
  std::optional<int32_t> responsible;  ///< answer of the responsible-process query; -1 fails;
                                       ///< nothing: the pid itself
  /// The "ParentPSN" entry; when set, the process manager knows this process (its serial number
  /// is {0, pid}). A process named by {0, pid} turns back into that pid.
  std::optional<int64_t> parentPsn;
  std::optional<std::string> launchdDump;  ///< launchd's text; nothing: the query fails
  std::vector<FakeDescriptor> descriptors;  ///< in ascending descriptor order
  /// When set, the descriptor-list filling call reports only this many bytes, although it
  /// writes every entry that fits.
  std::optional<int32_t> reportedListBytes;
};

/// Packs a serial number as the process manager's "ParentPSN" entry does.
constexpr int64_t packPsn(uint32_t high, uint32_t low) {
  return static_cast<int64_t>((uint64_t{high} << 32) | low);
}

class FakePlatform : public Platform {
 public:
  std::vector<FakeProcess> processes;  ///< in pid-list order
  std::string user = "root";
  int setUserIdResult = -1;
  std::vector<uint32_t> setUserIdCalls;
  double clock = 1700000000.75;
  std::function<int64_t(int64_t)> utcOffset = [](int64_t) { return int64_t{0}; };
  std::vector<std::string> calls;  ///< "bsd PID", "path PID", "fds PID", "socket PID FD", ...
  std::optional<ProcessSerialNumber> lastPsnAsked;  ///< the last record given to pidForProcess

  FakeProcess& add(FakeProcess process);

  int32_t listAllPids(int32_t* buffer, int32_t bufferSize) override;
  int32_t pidInfo(int32_t pid, int32_t flavor, uint64_t arg, void* buffer,
                  int32_t bufferSize) override;
  int32_t pidPath(int32_t pid, char* buffer, uint32_t bufferSize) override;
  int32_t pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                    int32_t bufferSize) override;
  int32_t responsiblePidForPid(int32_t pid) override;
  std::optional<ProcessSerialNumber> processForPid(int32_t pid) override;
  std::optional<std::optional<int64_t>> parentPsnEntry(const ProcessSerialNumber& psn) override;
  int32_t pidForProcess(const ProcessSerialNumber& psn) override;
  std::optional<std::string> launchdProcessInfo(uint64_t pid) override;
  std::string userName() override { return user; }
  int setUserId(uint32_t uid) override;
  double now() override { return clock; }
  int64_t utcOffsetAt(int64_t seconds) override { return utcOffset(seconds); }
  /// Writes for real (tests give paths in their own temporary directories).
  bool writeFileAtomically(const std::string& path, std::string_view text) override;

 private:
  FakeProcess* find(int64_t pid);

  std::unordered_map<int64_t, size_t> index_;  // first position of each pid, rebuilt on growth
  size_t indexedCount_ = 0;
};

}  // namespace parentry
