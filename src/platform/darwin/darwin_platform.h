// The macOS backend: the process-information library (libproc), the responsible-process
// routine, the application-services Process Manager and launchd's request pipe.
#pragma once

#include <memory>

#include "platform/posix/posix_platform.h"

namespace parentry {

class SymbolResolver;

class DarwinPlatform : public PosixPlatform {
 public:
  /// The routines looked up at run time come through `resolver`, which must outlive the
  /// platform.
  explicit DarwinPlatform(SymbolResolver& resolver) : resolver_(resolver) {}

  /// proc_listallpids, with room for as many pids as the size query names, and asked again
  /// with more while the list fills it.
  std::vector<int32_t> listAllPids() override;
  /// proc_pidinfo(PROC_PIDTBSDINFO): only a record filled whole counts; its failure with ESRCH
  /// says the process has gone.
  BsdRecord bsdInfo(int32_t pid) override;
  /// proc_pidinfo(PROC_PIDUNIQIDENTIFIERINFO): a record filled at least up to the parent's id.
  std::optional<proc_uniqidentifierinfo> uniqueIds(int32_t pid) override;
  /// proc_pidpath with its largest buffer (4096 bytes).
  std::optional<std::string> executablePath(int32_t pid) override;
  /// proc_pidinfo(PROC_PIDLISTFDS): asked for its size, then filled.
  std::vector<proc_fdinfo> descriptors(int32_t pid) override;
  /// proc_pidfdinfo(PROC_PIDFDSOCKETINFO): only a record filled whole counts.
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  /// sysctl(KERN_PROCARGS2), with room for kern.argmax bytes and more, and asked again with
  /// more while the area fills it.
  std::optional<ArgumentText> arguments(int32_t pid) override;
  /// responsibility_get_pid_responsible_for_pid, looked up on every call; nothing when it
  /// cannot be found or answers -1.
  std::optional<int32_t> responsiblePid(int32_t pid) override;
  /// GetProcessForPID.
  std::optional<ProcessSerialNumber> processForPid(int32_t pid) override;
  /// ProcessInformationCopyDictionary (all information), copied, and its "ParentPSN" number.
  std::optional<int64_t> parentPsn(const ProcessSerialNumber& psn) override;
  /// GetProcessPID, its status not looked at: nothing when the slot stays 0.
  std::optional<int32_t> pidForProcess(const ProcessSerialNumber& psn) override;
  /// Launchd's dump about `pid`, asked through its request pipe: from macOS 12 on into a fresh
  /// 1 MiB region, before into a file whose descriptor the request carries.
  std::optional<std::string> launchdProcessInfo(uint64_t pid) override;

 private:
  SymbolResolver& resolver_;
};

}  // namespace parentry
