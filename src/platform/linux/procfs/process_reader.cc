#include "platform/linux/procfs/process_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "platform/linux/procfs/command_line.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

/// Marks `facts` incomplete when `error` (an errno) says a read failed for want of resources.
void noteFailure(ProcessFacts& facts, int error) {
  if (isShortage(error)) facts.incomplete = true;
}

/// Whether a listing of `listed` entries of the descriptor directory `fdDirectory` holds every
/// descriptor the kernel counts in that table now (Linux 6.2 and later give the count as the
/// directory's size; before, it is 0, and nothing can be told). A listing is no snapshot of the
/// table: it walks the table number by number, and a descriptor moved (dup2, then a close of
/// the old number) from a number it has not reached to one it has passed is on none of them.
bool countAgrees(int fdDirectory, size_t listed) {
  struct stat status {};
  return ::fstat(fdDirectory, &status) != 0 || status.st_size == 0 ||
         static_cast<size_t>(status.st_size) == listed;
}

bool byNumber(const FdFact& a, const FdFact& b) { return a.fd < b.fd; }

/// Reads the link of the descriptor `fd.fd` in the descriptor directory `fdDirectory` into `fd`
/// (the inode of the socket it is, 0 for anything else), and adds it to `rings` when it is an
/// io_uring instance. False, with errno set, when the link cannot be read.
bool readLinkOf(int fdDirectory, FdFact& fd, std::vector<int32_t>& rings, ReaderBuffers& buffers) {
  char name[32];
  // The socket targets are short; anything longer is a path, and no socket.
  ssize_t length =
      ::readlinkat(fdDirectory, decimalName(name, static_cast<uint64_t>(fd.fd)), buffers.text, 64);
  if (length < 0) return false;
  std::string_view target(buffers.text, static_cast<size_t>(length));
  fd.socketInode = socketInodeOfLink(target);
  if (isRingLink(target)) rings.push_back(fd.fd);
  return true;
}

/// Lists the table of the thread or process whose directory is `taskFd` again, after links of
/// listed descriptors vanished as they were read, or the listing missed descriptors the kernel
/// counts: a descriptor moved to another number is found at its new one. The links of the
/// numbers that `table` (ascending) does not hold yet are read into it, and it keeps what it
/// held: a later listing can miss a moving descriptor that an earlier one found. It is listed
/// again while a link vanishes or the count disagrees, kMostRelistings times at most. True
/// when the last listing was whole; false too when a listing failed or listed nothing (a
/// thread that ends gives its table up).
bool relistDescriptors(int taskFd, DescriptorTable& table, std::vector<int32_t>& rings,
                       ProcessFacts& facts, ReaderBuffers& buffers) {
  for (int listing = 0; listing < kMostRelistings; ++listing) {
    Descriptor fdDirectory(openDirectory(taskFd, "fd"));
    bool failed = fdDirectory.get() < 0;
    std::vector<uint64_t> numbers =
        failed ? std::vector<uint64_t>() : numericEntries(fdDirectory.get(), buffers, &failed);
    if (failed || numbers.empty()) return false;
    bool whole = countAgrees(fdDirectory.get(), numbers.size());
    size_t known = table.fds.size();
    for (uint64_t number : numbers) {
      if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
      FdFact fd{static_cast<int32_t>(number), 0};
      auto end = table.fds.begin() + static_cast<ptrdiff_t>(known);
      if (std::binary_search(table.fds.begin(), end, fd, byNumber)) continue;
      if (!readLinkOf(fdDirectory.get(), fd, rings, buffers)) {
        noteFailure(facts, errno);
        whole = false;
        continue;
      }
      table.fds.push_back(fd);
    }
    std::sort(table.fds.begin(), table.fds.end(), byNumber);
    if (whole) return true;
  }
  return false;
}

/// Reads into `table` the sockets registered with its io_uring instances, the descriptors
/// `rings` (those it still holds: it may have been listed again since), through the thread or
/// process whose directory is `taskFd`; kMostRingsRead of them and kMostRingBytes of their
/// fdinfo at most.
void readRegistered(int taskFd, uint64_t tid, std::vector<int32_t>& rings, DescriptorTable& table,
                    ReaderBuffers& buffers) {
  std::sort(rings.begin(), rings.end());
  rings.erase(std::unique(rings.begin(), rings.end()), rings.end());
  size_t budget = kMostRingBytes;
  size_t read = 0;
  for (int32_t ring : rings) {
    if (read == kMostRingsRead || budget == 0) break;
    if (!std::binary_search(table.fds.begin(), table.fds.end(), FdFact{ring, 0}, byNumber)) {
      continue;
    }
    ++read;
    if (buffers.rings != nullptr) {
      buffers.rings->read(taskFd, static_cast<int32_t>(tid), ring, budget, table.registered);
    } else {
      readRegisteredSockets(taskFd, ring, budget, table.registered);
    }
  }
  std::sort(table.registered.begin(), table.registered.end());
  table.registered.erase(std::unique(table.registered.begin(), table.registered.end()),
                         table.registered.end());
}

