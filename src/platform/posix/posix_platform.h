// What the macOS and Linux backends share through POSIX: the user and its privileges, the
// clock, the local time zone, standard output and the output file.
#pragma once

#include <sys/types.h>

#include "platform/platform.h"

namespace parentry {

class PosixPlatform : public Platform {
 public:
  /// Remembers the user who started the tool, before any switch of user.
  PosixPlatform();

  /// The name of the real user (getuid), "" when the user database has no entry for it.
  std::string userName() override;
  /// getpwuid_r.
  std::optional<std::string> userNameOf(uint32_t uid) override;
  bool becomeRoot() override;
  /// Takes back the real user and group ids of the user who started the tool, for good.
  bool dropPrivileges() override;
  double now() override;
  int64_t utcOffsetAt(int64_t secondsSinceEpoch) override;
  StreamState writeStandardOutput(std::string_view text) override;
  void writeStandardError(std::string_view line) override;
  /// Links owned by root or by the user who started the tool are followed (see output_file.h).
  std::unique_ptr<OutputFile> openOutputFile(const std::string& path) override;

 private:
  uid_t invokingUser_;
  gid_t invokingGroup_;
};

/// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens can take their
/// place: a closed standard output becomes a descriptor that fails every write. A closed pipe
/// and a file past its size limit fail the write too, instead of ending the process.
void guardStandardDescriptors();

/// Makes local time the machine's own (/etc/localtime): the environment's TZ is not read, as
/// no setting but the command line is. Before any thread starts: it changes the environment.
void useMachineTimeZone();

}  // namespace parentry
