// A process with known sockets, for the end-to-end tests. In descriptor order it opens: a TCP
// listener on 127.0.0.1, a TCP listener on ::1, a UDP socket on 127.0.0.1, a TCP connection to
// its own IPv4 listener (the connecting end, then the accepted end) and a unix socket; with
// --raw, then a raw ICMP socket. It prints "ports LISTEN4 LISTEN6 UDP CLIENT" and waits until
// it is killed. Where the kernel has no IPv6 (no AF_INET6 sockets), or the namespace has none
// (no ::1), the IPv6 sockets are left out: LISTEN6 is "-", and the next line says why. Where the
// sockets live:
//   --new-netns     first moves into a network namespace of its own (loopback up);
//   --leave-netns   opens them, then moves into a new network namespace: they stay behind;
//   --orphan-netns  opens them in a new network namespace, then comes back: no process is in
//                   the namespace they belong to.
// With --leader-exits, the main thread ends once the sockets are open, and a second thread
// keeps the process alive.
// With --zoo, it then opens one socket of each kind the kernel's tables tell apart, and prints
// "zoo" and their leaves, one a line, then "end": a UDP socket on ::1, a UDP-Lite one on
// 127.0.0.1 where the kernel has UDP-Lite (Linux 7 has none), a listener whose queue is full, two
// connections it holds queued, a connection it leaves waiting (SYN_SENT), a TCP socket bound only,
// an ICMP echo ("ping") socket where the namespace lets it be made, and a raw ICMPv6 socket (the
// IPv6 ones where there is IPv6). With --crowd N, a child of its own, in the namespace it ends
// in, holds N bound UDP sockets (enough that the namespace's tables are read rather than its
// sockets asked one by one). With --held-otherwise, it then opens two more TCP listeners on
// 127.0.0.1, registers the first with an io_uring instance of its own and closes its
// descriptor, sends the second over a local socket pair of its own (where it stays, in flight)
// and closes that descriptor too, and prints "held RING FLIGHT", their ports (RING is "-"
// where there is no io_uring to be had, with the reason on the next line). With --in-flight,
// it then opens only the listener in flight (in a namespace it moved to, with its loopback up),
// and prints "flight PORT"; with --echo, before that, an ICMP echo socket bound to 127.0.0.1
// (the namespace must be its own, which it lets make one). With --shared-ring N, it then
// registers one more TCP listener on 127.0.0.1 with an io_uring instance, in 1,024 slots, closes
// its descriptor, forks N children that hold the instance and wait, and prints "shared PORT"
// and their pids ("shared - " and the reason where there is no io_uring). With --moving, once
// it has printed its ports, it moves the IPv4
// listener from one descriptor number to another (dup2 to the other, close the old one) for
// as long as it lives.
// Anything else that fails ends it with status 2 and the reason on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/descriptor_passing.h"
#include "testing/loopback.h"
#include "testing/ring_fdinfo.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

[[noreturn]] void failBecause(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::exit(2);
}

int portOf(int fd) {
  int port = boundPort(fd);
  if (port < 0) fail("getsockname");
  return port;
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

/// Why the IPv6 sockets are left out, or "" while there is IPv6.
std::string noIpv6;

/// A socket of `type` bound to ::1 (and listening, with `listening`); or -1, with the reason in
/// `noIpv6`, where there is no IPv6: the kernel has no AF_INET6 (EAFNOSUPPORT), or this
/// namespace has no ::1 (EADDRNOTAVAIL, as with disable_ipv6). Any other failure ends the helper.
int bound6(int type, bool listening) {
  int fd = ::socket(AF_INET6, type, 0);
  if (fd < 0 && errno == EAFNOSUPPORT) {
    noIpv6 = std::string("the kernel has no IPv6 (socket: ") + std::strerror(errno) + ")";
    return -1;
  }
  if (fd < 0) fail("IPv6 socket");
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRNOTAVAIL) fail("bind IPv6");
    noIpv6 = std::string("the network namespace has no ::1 (bind: ") + std::strerror(errno) + ")";
    ::close(fd);
    return -1;
  }
  if (listening && ::listen(fd, 4) != 0) fail("listen IPv6");
  return fd;
}

void enterNewNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
  if (!bringLoopbackUp()) fail("loopback");
}

/// The value after `flag`, or 0.
int valueOf(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return std::atoi(argv[i + 1]);
  }
  return 0;
}

std::string port(int fd) { return std::to_string(portOf(fd)); }

/// A TCP socket connected, or being connected (`wait` false), to port `to` of 127.0.0.1.
int connector(int to, bool wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(to));
  if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
                 (wait || errno != EINPROGRESS))) {
    fail("connect");
  }
  return fd;
}

