// End-to-end tests of the snapshot on a live, changing process table: threads that end under
// the reader, descriptor tables shared between processes, sockets whose owner lingers, and
// limits on descriptors, threads and /proc itself. Each runs in a pid namespace of its own
// (tests/e2e_main.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "platform/linux/sockets/namespace_sockets.h"
#include "testing/descriptor_passing.h"
#include "testing/loopback.h"
#include "testing/syscall_filter.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string ownExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  ::_exit(2);
}

/// A TCP socket on 127.0.0.1 listening on a port of its own.
int listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    fail("listen");
  }
  return fd;
}

int portOf(int fd) {
  int port = boundPort(fd);
  if (port < 0) fail("getsockname");
  return port;
}

/// A connection to `listening`: the connecting end and the accepted end.
std::pair<int, int> connectTo(int listening) {
  std::pair<int, int> ends = connectToLoopback(listening);
  if (ends.first < 0) fail("connect");
  if (ends.second < 0) fail("accept");
  return ends;
}

/// Sends `fds` over the local socket `channel`, in one message.
void sendDescriptors(int channel, const std::vector<int>& fds) {
  if (parentry::sendWithDescriptors(channel, std::string_view("", 1), fds) != 1) fail("sendmsg");
}

/// Receives the descriptors of one message on `channel`.
void receiveDescriptors(int channel, size_t count) {
  char byte;
  iovec data{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  if (::recvmsg(channel, &message, 0) != 1 || CMSG_FIRSTHDR(&message) == nullptr) fail("recvmsg");
}

void* sleepForever(void*) {
  for (;;) ::pause();
}

/// Ends the calling thread alone, without unwinding its stack (pthread_exit would unwind
/// through the test framework's frames, which catch everything).
[[noreturn]] void endThread() {
  for (;;) ::syscall(SYS_exit, 0);
}

/// Ends the calling (child) process's main thread; a second thread keeps the process alive.
[[noreturn]] void endMainThread() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, sleepForever, nullptr) != 0) fail("pthread_create");
  endThread();
}

/// The socket leaves below the line of `pid` (its children that are no processes), or one
/// line that says why there are none.
std::vector<std::string> leavesOf(const Outcome& outcome, pid_t pid) {
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t line = lineOfPid(lines, pid);
  if (line == kNoLine) return {"no line of " + std::to_string(pid)};
  return socketLabels(lines, line);
}

TEST(EndToEndSnapshot, AProcessWhoseMainThreadEndedShowsTheConnectionsPassedToIt) {
  REQUIRE_ROOT();
  // A child in user and network namespaces of its own connects to itself, passes the three
  // sockets to its parent and ends; then the parent's main thread ends. No process is in the
  // sockets' namespace, so each is asked itself, through the parent's thread that still runs.
  if (!kernelHasThreadPidfds()) {
    GTEST_SKIP() << "needs pidfds of threads (Linux 6.9): this kernel copies no descriptor of a "
                    "process whose main thread has ended, and no table lists these sockets";
  }
  Spawned holder([](int report) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) fail("socketpair");
    pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !bringLoopbackUp()) fail("unshare");
      int listening = listener();
      auto [client, accepted] = connectTo(listening);
      writeAll(report,
               std::to_string(portOf(listening)) + " " + std::to_string(portOf(client)) + "\n");
      sendDescriptors(channel[1], {listening, client, accepted});
      ::_exit(0);
    }
    receiveDescriptors(channel[0], 3);
    ::waitpid(child, nullptr, 0);
    ::close(channel[0]);
    ::close(channel[1]);
    endMainThread();
  });
  std::string listening = holder.nextWord();
  std::string client = holder.nextWord();
  ASSERT_TRUE(waitForEndedMainThread(holder.pid()));
  Outcome outcome = parentry({"--nocolor"});
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(leavesOf(outcome, holder.pid()),
            (std::vector<std::string>{
                "TCP - 127.0.0.1:" + listening + " -> 0.0.0.0:0 - LISTENING",
                "TCP - 127.0.0.1:" + client + " -> 127.0.0.1:" + listening + " - ESTABLISHED",
                "TCP - 127.0.0.1:" + listening + " -> 127.0.0.1:" + client + " - ESTABLISHED"}))
      << outcome.out;
}

std::atomic<long> successors{0};

