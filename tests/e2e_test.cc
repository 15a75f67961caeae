// End-to-end tests: the built binary, run for real against processes the tests start.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/arg_manager.h"
#include "e2e_support.h"
#include "platform/linux/sockets/namespace_sockets.h"
#include "testing/pid_namespace.h"
#include "testing/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using parentry::TempDir;

// The whole of standard output when the tool refuses to run. The tests compare it for equality, so
// both lines and the last newline count, and the set-user-id test also reads it as the sign that
// the copy did not gain root.
const std::string kTwoLines =
    "This tool must be run as root in order to view all pid information\nExiting...\n";
const std::string kWriteFailure = "Could not write Parentry output to specified file\n";
// Serves as both user id and group id when a process drops root. The last test also expects the
// system to name this user "nobody".
constexpr uid_t kNobody = 65534;

// A child that is forked but does not exec still runs this same executable, so this path is also
// the expected label of the chain's processes and of spawned processes that merely wait.
std::string ownExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

/// The start time of `pid` as the tool must show it: boot time + start ticks, local time.
std::string startTimeText(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  unsigned long long ticks = std::stoull(field);
  std::istringstream procStat(readFile("/proc/stat"));
  std::string line;
  unsigned long long boot = 0;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  time_t start =
      static_cast<time_t>(boot + ticks / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
  tm local{};
  ::localtime_r(&start, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(EndToEnd, TheToolSeesOnlyTheProcessesOfTheTest) {
  REQUIRE_ROOT();
  // The test is the only child of its namespace's pid 1, and holds everything else.
  Outcome outcome = parentry({"--nocolor", "--nonetwork"});
  ASSERT_EQ(outcome.status, 0);
  std::vector<TreeLine> lines = parseTree(outcome.out);
  EXPECT_EQ(rootPid(lines), 1);
  // Comparing the whole list, not just looking for the test in it, also proves that pid 1 has no
  // other child that the tool can see. The output in the failure message is cut at 2000
  // characters.
  EXPECT_EQ(childLabels(lines, 0),
            std::vector<std::string>{ownExecutable() + "    " + std::to_string(::getpid())})
      << outcome.out.substr(0, 2000);
}

// Where root may not make namespaces (no CAP_SYS_ADMIN, as in many containers), the harness
// runs no test in a namespace it could not make, and says why, so that the tests skip.
TEST(EndToEnd, TheHarnessSaysWhyItCannotMakeNamespacesAndThenRunsNothingInThem) {
  REQUIRE_ROOT();
  // The body's status comes back when the namespaces are made.
  std::string whyNot = "unset";
  EXPECT_EQ(parentry::runInPidNamespace([] { return ::getpid() == 2 ? 7 : 8; }, &whyNot), 7);
  EXPECT_EQ(whyNot, "");
  pid_t child = forkChild([] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> caps{};
    if (::syscall(SYS_capget, &header, caps.data()) != 0) ::_exit(3);
    caps[0].effective &= ~(1u << CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, caps.data()) != 0) ::_exit(3);
    std::string why;
    int status = parentry::runInPidNamespace([] { return 7; }, &why);
    bool said = why == "cannot make a pid namespace of the test's own: unshare: " +
                           std::string(std::strerror(EPERM));
    ::_exit(status != 7 && said ? 0 : 4);
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(EndToEnd, DrawsAChainOfProcessesNestedBelowTheTest) {
  REQUIRE_ROOT();
  Chain chain;
  Outcome outcome = parentry({});
  ASSERT_EQ(outcome.status, 0) << outcome.out;
  std::string self = ownExecutable();
  // Pids are drawn in colour.
  EXPECT_NE(
      outcome.out.find(self + "    \x1b[0;35m" + std::to_string(chain["parent"]) + "\x1b[0;0m\n"),
      std::string::npos);

  std::vector<TreeLine> lines = parseTree(stripColour(outcome.out));
  EXPECT_EQ(rootPid(lines), 1);
  size_t test = lineOfPid(lines, ::getpid());
  size_t parent = lineOfPid(lines, chain["parent"]);
  size_t first = lineOfPid(lines, chain["first"]);
  size_t second = lineOfPid(lines, chain["second"]);
  size_t grandchild = lineOfPid(lines, chain["grandchild"]);
  ASSERT_NE(test, kNoLine) << stripColour(outcome.out);
  for (size_t line : {parent, first, second, grandchild}) ASSERT_NE(line, kNoLine);
  EXPECT_EQ(lines[parent].parent, test);
  EXPECT_EQ(lines[first].parent, parent);
  EXPECT_EQ(lines[second].parent, parent);
  EXPECT_EQ(lines[grandchild].parent, first);
  EXPECT_EQ(lines[grandchild].depth, lines[parent].depth + 2);
  EXPECT_TRUE(lines[grandchild].lastChild);
  EXPECT_NE(lines[first].lastChild, lines[second].lastChild);  // one of the two is drawn last
  EXPECT_EQ(lines[grandchild].label, self + "    " + std::to_string(chain["grandchild"]));
}

TEST(EndToEnd, ShowsTheParentAndPathOfAnAwkwardlyNamedProcess) {
  REQUIRE_ROOT();
  TempDir dir;
  fs::path program = dir.file("dir with spaces/a) (b c");
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Spawned sleeper([&](int) { execOrDie({program.string(), "1000"}); });
  // Wait until the exec has happened.
  for (int i = 0;
       i < 500 && fs::read_symlink("/proc/" + std::to_string(sleeper.pid()) + "/exe") != program;
       ++i) {
    ::usleep(10000);
  }
  Outcome outcome = parentry({"--nocolor", "--timestamps", "--sources"});
  ASSERT_EQ(outcome.status, 0);
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t test = kNoLine, line = kNoLine;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].label.starts_with(ownExecutable() + "    " + std::to_string(::getpid()) +
                                   "    ")) {
      test = i;
    }
    if (lines[i].label.starts_with(program.string() + "    ")) line = i;
  }
  ASSERT_NE(test, kNoLine) << outcome.out;
  ASSERT_NE(line, kNoLine) << outcome.out;
  EXPECT_EQ(lines[line].parent, test);
  EXPECT_EQ(lines[line].label, program.string() + "    " + std::to_string(sleeper.pid()) + "    " +
                                   startTimeText(sleeper.pid()) +
                                   "    Aquired parent from -> parent_process");
}

TEST(EndToEnd, AnUnprivilegedUserGetsTwoLinesAndStatusOne) {
  REQUIRE_ROOT();
  // Here the text is what proves the refusal. The status alone would not do for the second run,
  // because --standard ends with 1 even when it succeeds.
  Outcome refused = parentry({}, {.asUser = kNobody});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kTwoLines);
  Outcome standard = parentry({"--standard", "--nocolor"}, {.asUser = kNobody});
  EXPECT_EQ(standard.status, 1);
  EXPECT_EQ(standard.out, kTwoLines);
}

TEST(EndToEnd, HelpVersionAndUnknownOptionsWorkForAnyUser) {
  const std::string& help = parentry::ArgManager::helpText();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, help},
      {{"-h", "--bogus"}, help},
      {{"--version"}, "0.7\n"},
      {{"--nocolor", "--version"}, "0.7\n"},
      {{"--bogus", "--help"}, "Unidentified argument --bogus\n"},
      {{"-o", "-x"}, "Unidentified argument -x\n"},
      {{"--pid"}, "Missing pid after --pid\n"},
      {{"--pid", "12a"}, "Invalid pid 12a\n"},
  };
  for (const Case& c : cases) {
    // As root the test also runs them as user nobody; as anybody else, as that user.
    for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
      if (user && !isRoot()) continue;
      Outcome outcome = parentry(c.args, {.asUser = user});
      EXPECT_EQ(outcome.status, 1) << c.args[0];
      EXPECT_EQ(outcome.out, c.out) << c.args[0];
    }
  }
}