/// What is still to be read of a process, one thread after another; what a thread read
/// before it ended stays.
struct Wanted {
  bool exe = true;
  bool descriptors = true;
  bool unit = false;
  /// What names the unit of the control-group file (set where `unit` is).
  const UnitSource* units = nullptr;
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
bool readDescriptors(int threadFd, uint64_t tid, Wanted& wanted, ProcessFacts& facts,
                     ReaderBuffers& buffers) {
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
  // A listing that misses what the kernel counts may have missed a descriptor that moved.
  bool counted = table->fds.empty() && countAgrees(fdDirectory.get(), numbers.size());
  size_t known = table->fds.size();
  std::vector<int32_t> rings;
  for (uint64_t number : numbers) {
    if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
    FdFact fd{static_cast<int32_t>(number), 0};
    if (!readLinkOf(fdDirectory.get(), fd, rings, buffers)) {
      // Closed since the listing, or the thread has given the table up.
      noteFailure(facts, errno);
      wanted.unread.push_back(number);
      continue;
    }
    table->fds.push_back(fd);
  }
  // A link read after the listing shows that the thread held the table until the listing
  // ended: the listing is whole. Any other is made again through the next thread.
  if (!wanted.table && !failed && !table->fds.empty()) wanted.table = table;
  if (!wanted.table) wanted.unread.clear();
  if (known > 0) std::sort(table->fds.begin(), table->fds.end(), byNumber);  // several threads'
  // A descriptor that vanished, or that the listing missed, may have moved to another number.
  if (wanted.table && known == 0 && (!wanted.unread.empty() || !counted) &&
      relistDescriptors(threadFd, *table, rings, facts, buffers)) {
    wanted.unread.clear();
  }
  if (!rings.empty()) readRegistered(threadFd, tid, rings, *table, buffers);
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
bool readThrough(int threadFd, uint64_t tid, Wanted& wanted, ProcessFacts& facts,
                 ReaderBuffers& buffers) {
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
                 readDescriptors(threadFd, tid, wanted, facts, buffers);
    bool named = !facts.hasSockets() || !facts.networkNamespace.empty() ||
                 readNetworkNamespace(threadFd, facts, buffers);
    descriptorsFailed = !whole || !named;
    if (!descriptorsFailed) wanted.descriptors = false;
  }
  if (wanted.unit) {
    std::string longer;
    if (std::optional<std::string_view> text =
            readFileInFull(threadFd, "cgroup", buffers, longer)) {
      std::optional<ServiceUnit> unit = wanted.units->unitNamedBy(*text);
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
void noteReadThrough(ProcessFacts& facts, uint64_t tid, const StatFields& stat) {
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
    noteReadThrough(facts, static_cast<uint64_t>(pid), main);
    return;
  }
  if (main.running()) {
    if (readThrough(processFd, static_cast<uint64_t>(pid), wanted, facts, buffers)) {
      noteReadThrough(facts, static_cast<uint64_t>(pid), main);
      return;
    }
  }
  wanted.deferAbove.reset();  // only the main thread's listing is compared with the others
  // The other threads are read at once, and their stat lines after: a thread may have little
  // time left (reading its stat line takes as long as reading its table), and what failed is
  // trusted only from one that runs after it failed in any case.
  bool read = forEachThread(processFd, static_cast<uint64_t>(pid), buffers,
                            [&](int threadFd, uint64_t tid) {
                              if (!readThrough(threadFd, tid, wanted, facts, buffers)) {
                                return false;
                              }
                              if (auto stat = readStat(threadFd, "stat", buffers)) {
                                noteReadThrough(facts, tid, *stat);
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
  Descriptor process(openDirectory(rootFd, decimalName(name, static_cast<uint64_t>(pid))));
  if (process.get() >= 0) stat = readStat(process.get(), "stat", buffers);
  if (process.get() >= 0 && stat) return process;
  int error = errno;
  // ENOENT and ESRCH: the process has been reaped since it was listed.
  if (error == ENOENT || error == ESRCH) facts.gone = true;
  noteFailure(facts, error);
  return Descriptor();
}

}  // namespace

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
  Wanted wanted{.unit = facts.unitRead, .units = options.units, .deferAbove = options.deferAbove};
  readThroughRunningThread(process.get(), pid, *facts.stat, wanted, facts, buffers);
  if (facts.unit) options.units->found(*facts.unit);
  if (options.arguments) {
    if (std::optional<ArgumentText> arguments = readArguments(process.get())) {
      facts.arguments = std::make_shared<const ArgumentText>(std::move(*arguments));
    }
  }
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
  DescriptorListing listing{
      pid, now->startTicks, {}, countAgrees(fdDirectory.get(), numbers.size())};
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
    read.shortOfResources = probe.incomplete || isShortage(errno);
    for (size_t i = first; i < end; ++i) listing.fds[i].fd = -1;
    read.complete = false;
    return read;
  }
  for (size_t i = first; i < end; ++i) {
    FdFact& fd = listing.fds[i];
    if (!readLinkOf(fdDirectory.get(), fd, read.rings, buffers)) {
      // Closed since the listing, or the whole table has gone.
      read.shortOfResources = read.shortOfResources || isShortage(errno);
      read.complete = false;
      fd.fd = -1;
    }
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
  // A descriptor that vanished, or that the listing missed, may have moved to another number;
  // a failure for want of resources is no move.
  bool complete = read.complete && listing.counted;
  std::vector<int32_t> rings = read.rings;
  if (!complete && !read.shortOfResources) {
    complete = relistDescriptors(process.get(), *table, rings, facts, buffers) || read.complete;
  }
  if (!rings.empty()) {
    readRegistered(process.get(), static_cast<uint64_t>(listing.pid), rings, *table, buffers);
  }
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
  if (read.shortOfResources) facts.incomplete = true;
  facts.deferred = false;
  facts.descriptors = std::move(table);
  facts.networkNamespace = SharedText(networkNamespace);
  noteReadThrough(facts, static_cast<uint64_t>(listing.pid), *now);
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
  noteReadThrough(facts, static_cast<uint64_t>(pid), *now);
  if (table->hasSockets()) readNetworkNamespace(process.get(), facts, buffers);
  return true;
}

}  // namespace parentry