/// Starts the thread that follows it, and ends: thousands of threads a second, one at a time.
void* handOver(void*) {
  pthread_attr_t detached;
  ::pthread_attr_init(&detached);
  ::pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t next;
  while (::pthread_create(&next, &detached, handOver, nullptr) != 0) ::usleep(10);
  successors.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

/// Installs the seccomp filter `program` in the calling (child) process and what it runs; ends
/// it with status 77 (the test skips) where filters cannot be installed.
template <size_t N>
void installFilter(sock_filter (&program)[N]) {
  if (!parentry::installSyscallFilter(program)) ::_exit(77);
}

/// Makes every pidfd_open of a thread (the flag PIDFD_THREAD, O_EXCL's bit) fail with EINVAL in
/// the calling (child) process and what it runs, as kernels before Linux 6.9 do: they have
/// pidfds of processes only.
void refuseThreadPidfds() {
  // The low half of the second argument (little-endian).
  constexpr unsigned kFlags = offsetof(seccomp_data, args) + sizeof(uint64_t);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  installFilter(program);
}

TEST(EndToEndSnapshot, ThreadsThatEndUnderTheReaderHideNeitherTheExecutableNorTheSockets) {
  REQUIRE_ROOT();
  // The main thread has ended, and every other thread starts its successor and ends at once:
  // whichever thread the process is read through ends under the reader, again and again. The
  // UDP socket is bound nowhere, so no table lists it: it is asked itself. With pidfds of
  // processes only (before Linux 6.9, and where a filter makes a newer kernel refuse those of
  // threads) nothing can be asked: the listener is read from the namespace's tables, and the
  // UDP socket cannot be told.
  Spawned churning([](int report) {
    int listening = listener();
    if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) fail("socket");
    writeAll(report, std::to_string(portOf(listening)) + "\n");
    pthread_t first;
    if (::pthread_create(&first, nullptr, handOver, nullptr) != 0) fail("pthread_create");
    endThread();
  });
  std::string port = churning.nextWord();
  ASSERT_TRUE(waitForEndedMainThread(churning.pid()));
  const std::string line = ownExecutable() + "    " + std::to_string(churning.pid());
  for (bool processPidfdsOnly : {false, true}) {
    std::vector<std::string> leaves{"TCP - 127.0.0.1:" + port + " -> 0.0.0.0:0 - LISTENING"};
    if (!processPidfdsOnly && kernelHasThreadPidfds()) leaves.push_back("UDP - Local Port: 0");
    RunOptions options;
    if (processPidfdsOnly) options.beforeExec = refuseThreadPidfds;
    int wrong = 0;
    std::string first;
    for (int run = 0; run < 20; ++run) {
      Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"}, options);
      if (outcome.status == 77) GTEST_SKIP() << "cannot filter system calls here";
      std::vector<TreeLine> lines = parseTree(outcome.out);
      size_t at = lineOfPid(lines, churning.pid());
      bool right = outcome.status == 0 && outcome.err.empty() && at != kNoLine &&
                   lines[at].label == line && childLabels(lines, at) == leaves;
      if (!right && wrong++ == 0) first = outcome.out + outcome.err;
    }
    EXPECT_EQ(wrong, 0) << (processPidfdsOnly ? "pidfds of processes only: " : "")
                        << "the first wrong run:\n"
                        << first;
  }
  if (!kernelHasThreadPidfds()) {
    skipPart(
        "the unbound UDP socket is left out: no table lists it, and this kernel copies no "
        "descriptor of a process whose main thread has ended (Linux 6.9 does)");
  }
}

