#include "platform/linux/sockets/socket_query.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/procfs/proc_files.h"
#include "platform/posix/descriptor.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace parentry {
namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9); older kernels refuse it (EINVAL).
constexpr unsigned kPidfdThread = O_EXCL;

/// The buffers of the calling thread's reads of /proc.
ReaderBuffers& threadBuffers() {
  thread_local ReaderBuffers buffers;
  return buffers;
}

int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

/// Address and port of a socket address of the socket's family.
void storeAddress(const sockaddr_storage& address, std::array<uint8_t, 16>& bytes, uint16_t& port) {
  if (address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    port = ntohs(v6.sin6_port);
  }
}

/// The inode of the network namespace that `socket` belongs to; 0 when it cannot be told.
uint64_t namespaceOf(int socket) {
  Descriptor ns(::ioctl(socket, SIOCGSKNS));
  struct stat identity {};
  return ns.get() >= 0 && ::fstat(ns.get(), &identity) == 0 ? identity.st_ino : 0;
}

SocketKind askSocket(int socket, SocketFact* fact, uint64_t* countedIn) {
  int domain = intOption(socket, SOL_SOCKET, SO_DOMAIN);
  if (domain != AF_INET && domain != AF_INET6)
    return domain < 0 ? SocketKind::kUnknown : SocketKind::kOther;
  int type = intOption(socket, SOL_SOCKET, SO_TYPE);
  int protocol = intOption(socket, SOL_SOCKET, SO_PROTOCOL);
  *fact = SocketFact{};
  fact->family = domain == AF_INET ? kDarwinAfInet : kDarwinAfInet6;
  bool tcp = type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP);
  fact->kind = tcp ? kSockInfoTcp : kSockInfoIn;
  // The kernel counts TCP, UDP and UDP-Lite sockets in use, each in its own namespace; not an
  // echo ("ping") socket, a raw one or one of another protocol over IP (nor an MPTCP socket,
  // whose TCP subflows it counts instead), though each shows as UDP or TCP.
  bool counted = (type == SOCK_STREAM && protocol == IPPROTO_TCP) ||
                 (type == SOCK_DGRAM && (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE));
  *countedIn = counted ? namespaceOf(socket) : 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    storeAddress(address, fact->localAddress, fact->localPort);
  }
  // The peer as the kernel's tables show it: SO_PEERNAME tells it in every state, where
  // getpeername() refuses while a connection is being made (SYN_SENT) or once it has closed.
  // It refuses room for more than the family's address.
  length = domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  address = sockaddr_storage{};
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERNAME, &address, &length) == 0) {
    storeAddress(address, fact->remoteAddress, fact->remotePort);
  }
  if (type == SOCK_RAW) fact->localPort = fact->remotePort = 0;  // the "port" is the protocol
  if (tcp) {
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    fact->state = ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0
                      ? bsdTcpState(info.tcpi_state)
                      : -1;
  }
  return SocketKind::kInternet;
}

/// A socket's identity, checked through `directoryFd` (a thread's directory): the descriptor
/// `fd` there is the socket `inode`.
bool isTheSocket(int directoryFd, const char* fdName, uint64_t inode) {
  struct stat target {};
  return ::fstatat(directoryFd, fdName, &target, 0) == 0 && S_ISSOCK(target.st_mode) &&
         target.st_ino == inode;
}

/// Whether the socket file system names the protocol of the socket open as `fdName` below the
/// thread directory `directoryFd` as one of another family ("UNIX", "NETLINK", "PACKET", ...:
/// far cheaper than asking the socket).
bool namedOfAnotherFamily(int directoryFd, const char* fdName) {
  // The attribute is read through a path: the directory's own descriptor, in this thread's
  // table (which may be its own: /proc/self would name the main thread's).
  std::string path = "/proc/thread-self/fd/" + std::to_string(directoryFd) + "/" + fdName;
  char name[32] = {};
  if (::getxattr(path.c_str(), "system.sockprotoname", name, sizeof name - 1) <= 0) return false;
  std::string_view protocol(name);
  return protocol.starts_with("UNIX") || protocol == "NETLINK" || protocol == "PACKET";
}

/// A pidfd of thread `tid` of process `pid`, while the thread runs (checked once the pidfd is
/// open, through the thread's directory `threadFd`: a thread that runs then is the one the
/// pidfd names). Kernels before 6.9 have pidfds of processes only (`processesOnly` is set
/// then): the main thread's is its process's, and no other thread has one.
Descriptor pidfdOf(int threadFd, int32_t pid, uint64_t tid, bool& processesOnly) {
  Descriptor pidfd(
      static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(tid), kPidfdThread)));
  if (pidfd.get() < 0 && errno == EINVAL) {
    processesOnly = true;
    if (tid == static_cast<uint64_t>(pid)) {
      pidfd = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
  }
  if (pidfd.get() < 0) return pidfd;
  std::optional<StatFields> after = readStat(threadFd, "stat", threadBuffers());
  if (!after || !after->running()) pidfd.reset();
  return pidfd;
}

/// Whether the thread whose directory is `threadFd` has ended. A thread that ends gives its
/// table up; one that runs on tells that a descriptor that failed has been closed (or reopened
/// as something else).
bool hasEnded(int threadFd) {
  std::optional<StatFields> now = readStat(threadFd, "stat", threadBuffers());
  return !now || !now->running();
}

}  // namespace

SocketAsker::SocketAsker(int rootFd) : rootFd_(rootFd) {}

