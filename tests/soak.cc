// A soak of the built tool on a busy process table. In a pid namespace of its own (so that /proc
// holds only what it starts), it keeps a generator forking, exec'ing, re-parenting and opening
// sockets, and long-lived marker processes with hostile names under one marker parent; then it
// runs the tool again and again and checks every run: the mode's exit status, nothing on
// standard error, pid 1 first, no pid twice, each marker under its parent with its name shown
// escaped on one line. It prints one summary line; its exit status is 0 when every run was
// sound, 77 when it cannot run here (not root), 1 otherwise.
//
//   parentry_soak --binary PATH [--runs N] [--seconds S]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/captured_run.h"
#include "testing/pid_namespace.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kHostileNames = {
    "esc\x1b[2Jx",       "new\nline",           "bidi\u202egpj.exe", "c1\xc2\x85 next",
    "back\\slash \\x1b", "paren) (x S 1",       "invalid\xff\xfe",   "   spaces   ",
    "zero\u200bwidth",   std::string(200, 'L'),
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "parentry_soak: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

/// The generator: forks without pause; children exit at once, exec /bin/true, leave a
/// grandchild to be re-parented to pid 1, or hold a TCP and a UDP socket for a moment.
[[noreturn]] void generate() {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (unsigned count = 0;; ++count) {
    pid_t child = ::fork();
    if (child == 0) {
      switch (random() % 4) {
        case 0:
          ::execl("/bin/true", "true", static_cast<char*>(nullptr));
          ::_exit(0);
        case 1:
          if (::fork() == 0) ::usleep(static_cast<useconds_t>(random() % 3000));
          ::_exit(0);
        case 2: {
          int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
          ::listen(tcp, 1);
          int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
          (void)udp;
          ::usleep(static_cast<useconds_t>(random() % 3000));
          ::_exit(0);
        }
        default:
          ::_exit(0);
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (count % 64 == 0) ::usleep(500);
  }
}

/// One drawn process line: its depth, its label without the pid, and the pid.
struct Line {
  size_t depth;
  std::string label;
  long pid;
};

/// The process lines of a tree drawn with --nocolor and no other decoration. A line's pid is
/// its last field, so a name cannot forge one.
std::vector<Line> processLines(const std::string& text, std::string* problem) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view rest(text.data() + start, end - start);
    start = end + 1;
    size_t depth = 0;
    while (rest.starts_with("\u2503 ") || rest.starts_with("  ")) {
      rest.remove_prefix(rest.starts_with("  ") ? 2 : 4);
      ++depth;
    }
    if (rest.starts_with("\u2523\u2578") || rest.starts_with("\u2517\u2578")) {
      rest.remove_prefix(6);
      ++depth;
    }
    if (rest.starts_with("TCP - ") || rest.starts_with("UDP - ")) continue;
    size_t gap = rest.rfind("    ");
    if (gap == std::string_view::npos || gap + 4 == rest.size()) {
      *problem = "a line without a pid: " + std::string(rest);
      return lines;
    }
    std::string digits(rest.substr(gap + 4));
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
      *problem = "a line without a pid: " + std::string(rest);
      return lines;
    }
    lines.push_back({depth, std::string(rest.substr(0, gap)), std::stol(digits)});
  }
  return lines;
}

/// What is wrong with one run's output, or "".
std::string check(const parentry::RunOutcome& outcome, int status, bool tree, long markerParent,
                  const std::map<long, std::string>& markers) {
  if (outcome.status != status) return "exit status " + std::to_string(outcome.status);
  if (!outcome.err.empty()) return "standard error: " + outcome.err;
  if (!tree) {
    std::set<long> seen;
    size_t start = 0;
    while (start < outcome.out.size()) {
      size_t end = outcome.out.find('\n', start);
      std::string line = outcome.out.substr(start, end - start);
      start = end + 1;
      long pid = std::stol(line.substr(line.rfind("   ") + 3));
      if (!seen.insert(pid).second) return "pid " + std::to_string(pid) + " twice";
    }
    for (const auto& [pid, label] : markers) {
      if (!seen.contains(pid)) return "marker " + std::to_string(pid) + " missing";
    }
    return "";
  }
  std::string problem;
  std::vector<Line> lines = processLines(outcome.out, &problem);
  if (!problem.empty()) return problem;
  if (lines.empty() || lines[0].pid != 1 || lines[0].depth != 0) return "pid 1 is not first";
  std::set<long> seen;
  std::vector<long> ancestors;
  std::map<long, long> parentOf;
  for (const Line& line : lines) {
    if (!seen.insert(line.pid).second) return "pid " + std::to_string(line.pid) + " twice";
    ancestors.resize(line.depth);
    parentOf[line.pid] = line.depth == 0 ? 0 : ancestors[line.depth - 1];
    ancestors.push_back(line.pid);
  }
  for (const auto& [pid, label] : markers) {
    auto found = std::find_if(lines.begin(), lines.end(),
                              [wanted = pid](const Line& l) { return l.pid == wanted; });
    if (found == lines.end()) return "marker " + std::to_string(pid) + " missing";
    if (found->label != label) return "marker shown as " + found->label;
    if (parentOf[pid] != markerParent) return "marker " + std::to_string(pid) + " misplaced";
  }
  return "";
}

