// The mount table that /proc/PID/mountinfo shows: one line per mount, "ID PARENT MAJOR:MINOR
// ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS", with the paths escaped (a space,
// tab, newline or backslash as a backslash and three octal digits). A pure function of the
// bytes given: any bytes are taken, and a line that does not fit is left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

struct MountEntry {
  uint64_t id = 0;
  uint32_t major = 0, minor = 0;  ///< the file system's device
  std::string root;               ///< the directory of the file system that is mounted
  std::string point;              ///< where, relative to the reader's root directory
  std::string type;               ///< "cgroup2", "tmpfs", ...
  std::string superOptions;       ///< "rw,name=systemd", ...

  /// Whether `option` is one of the comma-separated super options.
  bool hasSuperOption(std::string_view option) const;
};

/// The mounts of a mountinfo text, in its order; only whole lines (ended by a newline) count.
std::vector<MountEntry> parseMountInfo(std::string_view text);

}  // namespace parentry