/// Waits until the listener `fd` holds `queued` connections that are not accepted yet.
void waitForQueue(int fd, unsigned queued) {
  for (int tries = 0; tries < 5000; ++tries) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_unacked >= queued) {
      return;
    }
    ::usleep(1000);
  }
  fail("queue");
}

/// Opens the zoo's sockets (see above); their leaves, in descriptor order.
std::vector<std::string> openZoo() {
  std::vector<std::string> leaves;
  if (int udp6 = bound6(SOCK_DGRAM, false); udp6 >= 0) {
    leaves.push_back("UDP - Local Port: " + port(udp6));
  }
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int lite = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
  if (lite >= 0) {
    if (::bind(lite, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) fail("udplite");
    leaves.push_back("UDP - Local Port: " + port(lite));
  } else if (errno != EPROTONOSUPPORT) {
    fail("udplite");
  }
  // A backlog of one queues two connections; the third's SYN is dropped, again and again.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  if (full < 0 || ::bind(full, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(full, 1) != 0) {
    fail("listen");
  }
  const std::string target = "127.0.0.1:" + port(full);
  leaves.push_back("TCP - " + target + " -> 0.0.0.0:0 - LISTENING");
  for (int i = 0; i < 2; ++i) {
    int queued = connector(portOf(full), true);
    leaves.push_back("TCP - 127.0.0.1:" + port(queued) + " -> " + target + " - ESTABLISHED");
  }
  waitForQueue(full, 2);
  int waiting = connector(portOf(full), false);
  leaves.push_back("TCP - 127.0.0.1:" + port(waiting) + " -> " + target +
                   " - SYN SENT (active, have sent syn)");
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  if (bound < 0 || ::bind(bound, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    fail("bind");
  }
  leaves.push_back("TCP - 127.0.0.1:" + port(bound) + " -> 0.0.0.0:0 - CLOSED");
  // Echo sockets are for the groups the namespace names (none, as it starts).
  int range = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
  if (range >= 0 && ::write(range, "0 0", 3) == 3) {
    int ping = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (ping >= 0 && ::bind(ping, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0) {
      leaves.push_back("UDP - Local Port: " + port(ping));
    }
  }
  if (::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) >= 0) {
    leaves.push_back("UDP - Local Port: 0");
  } else if (errno != EAFNOSUPPORT) {
    fail("raw6");
  }
  return leaves;
}

/// Raises the soft limit on descriptors to `needed` at least (many systems start a process
/// with 1024 at most unless it asks for more, up to the hard limit); `who` needs them.
void allowDescriptors(rlim_t needed, const std::string& who) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
  if (limit.rlim_cur >= needed) return;
  if (limit.rlim_max < needed) {
    failBecause((who + " needs more descriptors than the hard limit").c_str());
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
}

/// Starts a child that holds `count` UDP sockets bound to 127.0.0.1, and waits until it does.
/// It ends when this process has ended: the write end of a pipe that only this process holds
/// closes then. (A parent-death signal would come when the thread that forked it ends, which
/// --leader-exits ends.)
void crowd(int count) {
  int ready[2], watch[2];
  if (::pipe(ready) != 0 || ::pipe(watch) != 0) fail("pipe");
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // It holds none of its parent's sockets: only its own, and the pipes. (closefrom() closes
    // them one by one where the kernel has no close_range.)
    int readyEnd = ::fcntl(ready[1], F_DUPFD, 10), watchEnd = ::fcntl(watch[0], F_DUPFD, 10);
    if (readyEnd < 0 || watchEnd < 0 || ::dup2(readyEnd, 3) != 3 || ::dup2(watchEnd, 4) != 4) {
      fail("dup2");
    }
    ::closefrom(5);
    allowDescriptors(static_cast<rlim_t>(count) + 8, "the crowd");
    // Bound to every address: a namespace of its own may have no loopback up.
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fail("crowd");
    }
    if (::write(3, "x", 1) != 1) fail("write");
    for (char byte;;) {
      ssize_t got = ::read(4, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) ::_exit(0);
    }
  }
  // Only the child holds the other end: a child that failed ends the read.
  ::close(ready[1]);
  ::close(watch[0]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) failBecause("the crowd's child did not start");
}

/// A TCP listener on 127.0.0.1 held only as a file registered with an io_uring instance: its
/// port, or -1 with the reason in `why` where no instance can be made.
int registeredListener(std::string& why) {
  io_uring_params params{};
  int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
  if (ring < 0) {
    why = std::string("no io_uring: ") + std::strerror(errno);
    return -1;
  }
  int listener = bound4(SOCK_STREAM, true);
  int port = portOf(listener);
  if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &listener, 1) != 0) {
    fail("io_uring_register");
  }
  ::close(listener);
  why = parentry::whyRingNamesNoSockets(ring);
  if (!why.empty()) {
    ::close(ring);  // and the listener with it: it must not stand as held by no process
    return -1;
  }
  return port;
}

