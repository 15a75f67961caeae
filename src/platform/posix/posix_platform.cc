#include "platform/posix/posix_platform.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/posix/atomic_file.h"

namespace parentry {

PosixPlatform::PosixPlatform() { ::tzset(); }

std::string PosixPlatform::userName() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : "";
}

int PosixPlatform::setUserId(uint32_t uid) { return ::setuid(static_cast<uid_t>(uid)); }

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

bool PosixPlatform::writeFileAtomically(const std::string& path, std::string_view text) {
  return parentry::writeFileAtomically(path, text);
}

}  // namespace parentry