TEST(EndToEnd, NoColorLeavesNoEscapeByte) {
  REQUIRE_ROOT();
  Chain chain;
  for (auto args : {std::vector<std::string>{"--nocolor", "--timestamps", "--sources"},
                    std::vector<std::string>{"--nocolor", "--standard"}}) {
    Outcome outcome = parentry(args);
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
    // Finding the grandchild shows that a tree was really drawn; an empty output would pass the
    // check for escape bytes just as well.
    EXPECT_NE(lineOfPid(parseTree(outcome.out), chain["grandchild"]), kNoLine) << outcome.out;
  }
  // The counterpart of the loop: the same options without --nocolor do produce colour codes, so
  // their absence above is the work of the option.
  Outcome coloured = parentry({"--timestamps", "--sources"});
  EXPECT_NE(coloured.out.find("\x1b[0;36m"), std::string::npos);
  EXPECT_NE(coloured.out.find("\x1b[0;31m    Aquired parent from -> "), std::string::npos);
}

TEST(EndToEnd, WritesTheTreeToAFileAtomically) {
  REQUIRE_ROOT();
  Chain chain;
  TempDir dir;
  fs::path target = dir.file("tree.txt");
  // The old file is far longer than the new tree and has its marker at the very end. Overwriting
  // it in place without cutting it short would leave "old content" behind, which is checked below.
  std::ofstream(target) << std::string(100000, 'x') << "\nold content\n";
  Outcome written = parentry({"--nocolor", "-o", target.string()});
  EXPECT_EQ(written.status, 0);
  // With -o a tree goes to the file alone. The timeline differs: it is printed as well.
  EXPECT_EQ(written.out, "");
  std::string content = readFile(target);
  EXPECT_FALSE(content.ends_with("\n"));
  EXPECT_EQ(rootPid(parseTree(content)), 1);
  EXPECT_NE(lineOfPid(parseTree(content), chain["grandchild"]), kNoLine);
  EXPECT_EQ(content.find("old content"), std::string::npos);
  // The listing holds the target and nothing else, so no temporary file stays in the directory
  // after a successful write.
  EXPECT_EQ(dir.listing(), "tree.txt");

  // "-o" with no name writes tree_output.txt in the working directory; --standard keeps 1.
  Outcome unnamed = parentry({"--standard", "-o"}, {.workingDirectory = dir.path()});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.out, "");
  // This run was not given --nocolor, so the text is stripped before it is parsed.
  EXPECT_EQ(rootPid(parseTree(stripColour(readFile(dir.file("tree_output.txt"))))), 1);
  EXPECT_EQ(dir.listing(), "tree.txt tree_output.txt");
}

TEST(EndToEnd, AFailedFileWritePrintsOnlyTheMessageAndKeepsTheStatus) {
  REQUIRE_ROOT();
  TempDir dir;
  std::string missing = dir.file("missing/tree.txt");
  // The directory "missing" does not exist. A failed write leaves the status of the mode as it is,
  // 0 for the default tree and 1 for --standard, so a caller learns of the failure from the
  // message.
  Outcome resolved = parentry({"-o", missing});
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(resolved.out, kWriteFailure);
  Outcome standard = parentry({"--standard", "-o", missing});
  EXPECT_EQ(standard.status, 1);
  EXPECT_EQ(standard.out, kWriteFailure);
  // Here the target is an existing directory, which cannot be written as a file. The empty listing
  // afterwards shows that none of the three runs left anything behind, not even the missing
  // directory.
  Outcome directory = parentry({"-o", dir.path()});
  EXPECT_EQ(directory.out, kWriteFailure);
  EXPECT_EQ(dir.listing(), "");
}

TEST(EndToEnd, AFileSizeLimitFailsTheWriteInsteadOfEndingTheRun) {
  REQUIRE_ROOT();
  Chain chain;
  TempDir dir;
  const std::vector<std::string> kLongLines{"--nocolor", "--timestamps", "--sources"};
  const rlim_t kLimit = 256;
  // Guards the premise of the test: a tree of 256 bytes or fewer would fit under the limit and no
  // write would fail. The chain started above helps to make the tree long enough.
  ASSERT_GT(parentry(kLongLines).out.size(), kLimit) << "a tree too small to reach the limit";
  fs::path target = fs::path(dir.path()) / "tree.txt";
  std::ofstream(target) << "old";
  std::vector<std::string> toFile = kLongLines;
  toFile.insert(toFile.end(), {"-o", target.string()});
  // Writing past the limit raises SIGXFSZ, which by default kills the process. Status 0 together
  // with the message shows that the tool survives it and handles the failed write as an ordinary
  // error.
  Outcome file = parentry(toFile, {.fileSizeLimit = kLimit});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, kWriteFailure);
  // The old text is whole, so the failure struck before the target was replaced, and the listing
  // shows that the partly written copy is gone too.
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(dir.listing(), "tree.txt");

  // Standard output itself a file: the one line that tells of a failed standard output.
  fs::path redirected = fs::path(dir.path()) / "redirected.txt";
  std::vector<std::string> argv{PARENTRY_BINARY};
  argv.insert(argv.end(), kLongLines.begin(), kLongLines.end());
  // runCaptured is called directly because parentry() fails the test when the tool writes to
  // standard error, and that is where this message must appear.
  Outcome out = runCaptured(argv, {.stdoutPath = redirected.string(), .fileSizeLimit = kLimit});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Could not write Parentry output to standard output\n");
  // The system first accepts the bytes that still fit and fails the write after them, so the file
  // ends at exactly 256 bytes.
  EXPECT_EQ(fs::file_size(redirected), kLimit);
}

