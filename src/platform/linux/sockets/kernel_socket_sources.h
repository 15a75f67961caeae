// The kernel's socket sources below a /proc root. A namespace is read from inside it: the
// calling thread enters it (setns) unless it is in it already, runs the netlink dumps there and
// reads the text tables of thread-self/net, and comes back when the view goes. A namespace that
// cannot be entered (no rights, a member that has moved on or gone, a name that is no
// namespace's, a root that is no /proc) is read through its member's text tables
// (/proc/MEMBER/net), and its dumps fail. A member whose main thread has ended is reached through
// a thread of it that runs (/proc/MEMBER/task/TID): its own directory names no namespace then. A
// socket is asked through a copy of its descriptor (socket_query.h), taken on a thread whose end
// closes it.
#pragma once

#include <string>

#include "platform/linux/sockets/socket_sources.h"
#include "platform/posix/descriptor.h"

namespace parentry {

class KernelSocketSources : public SocketSources {
 public:
  /// Reads below the /proc root `rootFd` (not owned, kept open by the caller); a thread that
  /// entered another namespace comes back to the one the constructing thread is in.
  explicit KernelSocketSources(int rootFd);

  std::unique_ptr<NamespaceView> open(const NetNamespace& ns) override;
  /// Through thread-self/ns/net below the root, and the namespace's sockstat files:
  /// meaningful only for the /proc of this process's pid namespace, whose pids are its own.
  std::optional<OwnNamespace> own() override;
  /// Through the sockstat files of its member (/proc/MEMBER/net, or a thread's).
  std::optional<size_t> socketsInUse(const NetNamespace& ns) override;
  /// On threads that end after at most a few hundred sockets each, which closes the copies
  /// taken to ask them (socket_query.h).
  std::vector<Asked> ask(const std::vector<HeldSocket>& sockets, unsigned workers) override;

 private:
  /// Whether the calling thread is in the namespace named `name` now.
  bool threadIsIn(const std::string& name) const;
  /// Moves the calling thread into the namespace `name` through `handle`, its member's link to
  /// its namespace (-1: none could be opened); false when it stays where it is.
  bool enter(const std::string& name, int handle) const;

  int rootFd_;
  Descriptor home_;
};

}  // namespace parentry
