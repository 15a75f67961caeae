// A directory of a test's own below the system's temporary directory, removed with its content.
#pragma once

#include <filesystem>
#include <string>

namespace parentry {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  /// Writes `content` to `name` (creating parent directories).
  void write(const std::string& name, const std::string& content) const;
  /// The whole content of `name`, or "<missing>".
  std::string read(const std::string& name) const;
  /// The names of the entries of the directory, sorted.
  std::string listing() const;

 private:
  std::filesystem::path path_;
};

}  // namespace parentry
