#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/linux/procfs/command_line.h"
#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/sockets/kernel_socket_sources.h"
#include "platform/linux/systemd/service_units.h"
#include "platform/linux/systemd/unit_snapshot.h"

#ifndef PARENTRY_ASKED_BELOW
#define PARENTRY_ASKED_BELOW ::parentry::kAskedBelow
#endif

namespace parentry {
namespace {

// The inode number of the machine's own user namespace, fixed since Linux 3.8
// (PROC_USER_INIT_INO); every other namespace's number is allocated from 0xF0000000 up.
constexpr uint64_t kInitialUserNamespace = 0xEFFFFFFD;

bool isFileSystem(int fd, decltype(statfs::f_type) magic) {
  struct statfs fs {};
  return fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == magic;
}

/// Whether `rootFd` is the /proc of this process's pid namespace.
bool isOwnProc(int rootFd) {
  char target[32];
  std::optional<std::string_view> self = readLinkInto(rootFd, "self", target, sizeof target);
  return isFileSystem(rootFd, PROC_SUPER_MAGIC) && self && *self == std::to_string(::getpid());
}

}  // namespace

LinuxPlatform::LinuxPlatform(const std::string& procRoot, long clockTicks, unsigned threads,
                             std::unique_ptr<SocketSources> sources, size_t askedBelow)
    : root_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      live_(isOwnProc(root_.get())),
      clockTicks_(clockTicks > 0 ? clockTicks : ::sysconf(_SC_CLK_TCK)),
      threads_(threads > 0 ? threads : suitableWorkers()),
      sources_(sources ? std::move(sources) : std::make_unique<KernelSocketSources>(root_.get())),
      askedBelow_(askedBelow),
      processes_(root_.get()),
      sockets_(*sources_, askedBelow),
      units_(isFileSystem(root_.get(), PROC_SUPER_MAGIC) && systemdRunning()) {}

std::vector<int32_t> LinuxPlatform::listAllPids() {
  // The control groups are walked while the process table is listed and read, and the
  // managers answer about their units while the rest is read: the units cost the run little
  // more than the walk's last reads and the managers' last answer.
  std::unique_ptr<UnitSnapshot> units;
  if (units_) units = std::make_unique<UnitSnapshot>(root_.get());
  sockets_ = NamespaceSockets(*sources_, askedBelow_);
  std::jthread ahead = readOwnNamespaceAhead();
  // The pool's threads end with the snapshot, and what they left open with them.
  WorkerPool pool(threads_);
  ProcessTable processes = ProcessTable::read(root_.get(), pool, live_, units.get());
  if (units) units->allRead(processes, threads_);
  if (ahead.joinable()) ahead.join();
  for (int32_t pid : processes.pids()) sockets_.add(pid, processes.factsOf(pid));
  sockets_.readAll(pool);
  if (units) units->awaitFiles();
  // The table reads a process it was not listed with as the units say: both go together.
  processes_ = std::move(processes);
  unitSnapshot_ = std::move(units);
  notRead_.reset();
  return processes_.pids();
}

std::jthread LinuxPlatform::readOwnNamespaceAhead() {
  // The dumps of a namespace take milliseconds however few sockets it holds (they walk the
  // kernel's whole tables): those of the namespace the tool runs in, where they are to be read
  // at all (it holds enough sockets not to ask each), run while the processes are read, on
  // threads of their own.
  if (!live_) return {};
  std::optional<OwnNamespace> own = sources_->own();
  if (!own || own->sockets < askedBelow_) return {};
  unsigned processors = usableProcessors();
  unsigned threads =
      std::clamp(processors > threads_ ? processors - threads_ : 1, 1u, kPiecesOfANamespace);
  // Where no processor is left beside the pool's, the walk of the kernel's table of connections
  // is left until the processes show whether it is needed.
  bool otherLater = processors <= threads_;
  try {
    return std::jthread([this, ns = std::move(own->ns), threads, otherLater] {
      WorkerPool pool(threads);
      sockets_.readAhead(ns, pool, otherLater);
    });
  } catch (const std::system_error&) {  // no thread to be had: the namespace is read later
    return {};
  }
}

std::optional<ServiceUnit> LinuxPlatform::serviceUnit(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  return unitSnapshot_ ? unitSnapshot_->unitOf(pid, facts) : std::nullopt;
}

BsdRecord LinuxPlatform::bsdInfo(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  if (facts.gone) return BsdRecord::gone();
  std::optional<uint64_t> bootTime = processes_.bootTime();
  if (!facts.stat || !facts.uid || !bootTime) return std::nullopt;
  proc_bsdinfo record{};
  record.pbi_ppid = facts.stat->ppid;
  record.pbi_uid = *facts.uid;
  // Every start is the same whole-second boot time plus the process's ticks; a tick (1/100 s
  // as user space counts them) lasts a microsecond or more, so the instants order exactly as
  // the ticks do and are equal only for the same tick.
  auto ticksPerSecond = static_cast<uint64_t>(clockTicks_);
  record.pbi_start_tvsec = *bootTime + facts.stat->startTicks / ticksPerSecond;
  record.pbi_start_tvusec = facts.stat->startTicks % ticksPerSecond * 1'000'000 / ticksPerSecond;
  if (facts.stat->flags & kTaskKernelThread) {
    record.pbi_flags = kProcFlagSystem;
    const std::string& name = facts.stat->name;
    std::memcpy(record.pbi_comm, name.data(), std::min(name.size(), sizeof record.pbi_comm));
    std::memcpy(record.pbi_name, name.data(), std::min(name.size(), sizeof record.pbi_name));
  }
  return record;
}

std::optional<std::string> LinuxPlatform::executablePath(int32_t pid) {
  return processes_.factsOf(pid).exe;
}

std::optional<std::vector<std::string>> LinuxPlatform::arguments(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  if (!facts.stat) return std::nullopt;
  return readCommandLine(root_.get(), pid, facts.stat->startTicks);
}

std::vector<proc_fdinfo> LinuxPlatform::descriptors(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  std::vector<proc_fdinfo> entries;
  if (!facts.descriptors) return entries;
  entries.reserve(facts.descriptors->fds.size());
  for (const FdFact& fd : facts.descriptors->fds) {
    entries.push_back({fd.fd, fd.socketInode != 0 ? kProxFdTypeSocket : kProxFdTypeVnode});
  }
  return entries;
}

std::optional<socket_fdinfo> LinuxPlatform::socketInfo(int32_t pid, int32_t fd) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  uint64_t inode = facts.socketInodeOf(fd);
  if (inode == 0) return std::nullopt;
  std::optional<SocketFact> fact = sockets_.find(pid, facts, fd, inode);
  if (!fact) return std::nullopt;
  return toRecord(*fact);
}

