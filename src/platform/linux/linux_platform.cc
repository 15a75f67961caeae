#include "platform/linux/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/linux/proc_text.h"
#include "platform/records.h"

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

std::vector<int32_t> LinuxPlatform::listAllPids() {
  std::vector<int32_t> pids;
  if (rootFd_ < 0) return pids;
  int listFd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return pids;
  DIR* directory = ::fdopendir(listFd);
  if (directory == nullptr) {
    ::close(listFd);
    return pids;
  }
  while (dirent* entry = ::readdir(directory)) {
    std::optional<uint64_t> pid = parseDecimal(entry->d_name);
    if (pid && *pid != 0 && *pid <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      pids.push_back(static_cast<int32_t>(*pid));
    }
  }
  ::closedir(directory);
  return pids;
}

std::optional<proc_bsdinfo> LinuxPlatform::bsdInfo(int32_t pid) {
  std::optional<std::string> stat = readFile(std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::optional<StatFields> fields = parseStatLine(*stat);
  if (!fields) return std::nullopt;
  if (!bootTime_) {
    std::optional<std::string> procStat = readFile("stat");
    bootTime_ = procStat ? parseBootTime(*procStat) : std::nullopt;
  }
  if (!*bootTime_) return std::nullopt;
  proc_bsdinfo record{};
  record.pbi_ppid = fields->ppid;
  record.pbi_start_tvsec = **bootTime_ + fields->startTicks / static_cast<uint64_t>(clockTicks_);
  return record;
}

std::optional<std::string> LinuxPlatform::executablePath(int32_t pid) {
  char buffer[4096];
  std::string link = std::to_string(pid) + "/exe";
  ssize_t length = ::readlinkat(rootFd_, link.c_str(), buffer, sizeof buffer);
  // A target that fills the whole buffer may have been cut.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

namespace {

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

std::vector<proc_fdinfo> LinuxPlatform::descriptors(int32_t pid) {
  std::vector<proc_fdinfo> entries;
  int directoryFd = ::openat(rootFd_, (std::to_string(pid) + "/fd").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) return entries;
  DIR* directory = ::fdopendir(directoryFd);
  if (directory == nullptr) {
    ::close(directoryFd);
    return entries;
  }
  std::vector<int32_t> fds;
  while (dirent* entry = ::readdir(directory)) {
    std::optional<uint64_t> fd = parseDecimal(entry->d_name);
    if (fd && *fd <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      fds.push_back(static_cast<int32_t>(*fd));
    }
  }
  std::sort(fds.begin(), fds.end());
  for (int32_t fd : fds) {
    std::optional<std::string> target = readLink(::dirfd(directory), std::to_string(fd));
    if (!target) continue;  // closed since the listing
    entries.push_back(
        proc_fdinfo{fd, inodeOfSocketLink(*target) ? kProxFdTypeSocket : kProxFdTypeVnode});
  }
  ::closedir(directory);
  return entries;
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
      {"tcp", kDarwinAfInet, true},      {"tcp6", kDarwinAfInet6, true},
      {"udp", kDarwinAfInet, false},     {"udp6", kDarwinAfInet6, false},
      {"udplite", kDarwinAfInet, false}, {"udplite6", kDarwinAfInet6, false},
      {"raw", kDarwinAfInet, false},     {"raw6", kDarwinAfInet6, false},
      {"icmp", kDarwinAfInet, false},    {"icmp6", kDarwinAfInet6, false},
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

std::optional<socket_fdinfo> LinuxPlatform::socketInfo(int32_t pid, int32_t fd) {
  std::optional<uint64_t> inode = socketInode(pid, fd);
  if (!inode) return std::nullopt;
  const SocketTable* table = socketTableOf(pid);
  if (table == nullptr) return std::nullopt;
  socket_fdinfo record{};  // family 0: a socket of no internet table (unix, netlink, ...)
  if (auto found = table->find(*inode); found != table->end()) record = found->second;
  return record;
}

bool LinuxPlatform::inInitialUserNamespace() const {
  // The machine's own namespace maps every id to itself; any other maps fewer or differently.
  std::optional<std::string> map = readFile("self/uid_map");
  if (!map) return true;
  std::string_view text = *map;
  std::array<std::string_view, 3> fields;
  for (std::string_view& field : fields) {
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    size_t end = text.find_first_of(" \t\n");
    field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295" &&
         text.find_first_not_of(" \t\n") == std::string_view::npos;
}

std::string LinuxPlatform::userName() {
  return inInitialUserNamespace() ? PosixPlatform::userName() : std::string();
}

bool LinuxPlatform::becomeRoot() {
  return inInitialUserNamespace() && PosixPlatform::becomeRoot();
}

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  return std::make_unique<LinuxPlatform>();
}

}  // namespace parentry
