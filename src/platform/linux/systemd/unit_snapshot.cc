#include "platform/linux/systemd/unit_snapshot.h"

#include <fcntl.h>

#include <string_view>

#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/systemd/cgroup_unit.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

// Fewer checks than this per thread are not worth a thread.
constexpr size_t kChecksPerThread = 64;

/// The start ticks of the tool's own process, from its stat line below the /proc root.
std::optional<uint64_t> ownStartTicks(int procRootFd) {
  std::optional<std::string> line = readWholeFile(procRootFd, "self/stat");
  std::optional<StatFields> stat = line ? parseStatLine(*line) : std::nullopt;
  return stat ? std::optional<uint64_t>(stat->startTicks) : std::nullopt;
}

}  // namespace

UnitSnapshot::UnitSnapshot(int procRootFd, std::shared_ptr<UnitFileSource> files, Walk walk)
    : procRootFd_(procRootFd),
      startTicks_(ownStartTicks(procRootFd)),
      questions_(std::move(files)) {
  if (!startTicks_) {
    settled_.store(true, std::memory_order_release);
    return;
  }
  auto walkAll = [this, walk = std::move(walk)] {
    membership_ = walk(procRootFd_, *startTicks_);
    settled_.store(true, std::memory_order_release);
    // All at once: the questions go out together, and the answers come while the table is read.
    if (membership_) {
      for (const ServiceUnit& unit : membership_->units()) questions_.ask(unit);
    }
  };
  // Where no thread can be started, the walk is made before the table is read.
  if (!startThread(walker_, walkAll)) walkAll();
}

UnitSnapshot::~UnitSnapshot() {
  if (checker_.joinable()) checker_.join();
  if (walker_.joinable()) walker_.join();
}

bool UnitSnapshot::settled() const { return settled_.load(std::memory_order_acquire); }

bool UnitSnapshot::needsOwnFile(int32_t pid, const std::optional<StatFields>& stat,
                                bool settled) const {
  if (!startTicks_) return true;
  if (!settled) return !UnitMembership::canVouchFor(stat, *startTicks_);
  return !membership_ || membership_->readsOwnFile(pid, stat);
}

std::optional<ServiceUnit> UnitSnapshot::unitNamedBy(std::string_view text) const {
  return unitOfCgroupFile(text);
}

void UnitSnapshot::found(const ServiceUnit& unit) { questions_.ask(unit); }

void UnitSnapshot::allRead(const ProcessTable& table, unsigned workers) {
  std::vector<std::pair<int32_t, uint64_t>> unchecked;
  for (size_t i = 0; i < table.pids().size(); ++i) {
    const ProcessFacts& facts = table.factsAt(i);
    if (!facts.unitRead && !facts.unitSettled && facts.stat) {
      unchecked.emplace_back(table.pids()[i], facts.stat->startTicks);
    }
  }
  // While the caller goes on (to the sockets), as the walker's last work; where no thread can
  // be started, before it goes on.
  auto checkAll = [this, workers, unchecked = std::move(unchecked)] {
    if (walker_.joinable()) walker_.join();
    std::vector<std::optional<ServiceUnit>> units(unchecked.size());
    unsigned threads = static_cast<unsigned>(
        std::min<size_t>(workers, std::max<size_t>(1, unchecked.size() / kChecksPerThread)));
    std::vector<ReaderBuffers> buffers(threads);
    runInParallel(unchecked.size(), threads, [&](size_t i, unsigned worker) {
      units[i] = check(unchecked[i].first, unchecked[i].second, buffers[worker]);
    });
    for (size_t i = 0; i < unchecked.size(); ++i) checked_.emplace(unchecked[i].first, units[i]);
    questions_.allAsked();
  };
  if (!startThread(checker_, checkAll)) checkAll();
}

std::optional<ServiceUnit> UnitSnapshot::check(int32_t pid, uint64_t startTicks,
                                               ReaderBuffers& buffers) {
  // Ended since, where not: the walk may have listed another process under its pid.
  std::string name = std::to_string(pid);
  std::optional<StatFields> stat = readStat(procRootFd_, (name + "/stat").c_str(), buffers);
  if (!stat || stat->startTicks != startTicks) return std::nullopt;
  // Alive from before the walk until now: it listed this very process.
  if (membership_ && !membership_->readsOwnFile(pid, stat)) return membership_->unitOf(pid);
  // Its own file, through a handle of the process that is still the one read.
  Descriptor process(::openat(procRootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process.get() < 0 || !startedAt(process.get(), "stat", startTicks)) return std::nullopt;
  std::string longer;
  std::optional<std::string_view> text = readFileInFull(process.get(), "cgroup", buffers, longer);
  if (!text) return std::nullopt;
  std::optional<ServiceUnit> unit = unitOfCgroupFile(*text);
  if (unit) found(*unit);
  return unit;
}

void UnitSnapshot::awaitFiles() {
  if (checker_.joinable()) checker_.join();
  UnitFileAnswers answers = questions_.answers();
  for (ServiceUnit& unit : answers.units) {
    if (unit.file) files_.emplace(unit.key(), std::move(*unit.file));
  }
  notAsked_ = std::move(answers.notAsked);
  if (membership_) membership_->giveFiles(files_);
}

std::optional<ServiceUnit> UnitSnapshot::unitOf(int32_t pid, const ProcessFacts& facts) const {
  std::optional<ServiceUnit> unit;
  if (facts.unitSettled && !facts.unitRead) return membership_ ? membership_->unitOf(pid) : unit;
  if (facts.unitRead) {
    if (facts.unit) unit = *facts.unit;
  } else if (auto checked = checked_.find(pid); checked != checked_.end()) {
    unit = checked->second;
  }
  if (unit) {
    auto file = files_.find(unit->key());
    if (file != files_.end()) unit->file = file->second;
  }
  return unit;
}

}  // namespace parentry
