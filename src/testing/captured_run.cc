#include "testing/captured_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace parentry {
namespace {

/// In the child: sets up the descriptors, directory and user that `options` ask for, then
/// becomes `argv`. The exit statuses 123 to 126 tell which step failed.
[[noreturn]] void becomeProgram(const std::vector<std::string>& argv, const RunOptions& options,
                                int out, int err) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  if (!options.stdoutPath.empty()) {
    int file = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0) ::_exit(124);
  }
  if (options.closeStdout) ::close(STDOUT_FILENO);
  if (options.fileSizeLimit) {
    rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(123);
  }
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
    ::_exit(126);
  }
  if (options.asUser) {
    uid_t user = *options.asUser;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0) {
      ::_exit(125);
    }
  }
  if (options.beforeExec) options.beforeExec();
  execOrDie(argv);
}

/// Appends what is ready on each open descriptor of `fds` (after a poll) to its sink; one at its
/// end, or failing, is closed and set to -1. The result is how many were closed.
int readReady(pollfd (&fds)[2], std::string* const (&sinks)[2]) {
  int closed = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char chunk[65536];
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    if (got > 0) {
      sinks[i]->append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      fds[i].fd = -1;
      ++closed;
    }
  }
  return closed;
}

}  // namespace

void execOrDie(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  ::execv(pointers[0], pointers.data());
  ::_exit(127);
}

RunOutcome runCaptured(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) becomeProgram(argv, options, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  RunOutcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  if (options.closeReader) {
    ::close(out[0]);
    fds[0].fd = -1;
    --open;
  }
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    open -= readReady(fds, sinks);
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace parentry
