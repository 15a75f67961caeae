// The one seam between the portable core and the operating system: the facts the tool needs,
// as values and records. Backends answer raw facts; every rule, parser and decoder lives in the
// core. No call throws; a failure is an empty optional, an empty list or false.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/argument_text.h"
#include "platform/records.h"
#include "platform/service_unit.h"

namespace parentry {

class OutputFile;

/// What became of a write to standard output.
enum class StreamState {
  kOpen,    ///< everything so far was written
  kClosed,  ///< the reader went away (a closed pipe): stop writing, quietly
  kFailed,  ///< the write failed (no space, a closed descriptor)
};

/// The BSD record of one process, or why there is none: it could not be read, or the pid names
/// no process any more (it ended after it was listed). Reads like an optional record.
class BsdRecord {
 public:
  /// No record: it could not be read.
  BsdRecord(std::nullopt_t = std::nullopt) {}  // NOLINT: converts, as an optional would
  BsdRecord(const proc_bsdinfo& record) : record_(record) {}                 // NOLINT: as above
  BsdRecord(const std::optional<proc_bsdinfo>& record) : record_(record) {}  // NOLINT
  /// No record, because the process has gone.
  static BsdRecord gone() {
    BsdRecord none;
    none.gone_ = true;
    return none;
  }

  explicit operator bool() const { return record_.has_value(); }
  const proc_bsdinfo& operator*() const { return *record_; }
  const proc_bsdinfo* operator->() const { return &*record_; }
  /// Whether there is no record because the pid names no process any more.
  bool isGone() const { return gone_; }

 private:
  std::optional<proc_bsdinfo> record_;
  bool gone_ = false;
};

class Platform {
 public:
  virtual ~Platform();

  // --- the process table ---

  /// Every pid of the machine, in the system's order; empty when it cannot be listed.
  virtual std::vector<int32_t> listAllPids() = 0;
  /// The BSD record of `pid`, filled whole; nothing when it cannot be read, and a record that
  /// says so when the process has gone since it was listed.
  virtual BsdRecord bsdInfo(int32_t pid) = 0;
  /// The kernel's unique ids of `pid` and of its BSD parent (at least the first
  /// kUniqueIdsFilled bytes filled), or nothing where the system keeps none or they cannot be
  /// read.
  virtual std::optional<proc_uniqidentifierinfo> uniqueIds(int32_t pid) = 0;
  /// The executable path of `pid` as raw bytes, without a terminator, or nothing.
  virtual std::optional<std::string> executablePath(int32_t pid) = 0;
  /// The open descriptors of `pid`, in ascending order; empty when they cannot be read.
  virtual std::vector<proc_fdinfo> descriptors(int32_t pid) = 0;
  /// The socket record of descriptor `fd` of `pid`, filled whole, or nothing when it is no
  /// socket (any more) or cannot be read.
  virtual std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) = 0;
  /// The sockets `pid` holds other than as open descriptors (Linux: files registered with an
  /// io_uring instance it holds, as the instance's fdinfo lists them), filled whole, in the
  /// system's order; none where the system has no such thing (the answer of every backend that
  /// does not override it).
  virtual std::vector<socket_fdinfo> socketsHeldWithoutDescriptor(int32_t pid);
  /// The sockets that serve others (TCP listeners, UDP sockets bound and not connected) that
  /// the system lists and that no process of the last listing holds: one in flight in a local
  /// socket's queue, one the kernel holds itself, one of a process the listing does not see.
  /// Filled whole; none where the system cannot tell (the default).
  virtual std::vector<socket_fdinfo> socketsHeldByNoProcess();
  /// The argument vector of `pid`, as raw bytes (never the environment), bounded as
  /// ArgumentText says; nothing when it cannot be read, or the pid names another process by
  /// now.
  virtual std::optional<ArgumentText> arguments(int32_t pid) = 0;
  /// Says, before listAllPids, that the next snapshot will ask arguments() of every process it
  /// lists: a backend may read them with the rest. By default nothing is done.
  virtual void argumentsOfAllWanted();
  /// The process, listed before `pid`, whose descriptor table `pid` shares (Linux's
  /// CLONE_FILES): its descriptors and sockets are that process's, and need not be asked again.
  /// Nothing when the table is its own, or the system cannot tell; that is the answer of every
  /// backend that does not override it.
  virtual std::optional<int32_t> descriptorsSharedWith(int32_t pid);
  /// How many processes of the last listing could not be read in full for want of resources
  /// (descriptors, memory, threads), so that the snapshot is incomplete; 0 when all were, or
  /// the system cannot tell (the answer of every backend that does not override it).
  virtual size_t processesNotRead();
  /// Nothing more will be asked about the processes listed: a backend may let go of what it
  /// keeps of them. A question asked all the same is answered as for a pid it did not list. The
  /// default keeps everything.
  virtual void snapshotRecorded();

