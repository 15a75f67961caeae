// The namespace-sockets resolver: the network namespaces that the processes of a snapshot hold
// sockets in (registered by name, through the first process seen in each), and the facts of a
// socket, looked for in one fixed order of places (kFallbackOrder in the .cc): in a namespace
// whose processes hold few sockets, the socket itself; else the netlink dumps of its process's
// namespace, that namespace's text tables, the other namespaces read, the socket itself. It
// reads only through the SocketSources it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/procfs/process_facts.h"
#include "platform/linux/sockets/socket_sources.h"

namespace parentry {

class WorkerPool;

/// The fewest sockets a namespace's processes hold for the namespace to be read whole; below
/// that, each of its sockets is asked itself. A namespace's dumps cost the same whatever it holds
/// (3 to 5 ms of kernel time: the TCP dump walks the whole established table), where the asking
/// grows with the sockets. bench/namespaces.sh (20 namespaces of N sockets each, every socket asked
/// against every namespace read) put the two level at 256 on 15 processors (0.81x at 128, 0.98x at
/// 256, 1.12x at 512) and near 512 on 2 (0.73x at 256, 0.97x at 512).
constexpr size_t kSocketsToReadANamespace = 256;

/// The pieces a namespace is read in at once (each dump, and the tables that have none): more
/// threads than this it cannot use.
constexpr unsigned kPiecesOfANamespace = 8;

class NamespaceSockets {
 public:
  /// Reads through `sources`, which must outlive the resolver. A namespace whose processes
  /// hold fewer than `socketsToReadANamespace` sockets has its sockets asked rather than read.
  explicit NamespaceSockets(SocketSources& sources,
                            size_t socketsToReadANamespace = kSocketsToReadANamespace);

  /// Registers process `pid` and the namespace it is in, when it holds a socket. The first
  /// process seen in a namespace is the one it is read through. `facts` must outlive the
  /// resolver.
  void add(int32_t pid, const ProcessFacts& facts);
  /// Reads namespace `ns` now, whatever its processes hold, on the threads of `pool`: before
  /// any process is registered, while the processes of the snapshot are still being read (the
  /// namespace the snapshot is taken in holds most sockets as a rule). The sockets its
  /// processes hold are then looked for in what it listed, and those it did not list (opened
  /// since) in the places after. No other call may run meanwhile.
  /// With `otherLater`, its TCP sockets but the listeners are dumped only once its processes
  /// are seen to hold at least `socketsToReadANamespace` sockets that the rest does not list (the
  /// dump walks the kernel's whole table of connections); fewer are asked themselves.
  void readAhead(const NetNamespace& ns, WorkerPool& pool, bool otherLater = false);
  /// Reads every namespace registered, not read yet and holding enough sockets, on the threads
  /// of `pool`, then asks every socket of the processes registered that no namespace read
  /// lists, all at once (a descriptor table that several processes share is looked through
  /// once); the namespace of a socket that could not be asked is read after all.
  void readAll(WorkerPool& pool);
  /// The facts of the socket `inode` that the registered process `pid` holds, once readAll()
  /// has looked for them: a fact of family 0 for a socket of another family; nothing when no
  /// place knows it, or the process was not registered. Not on two threads at once.
  std::optional<SocketFact> find(int32_t pid, const ProcessFacts& facts, uint64_t inode) const;
  /// The processes registered with a socket that could not be asked for want of descriptors or
  /// memory, nor found in a namespace read.
  const std::vector<int32_t>& notAsked() const { return notAsked_; }
  /// The sockets that serve others (TCP listeners, UDP sockets bound and not connected) that a
  /// namespace read lists and that no registered process holds, as a descriptor or registered
  /// with an io_uring (one in flight in a local socket's queue, one the kernel holds itself, one
  /// of a process outside the pid namespace), by inode; once readAll() has looked for them. A
  /// namespace whose processes have their sockets asked is read for them when it counts more
  /// sockets in use than its processes were seen to hold.
  const std::vector<SocketFact>& heldByNoProcess() const { return heldByNoProcess_; }

