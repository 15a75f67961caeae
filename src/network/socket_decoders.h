// Decoders of one socket record as the process-information library fills it. Pure functions
// of the record; unrecognised values give nothing (family, type) or a fixed text (state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/records.h"

namespace parentry {

// The family, type and state texts are the program's own, viewed: they live as long as it.

/// "IPv4" for family 2, "IPv6" for 30, otherwise nothing.
std::optional<std::string_view> getSocketFamily(const socket_fdinfo& socketInfoBuffer);
/// "UDP" for an internet socket without TCP state, "TCP" for a TCP socket, otherwise nothing.
std::optional<std::string_view> getType(const socket_fdinfo& socketInfoBuffer);
/// The local port in host order, for "UDP" and "TCP"; 0 for any other type.
uint16_t getLocalPort(const socket_fdinfo& socketInfoBuffer, std::string_view socketType);
/// The remote port in host order; 0 for "UDP" without reading the record.
uint16_t getRemotePort(const socket_fdinfo& socketInfoBuffer, std::string_view socketType);
std::string getIP4DestinationAddress(const socket_fdinfo& socketInfoBuffer);
std::string getIP6DestinationAddress(const socket_fdinfo& socketInfoBuffer);
std::string getIP4SourceAddress(const socket_fdinfo& socketInfoBuffer);
std::string getIP6SourceAddress(const socket_fdinfo& socketInfoBuffer);
/// The text of the TCP state number; "Unknown" for a number outside the table.
std::string_view getStatus(const socket_fdinfo& socketInfoBuffer);

/// Dotted-decimal text of four address bytes in network order.
std::string formatIPv4(const uint8_t* bytes);
/// The standard text of a 16-byte IPv6 address, as BSD's inet_ntop writes it: lower-case hex,
/// the longest run of two or more zero groups (the first of equal runs) as "::", and the last
/// 32 bits in dotted form for IPv4-compatible and IPv4-mapped addresses.
std::string formatIPv6(const uint8_t* bytes);

/// Room for the text of any address (INET6_ADDRSTRLEN: these texts take at most 39).
inline constexpr size_t kMostAddressText = 46;
/// Write those texts at `out`, which must have room for kMostAddressText characters, and
/// return the end of what was written (no terminator).
char* writeIPv4(char* out, const uint8_t* bytes);
char* writeIPv6(char* out, const uint8_t* bytes);

}  // namespace parentry
