#include "platform/linux/namespace_sockets.h"

#include <array>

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
  /// no process is in.
  kTheSocket,
  /// Its process's namespace, read again: a socket made after the snapshot was read, which
  /// cannot be asked (no rights).
  kItsNamespaceAgain,
};

/// The fallback order: the first place that knows a socket answers. The places that come
/// before kNamespacesRead are read for a whole namespace at once, table by table (on the pool,
/// when the snapshot is taken); the rest for one socket, when it is asked for.
constexpr std::array kFallbackOrder = {Place::kDump, Place::kTextTable, Place::kNamespacesRead,
                                       Place::kTheSocket, Place::kItsNamespaceAgain};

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

void NamespaceSockets::add(int32_t pid, const ProcessFacts& facts) { namespaceOf(pid, facts); }

NamespaceSockets::Namespace* NamespaceSockets::namespaceOf(int32_t pid, const ProcessFacts& facts) {
  if (!facts.hasSockets()) return nullptr;
  // Where the link cannot be read, the process stands alone.
  std::string name =
      facts.networkNamespace.empty() ? "pid " + std::to_string(pid) : facts.networkNamespace;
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
  runInParallel(unread.size(), workers, [&](size_t i, unsigned) {
    unread[i]->sockets = readSockets(unread[i]->id);
    unread[i]->read = true;
  });
}

SocketFacts NamespaceSockets::readSockets(const NetNamespace& ns) const {
  SocketFacts sockets;
  std::unique_ptr<NamespaceView> view = sources_->open(ns);
  Dumps dumps(*view);
  for (const Table& table : kTables) readTable(table, *view, dumps, sockets);
  return sockets;
}

std::optional<SocketFact> NamespaceSockets::find(int32_t pid, const ProcessFacts& facts, int32_t fd,
                                                 uint64_t inode) {
  Namespace* home = namespaceOf(pid, facts);
  if (home == nullptr) return std::nullopt;  // it holds no socket
  if (!home->read) {
    home->sockets = readSockets(home->id);
    home->read = true;
  }
  if (auto found = home->sockets.find(inode); found != home->sockets.end()) return found->second;
  if (auto known = furtherAnswers_.find(inode); known != furtherAnswers_.end()) {
    return known->second;
  }
  HeldSocket socket{pid, facts.stat ? std::optional(facts.stat->startTicks) : std::nullopt, fd,
                    inode};
  std::optional<SocketFact> fact = lookFurther(socket, *home);
  furtherAnswers_.emplace(inode, fact);
  return fact;
}

std::optional<SocketFact> NamespaceSockets::lookFurther(const HeldSocket& socket,
                                                        const Namespace& home) {
  for (Place place : kFallbackOrder) {
    std::optional<SocketFact> fact;
    switch (place) {
      case Place::kDump:
      case Place::kTextTable:
        break;  // read with the namespace
      case Place::kNamespacesRead:
        fact = inNamespacesRead(socket.inode);
        break;
      case Place::kTheSocket:
        fact = askTheSocket(socket);
        break;
      case Place::kItsNamespaceAgain: {
        SocketFacts again = readSockets(home.id);
        if (auto found = again.find(socket.inode); found != again.end()) fact = found->second;
        break;
      }
    }
    if (fact) return fact;
  }
  return std::nullopt;
}

std::optional<SocketFact> NamespaceSockets::inNamespacesRead(uint64_t inode) const {
  for (const auto& ns : namespaces_) {
    if (!ns->read) continue;
    if (auto found = ns->sockets.find(inode); found != ns->sockets.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<SocketFact> NamespaceSockets::askTheSocket(const HeldSocket& socket) {
  SocketFact fact;
  switch (sources_->ask(socket, &fact)) {
    case SocketKind::kInternet:
      return fact;
    case SocketKind::kOther:
      return SocketFact{};  // family 0: the seam's answer for a socket of another family
    case SocketKind::kUnknown:
      break;
  }
  return std::nullopt;
}

}  // namespace parentry
