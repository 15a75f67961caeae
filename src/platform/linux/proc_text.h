// Parsers of the text files of /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/records.h"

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


/// The internet sockets of one network namespace, by inode, as socket records.
using SocketTable = std::unordered_map<uint64_t, socket_fdinfo>;

/// Linux's TCP state number as the BSD number the socket records carry (LISTEN 10 reads 1,
/// ESTABLISHED 1 reads 4); -1 for a number Linux does not define.
int32_t bsdTcpState(uint32_t linuxState);

/// Adds the sockets of one table of /proc/PID/net (tcp, tcp6, udp, raw6, ...) to `table`.
/// `family` is kDarwinAfInet or kDarwinAfInet6; `tcp` says whether the table holds TCP
/// sockets (kind kSockInfoTcp, with state) or other internet sockets (kSockInfoIn, state 0).
/// Addresses in the text are the kernel's 32-bit words in host byte order, ports in host
/// order; the records hold both in network order. Malformed lines and sockets without an inode
/// are skipped.
void parseSocketTable(std::string_view text, int32_t family, bool tcp, SocketTable& table);

}  // namespace parentry
