// The macOS backend against the live system, through the real calls, and the built tool run
// end to end: only on a Mac. Each test asserts what a Mac must give; a test that needs root
// (launchd describes other processes to root alone, and the tool draws trees for root only)
// is skipped otherwise, and says so. Elsewhere the backend's calls are answered by the
// simulated macOS, and these tests are skipped.
#include <gtest/gtest.h>

#if defined(__APPLE__)
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <malloc/malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "lookups/application_services.h"
#include "lookups/launchd_info_parser.h"
#include "lookups/launchd_query.h"
#include "network/network_connections.h"
#include "network/socket_decoders.h"
#include "platform/darwin/darwin_platform.h"
#include "platform/darwin/symbol_resolver.h"
#include "snapshot/process_collector.h"
#include "text/text_sink.h"
#include "text/utf8.h"
#endif

namespace parentry {
namespace {

#if defined(__APPLE__)

class DarwinLiveTest : public ::testing::Test {
 protected:
  int32_t self() const { return static_cast<int32_t>(::getpid()); }

  DynamicLinker linker_;
  DarwinPlatform platform_{linker_};
};

/// `path` with every link resolved, or "" when it cannot be.
std::string resolved(const char* path) {
  char buffer[PATH_MAX];
  return ::realpath(path, buffer) != nullptr ? std::string(buffer) : std::string();
}

/// The test program's own file, as the dynamic linker loaded it.
std::string ownExecutable() {
  char path[PATH_MAX];
  uint32_t size = sizeof path;
  return _NSGetExecutablePath(path, &size) == 0 ? resolved(path) : std::string();
}

/// A TCP socket listening on 127.0.0.1, on a port the system chose; closed at the end.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const uint8_t loopback[4] = {127, 0, 0, 1};  // network order, as the field holds it
    std::memcpy(&address.sin_addr, loopback, sizeof loopback);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, generic, sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, generic, &length) != 0) {
      return;
    }
    uint8_t port[2];
    std::memcpy(port, &address.sin_port, sizeof port);
    port_ = static_cast<uint16_t>((port[0] << 8) | port[1]);
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }  ///< 0 when the socket could not be set up

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST_F(DarwinLiveTest, ListsItsOwnPidAndLaunchd) {
  std::vector<int32_t> pids = platform_.listAllPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), self()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());
}

