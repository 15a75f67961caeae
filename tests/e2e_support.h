// Support for the end-to-end tests: running the built binary, starting processes of the
// test's own, and reading the drawn tree back.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/write_all.h"
#include "testing/captured_run.h"

namespace e2e {

using Outcome = parentry::RunOutcome;
using parentry::execOrDie;
using parentry::runCaptured;
using parentry::RunOptions;
using parentry::writeAll;

/// Runs the built parentry binary with `args`; a test fails if it writes to standard error.
Outcome parentry(const std::vector<std::string>& args, const RunOptions& options = {});

/// Forks a child that runs `body` and exits; it dies with its parent and writes nowhere the
/// test reads from (standard input, output and error are /dev/null).
pid_t forkChild(const std::function<void()>& body);

/// Whether the test runs as root, which the tool needs for a tree.
bool isRoot();

/// Why the tests that need a tree of their own cannot run here, or "": not root, or root
/// refused the namespaces that keep the machine's processes out (noteNoNamespaces).
std::string whyNoTree();

/// Notes that the tests run outside namespaces of their own, and why (tests/e2e_main.cc).
void noteNoNamespaces(std::string why);

/// Skips a test that needs a tree of its own where there is none (whyNoTree), saying why.
#define REQUIRE_ROOT() \
  if (std::string why = ::e2e::whyNoTree(); !why.empty()) GTEST_SKIP() << why

/// A file that a child's standard error goes to, read back to tell why the child failed.
class ErrorFile {
 public:
  ErrorFile();
  ~ErrorFile();
  ErrorFile(const ErrorFile&) = delete;
  ErrorFile& operator=(const ErrorFile&) = delete;

  /// In the child: makes the file its standard error.
  void becomeStandardError() const;
  /// What was written to it so far.
  std::string text() const;

 private:
  int fd_ = -1;
};

/// A process of the test's own, in a process group of its own that is killed with it.
class Spawned {
 public:
  /// Forks; the child runs `body`, which writes what the test should know to `reportFd`.
  explicit Spawned(const std::function<void(int reportFd)>& body);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  /// The next whitespace-separated word the process reported ("" once it reports no more).
  std::string nextWord();
  /// The rest of the line the process is reporting, without its newline.
  std::string nextLine();
  /// How the process ended ("exit status 2", "killed by signal 9"), waiting a second for it;
  /// "still running" when it did not end.
  std::string howItEnded();

 private:
  pid_t pid_ = -1;
  int reportFd_ = -1;
  bool reaped_ = false;
};

/// A parent holding two children, the first of which holds a grandchild: "parent", "first",
/// "second" and "grandchild".
class Chain {
 public:
  Chain();
  long operator[](const std::string& name) const { return pids_.at(name); }
  /// Whether the tree in `out` shows the test, the parent, the first child and the
  /// grandchild, each below the one before.
  bool nestedIn(const std::string& out) const;

 private:
  Spawned root_;
  std::map<std::string, long> pids_;
};

/// The socket helper (tests/socket_helper.cc), started with `args`, and the ports it
/// reported. With `joinNetworkOf`, it first enters the network namespace of that process. It
/// throws when the helper does not start, with the helper's standard error; where it could
/// open no IPv6 socket, the running test is marked skipped for what needs IPv6 (its other
/// checks still count).
class SocketHelper {
 public:
  explicit SocketHelper(const std::vector<std::string>& args,
                        std::optional<pid_t> joinNetworkOf = std::nullopt);
  pid_t pid() const { return process_.pid(); }
  std::string listen4, listen6, udp, client;  ///< listen6 "" where it has no IPv6 listener
  std::string noIpv6;                         ///< why it has no IPv6 sockets, or ""
  std::vector<std::string> zoo;               ///< with --zoo: the leaves of its other sockets
  /// With --held-otherwise: the ports of its listener registered with an io_uring ("-" where
  /// there is none, `noRing` says why) and of the one in flight (also with --in-flight).
  std::string ringPort, flightPort, noRing;
  /// With --shared-ring: the port of its listener registered with the io_uring instance that it
  /// and its children hold ("-" where there is none, `noRing` says why), and the children.
  std::string sharedPort;
  std::vector<pid_t> sharers;

 private:
  ErrorFile errors_;
  Spawned process_;
};

/// Marks the running test skipped, once for each `what` (the part left out and why), after its
/// other checks: they go on, and a failure among them still fails it.
void skipPart(const std::string& what);
/// skipPart() for the checks that need IPv6, which is not there (`why`).
void skipWhatNeedsIpv6(const std::string& why);

/// Whether pidfd_open() makes a pidfd of one thread (Linux 6.9). Without, no descriptor can be
/// copied out of a process whose main thread has ended.
bool kernelHasThreadPidfds();
/// Whether the kernel's socket dumps list a TCP socket that is bound only (Linux 6.8). Without,
/// such a socket is known only through a copy of its descriptor.
bool kernelListsBoundTcpSockets();
/// Whether the kernel counts the descriptors of a table as the size of /proc/PID/fd (Linux 6.2).
/// Without, a listing of a table cannot tell that it missed a descriptor moved past it.
bool kernelCountsDescriptors();

/// The leaves the tool must draw under the socket helper: its sockets in descriptor order (the
/// IPv6 listener where it has one), the raw one when it opened one, then its zoo.
std::vector<std::string> socketLeaves(const SocketHelper& helper, bool raw);

/// The leaves the tool drew under `pid`, one a line, or why there are none.
std::string shownLeaves(const Outcome& outcome, pid_t pid);

/// `lines`, each followed by a newline.
std::string joined(const std::vector<std::string>& lines);

/// Blocks the calling (child) process until it is killed.
[[noreturn]] void waitForever();

/// The whole content of the file at `path`, or "" when it cannot be read.
std::string readFile(const std::string& path);
/// The state letter of `pid` in /proc/PID/stat ('?' when it cannot be read).
char stateOf(pid_t pid);
/// Waits (up to five seconds) for the main thread of `pid` to end while its process lives on;
/// false when it did not.
bool waitForEndedMainThread(pid_t pid);

/// The index of no line.
constexpr size_t kNoLine = static_cast<size_t>(-1);

/// One drawn line of a tree, read back.
struct TreeLine {
  int depth = 0;
  bool lastChild = false;
  std::string label;        ///< the text after the glyphs
  std::optional<long> pid;  ///< the pid of a process line
  size_t parent = kNoLine;  ///< index of the parent line
};

/// "" when `a` and `b` are the same text; otherwise their sizes and the first line in which they
/// differ. Two copies of an output are compared this way, whole: the message stays short
/// however long the copies are.
std::string differenceBetween(const std::string& a, const std::string& b);

/// Removes the colour codes the tool writes.
std::string stripColour(const std::string& text);
/// Reads a drawn tree (colour codes already removed) back into its lines.
std::vector<TreeLine> parseTree(const std::string& text);
/// The pid on the first line (the root), or nothing for an empty tree.
std::optional<long> rootPid(const std::vector<TreeLine>& lines);
/// Index of the line of process `pid`, or kNoLine.
size_t lineOfPid(const std::vector<TreeLine>& lines, long pid);
/// The labels of the lines whose parent is line `index`, in order.
std::vector<std::string> childLabels(const std::vector<TreeLine>& lines, size_t index);
/// The labels of the socket leaves below line `index` (its children that are no processes).
std::vector<std::string> socketLabels(const std::vector<TreeLine>& lines, size_t index);

}  // namespace e2e
