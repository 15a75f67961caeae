// End-to-end tests of service units: the built binary against a real D-Bus daemon of the test's
// own with a mock systemd on it (python3-dbusmock's template), and processes of the test's own
// in real control groups named like units. Every run of the tool happens in pid, mount and
// control-group namespaces of its own: /run there is a fresh tmpfs (so that systemd seems to run
// only there), and the namespace's root group is one the test made, so that its groups read as
// systemd's ("/system.slice/parentry-test.service"). Each scenario runs twice: once with the
// hierarchies mounted afresh inside the namespaces, as a container's own manager mounts them
// (their roots are then the namespace's root groups, and the tool walks them), and once with
// the machine's mounts, whose roots lie outside the namespace (then the tool reads each
// process's own /proc/PID/cgroup). Nothing here touches the machine's own /run, and the
// groups are removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "testing/syscall_filter.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kDbusDaemon = "/usr/bin/dbus-daemon";
const std::string kDbusSend = "/usr/bin/dbus-send";
const std::string kPython = "/usr/bin/python3";
const std::string kUnitFile = "/etc/systemd/system/parentry-test.service";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

/// A control-group hierarchy that systemd keeps its units in: the unified one, or the named
/// "name=systemd" one of the legacy and hybrid layouts.
struct Hierarchy {
  std::string kind;
  fs::path mountPoint;
};

/// How the sandbox shows the hierarchies to the tool.
enum class Mounts {
  kFresh,    ///< mounted inside the namespaces: the tool walks them
  kMachine,  ///< the machine's, rooted outside the namespace: each process's own file is read
};

std::vector<Hierarchy> hierarchies() {
  std::vector<Hierarchy> found;
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (root != "/") continue;
    if (type == "cgroup2") found.push_back({"unified", point});
    if (type == "cgroup" && ("," + options + ",").find(",name=systemd,") != std::string::npos) {
      found.push_back({"name=systemd", point});
    }
  }
  return found;
}

/// One run of a scenario: the hierarchy its groups are in, and how the hierarchies are shown.
struct Row {
  const Hierarchy& hierarchy;
  Mounts mounts;

  /// Whether the tool answers from a walk of the groups: they are mounted afresh, and in the
  /// hierarchy whose path in a process's own file counts (the named one, where the process's
  /// file names one, mounted or not: a process in its root group reads its own file).
  bool walked() const {
    if (mounts != Mounts::kFresh) return false;
    return hierarchy.kind == "name=systemd" ||
           readFile("/proc/self/cgroup").find(":name=systemd:") == std::string::npos;
  }
};

/// A name for a group of the test's own. Tests run side by side, each in a pid namespace of its
/// own: a pid tells none apart.
std::string uniqueName() {
  std::random_device random;
  return "parentry-e2e-" + std::to_string(random()) + std::to_string(random());
}

/// Why the test cannot make groups in `hierarchy` and move a process into one, or "": its file
/// system may be read-only, as in a container.
std::string cannotMakeGroupsIn(const Hierarchy& hierarchy) {
  fs::path probe = hierarchy.mountPoint / uniqueName();
  if (::mkdir(probe.c_str(), 0755) != 0) {
    return "cannot make a control group in " + hierarchy.mountPoint.string() + " (" +
           std::strerror(errno) + ")";
  }
  int status = 0;
  pid_t child = ::fork();
  if (child == 0) {
    int procs = ::open((probe / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(procs >= 0 && ::write(procs, "0\n", 2) == 2 ? 0 : 1);
  }
  ::waitpid(child, &status, 0);
  for (int i = 0; i < 500 && ::rmdir(probe.c_str()) != 0; ++i) ::usleep(10000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "cannot move a process into a control group of " + hierarchy.mountPoint.string();
  }
  return "";
}

/// Why these tests cannot run here, or "".
std::string missingNeeds() {
  if (!isRoot()) return "needs root (namespaces, control groups)";
  if (std::string why = whyNoTree(); !why.empty()) return why;
  for (const std::string& tool : {kDbusDaemon, kDbusSend, kPython}) {
    if (::access(tool.c_str(), X_OK) != 0) return "needs " + tool + " (dbus-daemon, dbus-bin)";
  }
  if (runCaptured({kPython, "-c", "import dbusmock"}).status != 0) return "needs python3-dbusmock";
  std::vector<Hierarchy> all = hierarchies();
  if (all.empty()) return "no control-group hierarchy of systemd's kind is mounted";
  for (const Hierarchy& hierarchy : all) {
    if (std::string why = cannotMakeGroupsIn(hierarchy); !why.empty()) {
      return "needs control groups of its own: " + why;
    }
  }
  return "";
}

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "parentry-units-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// A D-Bus daemon of the test's own, configured as a system bus that lets anyone do anything,
/// with python3-dbusmock's systemd on it.
class MockSystemd {
 public:
  MockSystemd()
      : socket_(dir_.path() / "system_bus_socket"),
        address_("unix:path=" + socket_.string()),
        daemon_([this](int) {
          daemonErrors_.becomeStandardError();
          std::ofstream(dir_.path() / "bus.conf") << config();
          execOrDie({kDbusDaemon, "--nofork", "--nopidfile",
                     "--config-file=" + (dir_.path() / "bus.conf").string()});
        }) {
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) ::usleep(10000);
    mock_ = std::make_unique<Spawned>([this](int) {
      mockErrors_.becomeStandardError();
      execOrDie({"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, kPython, "-m", "dbusmock",
                 "--template", "systemd"});
    });
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      up = call("/org/freedesktop/systemd1", "org.freedesktop.DBus.Properties.Get",
                {"string:org.freedesktop.systemd1.Manager", "string:Version"});
      if (!up) ::usleep(10000);
    }
    if (!up) {
      ADD_FAILURE() << "the mock systemd did not answer on " << address_
                    << "; the bus daemon's standard error:\n"
                    << daemonErrors_.text() << "the mock's:\n"
                    << mockErrors_.text();
    }
  }

  const std::string& address() const { return address_; }
  pid_t daemonPid() const { return daemon_.pid(); }
  pid_t mockPid() const { return mock_->pid(); }

  /// Adds a unit object whose FragmentPath is `file` ("" for a unit without a file), and which
  /// is `transient` or not. A transient unit is answered as systemd answers it: with its file
  /// below /run/systemd/transient, which it was not loaded from.
  void addUnit(const std::string& name, const std::string& file, bool transient = false) {
    ASSERT_TRUE(call("/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock.AddMockUnit",
                     {"string:" + name}));
    std::string path = "/org/freedesktop/systemd1/unit/" + name;
    for (char& c : path) {
      if (c == '.' || c == '-') c = '_';
    }
    std::string fragment = transient ? "/run/systemd/transient/" + name : file;
    ASSERT_TRUE(call(path, "org.freedesktop.DBus.Mock.AddProperty",
                     {"string:org.freedesktop.systemd1.Unit", "string:FragmentPath",
                      "variant:string:" + fragment}));
    ASSERT_TRUE(call(path, "org.freedesktop.DBus.Mock.AddProperty",
                     {"string:org.freedesktop.systemd1.Unit", "string:Transient",
                      std::string("variant:boolean:") + (transient ? "true" : "false")}));
  }

  /// Replaces the manager's GetUnit with python `code` (args[0] is the name; set `ret`).
  void replaceGetUnit(const std::string& code) {
    ASSERT_TRUE(call("/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock.AddMethod",
                     {"string:org.freedesktop.systemd1.Manager", "string:GetUnit", "string:s",
                      "string:o", "string:" + code}));
  }

 private:
  bool call(const std::string& path, const std::string& method,
            const std::vector<std::string>& args) {
    std::vector<std::string> argv{kDbusSend,
                                  "--bus=" + address_,
                                  "--print-reply",
                                  "--reply-timeout=5000",
                                  "--dest=org.freedesktop.systemd1",
                                  path,
                                  method};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured(argv).status == 0;
  }

  std::string config() const {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>" +
           address_ +
           "</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
  }

  TempDirectory dir_;
  fs::path socket_;
  std::string address_;
  ErrorFile daemonErrors_, mockErrors_;
  Spawned daemon_;
  std::unique_ptr<Spawned> mock_;
};

