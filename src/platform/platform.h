// The one seam between the portable core and the operating system. Backends answer raw facts in
// portable form (filled records, byte counts, a reply's bytes); every rule, parser and decoder
// lives in the core. No call throws; failures come back as values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "snapshot/proc_info.h"

namespace parentry {

class Platform {
 public:
  virtual ~Platform();

  // --- the process-information library ---

  /// proc_listallpids: with no buffer (size 0), how many pids to make room for; with a buffer of
  /// `bufferSize` bytes, how many pids it wrote (never more than fit). Negative on failure.
  virtual int32_t listAllPids(int32_t* buffer, int32_t bufferSize) = 0;

  /// proc_pidinfo: fills `buffer` for `flavor` (PROC_PIDTBSDINFO, PROC_PIDLISTFDS) and returns
  /// the bytes filled, 0 on failure. PROC_PIDLISTFDS with no buffer returns the bytes a full
  /// list needs.
  virtual int32_t pidInfo(int32_t pid, int32_t flavor, uint64_t arg, void* buffer,
                          int32_t bufferSize) = 0;

  /// proc_pidpath: writes the NUL-terminated executable path; returns its length, 0 on failure.
  virtual int32_t pidPath(int32_t pid, char* buffer, uint32_t bufferSize) = 0;

  /// proc_pidfdinfo: fills the record of descriptor `fd` for `flavor`
  /// (PROC_PIDFDSOCKETINFO); returns the bytes filled, 0 on failure.
  virtual int32_t pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                            int32_t bufferSize) = 0;

  // --- the parent-source lookups ---

  /// The pid of the process the system holds responsible for `pid`, or -1 when it cannot tell.
  virtual int32_t responsiblePidForPid(int32_t pid) = 0;

  /// GetProcessForPID: the process manager's serial number of `pid`, or nothing.
  virtual std::optional<ProcessSerialNumber> processForPid(int32_t pid) = 0;

  /// The "ParentPSN" entry of the process manager's information dictionary for `psn`. The outer
  /// optional is empty when no dictionary could be had, the inner one when it has no such entry.
  virtual std::optional<std::optional<int64_t>> parentPsnEntry(const ProcessSerialNumber& psn) = 0;

  /// GetProcessPID: the pid of the process that `psn` names, 0 when it names none.
  virtual int32_t pidForProcess(const ProcessSerialNumber& psn) = 0;

  /// Launchd's text dump about `pid`: the bytes it wrote into the reply region, or nothing when
  /// the query failed at any step.
  virtual std::optional<std::string> launchdProcessInfo(uint64_t pid) = 0;

  // --- the user, the clock and files ---

  /// The name of the user the process runs as ("" when it has none).
  virtual std::string userName() = 0;
  /// setuid: 0 on success, anything else on failure.
  virtual int setUserId(uint32_t uid) = 0;
  /// The current time, seconds since the epoch.
  virtual double now() = 0;
  /// The local time zone's offset from UTC, in seconds, at the given instant.
  virtual int64_t utcOffsetAt(int64_t secondsSinceEpoch) = 0;
  /// Replaces the file at `path` (relative to the current directory unless absolute) by `text`,
  /// atomically: afterwards it holds its old content or all of `text`. False on any failure.
  virtual bool writeFileAtomically(const std::string& path, std::string_view text) = 0;
};

/// The platform of the system the tool was built for. Only main() calls it.
std::unique_ptr<Platform> makeSystemPlatform();

}  // namespace parentry
