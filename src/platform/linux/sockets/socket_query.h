// The last resort for a socket that no table of the run lists (it belongs to a network namespace
// that no process is in, or it is bound nowhere): the socket itself is asked.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/linux/sockets/socket_facts.h"
#include "platform/posix/descriptor.h"

namespace parentry {

enum class SocketKind {
  kInternet,  ///< an IPv4 or IPv6 socket; the fact is filled
  kOther,     ///< a socket of another family (local, netlink, packet, ...)
  kUnknown,   ///< it cannot be told: the descriptor or process has gone
  kRefused,   ///< the rights to copy it are denied (a security module, a filter, ptrace's rules)
  kShort,     ///< it could not be asked for want of descriptors or memory
  /// It is held, but no thread it could be copied through runs: the kernel has pidfds of
  /// processes only (before Linux 6.9), and its process's main thread has ended.
  kUncopyable,
};

/// One socket as a process holds it: what asking the socket itself needs.
struct HeldSocket {
  int32_t pid = 0;
  uint64_t startTicks = 0;  ///< when `pid` started
  /// The thread its descriptors were read through (0: none), and when that one started: it is
  /// tried first.
  int32_t thread = 0;
  uint64_t threadStartTicks = 0;
  int32_t fd = 0;
  uint64_t inode = 0;
};

/// Asks sockets themselves, one after another. What it opens to ask one process's sockets (the
/// process's directory, the thread it asks through and that thread's pidfd) is kept for the
/// next socket of the same process. For one thread at a time.
class SocketAsker {
 public:
  /// Asks below the /proc root `rootFd`, the /proc of the caller's pid namespace.
  explicit SocketAsker(int rootFd);

  /// Asks the socket behind descriptor `socket.fd` of process `socket.pid`, provided it is
  /// still the socket `socket.inode` and the pid still names the process that started at
  /// `socket.startTicks`; a socket that has moved to another descriptor since is looked for
  /// at its new number (kMostRelistings listings of a process's table at most). A socket that is
  /// plainly of another family is told from its name alone. An internet socket is asked through a
  /// copy of the descriptor, taken through a thread of the process that runs (pidfd_getfd on the
  /// thread's pidfd; where the kernel has no pidfds of threads, through the main thread only: a
  /// socket held where that has ended is kUncopyable). The copy is never closed here: closing it
  /// could be the socket's last close, which a lingering socket makes wait. It stays in the
  /// calling thread's descriptor table, for that thread's end to close (see runOnPassingThreads).
  SocketKind ask(const HeldSocket& socket, SocketFact* fact);
  /// Of the socket asked last, when it is an internet socket: the network namespace (its
  /// inode) whose count of sockets in use takes it in, which is its own for a TCP, UDP or
  /// UDP-Lite socket; 0 for any other (an echo socket, a raw one), or when it cannot be told.
  uint64_t countedIn() const { return countedIn_; }

 private:
  struct Thread {
    uint64_t tid = 0;
    Descriptor directory;
    Descriptor pidfd;  ///< opened on the first copy
  };

  /// Opens the directory of the process of `socket`; false when it has gone, or the pid names
  /// another process by now.
  bool openProcess(const HeldSocket& socket);
  /// Asks `socket` at its descriptor, through the threads of the process opened.
  SocketKind askAt(const HeldSocket& socket, SocketFact* fact);
  /// Takes thread `tid`, whose directory is `threadFd`, as the one to ask through.
  void adopt(int threadFd, uint64_t tid);
  /// Asks `socket` through the thread taken: what it told, or nothing when there is none or it
  /// ended meanwhile (another may tell). The descriptor's identity is checked first unless
  /// `identified` (through another thread of the same table); set once it has been.
  std::optional<SocketKind> askThroughThread(const HeldSocket& socket, const char* fdName,
                                             bool& identified, SocketFact* fact);
  /// Copies the descriptor `socket.fd` through the thread taken and asks the copy, when it is
  /// the socket `socket.inode`; nothing when the thread ended meanwhile.
  std::optional<SocketKind> copyAndAsk(const HeldSocket& socket, SocketFact* fact);

  int rootFd_;
  int32_t pid_ = 0;
  uint64_t startTicks_ = 0;
  Descriptor process_;
  Thread thread_;
  bool shortOfResources_ = false;   ///< the last opening failed for want of descriptors or memory
  bool processPidfdsOnly_ = false;  ///< the kernel refused a pidfd of a thread
  int relistingsLeft_ = 0;          ///< of the process opened, to find moved descriptors
  uint64_t countedIn_ = 0;          ///< see countedIn()
};

}  // namespace parentry
