/*
 * Runs a process-tree tool against processes and sockets set up for the purpose, and turns its
 * output into something tests can compare. Spawned forks a child through forkChild and reads its
 * report from a pipe; Chain and SocketHelper wait for that report in their constructors, so what
 * they describe exists once they are constructed, and the Spawned destructor kills it again.
 * parentry runs the tool, parseTree splits its text into lines with depth, parent and pid, and
 * lineOfPid, childLabels and socketLabels search those lines. The kernel probes and whyNoTree tell
 * a test what the current system cannot show.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace e2e {
namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9).
constexpr unsigned kPidfdThread = O_EXCL;

}  // namespace

void waitForever() {
  // pause returns once a signal handler has run, so the loop is what keeps the process here.
  for (;;) ::pause();
}

// Builds parent -> first -> grandchild, with second beside first. Only first learns the pid of
// grandchild, so two processes write to the same pipe. As forkChild ties each process to its
// parent, killing the root brings down the rest.
Chain::Chain()
    : root_([](int report) {
        pid_t first = forkChild([&] {
          pid_t grandchild = forkChild([] { waitForever(); });
          writeAll(report, "grandchild=" + std::to_string(grandchild) + "\n");
          waitForever();
        });
        pid_t second = forkChild([] { waitForever(); });
        writeAll(report,
                 "first=" + std::to_string(first) + " second=" + std::to_string(second) + "\n");
        waitForever();
      }) {
  pids_["parent"] = root_.pid();
  // The three words may come in either order of their writers, since each carries its name:
  // "first=41" has equals at 5 and stores 41 under "first". If the pipe ends early the word is
  // empty and std::stol throws.
  for (int i = 0; i < 3; ++i) {
    std::string word = root_.nextWord();
    size_t equals = word.find('=');
    pids_[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
  }
}

// Walks down from the line of the test process itself: each name must be a direct child of the one
// before, so a process shown in between makes this false.
bool Chain::nestedIn(const std::string& out) const {
  std::vector<TreeLine> lines = parseTree(out);
  size_t above = lineOfPid(lines, ::getpid());
  for (const char* name : {"parent", "first", "grandchild"}) {
    size_t line = lineOfPid(lines, pids_.at(name));
    // The check of above matters because lines of depth 0 have kNoLine as their parent and would
    // otherwise match a missing line.
    if (above == kNoLine || line == kNoLine || lines[line].parent != above) return false;
    above = line;
  }
  return true;
}

// An anonymous file in memory rather than a pipe: a child can write much without a reader and
// never blocks, and the text is still there after it has ended.
ErrorFile::ErrorFile() : fd_(::memfd_create("standard-error", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

ErrorFile::~ErrorFile() { ::close(fd_); }

// Called in the child. The duplicate does not inherit MFD_CLOEXEC, so it stays open across exec
// while fd_ itself is closed.
void ErrorFile::becomeStandardError() const { ::dup2(fd_, STDERR_FILENO); }

std::string ErrorFile::text() const {
  std::string text;
  char chunk[4096];
  // The child's descriptor shares its file offset with fd_, so read would move the place where the
  // child writes next; pread leaves it alone.
  for (ssize_t got; (got = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  return text;
}

// The child uses errors_ while process_ is being constructed, so errors_ has to be constructed
// first. The parent then reads the report in the order the helper writes it; the blocks below must
// keep that order.
SocketHelper::SocketHelper(const std::vector<std::string>& args, std::optional<pid_t> joinNetworkOf)
    : process_([&](int report) {
        // forkChild has just pointed standard error at /dev/null; this replaces it, so that the
        // messages below and those of the helper reach failed().
        errors_.becomeStandardError();
        // The namespace has to be entered before exec, so that every socket the helper opens
        // belongs to it.
        if (joinNetworkOf) {
          std::string link = "/proc/" + std::to_string(*joinNetworkOf) + "/ns/net";
          int ns = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
          if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            std::string why = "cannot enter the network namespace of " +
                              std::to_string(*joinNetworkOf) + ": " + std::strerror(errno) + "\n";
            writeAll(STDERR_FILENO, why);
            ::_exit(3);
          }
        }
        ::dup2(report, STDOUT_FILENO);
        std::vector<std::string> argv{SOCKET_HELPER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        execOrDie(argv);
      }) {
  auto failed = [&](const std::string& what) {
    return std::runtime_error(what + " (" + process_.howItEnded() + "); its standard error:\n" +
                              errors_.text());
  };
  // nextWord gives an empty word when the pipe closes, which is how a helper that died before
  // reporting is noticed.
  std::string word = process_.nextWord();
  if (word != "ports") {
    throw failed("the socket helper did not start" +
                 (word.empty() ? std::string() : ": it said \"" + word + "\""));
  }
  listen4 = process_.nextWord();
  listen6 = process_.nextWord();
  udp = process_.nextWord();
  client = process_.nextWord();
  // A "-" in place of the port means no IPv6, and the reason follows client on the same line.
  // nextWord has consumed just one separator after client, so nextLine starts at the reason.
  if (listen6 == "-") {
    listen6.clear();
    noIpv6 = process_.nextLine();
    skipWhatNeedsIpv6(noIpv6);
  }
  if (std::find(args.begin(), args.end(), "--held-otherwise") != args.end()) {
    if (process_.nextWord() != "held") throw failed("the socket helper held nothing");
    ringPort = process_.nextWord();
    flightPort = process_.nextWord();
    if (ringPort == "-") noRing = process_.nextLine();
  }
  if (std::find(args.begin(), args.end(), "--in-flight") != args.end()) {
    if (process_.nextWord() != "flight") throw failed("the socket helper held nothing in flight");
    flightPort = process_.nextWord();
  }
  if (std::find(args.begin(), args.end(), "--shared-ring") != args.end()) {
    // The number of pids varies, so the line end is what closes the list: "shared 5000 71 72"
    // gives sharedPort "5000" and two sharers, "shared - why" puts "why" in noRing.
    std::istringstream said(process_.nextLine());
    std::string first;
    said >> first;
    if (first != "shared") throw failed("the socket helper shared no ring");
    said >> sharedPort;
    if (sharedPort == "-") {
      std::getline(said >> std::ws, noRing);
    } else {
      for (long child; said >> child;) sharers.push_back(static_cast<pid_t>(child));
    }
  }
  if (std::find(args.begin(), args.end(), "--zoo") == args.end()) return;
  if (process_.nextLine() != "zoo") throw failed("the socket helper made no zoo");
  // nextLine also returns an empty string when the pipe has closed, so the second condition keeps
  // a dead helper from looping here for ever.
  for (std::string leaf; (leaf = process_.nextLine()) != "end" && !leaf.empty();)
    zoo.push_back(leaf);
}

// GTEST_SKIP marks the test as skipped but returns only from this function, so the caller carries
// on with the parts that can be checked.
void skipPart(const std::string& what) {
  // Once for each test and part: several helpers may each find the same.
  static std::set<std::string> skipped;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      test == nullptr ? "" : std::string(test->test_suite_name()) + "." + test->name();
  if (!skipped.insert(name + "\n" + what).second) return;
  GTEST_SKIP() << what;
}

void skipWhatNeedsIpv6(const std::string& why) {
  skipPart("the IPv6 sockets are left out, the rest is checked: " + why);
}

// A kernel that does not know the flag refuses the call, so one attempt on the own process settles
// it.
bool kernelHasThreadPidfds() {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), kPidfdThread));
  if (pidfd < 0) return false;
  ::close(pidfd);
  return true;
}

// Kernels that count give the number of open descriptors as the size of this directory; others
// leave the size at 0.
bool kernelCountsDescriptors() {
  struct stat table {};
  return ::stat("/proc/self/fd", &table) == 0 && table.st_size > 0;
}

bool kernelListsBoundTcpSockets() {
  // A TCP socket bound to 127.0.0.1 and nothing more, looked for in a dump of every state.
  int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port and the probe cannot collide with a port in
  // use.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct stat identity {};
  int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  bool listed = false;
  if (bound >= 0 && diag >= 0 &&
      ::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::fstat(bound, &identity) == 0) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, since a socket that is bound but neither listening nor connected
    // falls outside the usual states.
    message.request.idiag_states = ~0u;
    // A failed send sets done at once, as waiting in recv for an answer to it could block for
    // ever.
    bool done = ::send(diag, &message, sizeof message, 0) != sizeof message;
    alignas(nlmsghdr) char buffer[32768];
    // A dump may span several datagrams, each with several messages; it ends with NLMSG_DONE, with
    // an error, or as soon as the socket is found.
    while (!done && !listed) {
      ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(got);) {
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer + at);
        // A length below the header size could keep at from advancing, and one beyond got would
        // lead past the received bytes.
        if (reply->nlmsg_len < sizeof(nlmsghdr) || at + reply->nlmsg_len > static_cast<size_t>(got))
          break;
        if (reply->nlmsg_type == NLMSG_DONE || reply->nlmsg_type == NLMSG_ERROR) done = true;
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* socket = reinterpret_cast<const inet_diag_msg*>(buffer + at + NLMSG_HDRLEN);
          // The inode number from fstat identifies the socket, so its port need not be known.
          listed |= socket->idiag_inode == identity.st_ino;
        }
        // Messages start at multiples of 4: one of 73 bytes moves at by 76.
        at += NLMSG_ALIGN(reply->nlmsg_len);
      }
    }
  }
  if (diag >= 0) ::close(diag);
  if (bound >= 0) ::close(bound);
  return listed;
}

// Builds the labels expected below the helper's process. The established connection appears twice,
// once from each end, because the helper holds both.
std::vector<std::string> socketLeaves(const SocketHelper& helper, bool raw) {
  std::vector<std::string> leaves{"TCP - 127.0.0.1:" + helper.listen4 +
                                  " -> 0.0.0.0:0 - LISTENING"};
  if (!helper.listen6.empty())
    leaves.push_back("TCP - ::1:" + helper.listen6 + " -> :::0 - LISTENING");
  leaves.insert(
      leaves.end(),
      {
          "UDP - Local Port: " + helper.udp,
          "TCP - 127.0.0.1:" + helper.client + " -> 127.0.0.1:" + helper.listen4 + " - ESTABLISHED",
          "TCP - 127.0.0.1:" + helper.listen4 + " -> 127.0.0.1:" + helper.client + " - ESTABLISHED",
      });
  if (raw) leaves.push_back("UDP - Local Port: 0");
  leaves.insert(leaves.end(), helper.zoo.begin(), helper.zoo.end());
  return leaves;
}

// On failure the result is a description with the tool's whole output, so a comparison with
// joined() labels fails and shows why.
std::string shownLeaves(const Outcome& outcome, pid_t pid) {
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t line = lineOfPid(lines, pid);
  if (outcome.status != 0 || line == kNoLine) {
    return "status " + std::to_string(outcome.status) + ", no line of " + std::to_string(pid) +
           ":\n" + outcome.out + outcome.err;
  }
  std::string text;
  for (const std::string& label : childLabels(lines, line)) text += label + "\n";
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A file that cannot be opened gives an empty string, which stateOf relies on for processes that
// are gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

char stateOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // counts: in "42 (a) b) Z 1" it is at 8 and the state at 10.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A main thread that has ended while other threads run shows as Z. Polls every 10 ms, 500 times at
// most, so it gives up after about 5 seconds.
bool waitForEndedMainThread(pid_t pid) {
  for (int i = 0; i < 500 && stateOf(pid) != 'Z'; ++i) ::usleep(10000);
  return stateOf(pid) == 'Z';
}

namespace {

std::string& copyDirectory() {
  static std::string directory;
  return directory;
}

void removeCopy() { std::filesystem::remove_all(copyDirectory()); }

/// A copy of the binary that any user can run, whatever the permissions of the build tree.
const std::string& binaryForAnyUser() {
  static const std::string copy = [] {
    std::string pattern = parentry::temporaryBase() + "/parentry-bin-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    copyDirectory() = pattern;
    // Registered after the first call of copyDirectory(), so that at exit removeCopy runs before
    // the static string it reads is destroyed.
    std::atexit(removeCopy);
    auto anyoneMayRun = std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                        std::filesystem::perms::others_exec;
    std::filesystem::path target = std::filesystem::path(copyDirectory()) / "parentry";
    std::filesystem::copy_file(PARENTRY_BINARY, target);
    // mkdtemp makes the directory accessible to its owner only; other users need execute
    // permission on it to reach the file inside.
    std::filesystem::permissions(copyDirectory(), anyoneMayRun);
    std::filesystem::permissions(target, anyoneMayRun);
    return target.string();
  }();
  return copy;
}

}  // namespace

Outcome parentry(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{options.asUser ? binaryForAnyUser() : PARENTRY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome outcome = runCaptured(argv, options);
  // The tool never uses standard error; a sanitizer report would land there.
  EXPECT_EQ(outcome.err, "") << "parentry wrote to standard error";
  return outcome;
}

pid_t forkChild(const std::function<void()>& body) {
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child != 0) return child;
  // Dies with its parent, even when the parent is killed or aborts; and never holds the
  // test's own output open.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, the death signal would never come; the changed
  // parent pid reveals that.
  if (::getppid() != parent) ::_exit(0);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  // If a standard descriptor was closed before, null may itself be 0, 1 or 2 and has to stay open.
  if (null > STDERR_FILENO) ::close(null);
  // Should body return, _exit ends the child without exit handlers, so it neither removes the
  // test's copied binary nor flushes inherited output buffers a second time.
  body();
  ::_exit(0);
}

Spawned::Spawned(const std::function<void(int)>& body) {
  int report[2];
  // Close-on-exec keeps programs started by the child from holding the pipe open, which would
  // delay the end of file that nextWord and nextLine use to notice a dead child.
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = forkChild([&] {
    ::setpgid(0, 0);
    ::close(report[0]);
    body(report[1]);
  });
  ::setpgid(pid_, pid_);  // also here, so that the group exists before the destructor runs
  ::close(report[1]);
  reportFd_ = report[0];
}

Spawned::~Spawned() {
  ::kill(-pid_, SIGKILL);
  // The group was killed above; the direct kill also reaches a child that has moved to another
  // group, so that waitpid cannot block.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(reportFd_);
}

// Gives the child up to about a second (100 times 10 ms) to end, as its pipe may close shortly
// before it can be reaped. Setting reaped_ tells the destructor not to wait again.
std::string Spawned::howItEnded() {
  int status = 0;
  for (int i = 0; i < 100 && !reaped_; ++i) {
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!reaped_) ::usleep(10000);
  }
  if (!reaped_) return "still running";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

std::string Spawned::nextWord() {
  std::string word;
  char c;
  // Reading single bytes takes nothing beyond the separator, so calls of nextWord and nextLine can
  // be mixed. Leading separators are skipped.
  while (::read(reportFd_, &c, 1) == 1) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) return word;
      continue;
    }
    word += c;
  }
  return word;
}

// An empty line and a closed pipe both give an empty string.
std::string Spawned::nextLine() {
  std::string line;
  char c;
  while (::read(reportFd_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string differenceBetween(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // Searching from common - 1 matters when a has a line end at the first difference: that line end
  // still belongs to the line being shown. For "x\nab\n" and "x\nac\n", common is 3, start 2 and
  // the line number 2.
  size_t start = common == 0 ? 0 : a.rfind('\n', common - 1) + 1;  // npos + 1 is 0
  auto lineOf = [start](const std::string& text) {
    return "\"" + text.substr(start, text.find('\n', start) - start) + "\"";
  };
  auto number = 1 + std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(start), '\n');
  return std::to_string(a.size()) + " bytes against " + std::to_string(b.size()) +
         "; they differ first in line " + std::to_string(number) + ": " + lineOf(a) + " against " +
         lineOf(b);
}

// Drops everything from an escape character to the next "m"; an unfinished sequence drops the rest
// of the text.
std::string stripColour(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      size_t end = text.find('m', i);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// Each indent unit and the branch mark add one to the depth, so "┃ ┗╸x" has depth 2 and label "x".
std::vector<TreeLine> parseTree(const std::string& text) {
  std::vector<TreeLine> lines;
  std::vector<size_t> ancestors;  // index of the last line at each depth
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view rest(text.data() + start, end - start);
    start = end + 1;
    TreeLine line;
    while (rest.starts_with("\u2503 ") || rest.starts_with("  ")) {
      // Lengths are in UTF-8 bytes: the bar takes 3 and its space 1, while each branch mark below
      // takes 3 + 3.
      rest.remove_prefix(rest.starts_with("  ") ? 2 : 4);
      ++line.depth;
    }
    if (rest.starts_with("\u2523\u2578") || rest.starts_with("\u2517\u2578")) {
      line.lastChild = rest.starts_with("\u2517");
      rest.remove_prefix(6);
      ++line.depth;
    }
    line.label = std::string(rest);
    // A process line: the path, four spaces, the pid, then the end or four more spaces.
    for (size_t gap = line.label.find("    "); gap != std::string::npos && !line.pid;
         gap = line.label.find("    ", gap + 1)) {
      size_t digits = gap + 4;
      size_t after = line.label.find_first_not_of("0123456789-", digits);
      // With five spaces before the pid, the first gap ends on a space; the search then moves on
      // by one and finds the digits.
      if (after == digits) continue;
      if (after == std::string::npos || line.label.compare(after, 4, "    ") == 0) {
        line.pid = std::strtol(line.label.c_str() + digits, nullptr, 10);
      }
    }
    // Cuts off entries deeper than this line, so a later line cannot be given a parent from a
    // finished branch. Depths 0, 1, 2, 1 give the parents kNoLine, 0, 1, 0.
    ancestors.resize(static_cast<size_t>(line.depth) + 1);
    line.parent = line.depth > 0 ? ancestors[static_cast<size_t>(line.depth) - 1] : kNoLine;
    ancestors[static_cast<size_t>(line.depth)] = lines.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool isRoot() { return ::geteuid() == 0; }

namespace {
std::string& noNamespaces() {
  static std::string why;
  return why;
}
}  // namespace

void noteNoNamespaces(std::string why) { noNamespaces() = std::move(why); }

// An empty result means that trees can be tested; otherwise it is the reason to give when
// skipping.
std::string whyNoTree() {
  if (!isRoot()) return "needs root: the tool draws trees only for root";
  if (!noNamespaces().empty()) {
    return "needs namespaces of its own, so that only its own processes are seen (" +
           noNamespaces() + ")";
  }
  return "";
}

std::optional<long> rootPid(const std::vector<TreeLine>& lines) {
  return lines.empty() ? std::nullopt : lines[0].pid;
}

size_t lineOfPid(const std::vector<TreeLine>& lines, long pid) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line without a pid never matches, because an empty optional is unequal to any number.
    if (lines[i].pid == pid) return i;
  }
  return kNoLine;
}

// Direct children only, in the order of the output. An index of kNoLine would select the lines of
// depth 0, so callers check lineOfPid's result first.
std::vector<std::string> childLabels(const std::vector<TreeLine>& lines, size_t index) {
  std::vector<std::string> labels;
  for (const TreeLine& line : lines) {
    if (line.parent == index) labels.push_back(line.label);
  }
  return labels;
}

std::vector<std::string> socketLabels(const std::vector<TreeLine>& lines, size_t index) {
  std::vector<std::string> labels;
  for (const TreeLine& line : lines) {
    // Child processes carry a pid and are left out, so what remains are the other leaves.
    if (line.parent == index && !line.pid) labels.push_back(line.label);
  }
  return labels;
}

}  // namespace e2e
