#include "platform/linux/linux_platform.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/linux/procfs/command_line.h"
#include "platform/posix/descriptor.h"

#ifndef PARENTRY_READ_THREADS
#define PARENTRY_READ_THREADS 0
#endif
#ifndef PARENTRY_SOCKETS_TO_READ_A_NAMESPACE
#define PARENTRY_SOCKETS_TO_READ_A_NAMESPACE ::parentry::kSocketsToReadANamespace
#endif

namespace parentry {

LinuxPlatform::LinuxPlatform(LinuxEnvironment env) : env_(std::move(env)) {}

template <class Answer>
auto LinuxPlatform::fromSnapshot(int32_t pid, Answer answer) {
  if (snapshot_) {
    const ProcessTable& processes = snapshot_->processes();
    if (std::optional<size_t> position = processes.positionOf(pid, next_)) {
      next_ = *position + 1;
      return answer(*snapshot_, processes.factsAt(*position));
    }
  }
  LinuxSnapshot alone = LinuxSnapshot::readAlone(env_, pid);
  return answer(alone, alone.processes().factsAt(0));
}

std::vector<int32_t> LinuxPlatform::listAllPids() {
  snapshot_.reset();
  snapshot_ = LinuxSnapshot::read(env_, std::exchange(argumentsWanted_, false));
  next_ = 0;
  notRead_ = snapshot_->processesNotRead();
  unitsNotAsked_ = snapshot_->unitsNotAsked();
  return snapshot_->processes().pids();
}

BsdRecord LinuxPlatform::bsdInfo(int32_t pid) {
  return fromSnapshot(pid, [&](const LinuxSnapshot& snapshot, const ProcessFacts& facts) {
    if (facts.gone) return BsdRecord::gone();
    std::optional<uint64_t> bootTime = snapshot.processes().bootTime();
    if (!facts.stat || !facts.uid || !bootTime) return BsdRecord();
    proc_bsdinfo record{};
    record.pbi_ppid = facts.stat->ppid;
    record.pbi_uid = *facts.uid;
    // Every start is the same whole-second boot time plus the process's ticks; a tick (1/100 s
    // as user space counts them) lasts a microsecond or more, so the instants order exactly as
    // the ticks do and are equal only for the same tick.
    auto ticksPerSecond = static_cast<uint64_t>(env_.clockTicks);
    record.pbi_start_tvsec = *bootTime + facts.stat->startTicks / ticksPerSecond;
    record.pbi_start_tvusec = facts.stat->startTicks % ticksPerSecond * 1'000'000 / ticksPerSecond;
    if (facts.stat->flags & kTaskKernelThread) {
      record.pbi_flags = kProcFlagSystem;
      const std::string& name = facts.stat->name;
      std::memcpy(record.pbi_comm, name.data(), std::min(name.size(), sizeof record.pbi_comm));
      std::memcpy(record.pbi_name, name.data(), std::min(name.size(), sizeof record.pbi_name));
    }
    return BsdRecord(record);
  });
}

std::optional<std::string> LinuxPlatform::executablePath(int32_t pid) {
  return fromSnapshot(pid,
                      [](const LinuxSnapshot&, const ProcessFacts& facts) { return facts.exe; });
}

std::optional<ArgumentText> LinuxPlatform::arguments(int32_t pid) {
  return fromSnapshot(pid, [&](const LinuxSnapshot&, const ProcessFacts& facts) {
    if (facts.arguments) return std::optional(*facts.arguments);
    if (!facts.stat) return std::optional<ArgumentText>();
    return readCommandLine(env_.procRoot.get(), pid, facts.stat->startTicks);
  });
}

void LinuxPlatform::argumentsOfAllWanted() { argumentsWanted_ = true; }

std::vector<proc_fdinfo> LinuxPlatform::descriptors(int32_t pid) {
  return fromSnapshot(pid, [](const LinuxSnapshot&, const ProcessFacts& facts) {
    std::vector<proc_fdinfo> entries;
    if (!facts.descriptors) return entries;
    entries.reserve(facts.descriptors->fds.size());
    for (const FdFact& fd : facts.descriptors->fds) {
      entries.push_back({fd.fd, fd.socketInode != 0 ? kProxFdTypeSocket : kProxFdTypeVnode});
    }
    return entries;
  });
}

std::optional<socket_fdinfo> LinuxPlatform::socketInfo(int32_t pid, int32_t fd) {
  return fromSnapshot(pid, [&](const LinuxSnapshot& snapshot, const ProcessFacts& facts) {
    uint64_t inode = facts.socketInodeOf(fd);
    std::optional<SocketFact> fact =
        inode != 0 ? snapshot.socketOf(pid, facts, inode) : std::nullopt;
    std::optional<socket_fdinfo> record;  // filled where it is returned: 792 bytes
    if (fact) fillRecord(*fact, record.emplace());
    return record;
  });
}

std::vector<socket_fdinfo> LinuxPlatform::socketsHeldWithoutDescriptor(int32_t pid) {
  return fromSnapshot(pid, [&](const LinuxSnapshot& snapshot, const ProcessFacts& facts) {
    std::vector<socket_fdinfo> records;
    if (!facts.descriptors) return records;
    for (uint32_t inode : facts.descriptors->registered) {
      if (std::optional<SocketFact> fact = snapshot.socketOf(pid, facts, inode)) {
        records.push_back(toRecord(*fact));
      }
    }
    return records;
  });
}

std::vector<socket_fdinfo> LinuxPlatform::socketsHeldByNoProcess() {
  std::vector<socket_fdinfo> records;
  if (!snapshot_) return records;
  for (const SocketFact& fact : snapshot_->socketsHeldByNoProcess()) {
    records.push_back(toRecord(fact));
  }
  return records;
}

std::optional<ServiceUnit> LinuxPlatform::serviceUnit(int32_t pid) {
  return fromSnapshot(pid, [&](const LinuxSnapshot& snapshot, const ProcessFacts& facts) {
    return snapshot.unitOf(pid, facts);
  });
}

std::optional<int32_t> LinuxPlatform::descriptorsSharedWith(int32_t pid) {
  return fromSnapshot(
      pid, [](const LinuxSnapshot&, const ProcessFacts& facts) { return facts.sharesWith; });
}

void LinuxPlatform::snapshotRecorded() { snapshot_.reset(); }

size_t LinuxPlatform::processesNotRead() { return notRead_; }

std::vector<UnitsNotAsked> LinuxPlatform::serviceUnitsNotAsked() { return unitsNotAsked_; }

std::string LinuxPlatform::userName() {
  return env_.machineUserNamespace ? PosixPlatform::userName() : std::string();
}

bool LinuxPlatform::becomeRoot() {
  return env_.machineUserNamespace && PosixPlatform::becomeRoot();
}

std::unique_ptr<Platform> makeSystemPlatform() {
  guardStandardDescriptors();
  useMachineTimeZone();
  // Every process read and every socket asked takes a few descriptors at once, on every thread:
  // the soft limit is no reason to read less than the hard one allows.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
      descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  // The snapshot is read on several threads, each allocating from an arena of its own, whose
  // freed memory only that arena reuses; the sockets of a large namespace come in tables of
  // megabytes. Tables of a mebibyte or more are mapped for themselves, and given back when they
  // go: otherwise the allocator raises that bound to the largest table freed (up to 32 MiB), and
  // the tables of every thread stay resident beside the records and leaves made after them
  // (100,000 sockets: a peak of 25 to 28 MB, where it is 21.7 MB so).
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return std::make_unique<LinuxPlatform>(
      systemEnvironment(PARENTRY_READ_THREADS, PARENTRY_SOCKETS_TO_READ_A_NAMESPACE));
}

}  // namespace parentry