/// What one sandboxed scenario reports: pids by role, and what the tool's runs gave.
using Report = nlohmann::json;

/// Runs `scenario` as pid 1 of pid, mount and control-group namespaces of its own, and returns
/// what it reports. There /proc is the namespace's own, /run an empty tmpfs (holding
/// /run/systemd/system when `systemd`), the root control group of `hierarchy` is a group of
/// the test's own that holds `groups`, and the hierarchies are mounted as `mounts` says;
/// `group(name)` gives the directory of one of the groups there.
class Sandbox {
 public:
  Sandbox(const Hierarchy& hierarchy, const std::vector<std::string>& groups)
      : mountPoint_(hierarchy.mountPoint), root_(hierarchy.mountPoint / uniqueName()) {
    for (const std::string& group : groups) fs::create_directories(root_ / group);
  }
  ~Sandbox() {
    // The namespace's processes die with its pid 1; a group is empty once they are reaped.
    for (int i = 0; i < 500; ++i) {
      bool left = false;
      std::vector<fs::path> directories;
      for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_directory()) directories.push_back(entry.path());
      }
      std::sort(directories.rbegin(), directories.rend());
      directories.push_back(root_);
      for (const fs::path& directory : directories) left |= ::rmdir(directory.c_str()) != 0;
      if (!left) return;
      ::usleep(10000);
    }
  }

  /// Inside the sandbox, a fresh mount shows the namespace's root group at the mount point.
  fs::path group(const std::string& name) const {
    return (mounts_ == Mounts::kFresh ? mountPoint_ : root_) / name;
  }

  Report run(bool systemd, Mounts mounts, const std::function<Report()>& scenario) {
    mounts_ = mounts;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t maker = ::fork();
    if (maker == 0) {
      ::close(report[0]);
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
      pid_t init = ::fork();
      if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string problem = enter(systemd, mounts);
        Report result = problem.empty() ? scenario() : Report{{"problem", problem}};
        writeAll(report[1], result.dump());
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(init, &status, 0);
      ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    ::close(report[0]);
    ::waitpid(maker, nullptr, 0);
    return text.empty() ? Report{{"problem", "the sandbox reported nothing"}} : Report::parse(text);
  }

 private:
  /// Sets up the namespaces around this process, the new pid namespace's pid 1.
  std::string enter(bool systemd, Mounts mounts) {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount / private";
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return "tmpfs";
    if (systemd) fs::create_directories("/run/systemd/system");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      return "mount proc";
    }
    std::vector<Hierarchy> machine = hierarchies();  // their roots are "/" until the unshare
    std::ofstream(root_ / "cgroup.procs") << "0\n";
    if (::unshare(CLONE_NEWCGROUP) != 0) return "unshare(CLONE_NEWCGROUP) failed";
    if (mounts == Mounts::kMachine) return "";
    for (const Hierarchy& hierarchy : machine) {
      bool named = hierarchy.kind == "name=systemd";
      if (::umount2(hierarchy.mountPoint.c_str(), MNT_DETACH) != 0 ||
          ::mount(named ? "cgroup" : "cgroup2", hierarchy.mountPoint.c_str(),
                  named ? "cgroup" : "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  named ? "none,name=systemd" : nullptr) != 0) {
        return "mounting " + hierarchy.kind + " afresh failed";
      }
    }
    return "";
  }

  fs::path mountPoint_;
  fs::path root_;
  Mounts mounts_ = Mounts::kMachine;
};

/// Moves the calling process into `group`.
void joinGroup(const fs::path& group) {
  std::ofstream procs(group / "cgroup.procs");
  procs << "0\n";
}