 private:
  struct Namespace {
    NetNamespace id;
    size_t held = 0;            ///< the sockets its processes hold, a shared table counted once
    bool read = false;          ///< its dumps and tables have been read
    bool otherPending = false;  ///< but for its TCP sockets besides the listeners
    /// Its processes hold sockets registered with an io_uring, which only its dumps tell.
    bool heldOtherwise = false;
    std::vector<const DescriptorTable*> tables;  ///< of its processes, each once
    SocketFacts sockets;
  };
  struct Holder {
    int32_t pid;
    const ProcessFacts* facts;
  };
  /// The name a process's namespace is registered by: where its link could not be read, the
  /// process stands alone.
  static std::string nameOf(int32_t pid, const ProcessFacts& facts);
  /// The namespace of a process that holds a socket, registered now if it is not known yet;
  /// null for one that holds none.
  Namespace* namespaceOf(int32_t pid, const ProcessFacts& facts);
  /// Registers the namespace `id`, not known yet.
  Namespace* registered(NetNamespace id);
  /// Reads the dumps and tables of `namespaces`, on the threads of `pool`; with `otherLater`,
  /// but for the dump of the TCP sockets besides the listeners.
  void read(const std::vector<Namespace*>& namespaces, WorkerPool& pool,
            bool otherLater = false) const;
  /// Reads the TCP sockets besides the listeners of `namespaces` (read without them): their
  /// dump, else their text tables.
  void readOther(const std::vector<Namespace*>& namespaces, WorkerPool& pool) const;
  /// Reads them for the namespaces whose registered holders not looked at yet hold at least
  /// socketsToReadANamespace sockets that the namespace does not list.
  void readOtherWhereMany(WorkerPool& pool);
  /// Calls `visit(holder, facts, home)` for the holders registered since the last pass that
  /// could be read, the first of those that share a descriptor table only.
  template <class Visit>
  void forEachUnlookedTable(Visit visit);
  /// Looks for the sockets that the holders registered since the last pass hold, and that
  /// their own namespaces do not list, in the places after those, in their order.
  void lookFurther(WorkerPool& pool);
  /// Follows the fallback order for the socket `inode` of namespace `home`, asked already or
  /// not: true when a place knows it (what a place after its namespace's own says is kept);
  /// false when it is to be asked, or (`asked`) no place knows it.
  bool foundInFallbackOrder(uint64_t inode, const Namespace& home, bool asked);
  std::optional<SocketFact> inNamespacesRead(uint64_t inode) const;
  /// Reads each namespace not read whose sockstat counts more sockets in use than its
  /// processes were seen to hold (some are held by no process), but for its TCP sockets
  /// besides the listeners.
  void readWhereSomeAreHeldByNoProcess(WorkerPool& pool);
  /// Lists the serving sockets of every namespace read that no registered process holds.
  void collectHeldByNoProcess();

  SocketSources* sources_;
  size_t socketsToRead_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;  // in the order first seen
  /// Hashes a name as its text, whatever holds it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  std::unordered_map<std::string, Namespace*, NameHash, std::equal_to<>> byName_;
  std::unordered_set<const DescriptorTable*> counted_;  // tables whose sockets a namespace counts
  std::vector<Holder> unlooked_;                        // registered since the last lookFurther()
  std::unordered_map<uint64_t, std::optional<SocketFact>> furtherAnswers_;  // by inode
  /// The sockets asked that a namespace's count of sockets in use takes in: that namespace's
  /// inode, by the socket's (see Asked::countedIn).
  std::unordered_map<uint64_t, uint64_t> countedIn_;
  std::vector<int32_t> notAsked_;
  std::vector<SocketFact> heldByNoProcess_;
  // The process find() was last asked about, and its namespace (null: none).
  mutable const ProcessFacts* lastAsked_ = nullptr;
  mutable const Namespace* lastHome_ = nullptr;
};

}  // namespace parentry
