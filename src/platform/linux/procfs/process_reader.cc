#include "platform/linux/procfs/process_reader.h"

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

#include "platform/linux/systemd/cgroup_unit.h"
#include "platform/posix/descriptor.h"
#include "text/decimal.h"

namespace parentry {
namespace {

constexpr std::string_view kSocketLink = "socket:[";

// A thread read through can end while it is read; what failed is then read again through
// another. Threads that start their successors and end at once (thousands a second) cost a few
// attempts as a rule, and listings that hold only threads that have ended since; on a busy
// machine, where the reader waits for a processor now and then, a few dozen (of 1,200 reads
// here under load, 20 took more than 12, and 2 more than 32). An attempt costs a few
// microseconds: the bounds keep a process whose every thread ends under the reader from
// holding it up for more than a millisecond or two.
constexpr int kMostAttempts = 256;
constexpr int kMostListings = 512;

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

/// Marks `facts` incomplete when `error` (an errno) says a read failed for want of resources.
void noteFailure(ProcessFacts& facts, int error) {
  if (isShortage(error)) facts.incomplete = true;
}

/// What is still to be read of a process, one thread after another; what a thread read
/// before it ended stays.
struct Wanted {
  bool exe = true;
  bool descriptors = true;
  bool unit = false;
  /// The descriptor table as far as it is known, once a listing of it is known to be whole
  /// (null before), and the listed descriptors whose links are still to be read. All threads
  /// share one table: what one thread could not answer another can.
  std::shared_ptr<DescriptorTable> table;
  std::vector<uint64_t> unread;
  /// When set (for the main thread's reading), a table listed with more descriptors than that
  /// is left for readDescriptorsOf(): the facts say `deferred`.
  std::optional<size_t> deferAbove;
  bool any() const { return exe || descriptors || unit; }
};

/// Reads the descriptor table through the thread directory `threadFd` into `facts`: a listing
/// first, unless a whole one is known, then the links still unread. True when the table is
/// whole: the links of a whole listing have all been read. A thread that ends gives its table
/// up: after that it lists nothing, and the kernel, which looks each descriptor up in the
/// thread's table as it lists, cuts a listing made meanwhile anywhere; and no link is read.
bool readDescriptors(int threadFd, Wanted& wanted, ProcessFacts& facts, ReaderBuffers& buffers) {
  Descriptor fdDirectory(openDirectory(threadFd, "fd"));
  if (fdDirectory.get() < 0) {
    noteFailure(facts, errno);
    return false;
  }
  bool failed = false;
  std::shared_ptr<DescriptorTable> table = wanted.table;
  std::vector<uint64_t> numbers;
  if (table) {
    numbers.swap(wanted.unread);
  } else {
    numbers = numericEntries(fdDirectory.get(), buffers, &failed, wanted.deferAbove);
    if (wanted.deferAbove && !failed && numbers.size() > *wanted.deferAbove) {
      facts.deferred = true;
      return true;
    }
    std::sort(numbers.begin(), numbers.end());
    table = std::make_shared<DescriptorTable>();
    table->fds.reserve(numbers.size());
  }
  size_t known = table->fds.size();
  char name[32];
  for (uint64_t number : numbers) {
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
    // The socket targets are short; anything longer is a path, and no socket.
    ssize_t length = ::readlinkat(fdDirectory.get(), nameOf(name, "", number), buffers.text, 64);
    if (length < 0) {  // closed since the listing, or the thread has given the table up
      noteFailure(facts, errno);
      wanted.unread.push_back(number);
      continue;
    }
    uint32_t inode = socketInodeOf(std::string_view(buffers.text, static_cast<size_t>(length)));
    table->fds.push_back(FdFact{static_cast<int32_t>(number), inode});
  }
  // A link read after the listing shows that the thread held the table until the listing
  // ended: the listing is whole. Any other is made again through the next thread.
  if (!wanted.table && !failed && !table->fds.empty()) wanted.table = table;
  if (!wanted.table) wanted.unread.clear();
  if (known > 0) {  // links read through several threads
    std::sort(table->fds.begin(), table->fds.end(),
              [](const FdFact& a, const FdFact& b) { return a.fd < b.fd; });
  }
  facts.descriptors = std::move(table);
  return wanted.table && wanted.unread.empty();
}

/// Reads the name of the network namespace through `threadFd`; false when it cannot be read.
bool readNetworkNamespace(int threadFd, ProcessFacts& facts, ReaderBuffers& buffers) {
  std::optional<std::string_view> link =
      readLinkInto(threadFd, "ns/net", buffers.text, sizeof buffers.text);
  if (link) facts.networkNamespace = SharedText(*link);
  return link.has_value();
}

/// Reads what is still `wanted` through the thread whose directory is `threadFd`, and takes
/// off what it has read: what succeeded, and what failed while the thread ran on (so that it
/// did not fail because the thread was ending). True when nothing is left.
bool readThrough(int threadFd, Wanted& wanted, ProcessFacts& facts, ReaderBuffers& buffers) {
  bool exeFailed = false;
  bool descriptorsFailed = false;
  bool unitFailed = false;
  if (wanted.exe) {
    if (auto exe = readLinkInto(threadFd, "exe", buffers.text, sizeof buffers.text)) {
      facts.exe = std::string(*exe);
      wanted.exe = false;
    } else {
      noteFailure(facts, errno);
      exeFailed = true;
    }
  }
  if (wanted.descriptors) {
    bool whole = (wanted.table && wanted.unread.empty()) ||
                 readDescriptors(threadFd, wanted, facts, buffers);
    bool named = !facts.hasSockets() || !facts.networkNamespace.empty() ||
                 readNetworkNamespace(threadFd, facts, buffers);
    descriptorsFailed = !whole || !named;
    if (!descriptorsFailed) wanted.descriptors = false;
  }
  if (wanted.unit) {
    std::optional<ServiceUnit> unit;
    if (readUnit(threadFd, buffers, unit)) {
      facts.unit = unit ? std::make_shared<const ServiceUnit>(std::move(*unit)) : nullptr;
      wanted.unit = false;
    } else {
      noteFailure(facts, errno);
      unitFailed = true;
    }
  }
  if (exeFailed || descriptorsFailed || unitFailed) {
    std::optional<StatFields> after = readStat(threadFd, "stat", buffers);
    if (after && after->running()) wanted.exe = wanted.descriptors = wanted.unit = false;
  }
  return !wanted.any();
}

/// Notes thread `tid`, whose stat line is `stat`, as the one the facts were read through.
void readVia(ProcessFacts& facts, uint64_t tid, const StatFields& stat) {
  facts.thread = static_cast<int32_t>(tid);
  facts.threadStartTicks = stat.startTicks;
}

/// Reads what is `wanted` through running threads of the process whose directory is
/// `processFd` and whose stat line is `main`: its main thread when that runs, else the others,
/// newest first (they live longest), listed again while some are left; what one thread read
/// before it ended stays. When no thread runs (the process is ending, or a zombie), what could
/// be read stays.
void readThroughRunningThread(int processFd, int32_t pid, const StatFields& main, Wanted wanted,
                              ProcessFacts& facts, ReaderBuffers& buffers) {
  if (main.flags & kTaskKernelThread) {  // no executable and no descriptors of its own
    readVia(facts, static_cast<uint64_t>(pid), main);
    return;
  }
  if (main.running()) {
    if (readThrough(processFd, wanted, facts, buffers)) {
      readVia(facts, static_cast<uint64_t>(pid), main);
      return;
    }
  }
  wanted.deferAbove.reset();  // only the main thread's listing is compared with the others
  // The other threads are read at once, and their stat lines after: a thread may have little
  // time left (reading its stat line takes as long as reading its table), and what failed is
  // trusted only from one that runs after it failed in any case.
  bool read = forEachThread(processFd, static_cast<uint64_t>(pid), buffers,
                            [&](int threadFd, uint64_t tid) {
                              if (!readThrough(threadFd, wanted, facts, buffers)) return false;
                              if (auto stat = readStat(threadFd, "stat", buffers)) {
                                readVia(facts, tid, *stat);
                              }
                              return true;
                            });
  if (!read) noteFailure(facts, errno);  // the listing of threads could not be opened, say
}

/// Opens the directory of process `pid` and reads its stat line into `stat`. On failure the
/// descriptor is -1, and the facts are marked gone or incomplete as the failure says.
Descriptor openProcess(int rootFd, int32_t pid, std::optional<StatFields>& stat,
                       ProcessFacts& facts, ReaderBuffers& buffers) {
  char name[32];
  errno = 0;  // a stat line that is read but cut short sets none
  Descriptor process(openDirectory(rootFd, nameOf(name, "", static_cast<uint64_t>(pid))));
  if (process.get() >= 0) stat = readStat(process.get(), "stat", buffers);
  if (process.get() >= 0 && stat) return process;
  int error = errno;
  // ENOENT and ESRCH: the process has been reaped since it was listed.
  if (error == ENOENT || error == ESRCH) facts.gone = true;
  noteFailure(facts, error);
  return Descriptor();
}

}  // namespace

bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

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
      Descriptor thread(openDirectory(tasks.get(), nameOf(name, "", *tid)));
      if (thread.get() < 0) continue;
      ++attempts;
      if (visit(thread.get(), *tid)) return true;
    }
  }
  return false;
}