TEST(EndToEnd, AUserWhoSwapsADirectoryAndALinkCannotRedirectTheFile) {
  REQUIRE_ROOT();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);        // the user below must reach what is inside
  fs::path secret = fs::path(dir.path()) / "secret";  // root's: the user may not write there
  fs::create_directory(secret);
  fs::path home = fs::path(dir.path()) / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::vector<std::string> kArgs{"--nocolor", "--nonetwork", "-o"};

  // The user's link in the directory part is not followed; it cannot be replaced either.
  fs::path planted = home / "planted";
  fs::create_directory_symlink(secret, planted);
  ASSERT_EQ(::lchown(planted.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> args = kArgs;
  args.push_back((planted / "tree.txt").string());
  EXPECT_EQ(parentry(args).out, kWriteFailure);
  EXPECT_TRUE(fs::is_empty(secret));

  // The user swaps a directory of theirs with their link to root's, as fast as they can.
  fs::path reports = home / "reports";
  fs::path swap = home / "swap";
  int landed = 0;
  int redirected = 0;
  {
    Spawned swapper([&](int report) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(1);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user cleared it
      if (::mkdir(reports.c_str(), 0755) != 0 || ::symlink(secret.c_str(), swap.c_str()) != 0) {
        ::_exit(1);
      }
      writeAll(report, "ready\n");
      for (;;) ::renameat2(AT_FDCWD, reports.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_EQ(swapper.nextWord(), "ready");
    // The user's directory itself, whatever its name at the moment.
    int real = -1;
    for (int attempt = 0; real < 0 && attempt < 100000; ++attempt) {
      real = ::open((attempt % 2 == 0 ? reports : swap).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ASSERT_GE(real, 0);
    args = kArgs;
    args.push_back((reports / "tree.txt").string());
    for (int i = 0; i < 300; ++i) {
      Outcome outcome = parentry(args);
      EXPECT_TRUE(outcome.out.empty() || outcome.out == kWriteFailure) << outcome.out;
      if (fs::remove(secret / "tree.txt")) ++redirected;
      if (::unlinkat(real, "tree.txt", 0) == 0) ++landed;
    }
    ::close(real);
  }
  EXPECT_EQ(redirected, 0) << "of 300 runs";
  EXPECT_GT(landed, 0) << "of 300 runs";
  EXPECT_TRUE(fs::is_empty(secret));
  EXPECT_TRUE(fs::is_empty(fs::is_symlink(reports) ? swap : reports)) << "nothing left behind";
}

TEST(EndToEnd, TheTimelineListsProcessesInStartOrderWithTheirStartTimes) {
  REQUIRE_ROOT();
  std::vector<std::unique_ptr<Spawned>> started;
  for (int i = 0; i < 3; ++i) {
    // The times are shown in whole seconds, so a pause of one second between the starts gives the
    // processes different times to be sorted by.
    if (i > 0) ::sleep(1);
    started.push_back(std::make_unique<Spawned>([](int) { waitForever(); }));
  }
  TempDir dir;
  fs::path file = dir.file("timeline.txt");
  Outcome outcome = parentry({"--timeline", "-o", file.string()});
  EXPECT_EQ(outcome.status, 1);
  ASSERT_TRUE(outcome.out.ends_with("\n"));
  // The file lacks the final newline that the printed copy has, so one is added before the two are
  // compared.
  EXPECT_EQ(differenceBetween(readFile(file) + "\n", outcome.out), "");
  EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);

  std::vector<size_t> positions;
  for (const auto& process : started) {
    std::string line = startTimeText(process->pid()) + "   " + ownExecutable() + "   " +
                       std::to_string(process->pid()) + "\n";
    size_t at = outcome.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << outcome.out;
    // The text found must begin a line, otherwise it could be the tail of a longer one. The
    // newline at the end of `line` fixes the other end, so pid 12 does not match 123.
    EXPECT_TRUE(at == 0 || outcome.out[at - 1] == '\n');
    positions.push_back(at);
  }
  EXPECT_LT(positions[0], positions[1]);
  EXPECT_LT(positions[1], positions[2]);
}

TEST(EndToEnd, ShowsEverySocketOfAProcessAsALeafWhereverItsNamespaceIs) {
  REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{}, "the test's own namespace"},
      {{"--new-netns"}, "a namespace of its own"},
      {{"--leave-netns"}, "sockets kept after moving to another namespace"},
      {{"--orphan-netns"}, "sockets of a namespace that no process is in"},
      {{"--leader-exits"}, "a process whose main thread has ended"},
      {{"--raw"}, "a raw socket, which has no port"},
  };
  // Each with a socket of every kind the tables tell apart, in a namespace that holds few
  // sockets (each is asked itself), then in one crowded enough to be read whole: the leaves are
  // the same.
  const std::string crowd = std::to_string(4 * parentry::kSocketsToReadANamespace);
  for (const Case& c : cases) {
    for (bool crowded : {false, true}) {
      std::vector<std::string> args = c.args;
      args.push_back("--zoo");
      if (crowded) args.insert(args.end(), {"--crowd", crowd});
      const std::string what = std::string(c.what) + (crowded ? ", crowded" : "");
      SocketHelper helper(args);
      if (c.args == std::vector<std::string>{"--leader-exits"}) {
        ASSERT_TRUE(waitForEndedMainThread(helper.pid()));
      }
      Outcome outcome = parentry({"--nocolor"});
      ASSERT_EQ(outcome.status, 0);
      std::vector<TreeLine> lines = parseTree(outcome.out);
      size_t line = lineOfPid(lines, helper.pid());
      ASSERT_NE(line, kNoLine) << what << "\n" << outcome.out;
      EXPECT_EQ(lines[line].label,
                std::string(SOCKET_HELPER_BINARY) + "    " + std::to_string(helper.pid()))
          << what;
      bool raw = c.args == std::vector<std::string>{"--raw"};
      std::vector<std::string> leaves = socketLeaves(helper, raw);
      if (c.args == std::vector<std::string>{"--leader-exits"} && !kernelHasThreadPidfds() &&
          !kernelListsBoundTcpSockets()) {
        std::erase_if(leaves, [](const std::string& leaf) { return leaf.ends_with(" - CLOSED"); });
        skipPart(
            "the bound-only TCP socket of a process whose main thread has ended is left out: "
            "this kernel neither copies its descriptor (Linux 6.9 does) nor lists it (6.8 does)");
      }
      EXPECT_EQ(socketLabels(lines, line), leaves) << what;

      Outcome quiet = parentry({"--nocolor", "--nonetwork"});
      std::vector<TreeLine> quietLines = parseTree(quiet.out);
      size_t quietLine = lineOfPid(quietLines, helper.pid());
      ASSERT_NE(quietLine, kNoLine);
      EXPECT_TRUE(socketLabels(quietLines, quietLine).empty()) << what;
    }
  }
}

TEST(EndToEnd, ASocketWhoseDescriptorKeepsMovingIsShownInEveryRun) {
  REQUIRE_ROOT();
  // The helper moves its IPv4 listener from one descriptor number to another as fast as it
  // can: the number listed is often gone by the time it is read, or asked. A listing can miss
  // it on both numbers (moved from one it had not reached to one it had passed); where the
  // kernel counts a table's descriptors, that shows, and the table is listed again. Where it
  // does not (before Linux 6.2), nothing tells: the listener may then be drawn among the
  // sockets held by no process, but never lost.
  const bool counted = kernelCountsDescriptors();
  const std::string crowd = std::to_string(4 * parentry::kSocketsToReadANamespace);
  for (bool crowded : {false, true}) {
    std::vector<std::string> args{"--moving"};
    if (crowded) args.insert(args.end(), {"--crowd", crowd});
    SocketHelper helper(args);
    const std::string listener = "TCP - 127.0.0.1:" + helper.listen4 + " -> 0.0.0.0:0 - LISTENING";
    int missed = 0;
    std::string first;
    const int kRuns = 30;
    for (int run = 0; run < kRuns; ++run) {
      Outcome outcome = parentry({"--nocolor"});
      ASSERT_EQ(outcome.status, 0);
      std::vector<TreeLine> lines = parseTree(outcome.out);
      size_t line = lineOfPid(lines, helper.pid());
      ASSERT_NE(line, kNoLine) << outcome.out;
      std::vector<std::string> leaves = socketLabels(lines, line);
      if (!counted) {
        for (size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].label != "(sockets held by no process in view)") continue;
          std::vector<std::string> held = childLabels(lines, i);
          leaves.insert(leaves.end(), held.begin(), held.end());
        }
      }
      // Between the dup2 and the close it is held twice, and may be shown so.
      if (std::count(leaves.begin(), leaves.end(), listener) == 0 && missed++ == 0) {
        first = outcome.out;
      }
    }
    EXPECT_EQ(missed, 0) << "of " << kRuns << (crowded ? " runs, crowded" : " runs")
                         << "; the first that missed it:\n"
                         << first;
  }
  if (!counted) {
    skipPart(
        "this kernel does not count a table's descriptors (Linux 6.2 does): a listing cannot "
        "tell that it missed the listener, which is then drawn as held by no process; that it "
        "is drawn in every run is checked, not that it is drawn under its holder");
  }
}

TEST(EndToEnd, ReadsAnotherNetworkNamespaceFromInsideIt) {
  REQUIRE_ROOT();
  // The second helper shares the first one's namespace, which is entered through the first
  // helper and read there; the second's main thread has ended, so its descriptors are read
  // through its other thread.
  SocketHelper first({"--new-netns"});
  // The first helper must be running before this one starts, because its pid is the way into the
  // namespace. It is also declared first, so it is destroyed last and keeps its namespace occupied
  // during the run.
  SocketHelper second({"--leader-exits"}, first.pid());
  ASSERT_TRUE(waitForEndedMainThread(second.pid()));
  Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"});
  EXPECT_EQ(shownLeaves(outcome, second.pid()), joined(socketLeaves(second, false)));
}

