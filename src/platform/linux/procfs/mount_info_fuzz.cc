// libFuzzer target: the parser of /proc/PID/mountinfo takes any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/linux/procfs/mount_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  std::vector<parentry::MountEntry> mounts = parentry::parseMountInfo(text);
  // At most one mount a line, each with a root and a place; a path is never longer than its
  // escaped text.
  if (mounts.size() > lines) __builtin_trap();
  for (const parentry::MountEntry& mount : mounts) {
    if (mount.root.empty() || mount.point.empty() || mount.type.empty() ||
        mount.root.size() + mount.point.size() > size) {
      __builtin_trap();
    }
    (void)mount.hasSuperOption("name=systemd");
  }
  return 0;
}
