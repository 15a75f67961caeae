#include "platform/linux/linux_snapshot.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/systemd/unit_snapshot.h"

namespace parentry {
namespace {

/// Starts reading the sockets of the namespace the tool runs in into `sockets`, on threads of
/// its own, when it holds enough of them to be read; no thread otherwise.
std::jthread readOwnNamespaceAhead(const LinuxEnvironment& env, NamespaceSockets& sockets) {
  // The dumps of a namespace take milliseconds however few sockets it holds (they walk the
  // kernel's whole tables): those of the namespace the tool runs in, where they are to be read
  // at all (it holds enough sockets not to ask each), run while the processes are read, on
  // threads of their own.
  if (!env.ownPidNamespace) return {};
  std::optional<OwnNamespace> own = env.sockets->own();
  if (!own || own->sockets < env.socketsToReadANamespace) return {};
  unsigned processors = usableProcessors();
  unsigned threads =
      std::clamp(processors > env.threads ? processors - env.threads : 1, 1u, kPiecesOfANamespace);
  // Where no processor is left beside the pool's, the walk of the kernel's table of connections
  // is left until the processes show whether it is needed.
  bool otherLater = processors <= env.threads;
  try {
    return std::jthread([&sockets, ns = std::move(own->ns), threads, otherLater] {
      WorkerPool pool(threads);
      sockets.readAhead(ns, pool, otherLater);
    });
  } catch (const std::system_error&) {  // no thread to be had: the namespace is read later
    return {};
  }
}

/// The processes of `processes` that could not be read in full, or whose sockets `sockets`
/// could not ask.
size_t countNotRead(const ProcessTable& processes, const NamespaceSockets& sockets) {
  std::unordered_set<int32_t> unread(sockets.notAsked().begin(), sockets.notAsked().end());
  for (size_t i = 0; i < processes.pids().size(); ++i) {
    if (processes.factsAt(i).incomplete) unread.insert(processes.pids()[i]);
  }
  return unread.size();
}

}  // namespace

LinuxSnapshot::LinuxSnapshot(const LinuxEnvironment& env)
    : sockets_(*env.sockets, env.socketsToReadANamespace) {}

LinuxSnapshot::~LinuxSnapshot() = default;
LinuxSnapshot::LinuxSnapshot(LinuxSnapshot&&) noexcept = default;
LinuxSnapshot& LinuxSnapshot::operator=(LinuxSnapshot&&) noexcept = default;

LinuxSnapshot LinuxSnapshot::read(const LinuxEnvironment& env, bool arguments) {
  LinuxSnapshot snapshot(env);
  int root = env.procRoot.get();
  // The control groups are walked while the process table is listed and read, and the
  // managers answer about their units while the rest is read: the units cost the run little
  // more than the walk's last reads and the managers' last answer.
  if (env.startUnits) snapshot.units_ = env.startUnits(root);
  UnitSnapshot* units = snapshot.units_.get();
  std::jthread ahead = readOwnNamespaceAhead(env, snapshot.sockets_);
  // The pool's threads end with the reading, and what they left open with them.
  WorkerPool pool(env.threads);
  snapshot.processes_ = ProcessTable::read(root, pool, env.ownPidNamespace, units, arguments);
  const ProcessTable& processes = snapshot.processes_;
  if (units) units->allRead(processes, env.threads);
  if (ahead.joinable()) ahead.join();
  for (size_t i = 0; i < processes.pids().size(); ++i) {
    snapshot.sockets_.add(processes.pids()[i], processes.factsAt(i));
  }
  snapshot.sockets_.readAll(pool);
  if (units) units->awaitFiles();
  snapshot.notRead_ = countNotRead(processes, snapshot.sockets_);
  return snapshot;
}

LinuxSnapshot LinuxSnapshot::readAlone(const LinuxEnvironment& env, int32_t pid) {
  LinuxSnapshot snapshot(env);
  snapshot.processes_ = ProcessTable::readOne(env.procRoot.get(), pid);
  snapshot.sockets_.add(pid, snapshot.processes_.factsAt(0));
  WorkerPool alone(1);
  snapshot.sockets_.readAll(alone);
  snapshot.notRead_ = countNotRead(snapshot.processes_, snapshot.sockets_);
  return snapshot;
}

std::optional<SocketFact> LinuxSnapshot::socketOf(int32_t pid, const ProcessFacts& facts,
                                                  uint64_t inode) const {
  return sockets_.find(pid, facts, inode);
}

std::vector<UnitsNotAsked> LinuxSnapshot::unitsNotAsked() const {
  return units_ ? units_->notAsked() : std::vector<UnitsNotAsked>();
}

std::optional<ServiceUnit> LinuxSnapshot::unitOf(int32_t pid, const ProcessFacts& facts) const {
  return units_ ? units_->unitOf(pid, facts) : std::nullopt;
}

}  // namespace parentry
