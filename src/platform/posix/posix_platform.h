// What the macOS and Linux backends share: the user, the switch to user id 0, the clock, the
// local time zone and the atomic file write, all through POSIX.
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
};

}  // namespace parentry
