// The way to a file that a privileged tool writes on behalf of a user: walked one component at
// a time, as the kernel walks a path, but following a symbolic link only when the tool trusts
// whoever owns it. Whatever the user renames or swaps meanwhile, every step is taken from the
// directory the previous one opened, never by a path resolved again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <optional>
#include <string>

#include "platform/posix/descriptor.h"

namespace parentry {

/// Whether a symbolic link whose status is `link` may be followed on behalf of `trustedUser`:
/// root's links and the user's own are, anybody else's are not.
bool isTrustedLink(const struct stat& link, uid_t trustedUser);

/// The target of the link `name` in `directory`, provided it is still the very link that
/// `seen` describes (its status from before); nothing when it is not, or cannot be read.
std::optional<std::string> readLinkAt(int directory, const std::string& name,
                                      const struct stat& seen);

/// A walk of one path to the directory that holds its last component.
class PathWalk {
 public:
  /// Starts at the working directory, or at "/" when `path` is absolute; links owned by root or
  /// by `trustedUser` are followed on the way, any other makes the walk fail.
  PathWalk(const std::string& path, uid_t trustedUser);

  /// Walks on to the directory of the last component. False when the path names no file (it is
  /// empty, or ends in "/", "." or ".."), a component on the way is missing, is no directory or
  /// is a link that is not trusted, or more links were met than the system itself follows.
  bool toLastComponent();
  /// The directory reached by toLastComponent().
  int directory() const { return directory_.get(); }
  /// The last component: a name in directory().
  const std::string& name() const { return pending_.back(); }
  /// Goes on with `target`, read from the trusted link that name() is, in place of name();
  /// false when the target names no file or the limit of links is reached.
  bool followLast(const std::string& target);
  /// Hands the directory over; the walk is over.
  Descriptor takeDirectory() { return std::move(directory_); }

 private:
  bool step(const std::string& component);
  bool enter(const std::string& component);
  bool follow(const std::string& target);

  uid_t trustedUser_;
  Descriptor directory_;
  std::deque<std::string> pending_;  ///< the components still to walk, the last one included
  bool namesFile_;
  int linksLeft_;
};

}  // namespace parentry