TEST(EndToEndSnapshot, WithPidfdsOfProcessesOnlyTheSocketsOfAnEndedMainThreadComeFromItsTables) {
  REQUIRE_ROOT();
  // Before Linux 6.9 only a process's main thread has a pidfd: once that has ended, no
  // descriptor of the process can be copied, nor its namespace named through the process's own
  // directory. Its sockets are then read from its namespace's tables, through a thread of it
  // that runs, wherever that namespace is and however few sockets it holds. A filter makes a
  // newer kernel refuse what an older one would.
  const std::string crowd = std::to_string(4 * parentry::kSocketsToReadANamespace);
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{}, "the test's own namespace"},
      {{"--crowd", crowd}, "the test's own namespace, crowded"},
      {{"--new-netns"}, "a namespace of its own"},
      {{"--new-netns", "--crowd", crowd}, "a namespace of its own, crowded"},
  };
  bool boundListed = kernelListsBoundTcpSockets();
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--zoo", "--leader-exits"});
    SocketHelper helper(args);
    ASSERT_TRUE(waitForEndedMainThread(helper.pid()));
    std::vector<std::string> leaves = socketLeaves(helper, false);
    if (!boundListed) {
      std::erase_if(leaves, [](const std::string& leaf) { return leaf.ends_with(" - CLOSED"); });
    }
    Outcome outcome =
        runCaptured({PARENTRY_BINARY, "--nocolor"}, {.beforeExec = refuseThreadPidfds});
    if (outcome.status == 77) GTEST_SKIP() << "cannot filter system calls here";
    EXPECT_EQ(outcome.status, 0) << c.what;
    EXPECT_EQ(outcome.err, "") << c.what;
    EXPECT_EQ(leavesOf(outcome, helper.pid()), leaves) << c.what;
  }
  if (!boundListed) {
    skipPart(
        "the TCP socket that is only bound is left out: this kernel's tables do not list such a "
        "socket (Linux 6.8 does)");
  }
}

/// Whether a process other than `owner` holds the socket `inode` (in any thread's table).
bool heldElsewhere(pid_t owner, const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(owner)) {
      continue;
    }
    for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
      for (const auto& fd : fs::directory_iterator(task.path() / "fd", ignored)) {
        if (fs::read_symlink(fd.path(), ignored) == target) return true;
      }
    }
  }
  return false;
}

TEST(EndToEndSnapshot, AnOwnerThatLingersCannotMakeTheRunWaitOnItsSocket) {
  REQUIRE_ROOT();
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // The owner's end of a connection lingers for a minute on its last close, and cannot be
  // closed at once: the peer reads nothing and holds it back. The peer is in flight in a local
  // socket (no process holds it), and no process is in the namespace: the tool asks the owner's
  // end itself, through a copy. Once the tool holds the copy (strace keeps it in the copying
  // call for a second), the owner closes its end: the copy is the last.
  int order[2];
  ASSERT_EQ(::pipe2(order, O_CLOEXEC), 0);
  Spawned owner([&](int report) {
    int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) fail("unshare");
    int listening = listener();
    auto [client, accepted] = connectTo(listening);
    ::close(listening);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    char block[65536] = {};
    while (::write(client, block, sizeof block) > 0) {
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) fail("socketpair");
    sendDescriptors(channel[0], {accepted});
    ::close(accepted);
    linger lingering{1, 60};
    if (::setsockopt(client, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0 ||
        ::setns(home, CLONE_NEWNET) != 0) {
      fail("linger");
    }
    struct stat identity {};
    ::fstat(client, &identity);
    writeAll(report, std::to_string(identity.st_ino) + "\n");
    char go;
    if (::read(order[0], &go, 1) != 1) fail("read");
    socklen_t length = sizeof lingering;
    ::getsockopt(client, SOL_SOCKET, SO_LINGER, &lingering, &length);
    writeAll(report, "linger " + std::to_string(lingering.l_onoff) + " " +
                         std::to_string(lingering.l_linger) + "\n");
    ::close(client);
    waitForever();
  });
  ::close(order[0]);
  std::string inode = owner.nextWord();
  std::atomic<bool> copied{false};
  std::thread watcher([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!copied && std::chrono::steady_clock::now() < deadline) {
      if (heldElsewhere(owner.pid(), inode)) copied = true;
    }
    writeAll(order[1], "x");
  });
  // The leak checker stops the world through ptrace, which strace holds.
  auto noLeakCheck = [] { ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  auto start = std::chrono::steady_clock::now();
  Outcome outcome =
      runCaptured({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pidfd_getfd",
                   "-e", "inject=pidfd_getfd:delay_exit=1000000", PARENTRY_BINARY, "--nocolor"},
                  {.beforeExec = noLeakCheck});
  auto took = std::chrono::steady_clock::now() - start;
  copied = true;  // the watcher may stop
  watcher.join();
  ::close(order[1]);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::string said = owner.nextWord();
  said += " " + owner.nextWord();
  said += " " + owner.nextWord();
  EXPECT_EQ(said, "linger 1 60") << "the owner's socket keeps its options";
  EXPECT_LT(took, std::chrono::seconds(5)) << "the run waited for the lingering socket";
}

