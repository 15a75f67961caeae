// The file that launchd writes its dump into where it takes a descriptor (macOS 10.13 to 11):
// a regular file that no name leads to, so that a large dump never stalls launchd's write and
// nobody else can open it. Plain POSIX, so that it is tested on every system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace parentry {

class DumpFile {
 public:
  /// Makes the file in /tmp (a new name, readable by its owner alone) and removes its name at
  /// once; valid() says whether that worked.
  DumpFile();
  ~DumpFile();
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  /// The descriptor to hand over (the receiver keeps a duplicate of its own).
  int fd() const { return fd_; }
  /// What was written to the file, from its start, up to `limit` bytes; nothing when it cannot
  /// be read.
  std::optional<std::string> contents(size_t limit) const;

 private:
  int fd_ = -1;
};

}  // namespace parentry