std::optional<int32_t> LinuxPlatform::descriptorsSharedWith(int32_t pid) {
  return processes_.factsOf(pid).sharesWith;
}

void LinuxPlatform::snapshotRecorded() {
  notRead_ = processesNotRead();
  processes_ = ProcessTable(root_.get(), unitSnapshot_.get());
  sockets_ = NamespaceSockets(*sources_);
}

size_t LinuxPlatform::processesNotRead() {
  if (notRead_) return *notRead_;
  std::unordered_set<int32_t> unread(sockets_.notAsked().begin(), sockets_.notAsked().end());
  for (int32_t pid : processes_.pids()) {
    if (processes_.factsOf(pid).incomplete) unread.insert(pid);
  }
  return unread.size();
}

bool LinuxPlatform::inInitialUserNamespace() const {
  // A file system mounted over /proc (in a user and mount namespace of one's own) could show
  // anything, an identity uid_map included; procfs and nsfs speak for the kernel. And the
  // machine's own user namespace is told by its number, not by comparison with pid 1's, which
  // in a container shares the container's namespace.
  if (!isFileSystem(root_.get(), PROC_SUPER_MAGIC)) return false;
  Descriptor user(::openat(root_.get(), "self/ns/user", O_RDONLY | O_CLOEXEC));
  struct stat identity {};
  return isFileSystem(user.get(), NSFS_MAGIC) && ::fstat(user.get(), &identity) == 0 &&
         identity.st_ino == kInitialUserNamespace;
}

std::string LinuxPlatform::userName() {
  return inInitialUserNamespace() ? PosixPlatform::userName() : std::string();
}

bool LinuxPlatform::becomeRoot() { return inInitialUserNamespace() && PosixPlatform::becomeRoot(); }

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  // Every process read and every socket asked takes a few descriptors at once, on every thread:
  // the soft limit is no reason to read less than the hard one allows.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
      descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  return std::make_unique<LinuxPlatform>("/proc", 0, PARENTRY_READ_THREADS, nullptr,
                                         PARENTRY_ASKED_BELOW);
}

}  // namespace parentry