TEST(EndToEnd, ARawSocketAskedThroughItsDescriptorHasNoPort) {
  REQUIRE_ROOT();
  // No process is in the namespace of these sockets, so each is asked itself; the raw one's
  // address carries its protocol (1, ICMP) where a port would be.
  SocketHelper helper({"--orphan-netns", "--raw"});
  Outcome outcome = runCaptured({PARENTRY_BINARY, "--nocolor"});
  // Both sides are turned into plain text, one leaf a line, so a failed comparison shows the
  // leaves themselves, or the reason why none were drawn.
  EXPECT_EQ(shownLeaves(outcome, helper.pid()), joined(socketLeaves(helper, true)));
}

TEST(EndToEnd, NamesThatCouldDriveTheTerminalArePrintedEscapedOnOneLine) {
  REQUIRE_ROOT();
  TempDir dir;
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"bidi\u202egpj.exe", "bidi\\u202egpj.exe"},
      {"back\\slash \\x1b", "back\\\\slash \\\\x1b"},
      {"two\nlines", "two\\x0alines"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {"in\u200bvisible", "in\\u200bvisible"},
      {"su\u2064do", "su\\u2064do"},
      {"tag\U000E0041\U000E007F", "tag\\U000e0041\\U000e007f"},
      {"job.plist", "job.plist"},  // a process line all the same, with its pid
      {"TCP - 10.0.0.1:22 -> 10.0.0.2:1 - ESTABLISHED",
       "TCP - 10.0.0.1:22 -> 10.0.0.2:1 - ESTABLISHED"},
  };
  std::vector<std::unique_ptr<Spawned>> sleepers;
  for (const Case& c : cases) {
    fs::path program = dir.file(c.name);
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    sleepers.push_back(std::make_unique<Spawned>([program](int) {
      execOrDie({program.string(), "1000"});
    }));
  }
  for (size_t i = 0; i < sleepers.size(); ++i) {
    std::string exe = "/proc/" + std::to_string(sleepers[i]->pid()) + "/exe";
    for (int k = 0; k < 500 && fs::read_symlink(exe) != dir.file(cases[i].name); ++k) {
      ::usleep(10000);
    }
  }
  Outcome outcome = parentry({"--nocolor"});
  ASSERT_EQ(outcome.status, 0);
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t test = lineOfPid(lines, ::getpid());
  for (size_t i = 0; i < sleepers.size(); ++i) {
    size_t line = lineOfPid(lines, sleepers[i]->pid());
    ASSERT_NE(line, kNoLine) << cases[i].shown << "\n" << outcome.out;
    EXPECT_EQ(lines[line].label,
              dir.path() + "/" + cases[i].shown + "    " + std::to_string(sleepers[i]->pid()));
    EXPECT_EQ(lines[line].parent, test);
  }
}

TEST(EndToEnd, TheOutputFileIsNeverAFifoOrADevice) {
  REQUIRE_ROOT();
  // A user's FIFO where root will write, in a sticky directory that anybody may write to: the
  // run neither waits for a reader nor hands one the tree.
  TempDir dir;
  std::string shared = dir.file("shared"), fifo = dir.file("shared/tree.txt");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kNobody, kNobody), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Outcome planted = parentry({"--nocolor", "-o", fifo});
  EXPECT_EQ(planted.status, 0);
  EXPECT_EQ(planted.out, kWriteFailure);
  char received[64];
  EXPECT_EQ(::read(reader, received, sizeof received), 0) << "the reader got nothing";
  ::close(reader);

  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  Outcome null = parentry({"--nocolor", "-o", "/dev/null"});
  EXPECT_EQ(null.status, 0);
  EXPECT_EQ(null.out, kWriteFailure);
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_mode, before.st_mode);

  // /dev/stdout is root's link to the tool's own standard output: written through a copy of it.
  // Each copy of the listing waits whole in its buffer, and the file's goes out first: in the
  // test's own pid namespace the listing is a few lines, far shorter than either buffer.
  Outcome through = parentry({"--nocolor", "--timeline", "-o", "/dev/stdout"});
  EXPECT_EQ(through.status, 1);
  ASSERT_TRUE(through.out.ends_with("\n"));
  std::string fileCopy = through.out.substr(0, through.out.size() / 2);
  std::string terminalCopy = through.out.substr(fileCopy.size());
  EXPECT_TRUE(fileCopy.starts_with(startTimeText(1) + "   ")) << fileCopy.substr(0, 200);
  EXPECT_EQ(differenceBetween(fileCopy + "\n", terminalCopy), "");
}

TEST(EndToEnd, AFailedStandardOutputIsReportedAndAClosedPipeEndsQuietly) {
  REQUIRE_ROOT();
  const std::string failure = "Could not write Parentry output to standard output\n";
  Outcome full = runCaptured({PARENTRY_BINARY, "--nocolor"}, {.stdoutPath = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, failure);
  // Standard output is closed before the tool starts, so even the short version text has nowhere
  // to go and is reported like a full device.
  Outcome closed = runCaptured({PARENTRY_BINARY, "--version"}, {.closeStdout = true});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, failure);
  for (const char* mode : {"--nocolor", "--timeline"}) {
    // With the reading end closed, a write fails with EPIPE and raises SIGPIPE. The tool must keep
    // the usual status of the mode, 0 for the tree and 1 for the timeline, and say nothing, since
    // a reader that stops early is no error.
    Outcome gone = runCaptured({PARENTRY_BINARY, mode}, {.closeReader = true});
    EXPECT_EQ(gone.status, std::string(mode) == "--timeline" ? 1 : 0) << "not killed by SIGPIPE";
    EXPECT_EQ(gone.err, "");
  }
}

TEST(EndToEnd, AProcessWhoseParentIsOutsideItsPidNamespaceHangsUnderPidOne) {
  REQUIRE_ROOT();
  const std::string nsenter = "/usr/bin/nsenter";
  if (::access(nsenter.c_str(), X_OK) != 0) GTEST_SKIP() << "needs nsenter (util-linux)";
  // The first process of a pid namespace of its own (pid 1 there), with its own /proc.
  Spawned init([](int report) {
    int mounted[2];
    if (::pipe2(mounted, O_CLOEXEC) != 0 || ::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      ::_exit(2);
    }
    pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(3);
      }
      writeAll(mounted[1], "x");
      waitForever();
    }
    char done = 0;
    if (first < 0 || ::read(mounted[0], &done, 1) != 1) ::_exit(4);
    writeAll(report, std::to_string(first) + "\n");
    waitForever();
  });
  const std::string first = init.nextWord();
  // A process entered into it, as nsenter or docker exec do: its parent stays outside.
  Spawned entered([&](int report) {
    int ns = ::open(("/proc/" + first + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWPID) != 0) ::_exit(2);
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      writeAll(report, std::to_string(::getpid()) + "\n");  // its pid in there
      waitForever();
    }
    waitForever();
  });
  const long inside = std::stol(entered.nextWord());
  // The tool is entered the same way.
  Outcome outcome = runCaptured(
      {nsenter, "-t", first, "-p", "-m", PARENTRY_BINARY, "--nocolor", "--sources", "--nonetwork"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  std::vector<TreeLine> lines = parseTree(outcome.out);
  ASSERT_EQ(rootPid(lines), 1) << outcome.out;
  size_t line = lineOfPid(lines, inside);
  ASSERT_NE(line, kNoLine) << outcome.out;
  EXPECT_EQ(lines[line].parent, 0u) << outcome.out;
  EXPECT_TRUE(lines[line].label.ends_with("    Aquired parent from -> missing_parent"))
      << lines[line].label;
  size_t tool = kNoLine;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].label.starts_with(std::string(PARENTRY_BINARY) + "    ")) tool = i;
  }
  ASSERT_NE(tool, kNoLine) << "the tool's own line\n" << outcome.out;
  EXPECT_EQ(lines[tool].parent, 0u);
  EXPECT_TRUE(lines[tool].label.ends_with("missing_parent")) << lines[tool].label;

  Outcome json = runCaptured({nsenter, "-t", first, "-p", "-m", PARENTRY_BINARY, "--json", "--pid",
                              std::to_string(inside)});
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  nlohmann::json document = nlohmann::json::parse(json.out);
  const nlohmann::json& shown = document["children"][0];
  EXPECT_EQ(shown["pid"], inside);
  EXPECT_EQ(shown["ppid"], 0) << "the kernel's own answer inside";
  EXPECT_EQ(shown["parent"], 1);
  EXPECT_EQ(shown["parent_source"], "missing_parent");
}

