// The argument vector of a Linux process, from its /proc/PID/cmdline, as much of it as is kept
// (platform/argument_text.h): a process can point its command line at any of its memory, a
// megabyte of it or more, and only its first kArgumentBytes are ever shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/argument_text.h"

namespace parentry {

/// The most bytes of a command line that are looked at to tell its end: beyond the kept part,
/// only whether more than padding follows (the kernel's own limit on arguments is a quarter of
/// the stack limit; a process can point its command line at more).
inline constexpr size_t kMostCommandLineBytes = 1 << 20;

/// The arguments of the text of /proc/PID/cmdline (or its first bytes, with `more` when more
/// than NULs follows them). Each argument ends at a NUL; a last one without its NUL (a process
/// that rewrote its command line) ends with the text. Of a whole text, NULs at the end beyond
/// the first are taken for the padding of a rewritten command line, so empty arguments at the
/// end of a vector are not seen. An empty text has no arguments (a kernel thread, a process
/// that is exiting).
ArgumentText commandLineArguments(std::string_view text, bool more = false);

/// The arguments of the process whose /proc directory is `processFd`: its first
/// kArgumentBytes + 1 bytes read, and beyond them only whether anything but padding follows.
/// Nothing when the command line cannot be read.
std::optional<ArgumentText> readArguments(int processFd);

/// The arguments of process `pid` below the /proc root `rootFd`, read through one handle of its
/// directory, and only when that is still the process that started at `startTicks`. Nothing
/// when it has gone, is another process, or its command line cannot be read.
std::optional<ArgumentText> readCommandLine(int rootFd, int32_t pid, uint64_t startTicks);

}  // namespace parentry
