#include "platform/linux/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/linux/proc_text.h"
#include "snapshot/proc_info.h"

namespace parentry {

LinuxPlatform::LinuxPlatform(const std::string& procRoot, long clockTicks)
    : rootFd_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      clockTicks_(clockTicks > 0 ? clockTicks : ::sysconf(_SC_CLK_TCK)) {}

LinuxPlatform::~LinuxPlatform() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

std::optional<std::string> LinuxPlatform::readFile(const std::string& relative) const {
  int fd = ::openat(rootFd_, relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;  // e.g. ESRCH: the process went away while we read
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return contents;
}

int32_t LinuxPlatform::listAllPids(int32_t* buffer, int32_t bufferSize) {
  if (rootFd_ < 0) return -1;
  int listFd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return -1;
  DIR* directory = ::fdopendir(listFd);
  if (directory == nullptr) {
    ::close(listFd);
    return -1;
  }
  size_t capacity = buffer == nullptr || bufferSize <= 0 ? 0 : static_cast<size_t>(bufferSize) / 4;
  int64_t count = 0;
  while (dirent* entry = ::readdir(directory)) {
    std::optional<uint64_t> pid = parseDecimal(entry->d_name);
    if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      continue;
    }
    if (buffer != nullptr) {
      if (static_cast<size_t>(count) == capacity) break;
      buffer[count] = static_cast<int32_t>(*pid);
    }
    ++count;
  }
  ::closedir(directory);
  if (buffer != nullptr) return static_cast<int32_t>(count);
  // Room to spare for the processes that start before the second call.
  int64_t room = count + count / 8 + 64;
  return static_cast<int32_t>(std::min<int64_t>(room, std::numeric_limits<int32_t>::max() / 4));
}

int32_t LinuxPlatform::pidInfo(int32_t pid, int32_t flavor, uint64_t, void* buffer,
                               int32_t bufferSize) {
  if (flavor == PROC_PIDTBSDINFO) return bsdInfo(pid, buffer, bufferSize);
  return 0;
}

int32_t LinuxPlatform::bsdInfo(int32_t pid, void* buffer, int32_t bufferSize) {
  constexpr auto kSize = static_cast<int32_t>(sizeof(proc_bsdinfo));
  if (buffer == nullptr || bufferSize < kSize) return 0;
  std::optional<std::string> stat = readFile(std::to_string(pid) + "/stat");
  if (!stat) return 0;
  std::optional<StatFields> fields = parseStatLine(*stat);
  if (!fields) return 0;
  if (!bootTime_) {
    std::optional<std::string> procStat = readFile("stat");
    bootTime_ = procStat ? parseBootTime(*procStat) : std::nullopt;
  }
  if (!*bootTime_) return 0;

  proc_bsdinfo record{};
  record.pbi_ppid = fields->ppid;
  record.pbi_start_tvsec = **bootTime_ + fields->startTicks / static_cast<uint64_t>(clockTicks_);
  std::memcpy(buffer, &record, sizeof record);
  return kSize;
}

int32_t LinuxPlatform::pidPath(int32_t pid, char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  std::string link = std::to_string(pid) + "/exe";
  ssize_t length = ::readlinkat(rootFd_, link.c_str(), buffer, bufferSize);
  // A target that fills the whole buffer may have been cut: no room for the terminator.
  if (length <= 0 || static_cast<size_t>(length) >= bufferSize) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[length] = '\0';
  return static_cast<int32_t>(length);
}

int32_t LinuxPlatform::pidFdInfo(int32_t, int32_t, int32_t, void*, int32_t) { return 0; }

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace parentry
