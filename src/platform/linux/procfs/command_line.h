// The argument vector of a Linux process, from its /proc/PID/cmdline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parentry {

/// The most bytes of a command line that are read: a longer one is cut there. (A process can
/// point its command line at any of its memory; the kernel's own limit is a quarter of the
/// stack limit.)
inline constexpr size_t kMostCommandLineBytes = 1 << 20;

/// Splits the text of /proc/PID/cmdline into its arguments. Each ends at a NUL; a last one
/// without its NUL (a process that rewrote its command line) ends with the text. NULs at the
/// end beyond the first are taken for the padding of a rewritten command line, so empty
/// arguments at the end of a vector are not seen. An empty text has no arguments (a kernel
/// thread, a process that is exiting).
std::vector<std::string> splitCommandLine(std::string_view text);

/// The arguments of process `pid` below the /proc root `rootFd`, read through one handle of its
/// directory, and only when that is still the process that started at `startTicks`. Nothing
/// when it has gone, is another process, or its command line cannot be read.
std::optional<std::vector<std::string>> readCommandLine(int rootFd, int32_t pid,
                                                        uint64_t startTicks);

}  // namespace parentry
