// Reading a child's standard output and standard error as they come: the end-to-end tests and
// the soak both capture the tool this way.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace e2e {

/// Appends what is ready on each open descriptor of `fds` (after a poll) to its sink; one at its
/// end, or failing, is closed and set to -1. The result is how many were closed.
inline int readReady(pollfd (&fds)[2], std::string* const (&sinks)[2]) {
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

}  // namespace e2e
