// The namespace-sockets resolver: the network namespaces that the processes of a snapshot hold
// sockets in (registered by name, each read once, through the first process seen in it), and
// the facts of a socket, looked for in one fixed order of places (kFallbackOrder in the .cc):
// the netlink dumps of its process's namespace, that namespace's text tables, the other
// namespaces read, the socket itself. It reads only through the SocketSources it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/process_reader.h"
#include "platform/linux/socket_sources.h"

namespace parentry {

class NamespaceSockets {
 public:
  /// Reads through `sources`, which must outlive the resolver.
  explicit NamespaceSockets(SocketSources& sources);

  /// Registers process `pid` and the namespace it is in, when it holds a socket. The first
  /// process seen in a namespace is the one it is read through. `facts` must outlive the
  /// resolver.
  void add(int32_t pid, const ProcessFacts& facts);
  /// Reads every namespace registered and not read yet, on up to `workers` threads, then asks
  /// every socket of the processes registered that no namespace read lists, all at once (a
  /// descriptor table that several processes share is looked through once).
  void readAll(unsigned workers);
  /// The facts of the socket `inode` that `pid` holds as descriptor `fd`: a fact of family 0
  /// for a socket of another family; nothing when no place knows it. A namespace not read yet
  /// is read now (once), and a socket not asked yet is asked now.
  std::optional<SocketFact> find(int32_t pid, const ProcessFacts& facts, int32_t fd,
                                 uint64_t inode);
  /// The processes registered with a socket that could not be asked for want of descriptors or
  /// memory.
  const std::vector<int32_t>& notAsked() const { return notAsked_; }

 private:
  struct Namespace {
    NetNamespace id;
    bool read = false;
    SocketFacts sockets;
  };
  struct Holder {
    int32_t pid;
    const ProcessFacts* facts;
  };

  Namespace* namespaceOf(int32_t pid, const ProcessFacts& facts);
  /// Reads `ns` unless it has been read.
  void readOnce(Namespace& ns) const;
  /// The sockets of `ns`, from the places that are read a namespace at a time.
  SocketFacts readSockets(const NetNamespace& ns) const;
  /// Looks for the sockets that the holders registered since the last pass hold, and that
  /// their own namespaces do not list, in the places after those, in their order.
  void lookFurther(unsigned workers);
  std::optional<SocketFact> inNamespacesRead(uint64_t inode) const;

  SocketSources* sources_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;  // in the order first seen
  std::unordered_map<std::string, Namespace*> byName_;
  std::vector<Holder> unlooked_;  // registered since the last lookFurther()
  std::unordered_map<uint64_t, std::optional<SocketFact>> furtherAnswers_;  // by inode
  std::vector<int32_t> notAsked_;
};

}  // namespace parentry
