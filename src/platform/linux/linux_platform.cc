#include "platform/posix/descriptor.h"
#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <thread>

#include "platform/linux/command_line.h"
#include "platform/linux/socket_diag.h"
#include "platform/linux/socket_query.h"
#include "platform/linux/worker_pool.h"

namespace parentry {
namespace {

// Reading /proc is waiting on the kernel: two threads per processor still gain (measured with
// bench/pool_size.sh), and beyond eight nothing more does.
constexpr unsigned kThreadsPerProcessor = 2;
constexpr unsigned kMostThreads = 8;
// Fewer processes than this per thread are not worth a thread.
constexpr size_t kProcessesPerThread = 64;

/// The text tables of /proc/PID/net, and which socket-diagnostics dump covers each.
struct Table {
  const char* name;
  int32_t family;
  TableKind kind;
  std::optional<DiagDump> dump;
};
constexpr std::array<Table, 10> kTables = {{
    {"tcp", kDarwinAfInet, TableKind::kTcp, DiagDump::kTcp},
    {"tcp6", kDarwinAfInet6, TableKind::kTcp, DiagDump::kTcp},
    {"udp", kDarwinAfInet, TableKind::kUdp, DiagDump::kUdp4},
    {"udp6", kDarwinAfInet6, TableKind::kUdp, DiagDump::kUdp6},
    {"udplite", kDarwinAfInet, TableKind::kUdp, DiagDump::kUdpLite4},
    {"udplite6", kDarwinAfInet6, TableKind::kUdp, DiagDump::kUdpLite6},
    {"raw", kDarwinAfInet, TableKind::kRaw, std::nullopt},
    {"raw6", kDarwinAfInet6, TableKind::kRaw, std::nullopt},
    {"icmp", kDarwinAfInet, TableKind::kUdp, std::nullopt},
    {"icmp6", kDarwinAfInet6, TableKind::kUdp, std::nullopt},
}};
constexpr std::array<DiagDump, 5> kDumps = {DiagDump::kTcp, DiagDump::kUdp4, DiagDump::kUdp6,
                                            DiagDump::kUdpLite4, DiagDump::kUdpLite6};

/// The whole content of `name` below `directoryFd`, or nothing.
std::optional<std::string> readWhole(int directoryFd, const std::string& name) {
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

/// Whether this thread was left in another network namespace (it could not come back).
thread_local bool displaced = false;

/// The processors this process may run on (its affinity, not merely the machine's count).
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

/// Gives a worker thread (not the calling one, worker 0) a descriptor table of its own: the
/// workers open and close thousands of descriptors, and one shared table makes them queue on
/// its lock.
void ownDescriptorTable(unsigned worker) {
  thread_local bool own = false;
  if (worker == 0 || own) return;
  own = ::unshare(CLONE_FILES) == 0;
}

}  // namespace

LinuxPlatform::LinuxPlatform(const std::string& procRoot, long clockTicks, unsigned threads)
    : rootFd_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      clockTicks_(clockTicks > 0 ? clockTicks : ::sysconf(_SC_CLK_TCK)),
      threads_(threads > 0 ? threads
                           : std::clamp(kThreadsPerProcessor * usableProcessors(), 1u, kMostThreads)) {
  struct statfs fileSystem {};
  realProc_ = rootFd_ >= 0 && ::fstatfs(rootFd_, &fileSystem) == 0 &&
              fileSystem.f_type == PROC_SUPER_MAGIC;
  if (realProc_) {
    ownNamespace_ = ::openat(rootFd_, "thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    char target[256];
    ownNamespaceName_ = readLinkInto(rootFd_, "thread-self/ns/net", target, sizeof target)
                            .value_or(std::string_view());
  }
}

LinuxPlatform::~LinuxPlatform() {
  if (ownNamespace_ >= 0) ::close(ownNamespace_);
  if (rootFd_ >= 0) ::close(rootFd_);
}

std::vector<int32_t> LinuxPlatform::listAllPids() {
  std::vector<int32_t> pids;
  if (rootFd_ < 0) return pids;
  {
    Descriptor listing(::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return pids;
    for (uint64_t pid : numericEntries(listing.get(), buffers_)) {
      if (pid != 0 && pid <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        pids.push_back(static_cast<int32_t>(pid));
      }
    }
  }

  // Every process, then every network namespace they hold sockets in, each on its own.
  unsigned workers = static_cast<unsigned>(
      std::min<size_t>(threads_, std::max<size_t>(1, pids.size() / kProcessesPerThread)));
  std::vector<ProcessFacts> read(pids.size());
  std::vector<ReaderBuffers> buffers(workers);
  runInParallel(pids.size(), workers, [&](size_t i, unsigned worker) {
    ownDescriptorTable(worker);
    read[i] = readProcess(rootFd_, pids[i], buffers[worker]);
  });
  processes_.clear();
  namespaces_.clear();
  namespaceByName_.clear();
  elsewhere_.clear();
  processes_.reserve(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    ProcessFacts& facts = processes_.insert_or_assign(pids[i], std::move(read[i])).first->second;
    namespaceOf(facts, pids[i]);
  }
  runInParallel(namespaces_.size(), threads_, [&](size_t i, unsigned worker) {
    ownDescriptorTable(worker);
    readNamespace(*namespaces_[i]);
  });
  return pids;
}

const ProcessFacts& LinuxPlatform::factsOf(int32_t pid) {
  auto found = processes_.find(pid);
  if (found != processes_.end()) return found->second;
  return processes_.emplace(pid, readProcess(rootFd_, pid, buffers_)).first->second;
}

LinuxPlatform::Namespace* LinuxPlatform::namespaceOf(const ProcessFacts& facts, int32_t pid) {
  if (!facts.hasSockets()) return nullptr;
  // Where the link cannot be read, the process stands alone.
  std::string name =
      facts.networkNamespace.empty() ? "pid " + std::to_string(pid) : facts.networkNamespace;
  auto known = namespaceByName_.find(name);
  if (known != namespaceByName_.end()) return known->second;
  auto ns = std::make_unique<Namespace>();
  ns->name = name;
  ns->member = pid;
  Namespace* made = ns.get();
  namespaces_.push_back(std::move(ns));
  namespaceByName_.emplace(std::move(name), made);
  return made;
}

void LinuxPlatform::readTables(Namespace& ns, const std::string& netDirectory, bool all) const {
  for (const Table& table : kTables) {
    if (!all && table.dump) continue;
    if (auto text = readWhole(rootFd_, netDirectory + "/" + table.name)) {
      parseSocketTable(*text, table.family, table.kind, ns.sockets);
    }
  }
}

void LinuxPlatform::readNamespace(Namespace& ns) const {
  ns.read = true;
  if (realProc_ && ns.name.starts_with("net:[")) {
    // Entered through one of its processes; it must still be the namespace its link named.
    std::string member = std::to_string(ns.member);
    Descriptor handle(::openat(rootFd_, (member + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat identity {};
    bool same = handle.get() >= 0 && ::fstat(handle.get(), &identity) == 0 &&
                "net:[" + std::to_string(identity.st_ino) + "]" == ns.name;
    bool own = ns.name == ownNamespaceName_ && !displaced;
    bool entered = !own && same && ownNamespace_ >= 0 && ::setns(handle.get(), CLONE_NEWNET) == 0;
    if (own || entered) {
      Descriptor diag(openDiagSocket());
      bool dumped[kDumps.size()] = {};
      for (size_t i = 0; i < kDumps.size(); ++i) {
        dumped[i] = diag.get() >= 0 && dumpSockets(diag.get(), kDumps[i], ns.sockets);
      }
      // What the interface does not cover, or would not give, comes from the text tables of
      // this thread's namespace.
      for (const Table& table : kTables) {
        if (table.dump && dumped[std::find(kDumps.begin(), kDumps.end(), *table.dump) - kDumps.begin()]) {
          continue;
        }
        if (auto text = readWhole(rootFd_, std::string("thread-self/net/") + table.name)) {
          parseSocketTable(*text, table.family, table.kind, ns.sockets);
        }
      }
      if (entered) displaced = ::setns(ownNamespace_, CLONE_NEWNET) != 0;
      return;
    }
  }
  readTables(ns, std::to_string(ns.member) + "/net", true);
}

std::optional<proc_bsdinfo> LinuxPlatform::bsdInfo(int32_t pid) {
  const ProcessFacts& facts = factsOf(pid);
  if (!facts.stat || !facts.uid) return std::nullopt;
  if (!bootTime_) {
    std::optional<std::string> procStat = readWhole(rootFd_, "stat");
    bootTime_ = procStat ? parseBootTime(*procStat) : std::nullopt;
  }
  if (!*bootTime_) return std::nullopt;
  proc_bsdinfo record{};
  record.pbi_ppid = facts.stat->ppid;
  record.pbi_uid = *facts.uid;
  record.pbi_start_tvsec =
      **bootTime_ + facts.stat->startTicks / static_cast<uint64_t>(clockTicks_);
  return record;
}

std::optional<std::string> LinuxPlatform::executablePath(int32_t pid) {
  return factsOf(pid).exe;
}

std::optional<std::vector<std::string>> LinuxPlatform::arguments(int32_t pid) {
  const ProcessFacts& facts = factsOf(pid);
  if (!facts.stat) return std::nullopt;
  return readCommandLine(rootFd_, pid, facts.stat->startTicks);
}

std::vector<proc_fdinfo> LinuxPlatform::descriptors(int32_t pid) {
  const ProcessFacts& facts = factsOf(pid);
  std::vector<proc_fdinfo> entries;
  entries.reserve(facts.fds.size());
  for (const FdFact& fd : facts.fds) {
    entries.push_back({fd.fd, fd.socketInode != 0 ? kProxFdTypeSocket : kProxFdTypeVnode});
  }
  return entries;
}

std::optional<socket_fdinfo> LinuxPlatform::socketInfo(int32_t pid, int32_t fd) {
  const ProcessFacts& facts = factsOf(pid);
  auto entry = std::lower_bound(facts.fds.begin(), facts.fds.end(), fd,
                                [](const FdFact& a, int32_t b) { return a.fd < b; });
  if (entry == facts.fds.end() || entry->fd != fd || entry->socketInode == 0) return std::nullopt;
  uint64_t inode = entry->socketInode;
  if (Namespace* ns = namespaceOf(facts, pid)) {
    if (!ns->read) readNamespace(*ns);
    if (auto found = ns->sockets.find(inode); found != ns->sockets.end()) {
      return toRecord(found->second);
    }
  }
  std::optional<SocketFact> fact = findElsewhere(pid, facts, fd, inode);
  if (!fact) return std::nullopt;
  return toRecord(*fact);
}

std::optional<SocketFact> LinuxPlatform::findElsewhere(int32_t pid, const ProcessFacts& facts,
                                                       int32_t fd, uint64_t inode) {
  if (auto known = elsewhere_.find(inode); known != elsewhere_.end()) return known->second;
  std::optional<SocketFact> result;
  // Kept from another namespace (a process that left it, a descriptor passed on).
  for (const auto& ns : namespaces_) {
    if (!ns->read) continue;
    if (auto found = ns->sockets.find(inode); found != ns->sockets.end()) {
      result = found->second;
      break;
    }
  }
  if (!result && !realProc_) {
    result = SocketFact{};  // a fixture's socket in no table: of another family
  } else if (!result && facts.stat) {
    // Of a namespace no process is in, or made during the run: the socket itself is asked.
    SocketFact asked;
    switch (querySocket(rootFd_, pid, facts.stat->startTicks, fd, inode, &asked)) {
      case SocketKind::kInternet:
        result = asked;
        break;
      case SocketKind::kOther:
        result = SocketFact{};
        break;
      case SocketKind::kUnknown:
        // Without the rights to ask it, a fresh read of the namespace may still list it.
        if (Namespace* ns = namespaceOf(facts, pid)) {
          Namespace fresh{ns->name, ns->member, false, {}};
          readNamespace(fresh);
          if (auto found = fresh.sockets.find(inode); found != fresh.sockets.end()) {
            result = found->second;
          }
        }
        break;
    }
  }
  elsewhere_.emplace(inode, result);
  return result;
}

bool LinuxPlatform::inInitialUserNamespace() const {
  // The machine's own namespace maps every id to itself; any other maps fewer or differently.
  std::optional<std::string> map = readWhole(rootFd_, "self/uid_map");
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

bool LinuxPlatform::becomeRoot() { return inInitialUserNamespace() && PosixPlatform::becomeRoot(); }

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  return std::make_unique<LinuxPlatform>("/proc", 0, PARENTRY_READ_THREADS);
}

}  // namespace parentry
