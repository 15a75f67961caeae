#include "platform/posix/posix_platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/posix/output_file.h"
#include "platform/posix/write_all.h"

namespace parentry {

PosixPlatform::PosixPlatform() : invokingUser_(::getuid()), invokingGroup_(::getgid()) {
  ::tzset();
}

std::string PosixPlatform::userName() { return userNameOf(::getuid()).value_or(""); }

std::optional<std::string> PosixPlatform::userNameOf(uint32_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

bool PosixPlatform::becomeRoot() { return ::setuid(0) == 0; }

bool PosixPlatform::dropPrivileges() {
  if (invokingUser_ == 0) return true;
  // The supplementary groups were never changed: a set-user-id start keeps the caller's.
  if (::setgid(invokingGroup_) != 0 || ::setuid(invokingUser_) != 0) return false;
  // With the saved id gone too, there is no way back.
  return ::getuid() == invokingUser_ && ::geteuid() == invokingUser_ &&
         ::getegid() == invokingGroup_ && ::setuid(0) != 0;
}

double PosixPlatform::now() {
  timespec time{};
  ::clock_gettime(CLOCK_REALTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

int64_t PosixPlatform::utcOffsetAt(int64_t secondsSinceEpoch) {
  auto instant = static_cast<time_t>(secondsSinceEpoch);
  tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

StreamState PosixPlatform::writeStandardOutput(std::string_view text) {
  if (writeAll(STDOUT_FILENO, text)) return StreamState::kOpen;
  return errno == EPIPE ? StreamState::kClosed : StreamState::kFailed;
}

void PosixPlatform::writeStandardError(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)writeAll(STDERR_FILENO, text);
}

std::unique_ptr<OutputFile> PosixPlatform::openOutputFile(const std::string& path) {
  return parentry::openOutputFile(path, invokingUser_);
}

void guardStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that writes to a closed standard output fail as they would have.
    int placeholder = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
  // A reader that goes away shows up as EPIPE, which ends the output quietly.
  ::signal(SIGPIPE, SIG_IGN);
  // A file that reaches the size limit (RLIMIT_FSIZE) shows up as EFBIG: a failed write, not
  // the end of the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

void useMachineTimeZone() {
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace parentry