/// A TCP listener on 127.0.0.1 in flight: sent over a socket pair that nobody reads, its
/// descriptor closed. Its port.
int listenerInFlight() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  int listener = bound4(SOCK_STREAM, true);
  int port = portOf(listener);
  if (parentry::sendWithDescriptors(pair[0], "x", std::span(&listener, 1)) != 1) fail("sendmsg");
  ::close(listener);
  return port;
}

/// A TCP listener on 127.0.0.1 registered in 1,024 slots of an io_uring instance and closed,
/// the instance held by `children` children that wait (they end with the helper): "PORT PID
/// ...", or "- " and the reason where no instance can be made.
std::string sharedRing(int children) {
  io_uring_params params{};
  int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
  if (ring < 0) return std::string("- no io_uring: ") + std::strerror(errno);
  constexpr unsigned kSlots = 1024;  // the longer its list, the longer a reading takes
  allowDescriptors(kSlots + 64, "the shared ring");
  int listener = bound4(SOCK_STREAM, true);
  std::string said = std::to_string(portOf(listener));
  std::vector<int> slots(kSlots, listener);
  if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, slots.data(), kSlots) != 0) {
    fail("io_uring_register");
  }
  ::close(listener);
  if (std::string why = parentry::whyRingNamesNoSockets(ring); !why.empty()) {
    ::close(ring);
    return "- " + why;
  }
  for (int i = 0; i < children; ++i) {
    pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    said += " " + std::to_string(child);
  }
  return said;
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
  int listen6 = bound6(SOCK_STREAM, true);
  int udp = bound4(SOCK_DGRAM, false);

  auto [client, accepted] = connectToLoopback(listen4);
  if (client < 0) fail("connect");
  if (accepted < 0) fail("accept");
  int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (local < 0) fail("unix socket");
  if (has(argc, argv, "--raw") && ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) < 0) fail("raw socket");
  std::vector<std::string> zoo;
  if (has(argc, argv, "--zoo")) zoo = openZoo();

  if (has(argc, argv, "--leave-netns") && ::unshare(CLONE_NEWNET) != 0) fail("unshare");
  if (has(argc, argv, "--leave-netns") && has(argc, argv, "--in-flight") && !bringLoopbackUp()) {
    fail("loopback");
  }
  if (has(argc, argv, "--orphan-netns") && ::setns(original, CLONE_NEWNET) != 0) fail("setns");

  if (int crowded = valueOf(argc, argv, "--crowd"); crowded > 0) crowd(crowded);

  std::printf("ports %d %s %d %d\n", portOf(listen4),
              listen6 < 0 ? "-" : std::to_string(portOf(listen6)).c_str(), portOf(udp),
              portOf(client));
  if (listen6 < 0) std::printf("%s\n", noIpv6.c_str());
  if (has(argc, argv, "--held-otherwise")) {
    std::string why;
    int ring = registeredListener(why);
    int flight = listenerInFlight();
    std::printf("held %s %d\n", ring < 0 ? "-" : std::to_string(ring).c_str(), flight);
    if (ring < 0) std::printf("%s\n", why.c_str());
  }
  if (has(argc, argv, "--echo")) {
    // Echo sockets are for the groups the namespace names (none, as it starts).
    int range = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    if (range < 0 || ::write(range, "0 0", 3) != 3) fail("ping_group_range");
    int echo = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (echo < 0 || ::bind(echo, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
      fail("echo socket");
    }
  }
  if (has(argc, argv, "--in-flight")) std::printf("flight %d\n", listenerInFlight());
  if (int children = valueOf(argc, argv, "--shared-ring"); children > 0) {
    std::printf("shared %s\n", sharedRing(children).c_str());
  }
  if (has(argc, argv, "--zoo")) {
    std::printf("zoo\n");
    for (const std::string& leaf : zoo) std::printf("%s\n", leaf.c_str());
    std::printf("end\n");
  }
  std::fflush(stdout);
  if (has(argc, argv, "--leader-exits")) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, waitForever, nullptr) != 0) fail("pthread_create");
    ::pthread_exit(nullptr);
  }
  if (has(argc, argv, "--moving")) {
    for (int from = listen4, to = 200;; std::swap(from, to)) {
      if (::dup2(from, to) != to || ::close(from) != 0) fail("moving");
    }
  }
  for (;;) ::pause();
}
