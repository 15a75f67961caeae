// Parsers of the text files of /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/linux/socket_facts.h"

namespace parentry {

/// The fields of /proc/PID/stat that stand in for the BSD record.
struct StatFields {
  char state = '?';         ///< 'R', 'S', 'Z', ...
  uint32_t ppid = 0;
  uint64_t startTicks = 0;  ///< start time in clock ticks after boot
};

/// Parses a /proc/PID/stat line. The command name is read past its last ")", since it may hold
/// spaces, parentheses and newlines; nothing when the line is cut short or malformed.
std::optional<StatFields> parseStatLine(std::string_view line);

/// The boot time ("btime", seconds since the epoch) from the text of /proc/stat.
std::optional<uint64_t> parseBootTime(std::string_view procStat);


/// What the sockets of one text table of /proc/PID/net are.
enum class TableKind {
  kTcp,  ///< tcp, tcp6: kind kSockInfoTcp, with state
  kUdp,  ///< udp, udp6, udplite, udplite6, icmp, icmp6: kind kSockInfoIn
  kRaw,  ///< raw, raw6: kind kSockInfoIn; the port column holds the protocol, so ports are 0
};

/// Adds the sockets of one table of /proc/PID/net to `into`. `family` is kDarwinAfInet or
/// kDarwinAfInet6. Addresses in the text are the kernel's 32-bit words in host byte order,
/// ports in host order. Malformed lines and sockets without an inode are skipped.
void parseSocketTable(std::string_view text, int32_t family, TableKind kind, SocketFacts& into);

}  // namespace parentry
