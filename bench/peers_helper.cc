// The benchmark's helper, in two modes.
//
//   peers_helper populate [--sleepers N] [--holders N] [--sockets N] [--namespaces N]
//                         [--sharers N] [--unbound N] [--long-lines N]
//     Starts N sleeping processes, N processes holding --sockets internet sockets each (TCP
//     listeners and UDP sockets on loopback, both families), N processes in a network
//     namespace of their own holding as many each, N processes that share one descriptor
//     table (CLONE_FILES) of --sockets sockets, and a process whose main thread has ended that
//     holds N UDP sockets bound nowhere (which no table lists), and N processes whose command
//     line is a megabyte (ten arguments of 100 KiB: the helper run again as "hold"); prints
//     "ready" once all are in place and waits. Everything it started ends with it.
//
//   peers_helper measure COMMAND [ARGS...]
//     Runs the command with its output thrown away; prints "MICROSECONDS MAX-RSS-KB".
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/loopback.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::_Exit(2);
}

/// Opens `count` sockets: in turn a TCP listener and a UDP socket, IPv4 and IPv6, on loopback.
void openSockets(int count) {
  for (int i = 0; i < count; ++i) {
    bool v6 = i % 4 >= 2;
    bool tcp = i % 2 == 0;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) fail("socket");
    int rc;
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || (tcp && ::listen(fd, 1) != 0)) fail("bind");
  }
}

/// Processes that share one table: `count` - 1 more made with CLONE_FILES, and no CLONE_THREAD
/// (so that each is a process of its own).
void shareTable(int count) {
  for (int i = 1; i < count; ++i) {
    long child = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (child < 0) fail("clone");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
}

void* sleepForever(void*) {
  for (;;) ::pause();
}

/// Reports on `ready` and ends the main thread; a second thread keeps the process.
[[noreturn]] void endMainThread(int ready) {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, sleepForever, nullptr) != 0) fail("pthread_create");
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) fail("write");
  ::pthread_exit(nullptr);
}

/// Forks a child that sets itself up with `setup`, reports on `ready`, and waits to be killed.
template <class Setup>
void spawn(int ready, Setup setup) {
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  setup();
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) fail("write");
  for (;;) ::pause();
}

int populate(int argc, char** argv) {
  int sleepers = 0, holders = 0, sockets = 8, namespaces = 0, sharers = 0, unbound = 0;
  int longLines = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--sleepers") sleepers = value;
    if (flag == "--holders") holders = value;
    if (flag == "--sockets") sockets = value;
    if (flag == "--namespaces") namespaces = value;
    if (flag == "--sharers") sharers = value;
    if (flag == "--unbound") unbound = value;
    if (flag == "--long-lines") longLines = value;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  int ready[2];
  if (::pipe(ready) != 0) fail("pipe");
  for (int i = 0; i < sleepers; ++i) spawn(ready[1], [] {});
  for (int i = 0; i < holders; ++i) spawn(ready[1], [&] { openSockets(sockets); });
  for (int i = 0; i < namespaces; ++i) {
    spawn(ready[1], [&] {
      if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
      if (!bringLoopbackUp()) fail("loopback");
      openSockets(sockets);
    });
  }
  if (sharers > 0) {
    spawn(ready[1], [&] {
      openSockets(sockets);
      shareTable(sharers);
    });
  }
  if (unbound > 0) {
    pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < unbound; ++i) {
        if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) fail("socket");
      }
      endMainThread(ready[1]);
    }
  }
  if (longLines > 0) {
    std::string report = std::to_string(ready[1]);
    std::string argument(100 * 1024, 'x');
    for (int i = 0; i < longLines; ++i) {
      pid_t child = ::fork();
      if (child < 0) fail("fork");
      if (child != 0) continue;
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept across the exec
      std::vector<char*> line{argv[0], const_cast<char*>("hold"), report.data()};
      for (int a = 0; a < 10; ++a) line.push_back(argument.data());
      line.push_back(nullptr);
      ::execv("/proc/self/exe", line.data());
      fail("execv");
    }
  }
  int started = sleepers + holders + namespaces + (sharers > 0) + (unbound > 0) + longLines;
  for (int i = 0; i < started; ++i) {
    char byte;
    if (::read(ready[0], &byte, 1) != 1) fail("read");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int measure(char** argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[2], argv + 2);
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lld %ld\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
              usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "populate") return populate(argc, argv);
  if (mode == "measure" && argc > 2) return measure(argv);
  if (mode == "hold" && argc > 2) {  // a process of a long command line: reports, then waits
    char byte = 1;
    if (::write(std::atoi(argv[2]), &byte, 1) != 1) fail("write");
    for (;;) ::pause();
  }
  std::fprintf(stderr,
               "usage: peers_helper populate [--sleepers N] [--holders N] [--sockets N] "
               "[--namespaces N] [--sharers N] [--unbound N] | measure COMMAND [ARGS...]\n");
  return 2;
}
