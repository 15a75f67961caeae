// The loopback interface, for the test and benchmark helpers: bringing it up (a new network
// namespace starts with it down), ports bound on it and connections over it.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

/// True when the loopback interface is up afterwards.
inline bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

/// The port socket `fd` is bound to, of either family; -1 when it cannot be told.
inline int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

/// A TCP connection to `listening`, a listener on 127.0.0.1: the connecting end and the
/// accepted end; -1 for the ends that could not be made.
inline std::pair<int, int> connectToLoopback(int listening) {
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(boundPort(listening)));
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return {-1, -1};
  }
  return {client, ::accept(listening, nullptr, nullptr)};
}
