// What the macOS and Linux backends share: the user, the switch to user id 0, the clock, the
// local time zone and the atomic file write, all through POSIX; and the neutral answers of the
// parent-source lookups for a system that lacks their facilities.
#pragma once

#include "platform/platform.h"

namespace parentry {

class PosixPlatform : public Platform {
 public:
  PosixPlatform();

  /// The name of the real user (getuid), "" when the user database has no entry for it.
  std::string userName() override;
  int setUserId(uint32_t uid) override;
  double now() override;
  int64_t utcOffsetAt(int64_t secondsSinceEpoch) override;
  bool writeFileAtomically(const std::string& path, std::string_view text) override;

  // Neutral answers: no responsible process but the process itself, no process manager, no
  // launchd. With them every process hangs under its BSD parent.
  int32_t responsiblePidForPid(int32_t pid) override { return pid; }
  std::optional<ProcessSerialNumber> processForPid(int32_t) override { return std::nullopt; }
  std::optional<std::optional<int64_t>> parentPsnEntry(const ProcessSerialNumber&) override {
    return std::nullopt;
  }
  int32_t pidForProcess(const ProcessSerialNumber&) override { return 0; }
  std::optional<std::string> launchdProcessInfo(uint64_t) override { return std::nullopt; }
};

}  // namespace parentry