TEST(EndToEnd, RootOfAUserNamespaceIsNotRootOfTheMachine) {
  REQUIRE_ROOT();
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1)";
  Outcome outcome = runCaptured({"/usr/bin/unshare", "--user", "--map-root-user", PARENTRY_BINARY});
  if (outcome.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << outcome.err;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kTwoLines);
}

TEST(EndToEnd, ASetUserIdCopyWritesFilesOnlyWithTheRightsOfItsUser) {
  REQUIRE_ROOT();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the user below must reach what is inside
  fs::path copy = dir.file("parentry-suid");
  fs::copy_file(PARENTRY_BINARY, copy);
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
  Outcome tree = runCaptured({copy.string(), "--nocolor", "--nonetwork"}, {.asUser = kNobody});
  if (tree.out == kTwoLines) GTEST_SKIP() << "set-user-id does not take effect here (nosuid)";
  ASSERT_EQ(tree.status, 0);
  EXPECT_EQ(rootPid(parseTree(tree.out)), 1);

  fs::path closed = dir.file("root-only");
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  fs::path readOnly = dir.file("read-only");
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::path precious = readOnly / "precious.txt";
  std::ofstream(precious) << "root's";
  fs::permissions(precious, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  fs::path open = dir.file("open");
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  for (const fs::path& target : {closed / "tree.txt", precious}) {
    Outcome refused =
        runCaptured({copy.string(), "--nocolor", "-o", target.string()}, {.asUser = kNobody});
    EXPECT_EQ(refused.status, 0) << target;
    EXPECT_EQ(refused.out, kWriteFailure) << target;
  }
  EXPECT_FALSE(fs::exists(closed / "tree.txt"));
  EXPECT_EQ(readFile(precious), "root's");
  Outcome allowed = runCaptured({copy.string(), "--nocolor", "-o", (open / "tree.txt").string()},
                                {.asUser = kNobody});
  EXPECT_EQ(allowed.out, "");
  struct stat written {};
  ASSERT_EQ(::stat((open / "tree.txt").c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, kNobody) << "created by the user, not by root";
}

TEST(EndToEnd, APidShowsItsChainOfParentsAndItsWholeSubtree) {
  REQUIRE_ROOT();
  Chain chain;
  // In the test's own namespace: pid 1, the test, the chain's parent, its first child (the
  // one asked for) and the grandchild below it; the second child is on no way.
  std::string root = parentry({"--nocolor", "--nonetwork"}).out;
  root = root.substr(0, root.find('\n'));
  ASSERT_TRUE(root.ends_with("    1")) << root;
  const std::string self = ownExecutable();
  auto line = [&](const std::string& glyphs, long pid) {
    return glyphs + self + "    " + std::to_string(pid) + "\n";
  };
  const std::string lineage = root + "\n" + line("┗╸", ::getpid()) + line("  ┗╸", chain["parent"]) +
                              line("    ┗╸", chain["first"]) +
                              line("      ┗╸", chain["grandchild"]);
  const std::string first = std::to_string(chain["first"]);
  Outcome resolved = parentry({"--nocolor", "--pid", first});
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(resolved.out, lineage);
  // The standard tree goes by BSD parents, which here are the same.
  Outcome standard = parentry({"--nocolor", "--standard", "--pid", first});
  EXPECT_EQ(standard.status, 1);
  EXPECT_EQ(standard.out, lineage);
  // In ASCII only the branches change.
  Outcome ascii = parentry({"--nocolor", "--ascii", "--pid", first});
  EXPECT_EQ(ascii.out, root + "\n" + line("`-", ::getpid()) + line("  `-", chain["parent"]) +
                           line("    `-", chain["first"]) + line("      `-", chain["grandchild"]));
  // With its subtree: the parent's lineage holds both children.
  Outcome parent = parentry({"--nocolor", "--pid", std::to_string(chain["parent"])});
  std::vector<TreeLine> lines = parseTree(parent.out);
  ASSERT_NE(lineOfPid(lines, chain["second"]), kNoLine) << parent.out;
  EXPECT_EQ(lines.size(), 6u) << parent.out;

  // A pid that no process has: one line, status 1, in every mode.
  for (auto mode : {std::vector<std::string>{}, std::vector<std::string>{"--standard"},
                    std::vector<std::string>{"--timeline"}, std::vector<std::string>{"--json"}}) {
    mode.insert(mode.end(), {"--pid", "2147483647"});
    Outcome missing = parentry(mode);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Could not find process 2147483647\n");
  }
}

/// Rewrites the calling (child) process's command line in place, as setproctitle() does (and
/// perl's `$0 = ...`): `title`, its terminating NUL, then spaces to the end of the arguments'
/// area, whose last byte is then no longer a NUL; the kernel shows the title alone.
void retitle(const std::string& title) {
  std::string stat = readFile("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long start = 0, end = 0;
  for (int i = 3; i <= 49 && fields >> field; ++i) {
    if (i == 48) start = std::stoul(field);
    if (i == 49) end = std::stoul(field);
  }
  if (start == 0 || end <= start + title.size() + 1) ::_exit(1);
  char* area = reinterpret_cast<char*>(start);
  std::memset(area, ' ', end - start);
  std::memcpy(area, title.c_str(), title.size() + 1);
}

/// Starts `argv` and waits until its exec has happened (its executable is `program`).
std::unique_ptr<Spawned> startAndWait(const std::vector<std::string>& argv,
                                      const std::string& program) {
  // The vector is captured by value, so the child has its own copy to pass to the exec.
  auto spawned = std::make_unique<Spawned>([argv](int) { execOrDie(argv); });
  std::string exe = "/proc/" + std::to_string(spawned->pid()) + "/exe";
  std::error_code error;
  // The overload with an error code returns an empty path when the link cannot be read, which
  // counts as "not yet" instead of throwing. After five seconds the process is returned all the
  // same, and the caller's own checks show whether it is the right one.
  for (int i = 0; i < 500 && fs::read_symlink(exe, error) != program; ++i) ::usleep(10000);
  return spawned;
}

TEST(EndToEnd, ArgsShowHostileArgumentVectorsEscapedQuotedAndRewrittenCommandLinesAsTheyAreNow) {
  REQUIRE_ROOT();
  const std::string shell = fs::canonical("/bin/sh").string();
  // The shell keeps running (the ":" after sleep), with these arguments of its own.
  std::vector<std::string> argv{"/bin/sh",       "-c",         "sleep 1000; :", "red\x1b[31m", "",
                                "\u202egnp.exe", "two\nlines", "\xff\xfe",      "back\\slash"};
  auto hostile = startAndWait(argv, shell);
  Spawned retitled([](int report) {
    retitle("worker: idle");
    writeAll(report, "retitled\n");
    waitForever();
  });
  ASSERT_EQ(retitled.nextWord(), "retitled");

  Outcome outcome = parentry({"--nocolor", "--args"});
  ASSERT_EQ(outcome.status, 0);
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t line = lineOfPid(lines, hostile->pid());
  ASSERT_NE(line, kNoLine) << outcome.out;
  // Each word a shell would read otherwise is quoted, so that a shell reads the line back into
  // the words shown.
  std::string words =
      shell +
      " /bin/sh -c 'sleep 1000; :' 'red\\x1b[31m' '' '\\u202egnp.exe' 'two\\x0alines' "
      "\uFFFD\uFFFD 'back\\\\slash'";
  EXPECT_EQ(lines[line].label, words + "    " + std::to_string(hostile->pid()));
  auto readBack = runCaptured(
      {"/bin/sh", "-c", "eval \"set -- $1\"; for w do printf '%s\\n' \"$w\"; done", "sh", words});
  EXPECT_EQ(readBack.out, shell +
                              "\n/bin/sh\n-c\nsleep 1000; :\nred\\x1b[31m\n\n\\u202egnp.exe\n"
                              "two\\x0alines\n\uFFFD\uFFFD\nback\\\\slash\n");
  size_t retitledLine = lineOfPid(lines, retitled.pid());
  ASSERT_NE(retitledLine, kNoLine) << outcome.out;
  EXPECT_EQ(lines[retitledLine].label,
            ownExecutable() + " 'worker: idle'    " + std::to_string(retitled.pid()));
  // No line is broken: every line is a tree line or the root.
  for (const TreeLine& each : lines)
    EXPECT_TRUE(each.depth > 0 || &each == &lines[0]) << each.label;

  // Without --args, the same lines show the path alone.
  Outcome plain = parentry({"--nocolor"});
  std::vector<TreeLine> plainLines = parseTree(plain.out);
  size_t plainLine = lineOfPid(plainLines, hostile->pid());
  ASSERT_NE(plainLine, kNoLine);
  EXPECT_EQ(plainLines[plainLine].label, shell + "    " + std::to_string(hostile->pid()));

  // JSON has the vector itself, valid UTF-8.
  Outcome json = parentry({"--json", "--args", "--timeline"});
  nlohmann::json timeline = nlohmann::json::parse(json.out);
  bool found = false;
  for (const nlohmann::json& entry : timeline) {
    if (entry["pid"] != hostile->pid()) continue;
    found = true;
    std::vector<std::string> expected = argv;
    expected[7] = "\uFFFD\uFFFD";
    EXPECT_EQ(entry["arguments"], nlohmann::json(expected));
  }
  EXPECT_TRUE(found) << json.out;
}

TEST(EndToEnd, ArgsOfAMegabyteAreShownToTheirBoundWithTheMarkThatTheyWereCut) {
  REQUIRE_ROOT();
  const std::string shell = fs::canonical("/bin/sh").string();
  // Ten arguments of 100 KiB (one may not exceed 128 KiB): a command line of a megabyte.
  std::vector<std::string> argv{"/bin/sh", "-c", "sleep 1000; :"};
  for (int i = 0; i < 10; ++i) argv.push_back(std::string(100 * 1024, 'x'));
  auto large = startAndWait(argv, shell);
  // 4,096 bytes of arguments are kept, each counted with its NUL: 25 for the first three, and
  // what is kept of the one that is cut ends with a NUL of its own.
  const std::string kept(4096 - 25 - 1, 'x');
  Outcome outcome = parentry({"--nocolor", "--args"});
  ASSERT_EQ(outcome.status, 0);
  std::vector<TreeLine> lines = parseTree(outcome.out);
  size_t line = lineOfPid(lines, large->pid());
  ASSERT_NE(line, kNoLine) << outcome.out;
  EXPECT_EQ(lines[line].label, shell + " /bin/sh -c 'sleep 1000; :' " + kept + " [...]    " +
                                   std::to_string(large->pid()));
  Outcome json = parentry({"--json", "--args", "--timeline"});
  bool found = false;
  for (const nlohmann::json& entry : nlohmann::json::parse(json.out)) {
    if (entry["pid"] != large->pid()) continue;
    found = true;
    EXPECT_EQ(entry["arguments"], nlohmann::json({"/bin/sh", "-c", "sleep 1000; :", kept}));
    EXPECT_EQ(entry["arguments_cut"], true);
  }
  EXPECT_TRUE(found) << json.out;
  // With --pid, the line is the same.
  Outcome focused = parentry({"--nocolor", "--args", "--pid", std::to_string(large->pid())});
  std::vector<TreeLine> focusedLines = parseTree(focused.out);
  size_t focusedLine = lineOfPid(focusedLines, large->pid());
  ASSERT_NE(focusedLine, kNoLine) << focused.out;
  EXPECT_EQ(focusedLines[focusedLine].label, lines[line].label);
}

/// The object of process `pid` in a JSON tree, and the pid of the object it hangs under.
const nlohmann::json* findInJson(const nlohmann::json& node, long pid, long parent,
                                 long* foundParent) {
  if (node.contains("pid") && node["pid"] == pid) {
    *foundParent = parent;
    return &node;
  }
  long here = node.contains("pid") ? node["pid"].get<long>() : parent;
  for (const nlohmann::json& child : node["children"]) {
    if (const nlohmann::json* found = findInJson(child, pid, here, foundParent)) return found;
  }
  return nullptr;
}

/// Whether the JSON schema's validator can run.
bool hasSchemaValidator() {
  // Both are needed, the interpreter and its jsonschema module. The && keeps the second check from
  // running when there is no interpreter.
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         runCaptured({"/usr/bin/python3", "-c", "import jsonschema"}).status == 0;
}

/// The JSON document in `file` checked against docs/parentry.schema.json: status 0 when valid.
Outcome validateAgainstSchema(const fs::path& file) {
  return runCaptured(
      {"/usr/bin/python3", std::string(PARENTRY_SOURCE_DIR) + "/tests/validate_json.py",
       std::string(PARENTRY_SOURCE_DIR) + "/docs/parentry.schema.json", file.string()});
}

TEST(EndToEnd, ASocketHeldByNoDescriptorIsShownWhereTheKernelSaysItIsHeld) {
  REQUIRE_ROOT();
  // A listener registered with the helper's io_uring is the helper's; one in flight in a local
  // socket's queue is held by no process, and hangs below pid 1 on a line of its own. Either
  // accepts connections: the kernel lists both.
  const std::string crowd = std::to_string(4 * parentry::kSocketsToReadANamespace);
  for (bool crowded : {false, true}) {
    std::vector<std::string> args{"--held-otherwise"};
    if (crowded) args.insert(args.end(), {"--crowd", crowd});
    SocketHelper helper(args);
    const std::string what = crowded ? "crowded" : "asked";
    auto listener = [](const std::string& port) {
      return "TCP - 127.0.0.1:" + port + " -> 0.0.0.0:0 - LISTENING";
    };
    Outcome outcome = parentry({"--nocolor"});
    ASSERT_EQ(outcome.status, 0);
    std::vector<TreeLine> lines = parseTree(outcome.out);
    size_t line = lineOfPid(lines, helper.pid());
    ASSERT_NE(line, kNoLine) << outcome.out;
    std::vector<std::string> leaves = socketLabels(lines, line);
    if (helper.ringPort != "-") {
      EXPECT_EQ(std::count(leaves.begin(), leaves.end(), listener(helper.ringPort)), 1)
          << what << "\n"
          << outcome.out;
    } else {
      skipPart("the listener held by an io_uring is left out, the rest is checked: " +
               helper.noRing);
    }
    size_t nobody = kNoLine;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].label == "(sockets held by no process in view)") nobody = i;
    }
    ASSERT_NE(nobody, kNoLine) << what << "\n" << outcome.out;
    EXPECT_EQ(lines[nobody].parent, 0u);
    EXPECT_FALSE(lines[nobody].pid) << "no pid: no process's line";
    // (A helper of an earlier case may not be quite gone: the kernel closes a ring's files after
    // its process has ended.)
    std::vector<std::string> held = childLabels(lines, nobody);
    EXPECT_EQ(std::count(held.begin(), held.end(), listener(helper.flightPort)), 1) << what;
    EXPECT_EQ(std::count(held.begin(), held.end(), listener(helper.ringPort)), 0) << what;

    TempDir dir;
    std::string file = dir.file("tree.json");
    ASSERT_EQ(parentry({"--json", "-o", file}).status, 0);
    if (hasSchemaValidator()) {
      Outcome checked = validateAgainstSchema(file);
      EXPECT_EQ(checked.status, 0) << checked.err;
    }
    nlohmann::json document = nlohmann::json::parse(readFile(file));
    const nlohmann::json& last = document["children"].back();
    EXPECT_EQ(last["held_by_no_process"], true) << last;
    EXPECT_EQ(std::count_if(last["sockets"].begin(), last["sockets"].end(),
                            [&](const nlohmann::json& socket) {
                              return socket["local_port"] == std::stoi(helper.flightPort);
                            }),
              1)
        << last;
  }
}