bool SocketAsker::openProcess(const HeldSocket& socket) {
  thread_ = Thread();
  pid_ = socket.pid;
  startTicks_ = socket.startTicks;
  relistingsLeft_ = kMostRelistings;
  std::string name = std::to_string(socket.pid);
  process_ = Descriptor(::openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process_.get() < 0) {
    shortOfResources_ = isShortage(errno);
    return false;
  }
  std::optional<StatFields> stat = readStat(process_.get(), "stat", threadBuffers());
  if (!stat || stat->startTicks != socket.startTicks) process_.reset();  // another by now
  return process_.get() >= 0;
}

void SocketAsker::adopt(int threadFd, uint64_t tid) {
  thread_ = Thread{tid, Descriptor(::fcntl(threadFd, F_DUPFD_CLOEXEC, 0)), Descriptor()};
}

std::optional<SocketKind> SocketAsker::askThroughThread(const HeldSocket& socket,
                                                        const char* fdName, bool& identified,
                                                        SocketFact* fact) {
  int threadFd = thread_.directory.get();
  if (threadFd < 0) return std::nullopt;
  if (!identified) {
    if (!isTheSocket(threadFd, fdName, socket.inode)) {
      if (hasEnded(threadFd)) return std::nullopt;
      return SocketKind::kUnknown;
    }
    // Most sockets that no table lists are local ones: their name tells, without a copy.
    if (namedOfAnotherFamily(threadFd, fdName)) return SocketKind::kOther;
    identified = true;
  }
  return copyAndAsk(socket, fact);
}

std::optional<SocketKind> SocketAsker::copyAndAsk(const HeldSocket& socket, SocketFact* fact) {
  int threadFd = thread_.directory.get();
  if (thread_.pidfd.get() < 0) {
    errno = 0;
    thread_.pidfd = pidfdOf(threadFd, socket.pid, thread_.tid, processPidfdsOnly_);
    if (thread_.pidfd.get() < 0) {
      if (isShortage(errno)) return SocketKind::kShort;
      return std::nullopt;
    }
  }
  // Never closed here (see the header): the calling thread's table keeps it.
  int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, thread_.pidfd.get(), socket.fd, 0));
  if (copy < 0) {
    if (isShortage(errno)) return SocketKind::kShort;
    if (errno == EPERM || errno == EACCES) return SocketKind::kRefused;
    if (hasEnded(threadFd)) return std::nullopt;
    return SocketKind::kUnknown;
  }
  struct stat copied {};
  if (::fstat(copy, &copied) != 0 || copied.st_ino != socket.inode) return SocketKind::kUnknown;
  return askSocket(copy, fact, &countedIn_);
}

SocketKind SocketAsker::ask(const HeldSocket& socket, SocketFact* fact) {
  shortOfResources_ = false;
  countedIn_ = 0;
  bool known = process_.get() >= 0 && pid_ == socket.pid && startTicks_ == socket.startTicks;
  if (!known && !openProcess(socket))
    return shortOfResources_ ? SocketKind::kShort : SocketKind::kUnknown;
  SocketKind kind = askAt(socket, fact);
  // A descriptor that is not the socket any more may have been moved to another number (dup2,
  // then a close of the old one): the socket is looked for in a new listing of the table of the
  // thread that told, a bounded number of times for each process.
  HeldSocket moved = socket;
  while (kind == SocketKind::kUnknown && relistingsLeft_ > 0 && thread_.directory.get() >= 0) {
    --relistingsLeft_;
    // The copy is taken at once: the socket may move on. What the copy is, is checked after.
    if (std::optional<int32_t> fd =
            descriptorOfSocket(thread_.directory.get(), socket.inode, threadBuffers())) {
      moved.fd = *fd;
      kind = copyAndAsk(moved, fact).value_or(SocketKind::kUnknown);
    }
  }
  return kind;
}

SocketKind SocketAsker::askAt(const HeldSocket& socket, SocketFact* fact) {
  char fdName[32];
  std::snprintf(fdName, sizeof fdName, "fd/%d", socket.fd);

  // Through the thread asked through last, else the one the descriptors were read through,
  // else any other that runs.
  if (thread_.directory.get() < 0 && socket.thread != 0) {
    std::string name = "task/" + std::to_string(socket.thread);
    Descriptor thread(::openat(process_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<StatFields> stat =
        thread.get() >= 0 ? readStat(thread.get(), "stat", threadBuffers()) : std::nullopt;
    if (stat && stat->startTicks == socket.threadStartTicks && stat->running()) {
      thread_ = Thread{static_cast<uint64_t>(socket.thread), std::move(thread), Descriptor()};
    }
  }
  // The threads share one table: once a thread has shown the descriptor to be the socket, the
  // next one (when the first ends before the copy) only copies it.
  bool identified = false;
  std::optional<SocketKind> told = askThroughThread(socket, fdName, identified, fact);
  if (told) return *told;
  thread_ = Thread();
  if (identified && processPidfdsOnly_) {
    // Held, and only the main thread has a pidfd: through it, or through none.
    adopt(process_.get(), static_cast<uint64_t>(pid_));
    told = askThroughThread(socket, fdName, identified, fact);
  } else {
    forEachThread(process_.get(), 0, threadBuffers(), [&](int threadFd, uint64_t tid) {
      adopt(threadFd, tid);
      told = askThroughThread(socket, fdName, identified, fact);
      if (!told) thread_ = Thread();
      return told.has_value();
    });
  }
  if (told) return *told;
  thread_ = Thread();
  // Held, and no thread to copy it through: its namespace's tables may still tell.
  return identified && processPidfdsOnly_ ? SocketKind::kUncopyable : SocketKind::kUnknown;
}

}  // namespace parentry
