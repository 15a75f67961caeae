#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string_view>

#include "platform/linux/command_line.h"
#include "platform/linux/kernel_socket_sources.h"
#include "platform/linux/service_units.h"
#include "platform/linux/worker_pool.h"

namespace parentry {
namespace {

bool isProcFileSystem(int fd) {
  struct statfs fileSystem {};
  return fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

LinuxPlatform::LinuxPlatform(const std::string& procRoot, long clockTicks, unsigned threads,
                             std::unique_ptr<SocketSources> sources)
    : root_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      clockTicks_(clockTicks > 0 ? clockTicks : ::sysconf(_SC_CLK_TCK)),
      threads_(threads > 0 ? threads : suitableWorkers()),
      sources_(sources ? std::move(sources) : std::make_unique<KernelSocketSources>(root_.get())),
      processes_(root_.get()),
      sockets_(*sources_),
      units_(isProcFileSystem(root_.get()) && systemdRunning()) {}

std::vector<int32_t> LinuxPlatform::listAllPids() {
  // The managers are asked about each unit as soon as a process of it is read, and answer
  // while the rest is read: their answers cost the run little more than their last one.
  std::optional<UnitFileQuestions> questions;
  std::function<void(const ServiceUnit&)> onUnit;
  if (units_) {
    questions.emplace();
    onUnit = [&](const ServiceUnit& unit) { questions->ask(unit); };
  }
  processes_ = ProcessTable::read(root_.get(), threads_, onUnit);
  if (questions) questions->allAsked();
  sockets_ = NamespaceSockets(*sources_);
  for (int32_t pid : processes_.pids()) sockets_.add(pid, processes_.factsOf(pid));
  sockets_.readAll(threads_);
  unitFiles_.clear();
  if (questions) {
    for (ServiceUnit& unit : questions->answers()) {
      if (unit.file) unitFiles_.emplace(unit.key(), std::move(*unit.file));
    }
  }
  return processes_.pids();
}

std::optional<ServiceUnit> LinuxPlatform::serviceUnit(int32_t pid) {
  const std::unique_ptr<const ServiceUnit>& read = processes_.factsOf(pid).unit;
  std::optional<ServiceUnit> unit = read ? std::optional(*read) : std::nullopt;
  if (unit) {
    auto file = unitFiles_.find(unit->key());
    if (file != unitFiles_.end()) unit->file = file->second;
  }
  return unit;
}

std::optional<proc_bsdinfo> LinuxPlatform::bsdInfo(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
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

void LinuxPlatform::snapshotRecorded() {
  processes_ = ProcessTable(root_.get(), units_);
  sockets_ = NamespaceSockets(*sources_);
}

std::vector<proc_fdinfo> LinuxPlatform::descriptors(int32_t pid) {
  const ProcessFacts& facts = processes_.factsOf(pid);
  std::vector<proc_fdinfo> entries;
  entries.reserve(facts.fds.size());
  for (const FdFact& fd : facts.fds) {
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

bool LinuxPlatform::inInitialUserNamespace() const {
  // The machine's own namespace maps every id to itself; any other maps fewer or differently.
  std::optional<std::string> map = readWholeFile(root_.get(), "self/uid_map");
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
