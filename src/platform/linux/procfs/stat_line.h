// The stat line of /proc/PID/stat and the boot time of /proc/stat, and the readers of the
// space-separated fields and lines that every text file of /proc is made of. Pure functions of
// the bytes given: any bytes are taken, and what does not fit gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parentry {

/// The kernel's task flags (field 9 of a stat line) that the backend reads.
inline constexpr uint32_t kTaskExiting = 0x4;            ///< PF_EXITING: the task is ending
inline constexpr uint32_t kTaskKernelThread = 0x200000;  ///< PF_KTHREAD

/// The fields of /proc/PID/stat that stand in for the BSD record.
struct StatFields {
  char state = '?';  ///< 'R', 'S', 'Z', ...
  uint32_t ppid = 0;
  uint32_t flags = 0;       ///< the task's flags (kTaskExiting, ...)
  uint64_t threads = 0;     ///< threads of its process that have not ended
  uint64_t startTicks = 0;  ///< start time in clock ticks after boot
  std::string name;         ///< the command's name as the kernel keeps it, raw bytes

  /// Whether the task still runs: it has not ended, nor begun to (the kernel gives up its
  /// memory and descriptors once it has begun).
  bool running() const;
};

/// Parses a /proc/PID/stat line. The command name lies between the first "(" and the last
/// ")", since it may hold spaces, parentheses and newlines, and the fields are read past it;
/// nothing when the line is cut short or malformed.
std::optional<StatFields> parseStatLine(std::string_view line);

/// The boot time ("btime", seconds since the epoch) from the text of /proc/stat.
std::optional<uint64_t> parseBootTime(std::string_view procStat);

/// The next field of `text` (fields are separated by spaces and end at a newline), consumed;
/// "" at the end.
std::string_view nextField(std::string_view& text);

/// The next line of `text`, without its newline, consumed.
std::string_view nextLine(std::string_view& text);

}  // namespace parentry
