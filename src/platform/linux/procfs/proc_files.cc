#include "platform/linux/procfs/proc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/posix/descriptor.h"
#include "text/decimal.h"

namespace parentry {
namespace {

// A thread read through can end while it is read; what failed is then read again through
// another. Threads that start their successors and end at once (thousands a second) cost a few
// attempts as a rule, and listings that hold only threads that have ended since; on a busy
// machine, where the reader waits for a processor now and then, a few dozen (of 1,200 reads
// here under load, 20 took more than 12, and 2 more than 32). An attempt costs a few
// microseconds: the bounds keep a process whose every thread ends under the reader from
// holding it up for more than a millisecond or two.
constexpr int kMostAttempts = 256;
constexpr int kMostListings = 512;

// kcmp's comparison of two open files (linux/kcmp.h's KCMP_FILE).
constexpr int kKcmpFile = 0;

/// The kernel's directory entry as getdents64 writes it.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

/// The room the entry of the longest name takes (NAME_MAX bytes and its terminator after the
/// header, to a multiple of 8).
constexpr size_t kLargestEntry = (offsetof(LinuxDirent64, d_name) + 256 + 7) / 8 * 8;

/// The most room the entry of a name of up to 12 bytes takes (any number the kernel lists).
constexpr size_t kNumericEntry = 32;

}  // namespace

const char* decimalName(char (&out)[32], uint64_t number) {
  *writeUnsigned(out, number, 10) = '\0';  // 20 digits at most
  return out;
}

int openDirectory(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

uint32_t socketInodeOfLink(std::string_view target) {
  constexpr std::string_view kSocketLink = "socket:[";
  if (!target.starts_with(kSocketLink) || !target.ends_with(']')) return 0;
  uint64_t inode =
      parseDecimal(target.substr(kSocketLink.size(), target.size() - kSocketLink.size() - 1))
          .value_or(0);
  return inode <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(inode) : 0;
}

bool isRingLink(std::string_view target) { return target == "anon_inode:[io_uring]"; }

void parseRegisteredSockets(std::string_view fdinfo, std::vector<uint32_t>& into) {
  size_t files = fdinfo.starts_with("UserFiles:") ? 0 : fdinfo.find("\nUserFiles:");
  if (files == std::string_view::npos) return;
  fdinfo.remove_prefix(files == 0 ? 0 : files + 1);
  fdinfo.remove_prefix(std::min(fdinfo.find('\n'), fdinfo.size()));
  // One line a file: spaces, the slot, ": ", the file's path; the list ends at the first line
  // of another form (the next field).
  while (fdinfo.size() > 1) {
    fdinfo.remove_prefix(1);  // the newline
    size_t end = fdinfo.find('\n');
    if (end == std::string_view::npos) return;  // cut off
    std::string_view line = fdinfo.substr(0, end);
    fdinfo.remove_prefix(end);
    size_t slot = line.find_first_not_of(' ');
    size_t colon = line.find(": ");
    if (slot == std::string_view::npos || colon == std::string_view::npos || colon == slot ||
        !parseDecimal(line.substr(slot, colon - slot))) {
      return;
    }
    if (uint32_t inode = socketInodeOfLink(line.substr(colon + 2))) into.push_back(inode);
  }
}

bool readRegisteredSockets(int taskFd, int32_t fd, size_t& budget, std::vector<uint32_t>& into) {
  char name[48];
  std::snprintf(name, sizeof name, "fdinfo/%d", fd);
  Descriptor file(::openat(taskFd, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  std::string text;
  char chunk[16384];
  while (budget > 0) {
    ssize_t got = ::read(file.get(), chunk, std::min(sizeof chunk, budget));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
    budget -= static_cast<size_t>(got);
  }
  parseRegisteredSockets(text, into);
  return true;
}

bool RingReadings::read(int taskFd, int32_t tid, int32_t fd, size_t& budget,
                        std::vector<uint32_t>& into) {
  char name[48];
  std::snprintf(name, sizeof name, "fd/%d", fd);
  struct stat ring {};
  bool identified = ::fstatat(taskFd, name, &ring, 0) == 0;
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Reading>* known = identified ? &byInode_[ring.st_ino] : nullptr;
  if (known != nullptr) {
    for (const Reading& reading : *known) {
      // 0: both descriptors are one open file. Where kcmp is missing, each is read.
      if (::syscall(SYS_kcmp, tid, reading.tid, kKcmpFile, fd, reading.fd) == 0) {
        into.insert(into.end(), reading.sockets.begin(), reading.sockets.end());
        return true;
      }
    }
  }
  std::vector<uint32_t> sockets;
  if (!readRegisteredSockets(taskFd, fd, budget, sockets)) return false;
  // Kept once each: an instance may register one socket in every one of its slots.
  std::sort(sockets.begin(), sockets.end());
  sockets.erase(std::unique(sockets.begin(), sockets.end()), sockets.end());
  sockets.shrink_to_fit();
  into.insert(into.end(), sockets.begin(), sockets.end());
  if (known != nullptr && known->size() < kMostOfOneInode) {
    known->push_back({tid, fd, std::move(sockets)});
  }
  return true;
}

std::optional<int32_t> descriptorOfSocket(int taskFd, uint64_t inode, ReaderBuffers& buffers) {
  Descriptor fdDirectory(openDirectory(taskFd, "fd"));
  if (fdDirectory.get() < 0) return std::nullopt;
  char name[32];
  for (uint64_t number : numericEntries(fdDirectory.get(), buffers)) {
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
    std::optional<std::string_view> link =
        readLinkInto(fdDirectory.get(), decimalName(name, number), buffers.text, 64);
    if (link && socketInodeOfLink(*link) == inode) return static_cast<int32_t>(number);
  }
  return std::nullopt;
}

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

std::optional<StatFields> readStat(int directoryFd, const char* name, ReaderBuffers& buffers) {
  std::optional<size_t> length =
      readSmallFile(directoryFd, name, buffers.text, sizeof buffers.text);
  if (!length) return std::nullopt;
  return parseStatLine(std::string_view(buffers.text, *length));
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

std::optional<std::string_view> readFileInFull(int directoryFd, const char* name,
                                               ReaderBuffers& buffers, std::string& longer) {
  std::optional<size_t> length =
      readSmallFile(directoryFd, name, buffers.text, sizeof buffers.text);
  if (!length) return std::nullopt;
  if (*length < sizeof buffers.text) return std::string_view(buffers.text, *length);
  std::optional<std::string> whole = readWholeFile(directoryFd, name);
  if (!whole) return std::nullopt;
  longer = std::move(*whole);
  return std::string_view(longer);
}

long readEntries(int directoryFd, std::span<char> buffer,
                 const std::function<void(const char* name, unsigned char type)>& visit,
                 bool* ended) {
  long got;
  do {
    got = ::syscall(SYS_getdents64, directoryFd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  for (long at = 0; at < got;) {
    LinuxDirent64 entry;
    std::memcpy(&entry, buffer.data() + at, offsetof(LinuxDirent64, d_name));
    visit(buffer.data() + at + offsetof(LinuxDirent64, d_name), entry.d_type);
    at += entry.d_reclen;
  }
  if (ended != nullptr) {
    *ended = got <= 0 || buffer.size() - static_cast<size_t>(got) >= kLargestEntry;
  }
  return got;
}

bool forEachEntry(int directoryFd, std::span<char> buffer,
                  const std::function<void(const char* name, unsigned char type)>& visit,
                  bool endsWhereRoomIsLeft) {
  for (;;) {
    bool ended = false;
    long got = readEntries(directoryFd, buffer, visit, &ended);
    if (got == 0) return true;
    if (got < 0) return false;  // the directory has gone, or is none
    if (endsWhereRoomIsLeft && ended) return true;
  }
}

std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers, bool* failed,
                                     std::optional<size_t> moreThan) {
  std::vector<uint64_t> numbers;
  auto visit = [&](const char* name, unsigned char) {
    if (auto number = parseDecimal(name)) numbers.push_back(*number);
  };
  // Only as many entries as tell whether there are more than `moreThan` are read at first.
  size_t first =
      moreThan ? (*moreThan + 3) * kNumericEntry + kLargestEntry : ReaderBuffers::kEntriesSize;
  std::span<char> entries(buffers.entries.get(), std::min(first, ReaderBuffers::kEntriesSize));
  for (;;) {
    bool ended = false;
    long got = readEntries(directoryFd, entries, visit, &ended);
    if (got < 0 && failed != nullptr) *failed = true;
    if (ended) break;
    if (moreThan && numbers.size() > *moreThan) break;
    entries = std::span<char>(buffers.entries.get(), ReaderBuffers::kEntriesSize);
  }
  return numbers;
}

bool forEachThread(int processFd, uint64_t skip, ReaderBuffers& buffers,
                   const std::function<bool(int, uint64_t)>& visit) {
  char name[32];
  int attempts = 0;
  for (int listing = 0; listing < kMostListings && attempts < kMostAttempts; ++listing) {
    Descriptor tasks(openDirectory(processFd, "task"));
    if (tasks.get() < 0) return false;
    std::vector<uint64_t> tids = numericEntries(tasks.get(), buffers);
    std::erase(tids, skip);
    if (tids.empty()) {
      // A listing can miss threads that start and end while it is made: the count of the
      // process's threads tells whether any are left.
      std::optional<StatFields> process = readStat(processFd, "stat", buffers);
      if (!process || process->threads <= 1) return false;
      continue;
    }
    for (auto tid = tids.rbegin(); tid != tids.rend() && attempts < kMostAttempts; ++tid) {
      Descriptor thread(openDirectory(tasks.get(), decimalName(name, *tid)));
      if (thread.get() < 0) continue;
      ++attempts;
      if (visit(thread.get(), *tid)) return true;
    }
  }
  return false;
}

}  // namespace parentry
