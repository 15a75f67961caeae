// What the kernel says of the files registered with an io_uring instance, for the tests that
// need it to name each registered socket.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace parentry {

/// Why the fdinfo of io_uring instance `ring` (a descriptor of this process, with files
/// registered) cannot tell which sockets it holds, or "" when it names each by its inode. Older
/// kernels (Linux 6.1 among them) name a registered file by its dentry's short name ("0: TCP").
inline std::string whyRingNamesNoSockets(int ring) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(ring);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  size_t files = text.find("UserFiles:");
  if (files == std::string::npos) return "the kernel's io_uring fdinfo lists no registered files";
  if (text.find("socket:[", files) != std::string::npos) return "";
  size_t first = text.find('\n', files);
  size_t end = first == std::string::npos ? first : text.find('\n', first + 1);
  std::string named =
      first == std::string::npos ? std::string() : text.substr(first + 1, end - first - 1);
  named.erase(0, named.find_first_not_of(" \t"));
  return "the kernel's io_uring fdinfo names a registered socket without its inode (\"" + named +
         "\"), so no reader can tell which socket it is";
}

}  // namespace parentry