TEST(EndToEnd, ASocketRegisteredWithAnIoUringThatManyProcessesHoldIsEachOnesInEveryRun) {
  REQUIRE_ROOT();
  // The helper and 300 children (enough to be read on several threads) hold one io_uring
  // instance, which holds a listener in 1,024 slots. The kernel lists an instance's files only
  // while nobody holds its lock: readers of one instance at once (the tool's own threads) made
  // each other's listing come back empty, for all but a few of the holders.
  SocketHelper helper({"--shared-ring", "300"});
  if (helper.sharedPort == "-") GTEST_SKIP() << helper.noRing;
  ASSERT_EQ(helper.sharers.size(), 300u);
  const std::string leaf = "TCP - 127.0.0.1:" + helper.sharedPort + " -> 0.0.0.0:0 - LISTENING";
  std::vector<pid_t> holders = helper.sharers;
  holders.push_back(helper.pid());
  for (int run = 0; run < 5; ++run) {
    Outcome outcome = parentry({"--nocolor"});
    ASSERT_EQ(outcome.status, 0);
    std::vector<TreeLine> lines = parseTree(outcome.out);
    int without = 0;
    for (pid_t holder : holders) {
      size_t line = lineOfPid(lines, holder);
      ASSERT_NE(line, kNoLine) << holder << "\n" << outcome.out;
      std::vector<std::string> leaves = socketLabels(lines, line);
      if (std::count(leaves.begin(), leaves.end(), leaf) != 1) ++without;
    }
    EXPECT_EQ(without, 0) << "of " << holders.size() << " holders, in run " << run;
  }
}

