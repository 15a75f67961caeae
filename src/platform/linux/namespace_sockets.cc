#include "platform/linux/namespace_sockets.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/linux/socket_table.h"
#include "platform/linux/worker_pool.h"

namespace parentry {
namespace {

/// The places a socket's facts come from.
enum class Place {
  /// The netlink dump of its protocol, run inside its process's namespace: TCP, UDP and
  /// UDP-Lite; far cheaper than the text.
  kDump,
  /// That namespace's text table of its protocol: raw and ICMP have no dump, a dump may fail,
  /// and a namespace that cannot be entered has only its tables.
  kTextTable,
  /// Every namespace read so far: a socket kept by a process that moved to another namespace,
  /// or passed to a process in another.
  kNamespacesRead,
  /// The socket itself, asked through a copy of its descriptor: the socket of a namespace that
  /// no process is in, or one that is bound nowhere (no table lists those).
  kTheSocket,
};

/// The fallback order: the first place that knows a socket answers. The places that come
/// before kNamespacesRead are read for a whole namespace at once, table by table (on the pool,
/// when the snapshot is taken); the rest for one socket, all the sockets at once. No place is
/// read twice: a namespace is read once per run, and a socket asked once.
constexpr std::array kFallbackOrder = {Place::kDump, Place::kTextTable, Place::kNamespacesRead,
                                       Place::kTheSocket};

constexpr size_t kDumpCount = static_cast<size_t>(DiagDump::kUdpLite6) + 1;

/// The text tables of a namespace, and which dump lists the same sockets.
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

/// The dumps of one namespace being read, each run once, on the first table that needs it.
class Dumps {
 public:
  explicit Dumps(NamespaceView& view) : view_(view) {}
  /// Whether `dump` gave its sockets to `into`.
  bool gave(DiagDump dump, SocketFacts& into) {
    std::optional<bool>& ran = ran_[static_cast<size_t>(dump)];
    if (!ran) ran = view_.dump(dump, into);
    return *ran;
  }

 private:
  NamespaceView& view_;
  std::array<std::optional<bool>, kDumpCount> ran_;
};

/// Reads one table from the first namespace-wide place that has it.
void readTable(const Table& table, NamespaceView& view, Dumps& dumps, SocketFacts& into) {
  for (Place place : kFallbackOrder) {
    if (place == Place::kDump && table.dump && dumps.gave(*table.dump, into)) return;
    if (place == Place::kTextTable) {
      if (std::optional<std::string> text = view.table(table.name)) {
        parseSocketTable(*text, table.family, table.kind, into);
      }
      return;
    }
  }
}

}  // namespace

NamespaceSockets::NamespaceSockets(SocketSources& sources) : sources_(&sources) {}

void NamespaceSockets::add(int32_t pid, const ProcessFacts& facts) {
  if (namespaceOf(pid, facts) != nullptr) unlooked_.push_back({pid, &facts});
}

NamespaceSockets::Namespace* NamespaceSockets::namespaceOf(int32_t pid, const ProcessFacts& facts) {
  if (!facts.hasSockets()) return nullptr;
  // Where the link cannot be read, the process stands alone.
  std::string name =
      facts.networkNamespace.empty() ? "pid " + std::to_string(pid) : facts.networkNamespace.str();
  auto known = byName_.find(name);
  if (known != byName_.end()) return known->second;
  auto ns = std::make_unique<Namespace>();
  ns->id = {name, pid};
  Namespace* made = ns.get();
  namespaces_.push_back(std::move(ns));
  byName_.emplace(std::move(name), made);
  return made;
}

void NamespaceSockets::readAll(unsigned workers) {
  std::vector<Namespace*> unread;
  for (const auto& ns : namespaces_) {
    if (!ns->read) unread.push_back(ns.get());
  }
  runInParallel(unread.size(), workers, [&](size_t i, unsigned) { readOnce(*unread[i]); });
  lookFurther(workers);
}

void NamespaceSockets::readOnce(Namespace& ns) const {
  if (ns.read) return;
  ns.sockets = readSockets(ns.id);
  ns.read = true;
}

SocketFacts NamespaceSockets::readSockets(const NetNamespace& ns) const {
  SocketFacts sockets;
  std::unique_ptr<NamespaceView> view = sources_->open(ns);
  Dumps dumps(*view);
  for (const Table& table : kTables) readTable(table, *view, dumps, sockets);
  return sockets;
}

std::optional<SocketFact> NamespaceSockets::find(int32_t pid, const ProcessFacts& facts, int32_t,
                                                 uint64_t inode) {
  Namespace* home = namespaceOf(pid, facts);
  if (home == nullptr) return std::nullopt;  // it holds no socket
  readOnce(*home);
  if (auto found = home->sockets.find(inode); found != home->sockets.end()) return found->second;
  auto known = furtherAnswers_.find(inode);
  if (known == furtherAnswers_.end()) {  // a process read after the snapshot
    unlooked_.push_back({pid, &facts});
    lookFurther(1);
    known = furtherAnswers_.find(inode);
  }
  return known != furtherAnswers_.end() ? known->second : std::nullopt;
}

void NamespaceSockets::lookFurther(unsigned workers) {
  std::vector<HeldSocket> toAsk;
  std::unordered_set<const DescriptorTable*> looked;
  for (const Holder& holder : unlooked_) {
    const ProcessFacts& facts = *holder.facts;
    if (!facts.stat || !looked.insert(facts.descriptors.get()).second) continue;
    Namespace& home = *namespaceOf(holder.pid, facts);
    readOnce(home);
    for (const FdFact& fd : facts.descriptors->fds) {
      if (fd.socketInode == 0 || home.sockets.contains(fd.socketInode)) continue;
      auto [answer, first] = furtherAnswers_.try_emplace(fd.socketInode);
      if (!first) continue;  // held by another process too
      for (Place place : kFallbackOrder) {
        if (place == Place::kNamespacesRead && (answer->second = inNamespacesRead(fd.socketInode))) {
          break;
        }
        if (place == Place::kTheSocket) {
          toAsk.push_back({holder.pid, facts.stat->startTicks, facts.thread,
                           facts.threadStartTicks, fd.fd, fd.socketInode});
        }
      }
    }
  }
  std::vector<Asked> answers;
  if (!toAsk.empty()) answers = sources_->ask(toAsk, workers);
  std::unordered_set<uint64_t> notAsked;
  for (size_t i = 0; i < toAsk.size() && i < answers.size(); ++i) {
    std::optional<SocketFact>& answer = furtherAnswers_[toAsk[i].inode];
    switch (answers[i].kind) {
      case SocketKind::kInternet:
        answer = answers[i].fact;
        break;
      case SocketKind::kOther:
        answer = SocketFact{};  // family 0: the seam's answer for a socket of another family
        break;
      case SocketKind::kShort:
        notAsked.insert(toAsk[i].inode);
        break;
      case SocketKind::kUnknown:
        break;
    }
  }
  for (const Holder& holder : unlooked_) {
    const std::vector<FdFact>& fds = holder.facts->descriptors->fds;
    if (!notAsked.empty() && std::any_of(fds.begin(), fds.end(), [&](const FdFact& fd) {
          return notAsked.contains(fd.socketInode);
        })) {
      notAsked_.push_back(holder.pid);
    }
  }
  unlooked_.clear();
}

std::optional<SocketFact> NamespaceSockets::inNamespacesRead(uint64_t inode) const {
  for (const auto& ns : namespaces_) {
    if (!ns->read) continue;
    if (auto found = ns->sockets.find(inode); found != ns->sockets.end()) return found->second;
  }
  return std::nullopt;
}

}  // namespace parentry
