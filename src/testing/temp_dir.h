// A directory of a test's own below the system's temporary directory, removed with its content.
#pragma once

#include <string>

namespace parentry {

/// Where tests make their temporary files: TMPDIR (else /tmp), or /var/tmp when that is on a
/// file system mounted noexec, since tests run copies of programs they put there.
std::string temporaryBase();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  /// Writes `content` to `name` (creating parent directories).
  void write(const std::string& name, const std::string& content) const;
  /// Makes a symbolic link `name` (creating parent directories) that points at `target`.
  void link(const std::string& name, const std::string& target) const;
  /// Makes the directory `name` and its parents.
  void makeDirectories(const std::string& name) const;
  /// The whole content of `name`, or "<missing>".
  std::string read(const std::string& name) const;
  /// The names of the entries of the directory (or of `subdirectory`), sorted, joined by spaces.
  std::string listing(const std::string& subdirectory = "") const;

 private:
  std::string path_;
};

}  // namespace parentry