bool readUnit(int directoryFd, ReaderBuffers& buffers, std::optional<ServiceUnit>& unit) {
  std::optional<size_t> length =
      readSmallFile(directoryFd, "cgroup", buffers.text, sizeof buffers.text);
  // A file that fills the buffer may have been cut: it names no unit.
  if (!length || *length >= sizeof buffers.text) return false;
  unit = unitOfCgroupFile(std::string_view(buffers.text, *length));
  return true;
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

bool DescriptorTable::hasSockets() const {
  return std::any_of(fds.begin(), fds.end(), [](const FdFact& fd) { return fd.socketInode != 0; });
}

uint64_t DescriptorTable::socketInodeOf(int32_t fd) const {
  auto entry = std::lower_bound(fds.begin(), fds.end(), fd,
                                [](const FdFact& a, int32_t b) { return a.fd < b; });
  return entry != fds.end() && entry->fd == fd ? entry->socketInode : 0;
}

bool ProcessFacts::hasSockets() const { return descriptors && descriptors->hasSockets(); }

uint64_t ProcessFacts::socketInodeOf(int32_t fd) const {
  return descriptors ? descriptors->socketInodeOf(fd) : 0;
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

ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers,
                         const ReadOptions& options) {
  ProcessFacts facts;
  bool settled = options.units != nullptr && options.units->settled();
  Descriptor process = openProcess(rootFd, pid, facts.stat, facts, buffers);
  if (process.get() < 0) return facts;
  // The kernel makes the effective user the owner of the directory (of the files in it too,
  // but those fall to root for a process that may not be dumped).
  struct stat directory {};
  if (::fstat(process.get(), &directory) == 0) facts.uid = directory.st_uid;
  facts.unitSettled = settled;
  facts.unitRead =
      options.units != nullptr && options.units->needsOwnFile(pid, facts.stat, settled);
  Wanted wanted{.unit = facts.unitRead, .deferAbove = options.deferAbove};
  readThroughRunningThread(process.get(), pid, *facts.stat, wanted, facts, buffers);
  if (facts.unit) options.units->found(*facts.unit);
  return facts;
}

void readDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts, ReaderBuffers& buffers) {
  facts.deferred = false;
  std::optional<StatFields> now;
  Descriptor process = openProcess(rootFd, pid, now, facts, buffers);
  if (process.get() < 0) return;
  if (now->startTicks != facts.stat->startTicks) {  // the pid names another process by now
    facts.gone = true;
    return;
  }
  readThroughRunningThread(process.get(), pid, *now, Wanted{.exe = false, .unit = false}, facts,
                           buffers);
}