TEST_F(DarwinLiveTest, GivesItsOwnPathAndBsdParent) {
  std::optional<std::string> path = platform_.executablePath(self());
  ASSERT_TRUE(path);
  EXPECT_EQ(resolved(path->c_str()), ownExecutable());
  BsdRecord record = platform_.bsdInfo(self());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pbi_ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_GT(record->pbi_start_tvsec, 0u);
  EXPECT_LE(record->pbi_start_tvsec, static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_LT(record->pbi_start_tvusec, 1'000'000u);
}

TEST_F(DarwinLiveTest, ItsUniqueIdsNameItsParent) {
  std::optional<proc_uniqidentifierinfo> own = platform_.uniqueIds(self());
  std::optional<proc_uniqidentifierinfo> parent = platform_.uniqueIds(::getppid());
  ASSERT_TRUE(own && parent);
  EXPECT_EQ(own->p_puniqueid, parent->p_uniqueid);
  EXPECT_GT(own->p_uniqueid, parent->p_uniqueid) << "counted up as processes start";
  EXPECT_FALSE(platform_.uniqueIds(-1));
}

TEST_F(DarwinLiveTest, FindsATcpSocketItListensOnWithItsPortAndState) {
  ListeningSocket listening;
  ASSERT_NE(listening.port(), 0) << "no socket could listen on 127.0.0.1: " << std::strerror(errno);

  std::vector<proc_fdinfo> descriptors = platform_.descriptors(self());
  auto entry = std::find_if(descriptors.begin(), descriptors.end(),
                            [&](const proc_fdinfo& fd) { return fd.proc_fd == listening.fd(); });
  ASSERT_NE(entry, descriptors.end());
  EXPECT_EQ(entry->proc_fdtype, kProxFdTypeSocket);
  std::optional<socket_fdinfo> record = platform_.socketInfo(self(), listening.fd());
  ASSERT_TRUE(record);
  EXPECT_EQ(getSocketFamily(*record), "IPv4");
  EXPECT_EQ(getType(*record), "TCP");
  EXPECT_EQ(getIP4SourceAddress(*record), "127.0.0.1");
  EXPECT_EQ(getLocalPort(*record, "TCP"), listening.port());
  EXPECT_EQ(getStatus(*record), "LISTENING");

  // And as the collector sees it.
  std::vector<NetworkConnection> connections = networkConnections(platform_, self());
  auto found =
      std::find_if(connections.begin(), connections.end(), [&](const NetworkConnection& c) {
        return c.type() == "TCP" && c.sourcePort == listening.port();
      });
  ASSERT_NE(found, connections.end());
  EXPECT_EQ(found->family(), "IPv4");
  EXPECT_EQ(found->source(), "127.0.0.1");
  EXPECT_EQ(found->status, "LISTENING");
}

TEST_F(DarwinLiveTest, TheResponsibleProcessOfItselfIsALiveProcess) {
  // The routine is in libSystem on every release from 10.13 on.
  std::optional<int32_t> responsible = platform_.responsiblePid(self());
  ASSERT_TRUE(responsible) << "responsibility_get_pid_responsible_for_pid is missing or failed";
  EXPECT_GT(*responsible, 0);
  EXPECT_TRUE(::kill(*responsible, 0) == 0 || errno == EPERM)
      << *responsible << " names no live process";

  StringSink lines;
  ProcessCollector collector(platform_, lines);  // a snapshot of the whole machine
  lines.text.clear();
  EXPECT_EQ(collector.getResponsiblePid(self()), *responsible);
  EXPECT_EQ(lines.text, "");
  // The snapshot holds this process, under its BSD parent's pid as read above.
  auto record = std::find_if(collector.processes().begin(), collector.processes().end(),
                             [&](const Process& process) { return process.pid == self(); });
  ASSERT_NE(record, collector.processes().end());
  EXPECT_EQ(record->ppid, ::getppid());
}

/// Skips the test unless it runs as root.
#define NEEDS_ROOT(why)                                                              \
  if (::geteuid() != 0) {                                                            \
    GTEST_SKIP() << "needs root (" << why << "): run the tests with sudo to run it"; \
  }

TEST_F(DarwinLiveTest, LaunchdDescribesThisProcess) {
  NEEDS_ROOT("launchd describes other processes to root alone");
  std::optional<std::string> dump = platform_.launchdProcessInfo(static_cast<uint64_t>(self()));
  ASSERT_TRUE(dump) << "launchd gave no description of this process";
  EXPECT_FALSE(dump->empty());
  EXPECT_LE(dump->size(), 0x100000u);
  EXPECT_TRUE(isWellFormedUtf8(*dump));
  EXPECT_FALSE(platform_.launchdProcessInfo(0x7fffffff)) << "no process has that pid";
}

TEST_F(DarwinLiveTest, LaunchdNamesThePropertyListOfAKnownDaemon) {
  NEEDS_ROOT("launchd describes other processes to root alone");
  // Daemons of /System/Library/LaunchDaemons that run on every release from 10.13 on.
  const std::pair<const char*, const char*> daemons[] = {
      {"/usr/sbin/notifyd", "/System/Library/LaunchDaemons/com.apple.notifyd.plist"},
      {"/usr/libexec/configd", "/System/Library/LaunchDaemons/com.apple.configd.plist"},
      {"/usr/libexec/logd", "/System/Library/LaunchDaemons/com.apple.logd.plist"},
  };
  int asked = 0;
  for (int32_t pid : platform_.listAllPids()) {
    std::optional<std::string> path = platform_.executablePath(pid);
    for (const auto& [program, plist] : daemons) {
      if (!path || *path != program || ::access(plist, F_OK) != 0) continue;
      ++asked;
      EXPECT_EQ(getSubmittedByPlist(platform_, static_cast<uint64_t>(pid)), plist)
          << program << " (pid " << pid << ")";
    }
  }
  EXPECT_GT(asked, 0) << "none of notifyd, configd and logd runs with its property list";
}

TEST_F(DarwinLiveTest, TheProcessManagerNamesNoParentOfAProcessItDidNotLaunch) {
  // launchd, and this test (started from a shell or by ctest), were launched by no
  // application through the Process Manager.
  for (int32_t pid : {int32_t{1}, self()}) {
    EXPECT_EQ(getSubmittedPid(platform_, pid), 0) << pid;
  }
}

/// A pipe whose ends are closed with it; neither end is inherited by a program started, and
/// each is numbered 10 or above, so that no end is already the descriptor it is to become in
/// a program started (where posix_spawn's dup2 of a descriptor onto itself would leave it
/// closed on exec).
class Pipe {
 public:
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    for (int i = 0; i < 2; ++i) {
      ends_[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 10);
      ::close(ends[i]);
    }
  }
  ~Pipe() {
    closeReader();
    closeWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }
  void closeReader() { closeEnd(0); }
  void closeWriter() { closeEnd(1); }

 private:
  void closeEnd(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2] = {-1, -1};
};

