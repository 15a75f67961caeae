#include "testing/pid_namespace.h"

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

#include "testing/loopback.h"

namespace parentry {
namespace {

constexpr int kSetupFailed = 1;

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kSetupFailed;
  }
  return exitStatusOf(status);
}

[[noreturn]] void failSetup(const char* what) {
  std::fprintf(stderr, "cannot make a pid namespace of the test's own: %s: %s\n", what,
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

}  // namespace

int runInPidNamespace(const std::function<int()>& body) {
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

}  // namespace parentry