/// Forks a process that joins `group` (when given) and then becomes `argv`; inside the sandbox.
pid_t startIn(const std::optional<fs::path>& group, const std::vector<std::string>& argv) {
  return forkChild([&] {
    if (group) joinGroup(*group);
    execOrDie(argv);
  });
}

/// The daemon of the test's own: started in `group` by a process that then ends (the classic
/// double fork), so that its BSD parent is pid 1. It forks a worker (`sleep`), which stays in
/// its group, and then becomes the socket helper. Returns {daemon, worker, "ports", ports...}
/// and, where the helper has no IPv6, why; anything shorter when it did not start, whose
/// standard error is then in `errors`.
std::vector<std::string> startDaemon(const fs::path& group, const ErrorFile& errors) {
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t first = forkChild([&] {
    errors.becomeStandardError();
    joinGroup(group);
    // Not forkChild(): the daemon must outlive its parent.
    if (::fork() != 0) return;
    ::setsid();
    pid_t worker = forkChild([] { execOrDie({"/bin/sleep", "1000"}); });
    writeAll(report[1], std::to_string(::getpid()) + " " + std::to_string(worker) + " ");
    ::dup2(report[1], STDOUT_FILENO);
    ::close(report[0]);
    execOrDie({SOCKET_HELPER_BINARY});
  });
  ::waitpid(first, nullptr, 0);
  ::close(report[1]);
  std::vector<std::string> words;
  std::string word;
  char c;
  while (words.size() < 7 && ::read(report[0], &c, 1) == 1) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.size() == 7 && words[4] == "-") {  // no IPv6 listener: the next line says why
    std::string why;
    while (::read(report[0], &c, 1) == 1 && c != '\n') why += c;
    words.push_back(why);
  }
  ::close(report[0]);
  return words;  // daemon, worker, "ports", listen4, listen6, udp, client[, why no IPv6]
}

/// Runs the tool with `args` against the bus at `address` (after `prefix`, as `options` say);
/// its outcome and how long it took.
Report runTool(const std::string& address, const std::vector<std::string>& args,
               const std::vector<std::string>& prefix = {}, const RunOptions& options = {}) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  std::vector<std::string> argv = prefix;
  argv.push_back(PARENTRY_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = runCaptured(argv, options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {
      {"status", outcome.status}, {"out", outcome.out}, {"err", outcome.err}, {"seconds", seconds}};
}

/// Checks that a run whose system manager left units unanswered for `why` ended well, and said
/// so on standard error, with user 4242's one unit.
void expectSystemUnasked(const Report& run, const std::string& why) {
  EXPECT_EQ(run["status"], 0) << run["out"].get<std::string>();
  EXPECT_LT(run["seconds"].get<double>(), 10.0);
  std::regex line(
      "Could not ask [0-9]+ service units for their files: [0-9]+ of the system's "
      "manager \\(" +
      why +
      "\\), 1 of user 4242's manager \\(it cannot be "
      "reached\\)\n");
  EXPECT_TRUE(std::regex_match(run["err"].get<std::string>(), line)) << run["err"];
}

/// The index of the line whose label is exactly `label`, or kNoLine.
size_t lineLabelled(const std::vector<TreeLine>& lines, const std::string& label) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].label == label) return i;
  }
  return kNoLine;
}

/// The line on standard error of a run whose one unit of user 4242 could not be asked: no
/// manager of that user can be reached.
const std::string kUserUnasked =
    "Could not ask 1 service unit for its file: 1 of user 4242's manager (it cannot be "
    "reached)\n";

/// Checks that a run of the tool ended well: status, standard error, promptly.
void expectSoundRun(const Report& run, int status = 0, const std::string& err = "") {
  EXPECT_EQ(run["status"], status) << run["out"].get<std::string>();
  EXPECT_EQ(run["err"], err);
  // A generous bound: the tool must not wait on a bus for long, whatever the bus does.
  EXPECT_LT(run["seconds"].get<double>(), 10.0);
}

const std::vector<std::string> kGroups = {
    "system.slice/parentry-test.service",
    "system.slice/parentry-transient.service",
    "system.slice/parentry-unknown.service",
    "system.slice/parentry-gone.service",
    "user.slice/user-4242.slice/user@4242.service/app.slice/parentry-user.service",
    "system.slice/parentry-nested.service/payload/inner.service"};
const std::string kNestedFile = "/etc/systemd/system/parentry-nested.service";

/// Starts the scenario's processes: the daemon in parentry-test.service with its worker, a
/// holder (in no unit) with a child in the transient parentry-transient.service, and pid 1's
/// children in parentry-unknown.service (a unit the manager does not know), in
/// parentry-gone.service, in a unit of user 4242, whose manager cannot be reached, and in a
/// group two levels below parentry-nested.service's own (which is that unit's all the same).
Report startProcesses(const Sandbox& sandbox) {
  Report pids;
  ErrorFile errors;
  std::vector<std::string> daemon = startDaemon(sandbox.group(kGroups[0]), errors);
  if (daemon.size() < 7 || daemon[2] != "ports") {
    return {{"problem", "the daemon did not start; its standard error:\n" + errors.text()}};
  }
  pids["daemon"] = std::stol(daemon[0]);
  pids["worker"] = std::stol(daemon[1]);
  pids["ports"] = std::vector<std::string>(daemon.begin() + 3, daemon.begin() + 7);
  pids["noIpv6"] = daemon.size() > 7 ? daemon[7] : "";
  int report[2];
  if (::pipe(report) != 0) return {{"problem", "pipe"}};
  pid_t holder = forkChild([&] {
    pid_t child = startIn(sandbox.group(kGroups[1]), {"/bin/sleep", "1000"});
    writeAll(report[1], std::to_string(child) + "\n");
    execOrDie({"/bin/sleep", "1000"});
  });
  ::close(report[1]);
  char text[32] = {};
  ssize_t got = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  pids["holder"] = holder;
  pids["transient"] = got > 0 ? std::stol(text) : -1;
  pids["unknown"] = startIn(sandbox.group(kGroups[2]), {"/bin/sleep", "1000"});
  pids["gone"] = startIn(sandbox.group(kGroups[3]), {"/bin/sleep", "1000"});
  pids["user"] = startIn(sandbox.group(kGroups[4]), {"/bin/sleep", "1000"});
  pids["nested"] = startIn(sandbox.group(kGroups[5]), {"/bin/sleep", "1000"});
  ::usleep(200000);  // until every child has exec'd
  return pids;
}

class ServiceUnitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = missingNeeds(); !missing.empty()) GTEST_SKIP() << missing;
  }

  /// Runs the scenario in each hierarchy and with the hierarchies mounted either way, each
  /// time with a fresh mock that `prepare` may change: `runs` gets the started pids and returns
  /// the tool's runs; `check` sees them, and the row.
  void inEveryHierarchy(
      bool systemd, const std::function<void(MockSystemd&)>& prepare,
      const std::function<Report(const Report&)>& runs,
      const std::function<void(const Report&, const Report&, const Row&)>& check) {
    for (const Hierarchy& hierarchy : hierarchies()) {
      for (Mounts mounts : {Mounts::kFresh, Mounts::kMachine}) {
        SCOPED_TRACE(hierarchy.kind +
                     (mounts == Mounts::kFresh ? ", mounted afresh" : ", the machine's mounts"));
        mock_ = std::make_unique<MockSystemd>();
        mock_->addUnit("parentry-test.service", kUnitFile);
        mock_->addUnit("parentry-transient.service", "", true);
        mock_->addUnit("parentry-gone.service", "/etc/systemd/system/parentry-gone.service");
        mock_->addUnit("parentry-nested.service", kNestedFile);
        prepare(*mock_);
        Sandbox sandbox(hierarchy, kGroups);
        sandboxGroup_ = [&sandbox](const std::string& group) { return sandbox.group(group); };
        Report report = sandbox.run(systemd, mounts, [&] {
          Report pids = startProcesses(sandbox);
          if (pids.contains("problem")) return pids;
          return Report{{"pids", pids}, {"runs", runs(pids)}};
        });
        ASSERT_FALSE(report.contains("problem")) << report["problem"].get<std::string>();
        check(report["pids"], report["runs"], Row{hierarchy, mounts});
      }
    }
  }

  std::unique_ptr<MockSystemd> mock_;
  /// Inside the scenario: the directory of one of the sandbox's groups.
  std::function<fs::path(const std::string&)> sandboxGroup_;
};

/// The drawn tree of a run, and the line of each process of the scenario.
struct Drawn {
  explicit Drawn(const Report& run, const Report& pids) : lines(parseTree(run["out"])) {
    for (const auto& [role, pid] : pids.items()) {
      if (pid.is_number()) line[role] = lineOfPid(lines, pid.get<long>());
    }
  }
  std::vector<TreeLine> lines;
  std::map<std::string, size_t> line;
};

/// The opening, in a trace of `strace -y`, of the group of parentry-test.service below the
/// system's slice of the hierarchy mounted at `mountPoint`.
std::string groupOpened(const fs::path& mountPoint) {
  return "<" + (mountPoint / "system.slice").string() + ">, \"parentry-test.service\"";
}

/// The opening, in a trace of `strace -y`, of the control-group file of process `pid`.
std::string ownFileOpened(const Report& pid) {
  return "</proc/" + std::to_string(pid.get<long>()) + ">, \"cgroup\"";
}

/// How many times `text` holds `word`.
size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++count;
  return count;
}

/// How many requests for socket tables a trace of `strace -yy` shows.
size_t socketRequests(const std::string& calls) {
  size_t count = 0;
  for (size_t at = 0; (at = calls.find("sendmsg(", at)) != std::string::npos; ++at) {
    size_t fd = calls.find('<', at);
    count += fd != std::string::npos && calls.compare(fd, 9, "<NETLINK:") == 0;
  }
  return count;
}

