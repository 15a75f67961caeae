// The service units of one snapshot, where systemd runs the machine: the walk of the control
// groups (unit_membership.h), made on a thread of its own while the process table is listed
// and read, and the questions to the managers about each unit found (service_units.h), answered
// meanwhile. What the walk says of a process read before it was done stands once that is known
// to be the same process still, after it. Where no thread can be started, the walk is made before
// the table is read, and the checks after it, on the calling thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/procfs/process_reader.h"
#include "platform/linux/procfs/process_table.h"
#include "platform/linux/systemd/service_units.h"
#include "platform/linux/systemd/unit_membership.h"

namespace parentry {

class UnitSnapshot : public UnitSource {
 public:
  /// What walks the machine's groups, given the /proc root and the tool's start ticks.
  using Walk = std::function<std::optional<UnitMembership>(int procRootFd, uint64_t startTicks)>;

  /// Starts `walk` (on a thread of its own; without one, walks before returning) below the
  /// /proc root `procRootFd` (not owned), and the questions to the managers through `files`.
  UnitSnapshot(int procRootFd, std::shared_ptr<UnitFileSource> files,
               Walk walk = UnitMembership::read);
  /// Waits for the walk, and for the answers for at most the budget.
  ~UnitSnapshot() override;
  UnitSnapshot(const UnitSnapshot&) = delete;
  UnitSnapshot& operator=(const UnitSnapshot&) = delete;

  bool settled() const override;
  /// Before the walk is done, the file of every process it cannot vouch for; after, the file
  /// of every process the walk does not place (unit_membership.h); every process's where the
  /// tool's own start is unknown.
  bool needsOwnFile(int32_t pid, const std::optional<StatFields>& stat,
                    bool settled) const override;
  /// As the text of /proc/PID/cgroup names it (cgroup_unit.h).
  std::optional<ServiceUnit> unitNamedBy(std::string_view text) const override;
  void found(const ServiceUnit& unit) override;

  /// Every process of `table` has been read: once the walk is done, each process read before
  /// it is checked (on up to `workers` threads, while the caller goes on; without a thread,
  /// before returning), and from then the answers are awaited for at most the questions' budget.
  void allRead(const ProcessTable& table, unsigned workers);
  /// Waits for the checks and the answers; then unitOf() gives the units and their files.
  void awaitFiles();
  /// The unit of process `pid`, whose facts are `facts`: as its own file named it where that
  /// was read, else as the walk found it (none for a process read before it was done that has
  /// ended since); with its file, if its manager named one.
  std::optional<ServiceUnit> unitOf(int32_t pid, const ProcessFacts& facts) const;
  /// The units whose managers could not be asked about them in time, by manager.
  const std::vector<UnitsNotAsked>& notAsked() const { return notAsked_; }

 private:
  /// The unit of `pid`, read before the walk was done, if it is still the process that started
  /// at `startTicks`: as the walk found it, or as its own file names it now.
  std::optional<ServiceUnit> check(int32_t pid, uint64_t startTicks, ReaderBuffers& buffers);

  int procRootFd_;
  std::optional<uint64_t> startTicks_;  // the tool's own; none: every process's file is read
  UnitFileQuestions questions_;
  std::optional<UnitMembership> membership_;  // none: every process's file is read
  std::atomic<bool> settled_{false};
  std::thread walker_;
  std::thread checker_;  // started by allRead()
  std::unordered_map<int32_t, std::optional<ServiceUnit>> checked_;
  std::unordered_map<std::string, std::string> files_;  // by ServiceUnit::key()
  std::vector<UnitsNotAsked> notAsked_;
};

}  // namespace parentry
