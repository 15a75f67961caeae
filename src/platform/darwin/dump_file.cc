#include "platform/darwin/dump_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace parentry {

DumpFile::DumpFile() {
  // mkstemp creates the name anew (O_EXCL), so no link planted in /tmp is followed; /tmp is
  // sticky, so nobody else can take the name away before it is removed.
  char name[] = "/tmp/parentry-launchd-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return;
  if (::unlink(name) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

DumpFile::~DumpFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DumpFile::contents(size_t limit) const {
  if (fd_ < 0) return std::nullopt;
  std::string text;
  char chunk[16 * 1024];
  while (text.size() < limit) {
    size_t wanted = limit - text.size() < sizeof chunk ? limit - text.size() : sizeof chunk;
    ssize_t got = ::pread(fd_, chunk, wanted, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace parentry