TEST(EndToEnd, NoSocketOfAnotherKindOrNamespaceHidesOneThatNoProcessHolds) {
  REQUIRE_ROOT();
  // The helper's namespace, whose sockets are asked one by one, is read for the sockets no
  // process holds where the kernel counts more in use there than its processes hold. An echo
  // socket, which shows as UDP, and sockets kept from the namespace the helper left are held,
  // but not counted there: neither may stand in for the listener in flight.
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"--new-netns", "--echo", "--in-flight"}, "beside an echo socket"},
      {{"--leave-netns", "--in-flight"}, "beside sockets of the namespace it left"},
  };
  for (const Case& c : cases) {
    SocketHelper helper(c.args);
    Outcome outcome = parentry({"--nocolor"});
    ASSERT_EQ(outcome.status, 0) << c.what;
    std::vector<TreeLine> lines = parseTree(outcome.out);
    size_t nobody = kNoLine;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].label == "(sockets held by no process in view)") nobody = i;
    }
    if (nobody == kNoLine) {
      ADD_FAILURE() << "no line of sockets held by no process " << c.what << "\n" << outcome.out;
      continue;
    }
    std::vector<std::string> held = childLabels(lines, nobody);
    EXPECT_EQ(std::count(held.begin(), held.end(),
                         "TCP - 127.0.0.1:" + helper.flightPort + " -> 0.0.0.0:0 - LISTENING"),
              1)
        << c.what << "\n"
        << outcome.out;
  }
}

TEST(EndToEnd, TheJsonDocumentMatchesItsSchemaAndShowsProcessesWhereTheyAre) {
  REQUIRE_ROOT();
  if (!hasSchemaValidator()) GTEST_SKIP() << "needs python3-jsonschema";
  SocketHelper helper({});
  TempDir dir;
  for (auto args :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--json", "--nonetwork"},
        std::vector<std::string>{"--json", "--standard"},
        std::vector<std::string>{"--json", "--timeline"},
        std::vector<std::string>{"--json", "--args"},
        std::vector<std::string>{"--json", "--timeline", "--args"},
        std::vector<std::string>{"--json", "--pid", std::to_string(helper.pid())}}) {
    fs::path file = dir.file("document.json");
    args.insert(args.end(), {"-o", file.string()});
    Outcome written = parentry(args);
    // A tree goes to the file only; the timeline is also printed, as in text.
    EXPECT_EQ(written.out.empty(), args[1] != "--timeline") << args[1];
    Outcome checked = validateAgainstSchema(file);
    EXPECT_EQ(checked.status, 0) << ::testing::PrintToString(args) << ": " << checked.err;
  }
  // JSON lines: every line of every mode is one of the schema's lines, the last one ended too.
  struct LinesCase {
    std::vector<std::string> args;
    int status;
  } linesCases[] = {
      {{"--json-lines"}, 0},
      {{"--json-lines", "--standard"}, 1},
      {{"--json-lines", "--timeline", "--args"}, 1},
      {{"--json-lines", "--port", helper.listen4}, 0},
  };
  for (const LinesCase& c : linesCases) {
    fs::path file = dir.file("lines.json");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", file.string()});
    EXPECT_EQ(parentry(args).status, c.status) << ::testing::PrintToString(c.args);
    Outcome checked = runCaptured(
        {"/usr/bin/python3", std::string(PARENTRY_SOURCE_DIR) + "/tests/validate_json.py",
         "--lines", std::string(PARENTRY_SOURCE_DIR) + "/docs/parentry.schema.json",
         file.string()});
    EXPECT_EQ(checked.status, 0) << ::testing::PrintToString(c.args) << ": " << checked.err;
  }
  // The holder of a port, in its line with its depth and its sockets.
  Outcome lines = parentry({"--json-lines", "--port", helper.listen4});
  std::vector<nlohmann::json> objects;
  std::istringstream text(lines.out);
  for (std::string line; std::getline(text, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 3u) << lines.out;  // pid 1, the test, the helper
  EXPECT_EQ(objects[2]["pid"], helper.pid());
  EXPECT_EQ(objects[2]["depth"], 2);
  EXPECT_EQ(objects[2]["sockets"].size(), socketLeaves(helper, false).size());

  // The standard tree has no sockets, as in text.
  EXPECT_EQ(parentry({"--json", "--standard"}).out.find("\"sockets\""), std::string::npos);

  Outcome outcome = parentry({"--json"});
  ASSERT_EQ(outcome.status, 0);
  nlohmann::json document = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(document["pid"], 1);
  long parent = 0;
  const nlohmann::json* found = findInJson(document, helper.pid(), 0, &parent);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(parent, ::getpid());
  EXPECT_EQ((*found)["path"], SOCKET_HELPER_BINARY);
  EXPECT_EQ((*found)["parent_source"], "parent_process");
  EXPECT_EQ((*found)["ppid"], ::getpid());
  EXPECT_EQ((*found)["parent"], ::getpid());
  EXPECT_EQ((*found)["uid"], 0);
  EXPECT_EQ((*found)["user"], "root");
  const nlohmann::json& sockets = (*found)["sockets"];
  ASSERT_EQ(sockets.size(), socketLeaves(helper, false).size());
  EXPECT_EQ(sockets[0], (nlohmann::json{{"protocol", "TCP"},
                                        {"family", "IPv4"},
                                        {"local_address", "127.0.0.1"},
                                        {"local_port", std::stoi(helper.listen4)},
                                        {"remote_address", "0.0.0.0"},
                                        {"remote_port", 0},
                                        {"state", "LISTENING"}}));
  size_t udp = 1;  // after the IPv6 listener, where there is one
  if (!helper.listen6.empty()) {
    EXPECT_EQ(sockets[1]["family"], "IPv6");
    EXPECT_EQ(sockets[1]["local_port"], std::stoi(helper.listen6));
    udp = 2;
  }
  EXPECT_EQ(sockets[udp], (nlohmann::json{{"protocol", "UDP"},
                                          {"family", "IPv4"},
                                          {"local_address", "127.0.0.1"},
                                          {"local_port", std::stoi(helper.udp)}}));
  EXPECT_EQ(sockets[udp + 1]["remote_port"], std::stoi(helper.listen4));
}