/// Starts `argv` with `environment`, its standard input from `input`, standard output and
/// error to /dev/null; its pid, or -1.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

TEST_F(DarwinLiveTest, ReadsTheArgumentsOfAProcessItStartedAndNeverItsEnvironment) {
  // cat reads its standard input first, and waits there, its arguments as they were given.
  const std::vector<std::string> argv{"/bin/cat", "-", "a b", "", "\xce\xbb", "--x=1"};
  Pipe input;
  pid_t cat = start(argv, {"PARENTRY_SECRET=hunter2", "HOME=/var/empty"}, input.reader());
  ASSERT_GT(cat, 0) << std::strerror(errno);
  input.closeReader();
  std::optional<ArgumentText> arguments = platform_.arguments(cat);
  input.closeWriter();
  int status = 0;
  ::waitpid(cat, &status, 0);
  ASSERT_TRUE(arguments) << "KERN_PROCARGS2 of a process of the same user";
  EXPECT_EQ(arguments->words(), argv) << "exactly the arguments, and nothing of the environment";
}

/// A run of the built tool, started by /bin/sh so that the shell is its BSD parent. The shell
/// stays (waiting on its standard input) until the run is finished, so that the test can ask
/// about it.
struct ToolRun {
  pid_t shell = -1;
  int status = -1;  ///< the tool's exit status
  std::string out;  ///< its standard output
  std::string err;  ///< its standard error
};

/// The built tool's path, as the dynamic linker would resolve it.
std::string toolPath() { return resolved(PARENTRY_BINARY); }

