#include "platform/linux/process_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/linux/cgroup_unit.h"
#include "platform/posix/descriptor.h"
#include "text/decimal.h"

namespace parentry {
namespace {

constexpr std::string_view kSocketLink = "socket:[";

/// The kernel's directory entry as getdents64 writes it.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

/// `prefix` followed by `number`, as a C string in `out`.
const char* nameOf(char (&out)[32], std::string_view prefix, uint64_t number) {
  std::memcpy(out, prefix.data(), prefix.size());
  char* end = writeUnsigned(out + prefix.size(), number, 10);  // a prefix of up to 11 fits
  *end = '\0';
  return out;
}

int openDirectory(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/// The inode of a link target "socket:[INODE]", or 0 (also for an inode beyond 32 bits, which no
/// socket has).
uint32_t socketInodeOf(std::string_view target) {
  if (!target.starts_with(kSocketLink) || !target.ends_with(']')) return 0;
  uint64_t inode =
      parseDecimal(target.substr(kSocketLink.size(), target.size() - kSocketLink.size() - 1))
          .value_or(0);
  return inode <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(inode) : 0;
}

/// A thread of the process that is still alive, other than its ended main thread.
std::optional<uint64_t> liveThread(int processFd, int32_t pid, ReaderBuffers& buffers) {
  Descriptor tasks(openDirectory(processFd, "task"));
  if (tasks.get() < 0) return std::nullopt;
  for (uint64_t tid : numericEntries(tasks.get(), buffers)) {
    if (tid != static_cast<uint64_t>(pid)) return tid;
  }
  return std::nullopt;
}

void readDescriptors(int processFd, ProcessFacts& facts, ReaderBuffers& buffers) {
  Descriptor fdDirectory(openDirectory(processFd, "fd"));
  if (fdDirectory.get() < 0) return;
  std::vector<uint64_t> numbers = numericEntries(fdDirectory.get(), buffers);
  std::sort(numbers.begin(), numbers.end());
  facts.fds.reserve(numbers.size());
  char name[32];
  for (uint64_t number : numbers) {
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
    // The socket targets are short; anything longer is a path, and no socket.
    ssize_t length = ::readlinkat(fdDirectory.get(), nameOf(name, "", number), buffers.text, 64);
    if (length < 0) continue;  // closed since the listing
    uint32_t inode = socketInodeOf(std::string_view(buffers.text, static_cast<size_t>(length)));
    facts.fds.push_back(FdFact{static_cast<int32_t>(number), inode});
  }
}

}  // namespace

std::optional<std::string> readWholeFile(int directoryFd, const std::string& name) {
  Descriptor file(::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string content;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // ESRCH: the process went away while it was read
    if (got == 0) return content;
    content.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<size_t> readSmallFile(int directoryFd, const char* name, char* buffer, size_t size) {
  Descriptor file(::openat(directoryFd, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  size_t length = 0;
  while (length < size) {
    ssize_t got = ::read(file.get(), buffer + length, size - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // ESRCH: the process has gone
    if (got == 0) break;
    length += static_cast<size_t>(got);
    // The kernel writes a stat line whole; a line that ends is the whole file.
    if (buffer[length - 1] == '\n') break;
  }
  return length;
}

bool startedAt(int directoryFd, const char* statName, uint64_t startTicks) {
  char text[4096];
  std::optional<size_t> length = readSmallFile(directoryFd, statName, text, sizeof text);
  if (!length) return false;
  std::optional<StatFields> stat = parseStatLine(std::string_view(text, *length));
  return stat && stat->startTicks == startTicks;
}

std::optional<std::string_view> readLinkInto(int directoryFd, const char* name, char* buffer,
                                             size_t size) {
  ssize_t length = ::readlinkat(directoryFd, name, buffer, size);
  // A target that fills the whole buffer may have been cut.
  if (length <= 0 || static_cast<size_t>(length) >= size) return std::nullopt;
  return std::string_view(buffer, static_cast<size_t>(length));
}

bool ProcessFacts::hasSockets() const {
  return std::any_of(fds.begin(), fds.end(), [](const FdFact& fd) { return fd.socketInode != 0; });
}

uint64_t ProcessFacts::socketInodeOf(int32_t fd) const {
  auto entry = std::lower_bound(fds.begin(), fds.end(), fd,
                                [](const FdFact& a, int32_t b) { return a.fd < b; });
  return entry != fds.end() && entry->fd == fd ? entry->socketInode : 0;
}

std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers) {
  std::vector<uint64_t> numbers;
  for (;;) {
    long got = ::syscall(SYS_getdents64, directoryFd, buffers.entries.get(),
                         ReaderBuffers::kEntriesSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end of the listing, or the directory has gone
    for (long at = 0; at < got;) {
      LinuxDirent64 entry;
      std::memcpy(&entry, buffers.entries.get() + at, offsetof(LinuxDirent64, d_name));
      const char* name = buffers.entries.get() + at + offsetof(LinuxDirent64, d_name);
      if (auto number = parseDecimal(name)) numbers.push_back(*number);
      at += entry.d_reclen;
    }
  }
  return numbers;
}

ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers, bool withUnit) {
  ProcessFacts facts;
  char name[32];
  Descriptor process(openDirectory(rootFd, nameOf(name, "", static_cast<uint64_t>(pid))));
  if (process.get() < 0) return facts;

  if (auto length = readSmallFile(process.get(), "stat", buffers.text, sizeof buffers.text)) {
    facts.stat = parseStatLine(std::string_view(buffers.text, *length));
  }
  // The kernel makes the effective user the owner of the directory (of the files in it too,
  // but those fall to root for a process that may not be dumped).
  struct stat directory {};
  if (::fstat(process.get(), &directory) == 0) facts.uid = directory.st_uid;
  if (auto exe = readLinkInto(process.get(), "exe", buffers.text, sizeof buffers.text)) {
    facts.exe = std::string(*exe);
  }
  // An ended main thread keeps the process's pid, but no longer its executable or descriptors:
  // they are read through a thread that still runs.
  int readFrom = process.get();
  std::optional<Descriptor> thread;
  if (facts.stat && facts.stat->state == 'Z') {
    if (auto tid = liveThread(process.get(), pid, buffers)) {
      thread.emplace(openDirectory(process.get(), nameOf(name, "task/", *tid)));
      if (thread->get() >= 0) {
        readFrom = thread->get();
        if (auto exe = readLinkInto(readFrom, "exe", buffers.text, sizeof buffers.text)) {
          facts.exe = std::string(*exe);
        }
      }
    }
  }
  if (withUnit) {
    // A file that fills the buffer may have been cut: it names no unit.
    auto length = readSmallFile(readFrom, "cgroup", buffers.text, sizeof buffers.text);
    if (length && *length < sizeof buffers.text) {
      if (std::optional<ServiceUnit> unit =
              unitOfCgroupFile(std::string_view(buffers.text, *length))) {
        facts.unit = std::make_unique<const ServiceUnit>(std::move(*unit));
      }
    }
  }
  readDescriptors(readFrom, facts, buffers);
  if (facts.hasSockets()) {
    if (auto link = readLinkInto(readFrom, "ns/net", buffers.text, sizeof buffers.text)) {
      facts.networkNamespace = std::string(*link);
    }
  }
  return facts;
}

}  // namespace parentry