TEST_F(ServiceUnitsEndToEnd, AUnitsDaemonHangsUnderItsUnitWithItsSocketsAndItsOwnTree) {
  bool traced = ::access("/usr/bin/strace", X_OK) == 0;
  TempDirectory dir;
  fs::path json = dir.path() / "tree.json", lines = dir.path() / "tree.lines";
  fs::path trace = dir.path() / "trace", plainTrace = dir.path() / "plain";
  inEveryHierarchy(
      true, [](MockSystemd&) {},
      [&](const Report&) {
        Report runs{{"tree", runTool(mock_->address(), {"--nocolor", "--sources"})},
                    {"standard", runTool(mock_->address(), {"--nocolor", "--standard"})},
                    {"json", runTool(mock_->address(), {"--json", "-o", json.string()})},
                    {"lines", runTool(mock_->address(), {"--json-lines", "-o", lines.string()})}};
        if (traced) {
          auto strace = [](const fs::path& to) {
            return std::vector<std::string>{"/usr/bin/strace",
                                            "-f",
                                            "-qq",
                                            "-yy",
                                            "-o",
                                            to.string(),
                                            "-e",
                                            "trace=openat,sendmsg,pidfd_getfd"};
          };
          runs["traced"] = runTool(mock_->address(), {"--nocolor"}, strace(trace));
          // The same without systemd: no unit is read or asked.
          fs::remove("/run/systemd/system");
          runs["plain"] = runTool(mock_->address(), {"--nocolor"}, strace(plainTrace));
          fs::create_directories("/run/systemd/system");
        }
        return runs;
      },
      [&](const Report& pids, const Report& runs, const Row& row) {
        expectSoundRun(runs["tree"], 0, kUserUnasked);
        Drawn tree(runs["tree"], pids);
        const std::string out = runs["tree"]["out"];
        ASSERT_EQ(rootPid(tree.lines), 1) << out;
        size_t unit = lineLabelled(tree.lines, kUnitFile);
        ASSERT_NE(unit, kNoLine) << out;
        EXPECT_EQ(tree.lines[unit].parent, 0u) << "directly below pid 1\n" << out;
        for (const auto& [role, line] : tree.line) ASSERT_NE(line, kNoLine) << role << "\n" << out;
        size_t daemon = tree.line["daemon"];
        EXPECT_EQ(tree.lines[daemon].parent, unit) << out;
        EXPECT_TRUE(tree.lines[daemon].label.ends_with("    Aquired parent from -> systemd_unit"));
        EXPECT_EQ(tree.lines[tree.line["worker"]].parent, daemon) << out;
        EXPECT_TRUE(tree.lines[tree.line["worker"]].label.ends_with("-> parent_process"));
        std::vector<std::string> ports = pids["ports"];
        std::vector<std::string> leaves = childLabels(tree.lines, daemon);
        EXPECT_NE(std::find(leaves.begin(), leaves.end(),
                            "TCP - 127.0.0.1:" + ports[0] + " -> 0.0.0.0:0 - LISTENING"),
                  leaves.end())
            << out;
        EXPECT_NE(std::find(leaves.begin(), leaves.end(), "UDP - Local Port: " + ports[2]),
                  leaves.end())
            << out;
        // A transient unit leaves its process under its parent; so does a unit the manager does
        // not know, and one of a user whose manager cannot be reached.
        EXPECT_EQ(tree.lines[tree.line["transient"]].parent, tree.line["holder"]) << out;
        EXPECT_EQ(tree.lines[tree.line["holder"]].parent, 0u) << out;
        EXPECT_EQ(tree.lines[tree.line["unknown"]].parent, 0u) << out;
        EXPECT_EQ(tree.lines[tree.line["user"]].parent, 0u) << out;
        // The gone unit is known and has a file: its process is under its own node.
        size_t gone = lineLabelled(tree.lines, "/etc/systemd/system/parentry-gone.service");
        ASSERT_NE(gone, kNoLine) << out;
        EXPECT_EQ(tree.lines[tree.line["gone"]].parent, gone) << out;
        // A group below a unit's group is that unit's, whatever its name.
        size_t nested = lineLabelled(tree.lines, kNestedFile);
        ASSERT_NE(nested, kNoLine) << out;
        EXPECT_EQ(tree.lines[tree.line["nested"]].parent, nested) << out;

        // Where the groups can be walked, the tool reads them; where not, each process's file.
        if (traced) {
          std::string calls = readFile(trace);
          bool walked = calls.find(groupOpened(row.hierarchy.mountPoint)) != std::string::npos;
          EXPECT_EQ(walked, row.walked()) << calls;
          if (!row.walked()) {
            EXPECT_NE(calls.find(ownFileOpened(pids["daemon"])), std::string::npos) << calls;
          }
          // The tool's own connections to the managers are in its snapshot too: they send the
          // socket resolver back to no namespace's tables. A namespace that holds few sockets
          // has them copied and asked rather than its tables read: the trace shows one or the
          // other.
          size_t requests = socketRequests(calls);
          EXPECT_GT(requests + occurrences(calls, "pidfd_getfd("), 0u) << calls;
          EXPECT_EQ(requests, socketRequests(readFile(plainTrace))) << calls;
        }

        // The standard tree is the BSD tree, as ever.
        expectSoundRun(runs["standard"], 1);
        Drawn standard(runs["standard"], pids);
        EXPECT_EQ(lineLabelled(standard.lines, kUnitFile), kNoLine);
        EXPECT_EQ(standard.lines[standard.line["daemon"]].parent, 0u);
        EXPECT_EQ(standard.lines[standard.line["worker"]].parent, standard.line["daemon"]);

        expectSoundRun(runs["json"], 0, kUserUnasked);
        Outcome valid = runCaptured(
            {kPython, std::string(PARENTRY_SOURCE_DIR) + "/tests/validate_json.py",
             std::string(PARENTRY_SOURCE_DIR) + "/docs/parentry.schema.json", json.string()});
        EXPECT_EQ(valid.status, 0) << valid.err;
        nlohmann::json document = nlohmann::json::parse(readFile(json));
        const nlohmann::json* node = nullptr;
        for (const nlohmann::json& child : document["children"]) {
          if (child.value("systemd_unit", "") == "parentry-test.service") node = &child;
        }
        ASSERT_NE(node, nullptr) << document.dump();
        EXPECT_EQ((*node)["unit_file"], kUnitFile);
        ASSERT_EQ((*node)["children"].size(), 1u);
        EXPECT_EQ((*node)["children"][0]["pid"], pids["daemon"]);
        // Its five sockets, or four without the IPv6 listener.
        EXPECT_EQ((*node)["children"][0]["sockets"].size(), ports[1] == "-" ? 4u : 5u);

        // As JSON lines: the unit's line at depth 1, its daemon's below it, with its sockets.
        expectSoundRun(runs["lines"], 0, kUserUnasked);
        Outcome validLines = runCaptured(
            {kPython, std::string(PARENTRY_SOURCE_DIR) + "/tests/validate_json.py", "--lines",
             std::string(PARENTRY_SOURCE_DIR) + "/docs/parentry.schema.json", lines.string()});
        EXPECT_EQ(validLines.status, 0) << validLines.err;
        std::istringstream objects(readFile(lines));
        std::vector<nlohmann::json> unitAndDaemon;
        for (std::string line; std::getline(objects, line);) {
          nlohmann::json object = nlohmann::json::parse(line);
          if (object.value("systemd_unit", "") == "parentry-test.service" ||
              (!unitAndDaemon.empty() && unitAndDaemon.size() < 2)) {
            unitAndDaemon.push_back(object);
          }
        }
        ASSERT_EQ(unitAndDaemon.size(), 2u) << readFile(lines);
        EXPECT_EQ(unitAndDaemon[0]["depth"], 1);
        EXPECT_EQ(unitAndDaemon[0]["unit_file"], kUnitFile);
        EXPECT_EQ(unitAndDaemon[1]["pid"], pids["daemon"]);
        EXPECT_EQ(unitAndDaemon[1]["depth"], 2);
        EXPECT_FALSE(unitAndDaemon[1].contains("children"));
        EXPECT_EQ(unitAndDaemon[1]["sockets"].size(), ports[1] == "-" ? 4u : 5u);
        if (ports[1] == "-") skipWhatNeedsIpv6(pids["noIpv6"]);
      });
}

