// Parsers of the text files of /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parentry {

/// The fields of /proc/PID/stat that stand in for the BSD record.
struct StatFields {
  uint32_t ppid = 0;
  uint64_t startTicks = 0;  ///< start time in clock ticks after boot
};

/// Parses a /proc/PID/stat line. The command name is read past its last ")", since it may hold
/// spaces, parentheses and newlines; nothing when the line is cut short or malformed.
std::optional<StatFields> parseStatLine(std::string_view line);

/// The boot time ("btime", seconds since the epoch) from the text of /proc/stat.
std::optional<uint64_t> parseBootTime(std::string_view procStat);

/// The unsigned decimal number that is all of `text`; nothing for anything else.
std::optional<uint64_t> parseDecimal(std::string_view text);

}  // namespace parentry
