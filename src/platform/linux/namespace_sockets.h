// The namespace-sockets resolver: the network namespaces that the processes of a snapshot hold
// sockets in (registered by name, each read through the first process seen in it), and the
// facts of a socket, looked for in one fixed order of places (kFallbackOrder in the .cc): the
// netlink dumps of its process's namespace, that namespace's text tables, the other namespaces
// read, the socket itself, its namespace read again. It reads only through the SocketSources it
// is given.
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

  /// Registers the namespace of process `pid` when it holds a socket. The first process seen
  /// in a namespace is the one it is read through.
  void add(int32_t pid, const ProcessFacts& facts);
  /// Reads every namespace registered and not read yet, on up to `workers` threads.
  void readAll(unsigned workers);
  /// The facts of the socket `inode` that `pid` holds as descriptor `fd`: a fact of family 0
  /// for a socket of another family; nothing when no place knows it. A namespace not read yet
  /// is read now, on the calling thread.
  std::optional<SocketFact> find(int32_t pid, const ProcessFacts& facts, int32_t fd,
                                 uint64_t inode);

 private:
  struct Namespace {
    NetNamespace id;
    bool read = false;
    SocketFacts sockets;
  };

  Namespace* namespaceOf(int32_t pid, const ProcessFacts& facts);
  /// The sockets of `ns`, from the places that are read a namespace at a time.
  SocketFacts readSockets(const NetNamespace& ns) const;
  /// The places after the socket's own namespace, in their order.
  std::optional<SocketFact> lookFurther(const HeldSocket& socket, const Namespace& home);
  std::optional<SocketFact> inNamespacesRead(uint64_t inode) const;
  std::optional<SocketFact> askTheSocket(const HeldSocket& socket);

  SocketSources* sources_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;  // in the order first seen
  std::unordered_map<std::string, Namespace*> byName_;
  std::unordered_map<uint64_t, std::optional<SocketFact>> furtherAnswers_;  // by inode
};

}  // namespace parentry