TEST_F(ServiceUnitsEndToEnd, WalkedGroupsAnswerForEveryProcessThatStartedBeforeTheTool) {
  // The daemon's own control-group file is covered by one that names another unit: where the
  // tool answers from a walk of the groups, the walk's answer is the one shown; elsewhere, the
  // file's.
  const std::string decoyFile = "/etc/systemd/system/parentry-decoy.service";
  TempDirectory dir;
  fs::path decoy = dir.path() / "cgroup";
  std::ofstream(decoy) << "1:name=systemd:/system.slice/parentry-decoy.service\n"
                          "0::/system.slice/parentry-decoy.service\n";
  inEveryHierarchy(
      true, [&](MockSystemd& mock) { mock.addUnit("parentry-decoy.service", decoyFile); },
      [&](const Report& pids) {
        std::string own = "/proc/" + std::to_string(pids["daemon"].get<long>()) + "/cgroup";
        if (::mount(decoy.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return Report{{"problem", "cannot cover " + own}};
        }
        return Report{{"tree", runTool(mock_->address(), {"--nocolor"})}};
      },
      [&](const Report& pids, const Report& runs, const Row& row) {
        ASSERT_FALSE(runs.contains("problem")) << runs["problem"];
        expectSoundRun(runs["tree"], 0, kUserUnasked);
        Drawn tree(runs["tree"], pids);
        const std::string out = runs["tree"]["out"];
        size_t unit = lineLabelled(tree.lines, kUnitFile);
        size_t decoyed = lineLabelled(tree.lines, decoyFile);
        ASSERT_NE(unit, kNoLine) << out;
        if (row.walked()) {
          EXPECT_EQ(tree.lines[tree.line["daemon"]].parent, unit) << out;
          EXPECT_EQ(tree.lines[tree.line["worker"]].parent, tree.line["daemon"]) << out;
          EXPECT_EQ(decoyed, kNoLine) << out;
        } else {
          // Its worker, in the unit still, is no longer below a process of the same unit.
          ASSERT_NE(decoyed, kNoLine) << out;
          EXPECT_EQ(tree.lines[tree.line["daemon"]].parent, decoyed) << out;
          EXPECT_EQ(tree.lines[tree.line["worker"]].parent, unit) << out;
        }
      });
}

TEST_F(ServiceUnitsEndToEnd, ABusThatGoesAwayMidRunGivesNoFileForWhatItLeftUnanswered) {
  // The manager's GetUnit kills the bus when it is asked about parentry-gone.service.
  auto killTheBus = [](MockSystemd& mock) {
    mock.replaceGetUnit("__import__('os').kill(" + std::to_string(mock.daemonPid()) +
                        ", 9) if args[0] == 'parentry-gone.service' else None\n"
                        "ret = self.units[args[0]]");
  };
  inEveryHierarchy(
      true, killTheBus, [&](const Report&) { return runTool(mock_->address(), {"--nocolor"}); },
      [&](const Report& pids, const Report& run, const Row&) {
        expectSystemUnasked(run, "the connection was lost");
        Drawn tree(run, pids);
        EXPECT_EQ(tree.lines[tree.line["gone"]].parent, 0u) << run["out"].get<std::string>();
        EXPECT_EQ(lineLabelled(tree.lines, "/etc/systemd/system/parentry-gone.service"), kNoLine);
        for (const auto& [role, line] : tree.line) EXPECT_NE(line, kNoLine) << role;
      });
}

TEST_F(ServiceUnitsEndToEnd, ABusThatNeverAnswersStillLetsTheRunEndPromptly) {
  // A manager that takes the questions and never answers, and a socket that never speaks.
  TempDirectory dir;
  std::string silent = (dir.path() / "silent").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  silent.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  inEveryHierarchy(
      true, [](MockSystemd& mock) { ASSERT_EQ(::kill(mock.mockPid(), SIGSTOP), 0); },
      [&](const Report&) {
        return Report{{"stalled", runTool(mock_->address(), {"--nocolor"})},
                      {"silent", runTool("unix:path=" + silent, {"--nocolor"})}};
      },
      [&](const Report& pids, const Report& runs, const Row&) {
        for (const char* which : {"stalled", "silent"}) {
          SCOPED_TRACE(which);
          expectSystemUnasked(runs[which], "no answer in time");
          Drawn tree(runs[which], pids);
          EXPECT_EQ(lineLabelled(tree.lines, kUnitFile), kNoLine);
          EXPECT_EQ(tree.lines[tree.line["daemon"]].parent, 0u);
          EXPECT_EQ(tree.lines[tree.line["worker"]].parent, tree.line["daemon"]);
        }
      });
  ::close(listener);
}

TEST_F(ServiceUnitsEndToEnd, AProcessMovingBetweenUnitsWhileTheGroupsAreWalkedKeepsAUnit) {
  // A shell that moves itself between two units with files, again and again: whichever group it
  // is in when the tool looks, it belongs to one of the two, never to none.
  const std::string goneFile = "/etc/systemd/system/parentry-gone.service";
  constexpr int kRuns = 20;
  inEveryHierarchy(
      true, [](MockSystemd&) {},
      [&](const Report&) {
        std::string a = (sandboxGroup_(kGroups[0]) / "cgroup.procs").string();
        std::string b = (sandboxGroup_(kGroups[3]) / "cgroup.procs").string();
        pid_t mover = forkChild([&] {
          execOrDie(
              {"/bin/sh", "-c", "while :; do echo 0 >'" + a + "'; echo 0 >'" + b + "'; done"});
        });
        // Until it has moved once: before that, it is in the namespace's root group.
        fs::path own = "/proc/" + std::to_string(mover) + "/cgroup";
        for (int i = 0; i < 500 && readFile(own).find("parentry-") == std::string::npos; ++i) {
          ::usleep(2000);
        }
        Report runs = Report::array();
        for (int i = 0; i < kRuns; ++i) runs.push_back(runTool(mock_->address(), {"--nocolor"}));
        return Report{{"mover", mover}, {"runs", runs}};
      },
      [&](const Report&, const Report& runs, const Row&) {
        int lost = 0;
        std::string example;
        for (const Report& run : runs["runs"]) {
          std::vector<TreeLine> lines = parseTree(run["out"]);
          size_t mover = lineOfPid(lines, runs["mover"].get<long>());
          ASSERT_NE(mover, kNoLine) << run["out"].get<std::string>();
          const std::string& parent = lines[lines[mover].parent].label;
          if (parent != kUnitFile && parent != goneFile) {
            ++lost;
            example = run["out"];
          }
        }
        EXPECT_EQ(lost, 0) << "of " << kRuns << " runs, e.g.:\n" << example;
      });
}

/// Starts the fake manager of user 4242 (tests/fake_user_manager.py) on that user's private
/// socket, running as that user, in `mode`; returns its pid and the read end of its output
/// once it listens.
std::pair<pid_t, int> startFakeManager(const std::string& mode) {
  const std::string dir = "/run/user/4242/systemd";
  fs::create_directories(dir);
  EXPECT_EQ(::chown("/run/user/4242", 4242, 4242), 0);
  EXPECT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  fs::remove(dir + "/private");
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return {-1, -1};
  pid_t fake = forkChild([&] {
    ::dup2(output[1], STDOUT_FILENO);
    int err = ::open("/run/fake-manager.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(2);
    execOrDie({kPython, std::string(PARENTRY_SOURCE_DIR) + "/tests/fake_user_manager.py",
               dir + "/private", mode});
  });
  ::close(output[1]);
  std::string ready;
  char c = 0;
  while (ready.size() < 16 && c != '\n') {
    ssize_t got = ::read(output[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ready += c;
  }
  if (ready != "ready\n") return {fake, -1};
  return {fake, output[0]};
}

TEST_F(ServiceUnitsEndToEnd, AUsersManagerCannotHoldTheRunWithADescriptorAFloodOrAHugeMessage) {
  // User 4242's manager passes a socket whose last close waits 10 s, sends method calls without
  // end, or one message of 100 MiB: each time the run ends within the budget, in bounded memory,
  // without that user's unit.
  const std::vector<std::string> peak = {// the tool's peak memory, from the parent it has
                                         kPython, "-c",
                                         "import resource, subprocess, sys\n"
                                         "status = subprocess.run(sys.argv[1:]).returncode\n"
                                         "usage = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                                         "open('/run/peak', 'w').write(str(usage.ru_maxrss))\n"
                                         "sys.exit(status)\n"};
  inEveryHierarchy(
      true, [](MockSystemd&) {},
      [&](const Report&) {
        Report runs;
        for (const char* mode : {"linger", "flood", "huge"}) {
          auto [fake, output] = startFakeManager(mode);
          if (output < 0) {
            return Report{{"problem",
                           "the fake manager did not start: " + readFile("/run/fake-manager.err")}};
          }
          runs[mode] = runTool(mock_->address(), {"--nocolor"}, peak);
          runs[mode]["peak_kb"] = std::stol("0" + readFile("/run/peak"));
          char said[64] = {};
          ::fcntl(output, F_SETFL, O_NONBLOCK);
          ssize_t got = ::read(output, said, sizeof said - 1);
          runs[mode]["fake"] = got > 0 ? std::string(said, static_cast<size_t>(got)) : "";
          ::kill(fake, SIGKILL);
          ::waitpid(fake, nullptr, 0);
          ::close(output);
        }
        return runs;
      },
      [&](const Report& pids, const Report& runs, const Row&) {
        ASSERT_FALSE(runs.contains("problem")) << runs["problem"];
        for (const auto& [mode, why] :
             {std::pair<std::string, std::string>{"linger", "no answer in time"},
              {"flood", "it sent too many messages"},
              {"huge", "it sent too many messages"}}) {
          SCOPED_TRACE(mode + ", the fake said: " + runs[mode]["fake"].get<std::string>());
          const Report& run = runs[mode];
          EXPECT_EQ(run["status"], 0);
          EXPECT_LT(run["seconds"].get<double>(), 3.0);
          // A message of 100 MiB costs no more than the bound of one the relay passes on.
          EXPECT_LT(run["peak_kb"].get<long>(), 48 * 1024);
          EXPECT_EQ(run["err"],
                    "Could not ask 1 service unit for its file: 1 of user 4242's "
                    "manager (" +
                        why + ")\n");
          Drawn tree(run, pids);
          EXPECT_EQ(tree.lines[tree.line["user"]].parent, 0u);
          EXPECT_NE(lineLabelled(tree.lines, kUnitFile), kNoLine);
        }
      });
}

TEST_F(ServiceUnitsEndToEnd, WhereNoThreadStartsTheUnitsAreWalkedAndAskedAllTheSame) {
  // At a limit on tasks (TasksMax, RLIMIT_NPROC) no thread can be started: the groups are
  // walked, and the managers asked, on the calling thread, which a user's manager cannot hold
  // either (it passes a socket whose last close waits 10 s).
  const RunOptions noThreads{.beforeExec = [] {
    if (!parentry::refuseThreads()) ::_exit(77);
  }};
  const std::string goneFile = "/etc/systemd/system/parentry-gone.service";
  inEveryHierarchy(
      true, [](MockSystemd&) {},
      [&](const Report&) {
        Report runs{{"tree", runTool(mock_->address(), {"--nocolor"}, {}, noThreads)}};
        auto [fake, output] = startFakeManager("linger");
        if (output < 0) {
          return Report{
              {"problem", "the fake manager did not start: " + readFile("/run/fake-manager.err")}};
        }
        runs["linger"] = runTool(mock_->address(), {"--nocolor"}, {}, noThreads);
        ::kill(fake, SIGKILL);
        ::waitpid(fake, nullptr, 0);
        ::close(output);
        return runs;
      },
      [&](const Report& pids, const Report& runs, const Row&) {
        ASSERT_FALSE(runs.contains("problem")) << runs["problem"];
        if (runs["tree"]["status"] == 77) GTEST_SKIP() << "cannot filter system calls here";
        expectSoundRun(runs["tree"], 0, kUserUnasked);
        Drawn tree(runs["tree"], pids);
        const std::string out = runs["tree"]["out"];
        for (const auto& [role, line] : tree.line) ASSERT_NE(line, kNoLine) << role << "\n" << out;
        size_t unit = lineLabelled(tree.lines, kUnitFile);
        ASSERT_NE(unit, kNoLine) << out;
        EXPECT_EQ(tree.lines[unit].parent, 0u) << out;
        size_t daemon = tree.line["daemon"];
        EXPECT_EQ(tree.lines[daemon].parent, unit) << out;
        EXPECT_EQ(tree.lines[tree.line["worker"]].parent, daemon) << out;
        std::vector<std::string> leaves = childLabels(tree.lines, daemon);
        std::vector<std::string> ports = pids["ports"];
        EXPECT_NE(std::find(leaves.begin(), leaves.end(),
                            "TCP - 127.0.0.1:" + ports[0] + " -> 0.0.0.0:0 - LISTENING"),
                  leaves.end())
            << out;
        size_t gone = lineLabelled(tree.lines, goneFile);
        ASSERT_NE(gone, kNoLine) << out;
        EXPECT_EQ(tree.lines[tree.line["gone"]].parent, gone) << out;
        EXPECT_EQ(tree.lines[tree.line["transient"]].parent, tree.line["holder"]) << out;

        const Report& linger = runs["linger"];
        EXPECT_EQ(linger["status"], 0);
        EXPECT_LT(linger["seconds"].get<double>(), 3.0);
        EXPECT_EQ(linger["err"],
                  "Could not ask 1 service unit for its file: 1 of user 4242's manager (no "
                  "answer in time)\n");
        EXPECT_NE(lineLabelled(Drawn(linger, pids).lines, kUnitFile), kNoLine)
            << linger["out"].get<std::string>();
      });
}

TEST_F(ServiceUnitsEndToEnd, AUsersFileSystemOnTheWayToItsManagerCostsNoOtherManagerItsUnits) {
  // User 4242 mounts a FUSE file system that answers nothing where its manager's socket would
  // be (a user may, where fuse.conf allows others in). Looking the socket up there would wait
  // for good: on older kernels not even a fatal signal ends that wait, and the run could never
  // end; here the questions' thread was held, and every manager's units went unasked.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  inEveryHierarchy(
      true, [](MockSystemd&) {},
      [&](const Report&) {
        const std::string dir = "/run/user/4242/systemd";
        fs::create_directories(dir);
        EXPECT_EQ(::chown("/run/user/4242", 4242, 4242), 0);
        EXPECT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return Report{{"problem", "pipe"}};
        pid_t fuse = forkChild([&] {
          ::dup2(output[1], STDOUT_FILENO);
          execOrDie(
              {kPython, std::string(PARENTRY_SOURCE_DIR) + "/tests/stalling_fuse.py", dir, "20"});
        });
        ::close(output[1]);
        std::string ready;
        for (char c = 0; ready.size() < 16 && c != '\n';) {
          ssize_t got = ::read(output[0], &c, 1);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          ready += c;
        }
        ::close(output[0]);
        if (ready != "ready\n") {
          ::kill(fuse, SIGKILL);
          ::waitpid(fuse, nullptr, 0);
          return Report{{"problem", "the FUSE file system did not mount"}};
        }
        Report run = runTool(mock_->address(), {"--nocolor"});
        ::kill(fuse, SIGKILL);  // what still waits on it ends now
        ::waitpid(fuse, nullptr, 0);
        ::umount2(dir.c_str(), MNT_DETACH);
        return run;
      },
      [&](const Report& pids, const Report& run, const Row&) {
        ASSERT_FALSE(run.contains("problem")) << run["problem"];
        EXPECT_EQ(run["status"], 0);
        EXPECT_LT(run["seconds"].get<double>(), 3.0);
        EXPECT_EQ(run["err"], kUserUnasked);
        Drawn tree(run, pids);
        EXPECT_EQ(tree.lines[tree.line["user"]].parent, 0u);
        EXPECT_NE(lineLabelled(tree.lines, kUnitFile), kNoLine) << run["out"].get<std::string>();
      });
}

TEST_F(ServiceUnitsEndToEnd, WithoutSystemdNothingIsReadLoadedOrAsked) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  TempDirectory dir;
  fs::path trace = dir.path() / "trace";
  inEveryHierarchy(
      false, [](MockSystemd&) {},
      [&](const Report&) {
        return Report{{"traced", runTool(mock_->address(), {"--nocolor"},
                                         {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(),
                                          "-e", "trace=openat,open,connect"})},
                      {"plain", runTool(mock_->address(), {"--nocolor"})}};
      },
      [&](const Report& pids, const Report& runs, const Row&) {
        std::string calls = readFile(trace);
        EXPECT_NE(calls.find("/proc"), std::string::npos) << "the trace is empty";
        EXPECT_EQ(calls.find("cgroup"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("libsystemd"), std::string::npos) << calls;
        EXPECT_EQ(calls.find(mock_->address().substr(strlen("unix:path="))), std::string::npos)
            << calls;
        expectSoundRun(runs["plain"]);
        Drawn tree(runs["plain"], pids);
        EXPECT_EQ(lineLabelled(tree.lines, kUnitFile), kNoLine);
        EXPECT_EQ(tree.lines[tree.line["daemon"]].parent, 0u);
        EXPECT_EQ(tree.lines[tree.line["gone"]].parent, 0u);
      });
}

}  // namespace
}  // namespace e2e