TEST(EndToEndSnapshot, ProcessesThatShareADescriptorTableShowTheSameSockets) {
  REQUIRE_ROOT();
  // Two processes made with CLONE_FILES share their maker's table, large enough (a hundred
  // descriptors) that it is compared before it is read, and read once.
  Spawned maker([](int report) {
    for (int i = 0; i < 100; ++i) ::open("/dev/null", O_RDONLY);
    int listening = listener();
    if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) fail("socket");
    std::string pids;
    for (int i = 0; i < 2; ++i) {
      long child = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, 0);
      if (child == 0) waitForever();
      pids += " " + std::to_string(child);
    }
    writeAll(report, std::to_string(portOf(listening)) + pids + "\n");
    waitForever();
  });
  std::string port = maker.nextWord();
  std::vector<pid_t> sharers{maker.pid(), std::stoi(maker.nextWord()), std::stoi(maker.nextWord())};
  Outcome outcome = parentry({"--nocolor"});
  ASSERT_EQ(outcome.status, 0);
  const std::vector<std::string> leaves{"TCP - 127.0.0.1:" + port + " -> 0.0.0.0:0 - LISTENING",
                                        "UDP - Local Port: 0"};
  for (pid_t pid : sharers) EXPECT_EQ(leavesOf(outcome, pid), leaves) << pid << "\n" << outcome.out;
}

TEST(EndToEndSnapshot, WithProcMountedForPidsOnlyEveryParentIsKept) {
  REQUIRE_ROOT();
  // subset=pid leaves out /proc/stat, and the boot time with it: start times come from the
  // clocks, and parents are still checked against them.
  Chain chain;
  auto pidsOnly = [] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
      ::_exit(77);
    }
    if (::access("/proc/stat", F_OK) == 0) ::_exit(78);
  };
  Outcome outcome =
      runCaptured({PARENTRY_BINARY, "--nocolor", "--timestamps"}, {.beforeExec = pidsOnly});
  if (outcome.status == 77 || outcome.status == 78) GTEST_SKIP() << "no /proc with subset=pid";
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(chain.nestedIn(outcome.out)) << outcome.out;
  EXPECT_TRUE(
      std::regex_search(outcome.out, std::regex("    \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
      << "start times are shown";
}

/// Sets the descriptor limit of the calling (child) process to `soft` and `hard`, with only
/// standard input, output and error open (closefrom() closes the rest one by one where the
/// kernel has no close_range).
void limitDescriptors(rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  ::closefrom(3);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(77);
}

TEST(EndToEndSnapshot, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  REQUIRE_ROOT();
  // Five descriptors are taken before the snapshot starts: standard input, output and error,
  // /proc and the tool's own network namespace.
  Chain chain;
  SocketHelper helper({"--orphan-netns"});
  Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"},
                                {.beforeExec = [] { limitDescriptors(5, 4096); }});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(chain.nestedIn(outcome.out)) << outcome.out;
  EXPECT_EQ(shownLeaves(outcome, helper.pid()), joined(socketLeaves(helper, false)));
}

TEST(EndToEndSnapshot, ProcessesThatCannotBeReadForWantOfDescriptorsFailTheRun) {
  REQUIRE_ROOT();
  // The sanitizers' runtime tells readable memory by writing it to a pipe, which it cannot
  // make here: it reports faults that are not there.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  // One descriptor is left for the snapshot: no process can be read, not even on the calling
  // thread. The tree is drawn from what is known, and the run says so and fails.
  Outcome outcome =
      runCaptured({PARENTRY_BINARY, "--nocolor"}, {.beforeExec = [] { limitDescriptors(6, 6); }});
  EXPECT_EQ(outcome.status, 1);
  size_t processes = 0;
  for (const TreeLine& line : parseTree(outcome.out)) processes += line.pid.has_value();
  EXPECT_GT(processes, 0u) << outcome.out;
  EXPECT_EQ(outcome.err, "Could not read " + std::to_string(processes) +
                             " processes in full: out of descriptors, memory or threads\n");
}

/// Makes every start of a thread fail in the calling (child) process and what it runs, as at a
/// limit on tasks (parentry::refuseThreads).
void forbidThreads() {
  if (!parentry::refuseThreads()) ::_exit(77);
}

TEST(EndToEndSnapshot, WithoutThreadsTheSnapshotIsTakenOnTheCallingThread) {
  REQUIRE_ROOT();
  // Two namespaces hold sockets, each read on a thread of its own where threads can start; the
  // sockets of a namespace no process is in are asked themselves, on threads that end where
  // threads can start (without, their copies stay open until the tool ends).
  Chain chain;
  SocketHelper helper({"--orphan-netns"});
  SocketHelper inOwnNamespace({"--new-netns"});
  struct Case {
    const char* what;
    std::function<void()> limit;
  } cases[] = {
      {"clone refused", forbidThreads},
      {"30 MB of address space",
       [] {
         rlimit limit{30 << 20, 30 << 20};
         if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(77);
       }},
  };
  for (const Case& c : cases) {
    // AddressSanitizer reserves terabytes of address space.
    if (kSanitized && std::string(c.what).starts_with("30 MB")) continue;
    Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"}, {.beforeExec = c.limit});
    if (outcome.status == 77) GTEST_SKIP() << c.what << ": cannot be set here";
    EXPECT_EQ(outcome.status, 0) << c.what << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.what;
    EXPECT_TRUE(chain.nestedIn(outcome.out)) << c.what << "\n" << outcome.out;
    EXPECT_EQ(shownLeaves(outcome, helper.pid()), joined(socketLeaves(helper, false))) << c.what;
    EXPECT_EQ(shownLeaves(outcome, inOwnNamespace.pid()),
              joined(socketLeaves(inOwnNamespace, false)))
        << c.what;
  }
}

/// Makes every copy of another process's descriptor (pidfd_getfd) fail in the calling (child)
/// process and what it runs, as where the rights to copy are denied.
void refuseCopies() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  installFilter(program);
}

