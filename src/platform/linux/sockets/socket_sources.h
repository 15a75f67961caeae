// What the namespace-sockets resolver reads sockets from: the netlink dumps and the text tables
// of one network namespace, and sockets asked themselves. The kernel's are in
// kernel_socket_sources.h; a test gives its own, so that the resolver's order of places runs
// unchanged over fixtures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sockets/socket_diag.h"
#include "platform/linux/sockets/socket_facts.h"
#include "platform/linux/sockets/socket_query.h"

namespace parentry {

/// A network namespace as the processes of a snapshot name it.
struct NetNamespace {
  std::string name;    ///< the target of its processes' ns/net links ("net:[INODE]"), or
                       ///< "pid N" for a process whose link could not be read
  int32_t member = 0;  ///< a process in it, through which it is read
};

/// The network namespace of the calling thread.
struct OwnNamespace {
  NetNamespace ns;     ///< as its processes name it, with this process as its member
  size_t sockets = 0;  ///< the TCP and UDP sockets open in it, whoever holds them
};

/// What asking one socket itself told.
struct Asked {
  SocketKind kind = SocketKind::kUnknown;
  SocketFact fact;  ///< filled for kInternet
  /// For kInternet: the network namespace (its inode) whose count of sockets in use (sockstat)
  /// takes the socket in, its own for a TCP, UDP or UDP-Lite socket; 0 for any other (an echo
  /// socket, a raw one: their facts show them as UDP all the same), or when it cannot be told.
  uint64_t countedIn = 0;
};

/// One network namespace, open for reading on the thread that opened it.
class NamespaceView {
 public:
  virtual ~NamespaceView() = default;
  /// Adds the sockets that dump `dump` lists to `into`; false (and nothing added) when it
  /// cannot be run here or failed.
  virtual bool dump(DiagDump dump, SocketFacts& into) = 0;
  /// The text of the namespace's table `name` ("tcp", "raw6", ... as in /proc/net), or nothing.
  virtual std::optional<std::string> table(const char* name) = 0;
};

class SocketSources {
 public:
  virtual ~SocketSources() = default;
  /// Opens `ns` for reading; the view is used and destroyed on the calling thread. Called from
  /// several threads at once; never null.
  virtual std::unique_ptr<NamespaceView> open(const NetNamespace& ns) = 0;
  /// The namespace the calling thread is in; nothing when it cannot be named.
  virtual std::optional<OwnNamespace> own() { return std::nullopt; }
  /// The TCP and UDP sockets that `ns`'s sockstat files count in use (TCP sockets in the
  /// kernel's tables, UDP ones bound), whoever holds them; nothing when they cannot be read.
  virtual std::optional<size_t> socketsInUse(const NetNamespace&) { return std::nullopt; }
  /// Asks each of `sockets` itself, wherever its namespace is, on up to `workers` threads at
  /// once; one answer each, in order. Called on one thread.
  virtual std::vector<Asked> ask(const std::vector<HeldSocket>& sockets, unsigned workers) = 0;
};

}  // namespace parentry
