#include "platform/linux/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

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
  if (flavor == PROC_PIDLISTFDS) return listFds(pid, buffer, bufferSize);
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

namespace {

constexpr uint32_t kOtherDescriptor = 1;  // what libproc calls a vnode; any kind but a socket
constexpr std::string_view kSocketLink = "socket:[";

/// The inode of a descriptor's link target "socket:[INODE]", or nothing.
std::optional<uint64_t> inodeOfSocketLink(std::string_view target) {
  if (!target.starts_with(kSocketLink) || !target.ends_with(']')) return std::nullopt;
  return parseDecimal(target.substr(kSocketLink.size(), target.size() - kSocketLink.size() - 1));
}

/// The target of a link, cut at 255 bytes; nothing when the link is gone. The targets read
/// here for what they say ("socket:[INODE]", "net:[INODE]") are far shorter, so a cut long
/// path can never be mistaken for one.
std::optional<std::string> readLink(int directoryFd, const std::string& name) {
  char target[256];
  ssize_t length = ::readlinkat(directoryFd, name.c_str(), target, sizeof target - 1);
  if (length < 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace

int32_t LinuxPlatform::listFds(int32_t pid, void* buffer, int32_t bufferSize) {
  int directoryFd = ::openat(rootFd_, (std::to_string(pid) + "/fd").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) return 0;
  DIR* directory = ::fdopendir(directoryFd);
  if (directory == nullptr) {
    ::close(directoryFd);
    return 0;
  }
  std::vector<int32_t> fds;
  while (dirent* entry = ::readdir(directory)) {
    std::optional<uint64_t> fd = parseDecimal(entry->d_name);
    if (fd && *fd <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      fds.push_back(static_cast<int32_t>(*fd));
    }
  }
  constexpr int64_t kEntry = sizeof(proc_fdinfo);
  if (buffer == nullptr || bufferSize <= 0) {
    ::closedir(directory);
    // Room to spare for descriptors opened before the filling call.
    int64_t bytes = (static_cast<int64_t>(fds.size()) + 16) * kEntry;
    return static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
  }
  std::sort(fds.begin(), fds.end());
  auto* entries = static_cast<proc_fdinfo*>(buffer);
  size_t capacity = static_cast<size_t>(bufferSize / kEntry);
  size_t filled = 0;
  for (size_t i = 0; i < fds.size() && filled < capacity; ++i) {
    std::optional<std::string> target = readLink(::dirfd(directory), std::to_string(fds[i]));
    if (!target) continue;  // closed since the listing
    uint32_t kind = inodeOfSocketLink(*target) ? PROX_FDTYPE_SOCKET : kOtherDescriptor;
    entries[filled++] = proc_fdinfo{fds[i], kind};
  }
  ::closedir(directory);
  return static_cast<int32_t>(static_cast<int64_t>(filled) * kEntry);
}

std::optional<uint64_t> LinuxPlatform::socketInode(int32_t pid, int32_t fd) const {
  std::optional<std::string> target =
      readLink(rootFd_, std::to_string(pid) + "/fd/" + std::to_string(fd));
  return target ? inodeOfSocketLink(*target) : std::nullopt;
}

const SocketTable* LinuxPlatform::socketTableOf(int32_t pid) {
  std::string process = std::to_string(pid);
  // A namespace is known by its inode; where that cannot be read, the process stands alone.
  std::string key = readLink(rootFd_, process + "/ns/net").value_or("pid " + process);
  if (auto known = socketTables_.find(key); known != socketTables_.end()) return &known->second;

  struct Source {
    const char* name;
    int32_t family;
    bool tcp;
  };
  static constexpr Source kSources[] = {
      {"tcp", AF_INET_DARWIN, true},      {"tcp6", AF_INET6_DARWIN, true},
      {"udp", AF_INET_DARWIN, false},     {"udp6", AF_INET6_DARWIN, false},
      {"udplite", AF_INET_DARWIN, false}, {"udplite6", AF_INET6_DARWIN, false},
      {"raw", AF_INET_DARWIN, false},     {"raw6", AF_INET6_DARWIN, false},
      {"icmp", AF_INET_DARWIN, false},    {"icmp6", AF_INET6_DARWIN, false},
  };
  SocketTable table;
  bool readAny = false;
  for (const Source& source : kSources) {
    std::optional<std::string> text = readFile(process + "/net/" + source.name);
    if (!text) continue;
    readAny = true;
    parseSocketTable(*text, source.family, source.tcp, table);
  }
  if (!readAny) return nullptr;  // the process is gone: let the next one of its namespace try
  return &socketTables_.emplace(std::move(key), std::move(table)).first->second;
}

int32_t LinuxPlatform::pidFdInfo(int32_t pid, int32_t fd, int32_t flavor, void* buffer,
                                 int32_t bufferSize) {
  constexpr auto kSize = static_cast<int32_t>(sizeof(socket_fdinfo));
  if (flavor != PROC_PIDFDSOCKETINFO || buffer == nullptr || bufferSize < kSize) return 0;
  std::optional<uint64_t> inode = socketInode(pid, fd);
  if (!inode) return 0;
  const SocketTable* table = socketTableOf(pid);
  if (table == nullptr) return 0;
  socket_fdinfo record{};  // family 0: a socket of no internet table (unix, netlink, ...)
  if (auto found = table->find(*inode); found != table->end()) record = found->second;
  std::memcpy(buffer, &record, sizeof record);
  return kSize;
}

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace parentry