/// How to run the tool as if the machine's time zone were the zone file `zone` (bound over
/// /etc/localtime in a mount namespace of the tool's own), with TZ naming another zone: the
/// tool reads the machine's zone only. A child that cannot make that exits with 77.
RunOptions inMachineZone(const std::string& zone) {
  RunOptions options;
  options.beforeExec = [zone] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    ::setenv("TZ", "XST-9", 1);  // nine hours east: what no case below expects
  };
  return options;
}

TEST(EndToEnd, AMachineZoneOfAnyOffsetGivesStartTimesTheSchemaAcceptsAndTzIsNotRead) {
  REQUIRE_ROOT();
  if (!hasSchemaValidator()) GTEST_SKIP() << "needs python3-jsonschema";
  std::string zic = ::access("/usr/sbin/zic", X_OK) == 0 ? "/usr/sbin/zic" : "/usr/bin/zic";
  if (::access(zic.c_str(), X_OK) != 0) GTEST_SKIP() << "needs zic (Debian: libc-bin)";
  TempDir dir;
  struct Case {
    std::string zone, offset, suffix;  // the zic line's offset, and how "started" must end
  } cases[] = {
      {"Hostile", "596523:14:07", "+00:00"},  // 2^31 - 1 seconds: no zone's
      {"Below", "-596523:14:08", "+00:00"},
      {"Mean", "0:19:32", "+00:20"},  // as local mean times have seconds
      {"Far", "26:00", "+26:00"},
      {"Utc", "0", "+00:00"},
  };
  std::string zones;
  for (const Case& c : cases) zones += "Zone " + c.zone + " " + c.offset + " - " + c.zone + "\n";
  dir.write("zones", zones);
  ASSERT_EQ(runCaptured({zic, "-d", dir.path(), dir.file("zones")}).status, 0);
  for (const Case& c : cases) {
    fs::path file = dir.file(c.zone + ".json");
    RunOptions zone = inMachineZone(dir.file(c.zone));
    Outcome json =
        runCaptured({PARENTRY_BINARY, "--json", "--timeline", "-o", file.string()}, zone);
    if (json.status == 77) GTEST_SKIP() << "no /etc/localtime to bind a zone over";
    ASSERT_EQ(json.status, 1) << c.zone << ": " << json.err;
    Outcome text = parentry({"--timeline"}, zone);
    Outcome checked = validateAgainstSchema(file);
    EXPECT_EQ(checked.status, 0) << c.zone << ": " << checked.err;
    nlohmann::json entries = nlohmann::json::parse(readFile(file));
    ASSERT_FALSE(entries.empty());
    std::string started = entries[0]["started"];
    EXPECT_TRUE(started.ends_with(c.suffix)) << c.zone << ": " << started;
    // The text timestamp shows the same local time.
    std::string local = started.substr(0, 19);
    local[10] = ' ';
    EXPECT_TRUE(text.out.starts_with(local))
        << c.zone << ": " << local << " / " << text.out.substr(0, 40);
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(EndToEnd, TheJsonDocumentNamesTheEffectiveUserEvenOfAProcessThatMayNotBeDumped) {
  REQUIRE_ROOT();
  // Both run as nobody; the second may not be dumped, which makes root own its /proc files.
  auto asNobody = [](bool dumpable) {
    return std::make_unique<Spawned>([dumpable](int report) {
      if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(1);
      }
      if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0);
      writeAll(report, "ready\n");
      waitForever();
    });
  };
  auto plain = asNobody(true);
  auto hidden = asNobody(false);
  ASSERT_EQ(plain->nextWord(), "ready");
  ASSERT_EQ(hidden->nextWord(), "ready");
  // The case this test is about: its files now belong to root.
  struct stat owner {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(hidden->pid()) + "/status").c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, 0u);

  // The user's name as the machine's user database gives it: "nobody" on most systems, some
  // other name on a few, and none where the database has no such user (then null).
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  ::getpwuid_r(kNobody, &entry, buffer, sizeof buffer, &found);
  nlohmann::json name = found != nullptr ? nlohmann::json(found->pw_name) : nlohmann::json();

  Outcome outcome = parentry({"--json", "--timeline"});
  nlohmann::json timeline = nlohmann::json::parse(outcome.out);
  int seen = 0;
  for (const nlohmann::json& process : timeline) {
    if (process["pid"] != plain->pid() && process["pid"] != hidden->pid()) continue;
    ++seen;
    EXPECT_EQ(process["uid"], kNobody) << process;
    EXPECT_EQ(process["user"], name) << process;
  }
  EXPECT_EQ(seen, 2);
}

TEST(EndToEnd, FiltersFindTheHolderOfAPortAndTheProcessesOfAUser) {
  REQUIRE_ROOT();
  SocketHelper helper({});
  auto nobody = std::make_unique<Spawned>([](int report) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    writeAll(report, "ready\n");
    waitForever();
  });
  ASSERT_EQ(nobody->nextWord(), "ready");
  const std::string uid = std::to_string(kNobody);
  struct Case {
    std::vector<std::string> args;
    bool helperShown, nobodyShown;
  } cases[] = {
      {{"--port", helper.listen4}, true, false},
      {{"--port", helper.udp}, true, false},
      {{"--user", uid}, false, true},
      {{"--user", uid, "--port", helper.listen4}, false, false},
      {{"--user", uid, "--port", helper.listen4, "--port", helper.udp}, false, false},
      {{"--match", "socket_helper"}, true, false},
      {{"--match", "socket_helper", "--user", "0", "--user", uid}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--nocolor");
    Outcome outcome = parentry(args);
    std::vector<TreeLine> lines = parseTree(outcome.out);
    bool any = c.helperShown || c.nobodyShown;
    EXPECT_EQ(outcome.status, any ? 0 : 1) << ::testing::PrintToString(c.args) << outcome.out;
    EXPECT_EQ(lineOfPid(lines, helper.pid()) != kNoLine, c.helperShown) << outcome.out;
    EXPECT_EQ(lineOfPid(lines, nobody->pid()) != kNoLine, c.nobodyShown) << outcome.out;
    if (!any) {
      EXPECT_TRUE(outcome.out.starts_with("No process matches --user ")) << outcome.out;
    }
  }
  // The holder of a port is shown with its sockets, which name the port.
  Outcome holder = parentry({"--nocolor", "--port", helper.listen4});
  EXPECT_NE(holder.out.find("TCP - 127.0.0.1:" + helper.listen4 + " -> 0.0.0.0:0 - LISTENING"),
            std::string::npos)
      << holder.out;
}

}  // namespace
}  // namespace e2e
