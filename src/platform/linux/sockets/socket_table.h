// The text tables of /proc/PID/net (tcp, udp6, raw, ...): one line per socket of one protocol
// and family in the network namespace of that process. A pure parser of the bytes given: any
// bytes are taken, and only lines that hold a whole socket give one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/sockets/socket_facts.h"

namespace parentry {

/// What the sockets of one text table are.
enum class TableKind {
  kTcp,  ///< tcp, tcp6: kind kSockInfoTcp, with state
  kUdp,  ///< udp, udp6, udplite, udplite6, icmp, icmp6: kind kSockInfoIn
  kRaw,  ///< raw, raw6: kind kSockInfoIn; the port column holds the protocol, so ports are 0
};

/// Adds the sockets of one table to `into`. `family` is kDarwinAfInet or kDarwinAfInet6.
/// Addresses in the text are the kernel's 32-bit words in host byte order, ports in host order.
/// Malformed lines and sockets without an inode are skipped.
void parseSocketTable(std::string_view text, int32_t family, TableKind kind, SocketFacts& into);

/// The TCP, UDP and UDP-Lite sockets in use that a namespace's sockstat or sockstat6 file counts
/// ("TCP: inuse 5 orphan 0 ...", "UDP6: inuse 2"); lines it cannot read count none.
size_t socketsInUse(std::string_view sockstat);

}  // namespace parentry