std::optional<DescriptorListing> listDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts,
                                                   ReaderBuffers& buffers) {
  std::optional<StatFields> now;
  Descriptor process = openProcess(rootFd, pid, now, facts, buffers);
  if (process.get() < 0) return std::nullopt;
  if (now->startTicks != facts.stat->startTicks) {  // the pid names another process by now
    facts.gone = true;
    return std::nullopt;
  }
  if (!now->running()) return std::nullopt;
  Descriptor fdDirectory(openDirectory(process.get(), "fd"));
  if (fdDirectory.get() < 0) return std::nullopt;
  bool failed = false;
  std::vector<uint64_t> numbers = numericEntries(fdDirectory.get(), buffers, &failed);
  // A thread that is ending has given its table up, and lists nothing.
  if (failed || numbers.empty()) return std::nullopt;
  std::sort(numbers.begin(), numbers.end());
  DescriptorListing listing{pid, now->startTicks, {}};
  listing.fds.reserve(numbers.size());
  for (uint64_t number : numbers) {
    if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      listing.fds.push_back(FdFact{static_cast<int32_t>(number), 0});
    }
  }
  return listing;
}

LinksRead readLinksOf(int rootFd, DescriptorListing& listing, size_t first, size_t end,
                      ReaderBuffers& buffers) {
  LinksRead read;
  ProcessFacts probe;
  std::optional<StatFields> now;
  Descriptor process = openProcess(rootFd, listing.pid, now, probe, buffers);
  Descriptor fdDirectory(process.get() >= 0 && now->startTicks == listing.startTicks
                             ? openDirectory(process.get(), "fd")
                             : -1);
  if (fdDirectory.get() < 0) {
    read.short_ = probe.incomplete || isShortage(errno);
    for (size_t i = first; i < end; ++i) listing.fds[i].fd = -1;
    read.complete = false;
    return read;
  }
  char name[32];
  for (size_t i = first; i < end; ++i) {
    FdFact& fd = listing.fds[i];
    ssize_t length = ::readlinkat(fdDirectory.get(), nameOf(name, "", static_cast<uint64_t>(fd.fd)),
                                  buffers.text, 64);
    if (length < 0) {  // closed since the listing, or the whole table has gone
      read.short_ = read.short_ || isShortage(errno);
      read.complete = false;
      fd.fd = -1;
      continue;
    }
    fd.socketInode = socketInodeOf(std::string_view(buffers.text, static_cast<size_t>(length)));
  }
  return read;
}

