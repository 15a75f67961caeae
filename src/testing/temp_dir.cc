/*
 * Makes a uniquely named directory, works on files in it by relative name, and deletes the tree
 * when the object goes. write() and link() first make missing parents through makeDirectories();
 * these three throw when a step fails, while read() and listing() answer a path that cannot be
 * opened with a marker or an empty string.
 */
#include "testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/posix/write_all.h"

namespace parentry {
namespace {

// remove() takes files and empty directories alike; a result other than 0 ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

std::string temporaryBase() {
  const char* variable = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string base = variable != nullptr && *variable != '\0' ? variable : "/tmp";
#ifdef ST_NOEXEC  // Linux's flag; a Mac's statvfs reports no such flag
  struct statvfs mount = {};
  if (::statvfs(base.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0) return "/var/tmp";
#endif
  return base;
}

TempDir::TempDir() {
  std::string pattern = temporaryBase() + "/parentry-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// FTW_DEPTH visits a directory after its content, since only an empty one can be removed. FTW_PHYS
// does not follow symbolic links, so what they point at outside the tree survives.
TempDir::~TempDir() { ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

void TempDir::makeDirectories(const std::string& name) const {
  std::string path = path_;
  size_t start = 0;
  // For "a/b" this makes "a", then "a/b": `start` goes 0, 2, 4 and passes the length 3.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    path += '/';
    path.append(name, start, slash - start);
    // EEXIST is accepted so that several files can share a parent.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("mkdir failed: " + path);
    }
    start = slash + 1;
  }
}

void TempDir::write(const std::string& name, const std::string& content) const {
  if (size_t slash = name.rfind('/'); slash != std::string::npos) {
    makeDirectories(name.substr(0, slash));
  }
  int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !writeAll(fd, content)) throw std::runtime_error("write failed: " + name);
  ::close(fd);
}

void TempDir::link(const std::string& name, const std::string& target) const {
  if (size_t slash = name.rfind('/'); slash != std::string::npos) {
    makeDirectories(name.substr(0, slash));
  }
  // The target is stored as given and need not exist; a `name` already there is an error.
  if (::symlink(target.c_str(), file(name).c_str()) != 0) {
    throw std::runtime_error("symlink failed: " + name);
  }
}

std::string TempDir::read(const std::string& name) const {
  int fd = ::open(file(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string content;
  char chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    content.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return content;
}

std::string TempDir::listing(const std::string& subdirectory) const {
  std::vector<std::string> names;
  std::string path = subdirectory.empty() ? path_ : file(subdirectory);
  if (DIR* directory = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
  }
  // readdir() promises no order, so sorting is what lets a test compare the result with a fixed
  // string.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

}  // namespace parentry
