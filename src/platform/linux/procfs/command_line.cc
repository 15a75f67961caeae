#include "platform/linux/procfs/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/linux/procfs/proc_files.h"
#include "platform/posix/descriptor.h"

namespace parentry {
namespace {

/// Reads up to `size` bytes of `fd` into `buffer`: how many, or nothing on failure.
std::optional<size_t> readUpTo(int fd, char* buffer, size_t size) {
  size_t length = 0;
  while (length < size) {
    ssize_t got = ::read(fd, buffer + length, size - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // ESRCH: it ended while it was read
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  return length;
}

/// Whether the rest of `fd` (up to kMostCommandLineBytes, `read` of them read already) holds
/// anything but NULs; nothing when it cannot be read.
std::optional<bool> moreThanPadding(int fd, size_t read) {
  char chunk[16384];
  while (read < kMostCommandLineBytes) {
    std::optional<size_t> got =
        readUpTo(fd, chunk, std::min(sizeof chunk, kMostCommandLineBytes - read));
    if (!got) return std::nullopt;
    if (*got == 0) return false;
    if (std::any_of(chunk, chunk + *got, [](char c) { return c != '\0'; })) return true;
    read += *got;
  }
  return false;  // nothing beyond the limit is looked at: NULs up to it are padding
}

}  // namespace

ArgumentText commandLineArguments(std::string_view text, bool more) {
  if (!more) {
    while (text.size() >= 2 && text.ends_with(std::string_view("\0\0", 2))) text.remove_suffix(1);
  }
  return ArgumentText::bounded(std::string(text), more);
}

std::optional<ArgumentText> readArguments(int processFd) {
  Descriptor file(::openat(processFd, "cmdline", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text(kArgumentBytes + 1, '\0');
  std::optional<size_t> length = readUpTo(file.get(), text.data(), text.size());
  if (!length) return std::nullopt;
  text.resize(*length);
  bool more = false;
  if (*length > kArgumentBytes) {
    // Past the part kept: a rewritten command line padded with NULs is whole.
    std::optional<bool> beyond = text.back() == '\0' ? moreThanPadding(file.get(), *length) : true;
    if (!beyond) return std::nullopt;
    more = *beyond;
  }
  return commandLineArguments(text, more);
}

std::optional<ArgumentText> readCommandLine(int rootFd, int32_t pid, uint64_t startTicks) {
  char name[32];
  Descriptor process(openDirectory(rootFd, decimalName(name, static_cast<uint64_t>(pid))));
  if (process.get() < 0 || !startedAt(process.get(), "stat", startTicks)) return std::nullopt;
  return readArguments(process.get());
}

}  // namespace parentry