/// The machine's count of processes created since boot (/proc/stat).
long long processesCreated() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long value = 0;
  while (stat >> key) {
    if (key == "processes" && stat >> value) return value;
  }
  return 0;
}

int supervise(const std::string& binary, int runs, int seconds) {
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string pattern = parentry::temporaryBase() + "/parentry-soak-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  fs::path dir = pattern;
  fs::copy_file(self, dir / "marker parent");
  for (const std::string& name : kHostileNames) fs::copy_file(self, dir / name);

  pid_t markerParent = ::fork();
  if (markerParent == 0) {
    ::setenv("SOAK_DIR", dir.c_str(), 1);
    parentry::execOrDie({(dir / "marker parent").string(), "--marker-parent"});
  }
  std::map<long, std::string> markers;  // pid: the label the tool must show
  // The marker parent reports its children's pids, in the order of kHostileNames.
  std::string reported = dir / "pids";
  for (int i = 0; i < 500 && !fs::exists(reported); ++i) ::usleep(10000);
  std::ifstream pids(reported);
  for (const std::string& name : kHostileNames) {
    long pid = 0;
    pids >> pid;
    markers[pid] = parentry::displayBytes((dir / name).string());
  }
  pid_t generator = ::fork();
  if (generator == 0) generate();

  std::vector<std::pair<std::vector<std::string>, int>> modes = {
      {{binary, "--nocolor"}, 0},
      {{binary, "--nocolor", "--standard"}, 1},
      {{binary, "--nocolor", "--nonetwork"}, 0},
      {{binary, "--nocolor", "--timeline"}, 1},
  };
  auto start = std::chrono::steady_clock::now();
  long long createdBefore = processesCreated();
  int done = 0, failed = 0;
  std::string firstProblem;
  for (; done < runs; ++done) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
    const auto& [argv, status] = modes[static_cast<size_t>(done) % modes.size()];
    parentry::RunOutcome outcome = parentry::runCaptured(argv);
    std::string problem =
        check(outcome, status, argv.back() != "--timeline", markerParent, markers);
    if (!problem.empty()) {
      if (failed++ == 0) firstProblem = problem;
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(processesCreated() - createdBefore) / elapsed;
  std::printf("parentry_soak: %d runs in %.1f s, %.0f processes created a second, %d unsound%s%s\n",
              done, elapsed, rate, failed, failed > 0 ? "; first: " : "", firstProblem.c_str());
  std::fflush(stdout);
  ::kill(generator, SIGKILL);
  ::kill(markerParent, SIGKILL);
  fs::remove_all(dir);
  return failed == 0 && done > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--marker") {
    for (;;) ::pause();
  }
  if (mode == "--marker-parent") {
    fs::path dir = ::getenv("SOAK_DIR");
    std::string pids;
    for (const std::string& name : kHostileNames) {
      pid_t child = ::fork();
      if (child == 0) parentry::execOrDie({(dir / name).string(), "--marker"});
      pids += std::to_string(child) + "\n";
    }
    for (int i = 0; i < 500; ++i) ::usleep(2000);  // let them exec before they are looked at
    std::ofstream(dir / "pids.new") << pids;
    fs::rename(dir / "pids.new", dir / "pids");
    for (;;) ::pause();
  }
  std::string binary;
  int runs = 20, seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: parentry_soak --binary PATH [--runs N] [--seconds S]\n");
    return 2;
  }
  binary = fs::absolute(binary);
  if (::geteuid() != 0) {
    std::printf("parentry_soak: needs root (a pid namespace of its own); skipped\n");
    return 77;
  }
  std::string whyNot;
  int status =
      parentry::runInPidNamespace([&] { return supervise(binary, runs, seconds); }, &whyNot);
  if (whyNot.empty()) return status;
  std::printf("parentry_soak: %s; skipped\n", whyNot.c_str());
  return 77;
}
