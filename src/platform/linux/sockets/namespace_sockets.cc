#include "platform/linux/sockets/namespace_sockets.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/sockets/socket_table.h"
#include "text/decimal.h"

namespace parentry {
namespace {

/// The places a socket's facts come from.
enum class Place {
  /// In a namespace whose processes hold fewer than a few hundred sockets (fewer than
  /// socketsToReadANamespace), the socket itself, asked through a copy of its descriptor: far
  /// cheaper than the namespace's dumps, which walk the kernel's whole tables however few
  /// sockets it holds. Not for a namespace read ahead: what its dumps listed is known already.
  kTheSocketWhereFew,
  /// The netlink dumps of its protocol, run inside its process's namespace: TCP, UDP and
  /// UDP-Lite; far cheaper than the text. Of a namespace read ahead where no processor is left
  /// beside the pool's, the dump of the TCP sockets besides the listeners (a walk of the
  /// kernel's whole table of connections) is run only for as many sockets that the rest does
  /// not list as would have the namespace read; fewer are asked themselves.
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

/// The fallback order: the first place that knows a socket answers. kDump and kTextTable are
/// read for a whole namespace at once, table by table, each dump on a thread of its own (on the
/// pool, when the snapshot is taken); the rest for one socket, all the sockets at once. No place
/// is read twice: a namespace is read once per run, and a socket asked once. One that could not
/// be asked where few are held (no rights, no thread to copy it through, no descriptors left) is
/// looked for in the places after, its namespace read after all; one gone from its process, in
/// the namespaces read only.
constexpr std::array kFallbackOrder = {Place::kTheSocketWhereFew, Place::kDump, Place::kTextTable,
                                       Place::kNamespacesRead, Place::kTheSocket};

constexpr size_t kDumpCount = static_cast<size_t>(DiagDump::kUdpLite6) + 1;
static_assert(kPiecesOfANamespace == kDumpCount + 1);

/// The text tables of a namespace, and the dumps that list the same sockets between them.
struct Table {
  const char* name;
  int32_t family;
  TableKind kind;
  std::array<std::optional<DiagDump>, 2> dumps;  ///< none: the table is read as text only
};
constexpr std::array<Table, 10> kTables = {{
    {"tcp", kDarwinAfInet, TableKind::kTcp, {DiagDump::kTcpListening4, DiagDump::kTcpOther}},
    {"tcp6", kDarwinAfInet6, TableKind::kTcp, {DiagDump::kTcpListening6, DiagDump::kTcpOther}},
    {"udp", kDarwinAfInet, TableKind::kUdp, {DiagDump::kUdp4}},
    {"udp6", kDarwinAfInet6, TableKind::kUdp, {DiagDump::kUdp6}},
    {"udplite", kDarwinAfInet, TableKind::kUdp, {DiagDump::kUdpLite4}},
    {"udplite6", kDarwinAfInet6, TableKind::kUdp, {DiagDump::kUdpLite6}},
    {"raw", kDarwinAfInet, TableKind::kRaw, {}},
    {"raw6", kDarwinAfInet6, TableKind::kRaw, {}},
    {"icmp", kDarwinAfInet, TableKind::kUdp, {}},
    {"icmp6", kDarwinAfInet6, TableKind::kUdp, {}},
}};

bool hasDump(const Table& table) { return table.dumps[0].has_value(); }

/// The inode of the namespace named `name` ("net:[INODE]"); nothing for a name of another form.
std::optional<uint64_t> namespaceInode(std::string_view name) {
  constexpr std::string_view kPrefix = "net:[";
  if (!name.starts_with(kPrefix) || !name.ends_with(']')) return std::nullopt;
  return parseDecimal(name.substr(kPrefix.size(), name.size() - kPrefix.size() - 1));
}

/// What one namespace's reading gave: each dump's sockets (nothing for one that failed), and
/// the sockets of the tables read as text.
struct Reading {
  std::array<std::optional<SocketFacts>, kDumpCount> dumps;
  std::array<SocketFacts, kTables.size()> texts;
  /// The TCP sockets but the listeners are left for later (readOther): their dump is not run.
  bool otherLater = false;
  /// Whether every dump of `table` gave its sockets (or is left for later).
  bool dumped(const Table& table) const {
    return hasDump(table) && std::all_of(table.dumps.begin(), table.dumps.end(), [&](auto dump) {
             return !dump || (otherLater && *dump == DiagDump::kTcpOther) ||
                    dumps[static_cast<size_t>(*dump)].has_value();
           });
  }
};

/// One piece of reading a namespace, done on a view of its own: one dump, or the text of the
/// tables whose bits `tables` holds.
struct Piece {
  size_t reading;
  std::optional<DiagDump> dump;
  uint32_t tables = 0;
};

void readPiece(const Piece& piece, NamespaceView& view, Reading& reading) {
  // Each part is sorted here, on the thread that read it.
  if (piece.dump) {
    SocketFacts sockets;
    if (view.dump(*piece.dump, sockets)) {
      sockets.settle();
      reading.dumps[static_cast<size_t>(*piece.dump)] = std::move(sockets);
    }
    return;
  }
  for (size_t t = 0; t < kTables.size(); ++t) {
    if ((piece.tables & (1u << t)) == 0) continue;
    if (std::optional<std::string> text = view.table(kTables[t].name)) {
      parseSocketTable(*text, kTables[t].family, kTables[t].kind, reading.texts[t]);
      reading.texts[t].settle();
    }
  }
}

/// The sockets of a whole reading, table by table, from the first namespace-wide place in the
/// fallback order that has each: its dumps, else its text. Where two places list a socket, the
/// later one says what it is.
SocketFacts socketsOf(Reading& reading) {
  std::vector<SocketFacts*> parts;
  std::array<bool, kDumpCount> taken{};
  for (size_t t = 0; t < kTables.size(); ++t) {
    const Table& table = kTables[t];
    for (Place place : kFallbackOrder) {
      if (place == Place::kDump && reading.dumped(table)) {
        for (std::optional<DiagDump> dump : table.dumps) {
          if (dump && !taken[static_cast<size_t>(*dump)] &&
              reading.dumps[static_cast<size_t>(*dump)]) {
            taken[static_cast<size_t>(*dump)] = true;
            parts.push_back(&*reading.dumps[static_cast<size_t>(*dump)]);
          }
        }
        break;
      }
      if (place == Place::kTextTable) {
        parts.push_back(&reading.texts[t]);
        break;
      }
    }
  }
  return SocketFacts::joined(parts);
}

}  // namespace

NamespaceSockets::NamespaceSockets(SocketSources& sources, size_t socketsToReadANamespace)
    : sources_(&sources), socketsToRead_(socketsToReadANamespace) {}

void NamespaceSockets::add(int32_t pid, const ProcessFacts& facts) {
  Namespace* ns = namespaceOf(pid, facts);
  if (ns == nullptr) return;
  unlooked_.push_back({pid, &facts});
  if (counted_.insert(facts.descriptors.get()).second) {
    const std::vector<FdFact>& fds = facts.descriptors->fds;
    ns->held += static_cast<size_t>(std::count_if(
        fds.begin(), fds.end(), [](const FdFact& fd) { return fd.socketInode != 0; }));
    ns->heldOtherwise = ns->heldOtherwise || !facts.descriptors->registered.empty();
    ns->tables.push_back(facts.descriptors.get());
  }
}

std::string NamespaceSockets::nameOf(int32_t pid, const ProcessFacts& facts) {
  return facts.networkNamespace.empty() ? "pid " + std::to_string(pid)
                                        : facts.networkNamespace.str();
}

NamespaceSockets::Namespace* NamespaceSockets::namespaceOf(int32_t pid, const ProcessFacts& facts) {
  if (!facts.hasSockets()) return nullptr;
  std::string name = nameOf(pid, facts);
  auto known = byName_.find(name);
  if (known != byName_.end()) return known->second;
  return registered({std::move(name), pid});
}

NamespaceSockets::Namespace* NamespaceSockets::registered(NetNamespace id) {
  auto ns = std::make_unique<Namespace>();
  ns->id = std::move(id);
  Namespace* made = ns.get();
  namespaces_.push_back(std::move(ns));
  lastAsked_ = nullptr;
  byName_.emplace(made->id.name, made);
  return made;
}

void NamespaceSockets::readAhead(const NetNamespace& ns, WorkerPool& pool, bool otherLater) {
  if (byName_.contains(ns.name)) return;
  read({registered(ns)}, pool, otherLater);
}

void NamespaceSockets::readAll(WorkerPool& pool) {
  lookFurther(pool);
  readWhereSomeAreHeldByNoProcess(pool);
  collectHeldByNoProcess();
}

void NamespaceSockets::read(const std::vector<Namespace*>& namespaces, WorkerPool& pool,
                            bool otherLater) const {
  std::vector<Reading> readings(namespaces.size());
  for (Reading& reading : readings) reading.otherLater = otherLater;
  auto readPieces = [&](const std::vector<Piece>& pieces) {
    pool.run(pieces.size(), [&](size_t p, unsigned) {
      std::unique_ptr<NamespaceView> view = sources_->open(namespaces[pieces[p].reading]->id);
      readPiece(pieces[p], *view, readings[pieces[p].reading]);
    });
  };
  // Every dump at once, beside the tables that have none; then the text of the tables whose
  // dumps did not all give their sockets.
  std::vector<Piece> pieces;
  for (size_t r = 0; r < namespaces.size(); ++r) {
    uint32_t textOnly = 0;
    for (size_t t = 0; t < kTables.size(); ++t) textOnly |= hasDump(kTables[t]) ? 0 : 1u << t;
    for (size_t d = 0; d < kDumpCount; ++d) {
      if (!otherLater || static_cast<DiagDump>(d) != DiagDump::kTcpOther) {
        pieces.push_back({r, static_cast<DiagDump>(d)});
      }
    }
    pieces.push_back({r, std::nullopt, textOnly});
  }
  readPieces(pieces);
  pieces.clear();
  for (size_t r = 0; r < namespaces.size(); ++r) {
    uint32_t undumped = 0;
    for (size_t t = 0; t < kTables.size(); ++t) {
      if (hasDump(kTables[t]) && !readings[r].dumped(kTables[t])) undumped |= 1u << t;
    }
    if (undumped != 0) pieces.push_back({r, std::nullopt, undumped});
  }
  readPieces(pieces);
  for (size_t r = 0; r < namespaces.size(); ++r) {
    namespaces[r]->sockets = socketsOf(readings[r]);
    namespaces[r]->sockets.settle();  // read from then on, and never on two threads at once
    namespaces[r]->read = true;
    namespaces[r]->otherPending = otherLater;
  }
}

void NamespaceSockets::readOther(const std::vector<Namespace*>& namespaces,
                                 WorkerPool& pool) const {
  std::vector<SocketFacts> others(namespaces.size());
  pool.run(namespaces.size(), [&](size_t n, unsigned) {
    std::unique_ptr<NamespaceView> view = sources_->open(namespaces[n]->id);
    if (view->dump(DiagDump::kTcpOther, others[n])) return;
    // The text tables list every TCP socket, of whatever state.
    for (const Table& table : {kTables[0], kTables[1]}) {
      if (std::optional<std::string> text = view->table(table.name)) {
        parseSocketTable(*text, table.family, table.kind, others[n]);
      }
    }
  });
  for (size_t n = 0; n < namespaces.size(); ++n) {
    std::array<SocketFacts*, 2> parts = {&namespaces[n]->sockets, &others[n]};
    namespaces[n]->sockets = SocketFacts::joined(parts);
    namespaces[n]->sockets.settle();
    namespaces[n]->otherPending = false;
  }
}

template <class Visit>
void NamespaceSockets::forEachUnlookedTable(Visit visit) {
  std::unordered_set<const DescriptorTable*> looked;
  for (const Holder& holder : unlooked_) {
    const ProcessFacts& facts = *holder.facts;
    if (!facts.stat || !looked.insert(facts.descriptors.get()).second) continue;
    visit(holder, facts, *namespaceOf(holder.pid, facts));
  }
}

void NamespaceSockets::readOtherWhereMany(WorkerPool& pool) {
  std::unordered_map<const Namespace*, size_t> unlisted;
  forEachUnlookedTable([&](const Holder&, const ProcessFacts& facts, const Namespace& home) {
    if (!home.otherPending) return;
    for (const FdFact& fd : facts.descriptors->fds) {
      if (fd.socketInode != 0 && !home.sockets.contains(fd.socketInode) &&
          !furtherAnswers_.contains(fd.socketInode)) {
        ++unlisted[&home];
      }
    }
  });
  std::vector<Namespace*> many;
  for (const auto& ns : namespaces_) {
    auto count = unlisted.find(ns.get());
    if (count != unlisted.end() && count->second >= socketsToRead_) many.push_back(ns.get());
  }
  readOther(many, pool);
}

std::optional<SocketFact> NamespaceSockets::find(int32_t pid, const ProcessFacts& facts,
                                                 uint64_t inode) const {
  // Asked for every socket of a process in turn: its namespace is looked up once for them.
  if (&facts != lastAsked_) {
    lastAsked_ = &facts;
    lastHome_ = nullptr;
    if (facts.hasSockets()) {
      auto home = facts.networkNamespace.empty() ? byName_.find(nameOf(pid, facts))
                                                 : byName_.find(facts.networkNamespace.view());
      if (home != byName_.end()) lastHome_ = home->second;
    }
  }
  if (lastHome_ == nullptr) return std::nullopt;  // no socket, or not registered
  const SocketFacts& sockets = lastHome_->sockets;
  if (auto found = sockets.find(inode); found != sockets.end()) return found->second;
  if (auto known = furtherAnswers_.find(inode); known != furtherAnswers_.end()) {
    return known->second;
  }
  return std::nullopt;
}

bool NamespaceSockets::foundInFallbackOrder(uint64_t inode, const Namespace& home, bool asked) {
  for (Place place : kFallbackOrder) {
    switch (place) {
      case Place::kTheSocketWhereFew:
        if (!home.read && !asked) return false;
        break;
      case Place::kDump:
      case Place::kTextTable:  // both read into the namespace's sockets, where find() looks
        if (home.read && home.sockets.contains(inode)) return true;
        break;
      case Place::kNamespacesRead:
        if (std::optional<SocketFact> found = inNamespacesRead(inode)) {
          furtherAnswers_[inode] = found;
          return true;
        }
        break;
      case Place::kTheSocket:
        return false;
    }
  }
  return false;
}

void NamespaceSockets::lookFurther(WorkerPool& pool) {
  // A namespace holds more only as a holder is added, and one that holds enough is read then:
  // the ones to read now are the unlooked holders' namespaces that hold enough.
  std::vector<Namespace*> toRead;
  for (const auto& ns : namespaces_) {
    if (!ns->read && (ns->held >= socketsToRead_ || ns->heldOtherwise)) toRead.push_back(ns.get());
  }
  read(toRead, pool);
  readOtherWhereMany(pool);
  std::vector<HeldSocket> toAsk;
  std::vector<Namespace*> homes;  // of each socket to ask
  forEachUnlookedTable([&](const Holder& holder, const ProcessFacts& facts, Namespace& home) {
    for (const FdFact& fd : facts.descriptors->fds) {
      if (fd.socketInode == 0 || home.sockets.contains(fd.socketInode)) continue;
      if (!furtherAnswers_.try_emplace(fd.socketInode).second) continue;  // held by another too
      if (foundInFallbackOrder(fd.socketInode, home, false)) continue;
      toAsk.push_back({holder.pid, facts.stat->startTicks, facts.thread, facts.threadStartTicks,
                       fd.fd, fd.socketInode});
      homes.push_back(&home);
    }
  });
  std::vector<Asked> answers;
  if (!toAsk.empty()) answers = sources_->ask(toAsk, pool.size());
  std::vector<size_t> refused;
  toRead.clear();
  std::vector<Namespace*> otherToRead;  // read, but for their TCP sockets besides the listeners
  for (size_t i = 0; i < toAsk.size() && i < answers.size(); ++i) {
    std::optional<SocketFact>& answer = furtherAnswers_[toAsk[i].inode];
    if (answers[i].kind == SocketKind::kInternet) {
      answer = answers[i].fact;
      if (answers[i].countedIn != 0) countedIn_[toAsk[i].inode] = answers[i].countedIn;
    }
    // Family 0: the seam's answer for a socket of another family.
    if (answers[i].kind == SocketKind::kOther) answer = SocketFact{};
    if (answers[i].kind == SocketKind::kInternet || answers[i].kind == SocketKind::kOther) continue;
    refused.push_back(i);
    // One that has gone from its process is not looked for in its namespace: it holds it no more.
    if (answers[i].kind == SocketKind::kUnknown) continue;
    std::vector<Namespace*>& later = homes[i]->read ? otherToRead : toRead;
    if ((!homes[i]->read || homes[i]->otherPending) &&
        std::find(later.begin(), later.end(), homes[i]) == later.end()) {
      later.push_back(homes[i]);
    }
  }
  read(toRead, pool);
  readOther(otherToRead, pool);
  std::unordered_set<uint64_t> notAsked;
  for (size_t i : refused) {
    if (!foundInFallbackOrder(toAsk[i].inode, *homes[i], true) &&
        answers[i].kind == SocketKind::kShort) {
      notAsked.insert(toAsk[i].inode);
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

void NamespaceSockets::readWhereSomeAreHeldByNoProcess(WorkerPool& pool) {
  // What the kernel counts in use: TCP sockets in its tables (not one only made or bound),
  // UDP ones bound; each in the namespace it belongs to. A socket that counts anywhere else
  // (one of another namespace, an echo socket that shows as UDP) must not stand in for one
  // that the namespace's processes do not hold: a held socket counts only where its asking
  // told that its namespace's count takes it in.
  auto counted = [](const SocketFact& fact) {
    return fact.kind == kSockInfoTcp ? fact.state != kBsdTcpClosed : fact.localPort != 0;
  };
  std::vector<Namespace*> toRead;
  for (const auto& ns : namespaces_) {
    if (ns->read) continue;
    std::optional<size_t> inUse = sources_->socketsInUse(ns->id);
    if (!inUse) continue;
    std::optional<uint64_t> identity = namespaceInode(ns->id.name);
    std::unordered_set<uint64_t> seen;
    size_t held = 0;
    for (const DescriptorTable* table : ns->tables) {
      for (const FdFact& fd : table->fds) {
        if (fd.socketInode == 0 || !seen.insert(fd.socketInode).second) continue;
        auto answer = furtherAnswers_.find(fd.socketInode);
        auto in = countedIn_.find(fd.socketInode);
        if (answer != furtherAnswers_.end() && answer->second && counted(*answer->second) &&
            in != countedIn_.end() && identity && in->second == *identity) {
          ++held;
        }
      }
    }
    if (*inUse > held) toRead.push_back(ns.get());
  }
  // Only the sockets that serve others are looked for: the walk of the kernel's whole table
  // of connections is left out.
  read(toRead, pool, true);
}

void NamespaceSockets::collectHeldByNoProcess() {
  // The serving sockets of the namespaces read, less those a process holds: each namespace's
  // sockets and the held inodes, both sorted, walked side by side.
  heldByNoProcess_.clear();
  if (std::none_of(namespaces_.begin(), namespaces_.end(), [](const auto& ns) { return ns->read; }))
    return;
  std::vector<uint64_t> held;
  for (const auto& ns : namespaces_) {
    for (const DescriptorTable* table : ns->tables) {
      for (const FdFact& fd : table->fds) {
        if (fd.socketInode != 0) held.push_back(fd.socketInode);
      }
      held.insert(held.end(), table->registered.begin(), table->registered.end());
    }
  }
  std::sort(held.begin(), held.end());
  std::vector<std::pair<uint64_t, SocketFact>> unheld;
  for (const auto& ns : namespaces_) {
    if (!ns->read) continue;
    auto holder = held.cbegin();
    for (const auto& [inode, fact] : ns->sockets) {
      bool serving = fact.kind == kSockInfoTcp ? fact.state == kBsdTcpListen
                                               : fact.localPort != 0 && fact.remotePort == 0;
      if (inode == 0 || !serving) continue;
      holder = std::lower_bound(holder, held.cend(), inode);
      if (holder == held.cend() || *holder != inode) unheld.emplace_back(inode, fact);
    }
  }
  // By inode; of two namespaces that list one, the first's.
  std::stable_sort(unheld.begin(), unheld.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < unheld.size(); ++i) {
    if (i == 0 || unheld[i - 1].first != unheld[i].first)
      heldByNoProcess_.push_back(unheld[i].second);
  }
}

std::optional<SocketFact> NamespaceSockets::inNamespacesRead(uint64_t inode) const {
  for (const auto& ns : namespaces_) {
    if (!ns->read) continue;
    if (auto found = ns->sockets.find(inode); found != ns->sockets.end()) return found->second;
  }
  return std::nullopt;
}

}  // namespace parentry
