#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace parentry {
namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

/// The directory part of `path` ("." when it has none) and the name within it.
void splitPath(const std::string& path, std::string& directory, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view text) {
  std::string directory, name;
  splitPath(path, directory, name);
  if (name.empty()) return false;  // names a directory

  std::string pattern = directory + "/." + name + ".XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created exclusively, mode 0600
  if (fd < 0) return false;

  // The result gets the mode of any newly created file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.data());
    return false;
  }
  // Make the rename itself durable; the new content is in place whatever this says.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace parentry
