#include "platform/linux/procfs/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/procfs/proc_files.h"
#include "platform/posix/descriptor.h"

namespace parentry {

std::vector<std::string> splitCommandLine(std::string_view text) {
  while (text.size() >= 2 && text.ends_with(std::string_view("\0\0", 2))) text.remove_suffix(1);
  std::vector<std::string> arguments;
  while (!text.empty()) {
    size_t end = std::min(text.find('\0'), text.size());
    arguments.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return arguments;
}

std::optional<std::vector<std::string>> readCommandLine(int rootFd, int32_t pid,
                                                        uint64_t startTicks) {
  std::string name = std::to_string(pid);
  Descriptor process(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process.get() < 0 || !startedAt(process.get(), "stat", startTicks)) return std::nullopt;
  Descriptor file(::openat(process.get(), "cmdline", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (text.size() < kMostCommandLineBytes) {
    size_t room = std::min(sizeof chunk, kMostCommandLineBytes - text.size());
    ssize_t got = ::read(file.get(), chunk, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // ESRCH: it ended while it was read
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return splitCommandLine(text);
}

}  // namespace parentry
