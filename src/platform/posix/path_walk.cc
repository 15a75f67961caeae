#include "platform/posix/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

namespace parentry {
namespace {

// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;

// Enough to name things in a directory, also in one that may be searched but not read.
#if defined(O_PATH)
constexpr int kSearch = O_PATH;
#elif defined(O_SEARCH)
constexpr int kSearch = O_SEARCH;
#else
constexpr int kSearch = O_RDONLY;
#endif

/// `name` in `at` as a directory; never through a link, whatever stands there by now.
int openDirectory(int at, const char* name) {
  return ::openat(at, name, kSearch | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// The components of `path` in order; the empty ones and "." say nothing and are left out.
std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> components;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.emplace_back(component);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return components;
}

/// Whether `path` can only name a directory: it is empty, or ends in "/", "." or "..".
bool namesDirectory(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  return path.empty() || last.empty() || last == "." || last == "..";
}

}  // namespace

bool isTrustedLink(const struct stat& link, uid_t trustedUser) {
  return link.st_uid == 0 || link.st_uid == trustedUser;
}

std::optional<std::string> readLinkAt(int directory, const std::string& name,
                                      const struct stat& seen) {
  char target[PATH_MAX];
  ssize_t length = ::readlinkat(directory, name.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  // The content of a link never changes; another link in its place is another file, and one
  // that took over its number belongs to whoever made it.
  struct stat again {};
  if (::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != seen.st_dev || again.st_ino != seen.st_ino || again.st_uid != seen.st_uid) {
    return std::nullopt;
  }
  return std::string(target, static_cast<size_t>(length));
}

PathWalk::PathWalk(const std::string& path, uid_t trustedUser)
    : trustedUser_(trustedUser),
      directory_(openDirectory(AT_FDCWD, !path.empty() && path.front() == '/' ? "/" : ".")),
      namesFile_(!namesDirectory(path)),
      linksLeft_(kMostLinks) {
  for (std::string& component : componentsOf(path)) pending_.push_back(std::move(component));
}

bool PathWalk::toLastComponent() {
  if (!namesFile_ || directory_.get() < 0) return false;
  while (pending_.size() > 1) {
    std::string component = std::move(pending_.front());
    pending_.pop_front();
    if (!step(component)) return false;
  }
  return pending_.size() == 1;
}

bool PathWalk::followLast(const std::string& target) {
  pending_.pop_back();
  return follow(target);
}

bool PathWalk::step(const std::string& component) {
  if (component == "..") return enter(component);  // never a link
  struct stat status {};
  if (::fstatat(directory_.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (S_ISDIR(status.st_mode)) return enter(component);
  // A link planted on the way cannot be replaced, as a last one is: the write fails.
  if (!S_ISLNK(status.st_mode) || !isTrustedLink(status, trustedUser_)) return false;
  std::optional<std::string> target = readLinkAt(directory_.get(), component, status);
  return target && follow(*target);
}

bool PathWalk::enter(const std::string& component) {
  Descriptor next(openDirectory(directory_.get(), component.c_str()));
  if (next.get() < 0) return false;
  directory_ = std::move(next);
  return true;
}

bool PathWalk::follow(const std::string& target) {
  if (linksLeft_ == 0 || target.empty()) return false;
  --linksLeft_;
  // A target that ends the path has to name a file as much as the path itself.
  if (pending_.empty() && namesDirectory(target)) return false;
  // A relative target goes on from the directory that holds the link, as the system's does.
  if (target.front() == '/') directory_ = Descriptor(openDirectory(AT_FDCWD, "/"));
  std::vector<std::string> components = componentsOf(target);
  pending_.insert(pending_.begin(), components.begin(), components.end());
  return directory_.get() >= 0 && !pending_.empty();
}

}  // namespace parentry