bool finishListed(int rootFd, DescriptorListing& listing, const LinksRead& read,
                  ProcessFacts& facts, ReaderBuffers& buffers) {
  ProcessFacts probe;
  std::optional<StatFields> now;
  Descriptor process = openProcess(rootFd, listing.pid, now, probe, buffers);
  if (process.get() < 0 || now->startTicks != listing.startTicks) return false;
  auto table = std::make_shared<DescriptorTable>();
  table->fds.reserve(listing.fds.size());
  for (const FdFact& fd : listing.fds) {
    if (fd.fd >= 0) table->fds.push_back(fd);
  }
  bool complete = read.complete;
  std::string networkNamespace;
  if (table->hasSockets()) {
    std::optional<std::string_view> link =
        readLinkInto(process.get(), "ns/net", buffers.text, sizeof buffers.text);
    if (link) networkNamespace = std::string(*link);
    complete = complete && link.has_value();
  }
  // What failed while the main thread ran on did not fail because it was ending.
  if (!complete) {
    std::optional<StatFields> after = readStat(process.get(), "stat", buffers);
    if (!after || !after->running()) return false;
  }
  if (read.short_) facts.incomplete = true;
  facts.deferred = false;
  facts.descriptors = std::move(table);
  facts.networkNamespace = SharedText(networkNamespace);
  readVia(facts, static_cast<uint64_t>(listing.pid), *now);
  return true;
}

bool joinTable(int rootFd, int32_t pid, ProcessFacts& facts, int32_t owner,
               const std::shared_ptr<const DescriptorTable>& table, ReaderBuffers& buffers) {
  ProcessFacts probe;
  std::optional<StatFields> now;
  Descriptor process = openProcess(rootFd, pid, now, probe, buffers);
  if (process.get() < 0 || now->startTicks != facts.stat->startTicks || !now->running()) {
    return false;
  }
  facts.deferred = false;
  facts.descriptors = table;
  facts.sharesWith = owner;
  readVia(facts, static_cast<uint64_t>(pid), *now);
  if (table->hasSockets()) readNetworkNamespace(process.get(), facts, buffers);
  return true;
}

}  // namespace parentry