TEST(EndToEndSnapshot, SocketsThatCannotBeCopiedAreReadWithTheirNamespace) {
  REQUIRE_ROOT();
  // A namespace that holds few sockets has them asked one by one, through copies: where no
  // copy can be taken, its tables are read after all, and show the same.
  SocketHelper helper({"--new-netns", "--zoo", "--raw"});
  Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"}, {.beforeExec = refuseCopies});
  if (outcome.status == 77) GTEST_SKIP() << "cannot filter system calls here";
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> leaves = socketLeaves(helper, true);
  if (!kernelListsBoundTcpSockets()) {
    std::erase_if(leaves, [](const std::string& leaf) { return leaf.ends_with(" - CLOSED"); });
    skipPart(
        "the TCP socket that is only bound is left out: this kernel's tables do not list "
        "such a socket (Linux 6.8 does), and its descriptor may not be copied here");
  }
  EXPECT_EQ(shownLeaves(outcome, helper.pid()), joined(leaves));
}

/// In the calling (child) process: a user namespace whose root is the caller, and a mount
/// namespace in which /proc is a tmpfs holding pid 1 (and, with `uidMap`, self/uid_map).
void madeUpProc(const char* uidMap) {
  auto put = [](const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::_exit(77);
    }
    ::close(fd);
  };
  std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + uid + " 1");
  put("/proc/self/gid_map", "0 " + gid + " 1");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::mkdir("/proc/1", 0755) != 0 ||
      ::mkdir("/proc/self", 0755) != 0) {
    ::_exit(77);
  }
  put("/proc/1/stat", "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
  if (uidMap != nullptr) put("/proc/self/uid_map", uidMap);
}

TEST(EndToEndSnapshot, AMadeUpProcDoesNotMakeRootOfAUserNamespaceRootOfTheMachine) {
  REQUIRE_ROOT();
  const std::string twoLines =
      "This tool must be run as root in order to view all pid information\nExiting...\n";
  for (const char* uidMap :
       {"         0          0 4294967295\n", static_cast<const char*>(nullptr)}) {
    Outcome outcome =
        runCaptured({PARENTRY_BINARY, "--nocolor"}, {.beforeExec = [&] { madeUpProc(uidMap); }});
    if (outcome.status == 77) GTEST_SKIP() << "cannot mount a file system over /proc here";
    EXPECT_EQ(outcome.status, 1) << (uidMap ? "identity uid_map" : "no uid_map");
    EXPECT_EQ(outcome.out, twoLines) << (uidMap ? "identity uid_map" : "no uid_map");
  }
}

}  // namespace
}  // namespace e2e