/// Runs the tool with `arguments`; `whileShellLives` is called with the shell's pid after the
/// tool has ended and before the shell does.
ToolRun runTool(const std::vector<std::string>& arguments,
                const std::function<void(pid_t)>& whileShellLives = nullptr) {
  ToolRun run;
  Pipe input, output, errors;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.reader(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output.writer(), 3);
  posix_spawn_file_actions_adddup2(&actions, errors.writer(), 4);
  // The tool's output goes to 3 and 4, which the shell closes once the tool has ended.
  std::vector<std::string> argv{
      "/bin/sh", "-c",
      "\"$0\" \"$@\" >&3 2>&4 3>&- 4>&-; status=$?; exec 3>&- 4>&-; read line; exit $status",
      PARENTRY_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char* environment[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
  int failed =
      posix_spawn(&run.shell, argv[0].c_str(), &actions, nullptr, args.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  input.closeReader();
  output.closeWriter();
  errors.closeWriter();
  if (failed != 0) return run;
  // Both are read at once, so that neither can fill while the other is read.
  pollfd ends[2] = {{output.reader(), POLLIN, 0}, {errors.reader(), POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && ::poll(ends, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      char chunk[64 * 1024];
      ssize_t got = ::read(ends[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ends[i].fd = -1;
        --open;
      }
    }
  }
  if (whileShellLives) whileShellLives(run.shell);
  input.closeWriter();
  int status = 0;
  if (::waitpid(run.shell, &status, 0) == run.shell && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

/// The lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The object of a JSON tree whose member `key` satisfies `match`, and the object it hangs in
/// (null for the root); nothing found: both null.
struct Found {
  const nlohmann::json* node = nullptr;
  const nlohmann::json* parent = nullptr;
};
template <class Match>
Found findNode(const nlohmann::json& node, Match match, const nlohmann::json* parent = nullptr) {
  if (match(node)) return {&node, parent};
  if (node.contains("children")) {
    for (const nlohmann::json& child : node.at("children")) {
      if (Found found = findNode(child, match, &node); found.node != nullptr) return found;
    }
  }
  return {};
}

/// Where the tool's own process must hang in the resolved tree, judged by what the backend
/// says of its shell while the shell runs: a process has its parent's launch job and
/// responsible process.
struct Expected {
  std::optional<std::string> job;  ///< the property list of the node it hangs under
  int64_t parent = 0;              ///< or the pid of the process it hangs under
  std::string source;
};

TEST_F(DarwinLiveTest, TheBuiltToolShowsItselfUnderItsShellAndThisTestsListenerAsALeaf) {
  NEEDS_ROOT("the tool draws its trees for root only");
  ListeningSocket listening;
  ASSERT_NE(listening.port(), 0) << std::strerror(errno);
  const std::string tool = toolPath();
  const std::string leaf =
      "TCP - 127.0.0.1:" + std::to_string(listening.port()) + " -> 0.0.0.0:0 - LISTENING";

  // The standard tree: its own line right below its shell's, as its only child.
  pid_t shell = -1;
  ToolRun standard = runTool({"--nocolor", "--standard"}, [&](pid_t pid) { shell = pid; });
  EXPECT_EQ(standard.status, 1) << standard.err;
  std::vector<std::string> lines = linesOf(standard.out);
  auto shellLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.ends_with("    " + std::to_string(shell));
  });
  ASSERT_NE(shellLine, lines.end()) << standard.out;
  ASSERT_NE(shellLine + 1, lines.end());
  EXPECT_NE(shellLine[1].find("┗╸" + tool + "    "), std::string::npos) << shellLine[1];

  // The resolved tree, in JSON: the document alone on standard output, every other line
  // on standard error; the tool under its shell's launch job, responsible process or shell;
  // this test's listener among its sockets.
  Expected expected;
  std::optional<std::string> ownJob;
  ToolRun json = runTool({"--json", "--args"}, [&](pid_t pid) {
    shell = pid;
    std::optional<std::string> job = getSubmittedByPlist(platform_, static_cast<uint64_t>(pid));
    std::optional<int32_t> responsible = platform_.responsiblePid(pid);
    if (job && job->ends_with(".plist")) {
      expected = {job, 0, "launchd_xpc"};
    } else if (responsible) {
      expected = {std::nullopt, *responsible, "responsible_pid"};
    } else {
      expected = {std::nullopt, pid, "parent_process"};
    }
    ownJob = getSubmittedByPlist(platform_, static_cast<uint64_t>(self()));
  });
  EXPECT_EQ(json.status, 0) << json.err;
  for (const std::string& line : linesOf(json.err)) {
    EXPECT_TRUE(line.starts_with("Error getting responsible pid for process ")) << line;
  }
  nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "not one JSON document: " << json.out.substr(0, 200);
  EXPECT_EQ(document.value("pid", int64_t{-1}), 1);
  Found own = findNode(document, [&](const nlohmann::json& node) {
    return node.contains("pid") && node.value("path", "") == tool &&
           node.value("ppid", int64_t{-1}) == shell;
  });
  ASSERT_NE(own.node, nullptr) << "the tool's own process is not in its tree";
  ASSERT_NE(own.parent, nullptr);
  EXPECT_EQ(own.node->value("parent_source", ""), expected.source);
  if (expected.job) {
    EXPECT_EQ(own.parent->value("launch_job", ""), *expected.job);
  } else {
    EXPECT_EQ(own.parent->value("pid", int64_t{-1}), expected.parent);
  }
  // Its own arguments, as KERN_PROCARGS2 gives them: exactly those it was started with.
  EXPECT_EQ(own.node->value("arguments", nlohmann::json()),
            nlohmann::json::array({PARENTRY_BINARY, "--json", "--args"}));
  Found test = findNode(document, [&](const nlohmann::json& node) {
    return node.value("pid", int64_t{-1}) == self();
  });
  ASSERT_NE(test.node, nullptr) << "this test's process is not in the tree";
  nlohmann::json socket = {{"protocol", "TCP"},
                           {"family", "IPv4"},
                           {"local_address", "127.0.0.1"},
                           {"local_port", listening.port()},
                           {"remote_address", "0.0.0.0"},
                           {"remote_port", 0},
                           {"state", "LISTENING"}};
  const nlohmann::json sockets = test.node->value("sockets", nlohmann::json::array());
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), socket), sockets.end()) << sockets.dump();

  // The text of the resolved tree: the listener is a leaf right below this test's line,
  // unless the test hangs under a launch job's node, whose processes get no leaves.
  ToolRun text = runTool({"--nocolor"});
  EXPECT_EQ(text.status, 0) << text.err;
  lines = linesOf(text.out);
  auto testLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.ends_with("    " + std::to_string(self())) &&
           line.find("╸" + ownExecutable() + "    ") != std::string::npos;
  });
  ASSERT_NE(testLine, lines.end()) << text.out.substr(0, 2000);
  bool underJob = ownJob && ownJob->ends_with(".plist");
  bool leafShown = std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.ends_with("╸" + leaf); });
  if (underJob) {
    EXPECT_FALSE(leafShown) << "a process under a launch job's node has no leaves";
  } else {
    ASSERT_NE(testLine + 1, lines.end());
    EXPECT_TRUE(testLine[1].ends_with("╸" + leaf)) << testLine[1];
  }
}