  // --- the parent sources ---

  /// The process the system holds responsible for `pid`; nothing when it cannot tell.
  virtual std::optional<int32_t> responsiblePid(int32_t pid) = 0;
  /// The process manager's serial number of `pid`; nothing when it does not know the pid.
  virtual std::optional<ProcessSerialNumber> processForPid(int32_t pid) = 0;
  /// The "ParentPSN" entry of the process manager's information about `psn`; nothing when
  /// there is no information or no such entry.
  virtual std::optional<int64_t> parentPsn(const ProcessSerialNumber& psn) = 0;
  /// The pid of the live process that `psn` names; nothing when it names none.
  virtual std::optional<int32_t> pidForProcess(const ProcessSerialNumber& psn) = 0;
  /// The bytes of launchd's text dump about `pid`; nothing when the query failed at any step.
  virtual std::optional<std::string> launchdProcessInfo(uint64_t pid) = 0;
  /// The service unit `pid` runs in, with its unit file when its manager names one; nothing
  /// on a system without a service manager, or for a process in no unit. This is the neutral
  /// answer too, and the one of every backend that does not override it.
  virtual std::optional<ServiceUnit> serviceUnit(int32_t pid);
  /// The units of the last listing whose managers could not be asked about them in time (their
  /// processes are drawn without their nodes), by manager; empty when every unit was asked, and
  /// the answer of every backend that does not override it.
  virtual std::vector<UnitsNotAsked> serviceUnitsNotAsked();

  // --- the user and the clock ---

  /// The name of the user the tool runs as; "" when it has none, or is not the machine's.
  virtual std::string userName() = 0;
  /// The name of the user with id `uid`; nothing when the user database has none.
  virtual std::optional<std::string> userNameOf(uint32_t uid) = 0;
  /// Switches to user id 0; false when that is refused.
  virtual bool becomeRoot() = 0;
  /// Gives up every privilege beyond those of the user who started the tool (when that was
  /// not root); false when that failed, and then nothing may be written on that user's behalf.
  virtual bool dropPrivileges() = 0;
  /// The current time, seconds since the epoch.
  virtual double now() = 0;
  /// The local time zone's offset from UTC, in seconds, at the given instant.
  virtual int64_t utcOffsetAt(int64_t secondsSinceEpoch) = 0;

  // --- output ---

  /// Writes all of `text` to standard output.
  virtual StreamState writeStandardOutput(std::string_view text) = 0;
  /// Writes one line to standard error (used only when standard output itself failed, the
  /// snapshot is incomplete, or for the snapshot's lines beside a JSON document).
  virtual void writeStandardError(std::string_view line) = 0;
  /// Starts writing the output file at `path` (relative to the working directory unless
  /// absolute); null when it cannot be written at all.
  virtual std::unique_ptr<OutputFile> openOutputFile(const std::string& path) = 0;
};

/// A file being written as the tool's output. The text reaches the target only through
/// commit(): a regular file is replaced whole, atomically; a descriptor of the tool's own that
/// the target names (its standard output) is written through.
class OutputFile {
 public:
  virtual ~OutputFile();
  /// Appends `text`; false once any write has failed.
  virtual bool write(std::string_view text) = 0;
  /// Puts the text in place; false when anything failed on the way.
  virtual bool commit() = 0;
};

/// The platform of the system the tool was built for. Only main() calls it.
std::unique_ptr<Platform> makeSystemPlatform();

}  // namespace parentry
