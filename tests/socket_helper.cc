// A process with known sockets, for the end-to-end tests. In descriptor order it opens: a TCP
// listener on 127.0.0.1, a TCP listener on ::1, a UDP socket on 127.0.0.1, a TCP connection to
// its own IPv4 listener (the connecting end, then the accepted end) and a unix socket; with
// --raw, then a raw ICMP socket. It prints "ports LISTEN4 LISTEN6 UDP CLIENT" and waits until
// it is killed. Where the sockets live:
//   --new-netns     first moves into a network namespace of its own (loopback up);
//   --leave-netns   opens them, then moves into a new network namespace: they stay behind;
//   --orphan-netns  opens them in a new network namespace, then comes back: no process is in
//                   the namespace they belong to.
// With --leader-exits, the main thread ends once the sockets are open, and a second thread
// keeps the process alive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/loopback.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

int portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

int bound4(int type, bool listening) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind IPv4");
  }
  if (listening && ::listen(fd, 4) != 0) fail("listen IPv4");
  return fd;
}

void enterNewNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
  if (!bringLoopbackUp()) fail("loopback");
}

bool has(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

void* waitForever(void*) {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (has(argc, argv, "--new-netns") || has(argc, argv, "--orphan-netns")) {
    enterNewNetworkNamespace();
  }
  int listen4 = bound4(SOCK_STREAM, true);
  int listen6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  if (listen6 < 0 || ::bind(listen6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0 ||
      ::listen(listen6, 4) != 0) {
    fail("listen IPv6");
  }
  int udp = bound4(SOCK_DGRAM, false);

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(portOf(listen4)));
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    fail("connect");
  }
  int accepted = ::accept(listen4, nullptr, nullptr);
  if (accepted < 0) fail("accept");
  int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (local < 0) fail("unix socket");
  if (has(argc, argv, "--raw") && ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) < 0) fail("raw socket");

  if (has(argc, argv, "--leave-netns") && ::unshare(CLONE_NEWNET) != 0) fail("unshare");
  if (has(argc, argv, "--orphan-netns") && ::setns(original, CLONE_NEWNET) != 0) fail("setns");

  std::printf("ports %d %d %d %d\n", portOf(listen4), portOf(listen6), portOf(udp), portOf(client));
  std::fflush(stdout);
  if (has(argc, argv, "--leader-exits")) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, waitForever, nullptr) != 0) fail("pthread_create");
    ::pthread_exit(nullptr);
  }
  for (;;) ::pause();
}
