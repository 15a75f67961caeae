/*
 * Identifies one socket held by another process and reads its addresses, ports and TCP state. Stat
 * and the protocol name come first, so a local or netlink socket can be told without a copy; what
 * remains is duplicated into this process and asked through socket calls. Pids and descriptor
 * numbers can be reused between calls, so identity is checked before the copy and again on it.
 */
#include "platform/linux/socket_query.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/process_reader.h"
#include "platform/posix/descriptor.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace parentry {
namespace {

/// Whether `pid` is still the process that started at `startTicks`.
bool sameProcess(int rootFd, int32_t pid, uint64_t startTicks) {
  return startedAt(rootFd, (std::to_string(pid) + "/stat").c_str(), startTicks);
}

// Failure gives -1, which no real domain, type or protocol number equals.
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

SocketKind askSocket(int socket, SocketFact* fact) {
  int domain = intOption(socket, SOL_SOCKET, SO_DOMAIN);
  if (domain != AF_INET && domain != AF_INET6) return domain < 0 ? SocketKind::kUnknown : SocketKind::kOther;
  int type = intOption(socket, SOL_SOCKET, SO_TYPE);
  int protocol = intOption(socket, SOL_SOCKET, SO_PROTOCOL);
  *fact = SocketFact{};
  fact->family = domain == AF_INET ? kDarwinAfInet : kDarwinAfInet6;
  // A stream socket of another protocol, such as SCTP, is recorded without a TCP state.
  bool tcp = type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP);
  fact->kind = tcp ? kSockInfoTcp : kSockInfoIn;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    storeAddress(address, fact->localAddress, fact->localPort);
  }
  // getsockname overwrote the length with the size it used, 16 for IPv4, so it is restored first.
  // On an unconnected socket getpeername fails, and the remote address and port stay zero.
  length = sizeof address;
  address = sockaddr_storage{};
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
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

}  // namespace

SocketKind querySocket(int rootFd, int32_t pid, uint64_t startTicks, int32_t fd, uint64_t inode,
                       SocketFact* fact) {
  std::string link = std::to_string(pid) + "/fd/" + std::to_string(fd);
  struct stat target {};
  if (::fstatat(rootFd, link.c_str(), &target, 0) != 0 || !S_ISSOCK(target.st_mode) ||
      target.st_ino != inode) {
    return SocketKind::kUnknown;
  }
  // The socket file system names each socket's protocol ("UNIX", "NETLINK", "TCPv6", ...).
  char name[32] = {};
  std::string path = "/proc/self/fd/" + std::to_string(rootFd) + "/" + link;  // below our root
  // One byte is held back so that the name stays zero-terminated. If the attribute cannot be read,
  // the copy below decides.
  if (::getxattr(path.c_str(), "system.sockprotoname", name, sizeof name - 1) > 0) {
    std::string_view protocol(name);
    if (protocol.starts_with("UNIX") || protocol == "NETLINK" || protocol == "PACKET") {
      return SocketKind::kOther;
    }
  }

  // The pidfd is opened before the start time is compared: a match then proves that it refers to
  // the intended process, while in the other order the pid could be reused in between.
  Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0 || !sameProcess(rootFd, pid, startTicks)) return SocketKind::kUnknown;
  Descriptor copy(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
  struct stat copied {};
  // The number `fd` may have been closed and reopened since the first check, so the copy's own
  // inode decides.
  if (copy.get() < 0 || ::fstat(copy.get(), &copied) != 0 || copied.st_ino != inode) {
    return SocketKind::kUnknown;
  }
  return askSocket(copy.get(), fact);
}

}  // namespace parentry