TEST_F(DarwinLiveTest, TheBuiltToolsTimelineListsThisTestBeforeItself) {
  NEEDS_ROOT("the tool lists the processes for root only");
  ToolRun run = runTool({"--timeline"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string tool = toolPath();
  std::vector<std::string> lines = linesOf(run.out);
  ASSERT_FALSE(lines.empty());
  auto position = [&](const std::string& path, std::optional<int64_t> pid) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      // "yyyy-MM-dd HH:mm:ss   path   pid"
      return line.size() > 22 && line.compare(19, 3 + path.size() + 3, "   " + path + "   ") == 0 &&
             (!pid || line.ends_with("   " + std::to_string(*pid)));
    });
  };
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), 19u) << line;
    EXPECT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                line[16] == ':')
        << line;
  }
  auto launchd = position("/sbin/launchd", 1);
  auto test = position(ownExecutable(), self());
  auto itself = position(tool, std::nullopt);
  ASSERT_NE(launchd, lines.end());
  ASSERT_NE(test, lines.end());
  ASSERT_NE(itself, lines.end());
  EXPECT_LT(launchd, test) << "launchd started first";
  EXPECT_LT(test, itself) << "this test started before the tool it ran";
}

/// What the process holds: bytes in use on the heap (XPC and CoreFoundation objects live
/// there), its physical footprint and its mapped size (reply regions would show there).
struct Holdings {
  uint64_t heap = 0;
  uint64_t footprint = 0;
  uint64_t mapped = 0;
};

std::optional<Holdings> holdings() {
  malloc_statistics_t heap{};
  malloc_zone_statistics(nullptr, &heap);
  task_vm_info_data_t vm{};
  auto count = static_cast<mach_msg_type_number_t>(sizeof vm / sizeof(natural_t));
  if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&vm), &count) != 0) {
    return std::nullopt;
  }
  return Holdings{heap.size_in_use, vm.phys_footprint, vm.virtual_size};
}

/// Every query the tool makes about one process.
void askEverything(DarwinPlatform& platform, int32_t pid) {
  (void)platform.bsdInfo(pid);
  (void)platform.executablePath(pid);
  (void)networkConnections(platform, pid);
  (void)platform.responsiblePid(pid);
  (void)getSubmittedPid(platform, pid);
  (void)getSubmittedByPlist(platform, static_cast<uint64_t>(pid));
}

TEST_F(DarwinLiveTest, RunningTheSameQueriesAgainHoldsNoMoreMemory) {
  ListeningSocket listening;  // so that the socket queries have a socket to read
  const int32_t pids[] = {self(), 1};
  for (int round = 0; round < 50; ++round) {
    for (int32_t pid : pids) askEverything(platform_, pid);
  }
  std::optional<Holdings> before = holdings();
  ASSERT_TRUE(before);
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (int32_t pid : pids) askEverything(platform_, pid);
  }
  std::optional<Holdings> after = holdings();
  ASSERT_TRUE(after);
  // One object of 64 bytes kept per round would be 64 KB on the heap; one reply region kept
  // per launchd query would be 2 GB mapped.
  auto growth = [](uint64_t from, uint64_t to) { return to > from ? to - from : 0; };
  EXPECT_LT(growth(before->heap, after->heap), 32u * 1024) << "heap bytes in use";
  EXPECT_LT(growth(before->footprint, after->footprint), 8u << 20) << "physical footprint";
  EXPECT_LT(growth(before->mapped, after->mapped), 64u << 20) << "mapped size";
}

#else

TEST(DarwinLiveTest, RunsOnlyOnAMac) {
  GTEST_SKIP() << "the macOS backend meets the live system only on a Mac; here its calls are "
                  "answered by the simulated macOS (DarwinPlatformTest)";
}

#endif

}  // namespace
}  // namespace parentry
