#include "testing/pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/loopback.h"

namespace parentry {
namespace {

constexpr int kSetupFailed = 1;

/// Where a failed setup says why: standard error, or a pipe to the caller that asked why.
int reasonFd = STDERR_FILENO;

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kSetupFailed;
  }
  return exitStatusOf(status);
}

[[noreturn]] void failSetup(const char* what) {
  ::dprintf(reasonFd, "cannot make a pid namespace of the test's own: %s: %s\n", what,
            std::strerror(errno));
  ::_exit(kSetupFailed);
}

/// A /proc of the new pid namespace and an empty /run, in a mount namespace of its own so that
/// the caller keeps its own; and a network namespace of its own, with loopback up as on any
/// machine. With the machine's /run, the tool would find the machine's systemd
/// (/run/systemd/system) and ask its bus, on a machine that runs systemd only.
void makeOwnProcAndNetwork() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) failSetup("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failSetup("mount /");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    failSetup("mount /proc");
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    failSetup("mount /run");
  }
  if (!bringLoopbackUp()) failSetup("loopback");
}

/// Pid 1 of the namespace: starts the body, reaps whatever ends until the body does, and ends
/// with the body's status (which takes the namespace and all left in it down).
[[noreturn]] void beInit(const std::function<int()>& body) {
  makeOwnProcAndNetwork();
  pid_t child = ::fork();
  if (child < 0) failSetup("fork");
  if (child == 0) {
    if (reasonFd != STDERR_FILENO) {
      ::close(reasonFd);  // the setup is done: the body's processes do not hold the pipe
      reasonFd = STDERR_FILENO;
    }
    int status = body();
    std::fflush(nullptr);
    std::exit(status);
  }
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == child) ::_exit(exitStatusOf(status));
    if (ended < 0 && errno != EINTR) ::_exit(kSetupFailed);
  }
}

int runInNewPidNamespace(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  // The namespace is made by a child: a process that made one cannot fork again once the
  // namespace's first process ends.
  pid_t maker = ::fork();
  if (maker < 0) return kSetupFailed;
  if (maker == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWPID) != 0) failSetup("unshare");
    pid_t init = ::fork();
    if (init < 0) failSetup("fork");
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      beInit(body);
    }
    ::_exit(waitFor(init));
  }
  return waitFor(maker);
}

}  // namespace

int runInPidNamespace(const std::function<int()>& body, std::string* whyNot) {
  if (whyNot == nullptr) return runInNewPidNamespace(body);
  whyNot->clear();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *whyNot = std::string("cannot make a pipe: ") + std::strerror(errno);
    return kSetupFailed;
  }
  reasonFd = ends[1];
  int status = runInNewPidNamespace(body);
  reasonFd = STDERR_FILENO;
  ::close(ends[1]);
  char buffer[512];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    whyNot->append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  while (!whyNot->empty() && whyNot->back() == '\n') whyNot->pop_back();
  return status;
}

}  // namespace parentry
