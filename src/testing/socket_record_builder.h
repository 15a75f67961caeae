// Test support: socket records filled as the process-information library fills them.
#pragma once

#include <array>
#include <initializer_list>

#include "platform/records.h"

namespace parentry {

struct SocketRecord {
  int32_t family = kDarwinAfInet;
  int32_t kind = kSockInfoTcp;
  uint16_t localPort = 0;   // host order
  uint16_t remotePort = 0;  // host order
  std::array<uint8_t, 16> localAddress{};
  std::array<uint8_t, 16> remoteAddress{};
  int32_t state = 0;
};

/// The 16-byte field of an IPv4 address: its 4 bytes at the end.
inline std::array<uint8_t, 16> ipv4Field(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> field{};
  field[12] = a;
  field[13] = b;
  field[14] = c;
  field[15] = d;
  return field;
}

/// The 16-byte field of an IPv6 address given as its eight 16-bit groups.
inline std::array<uint8_t, 16> ipv6Field(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> field{};
  size_t i = 0;
  for (uint16_t group : groups) {
    field[i++] = static_cast<uint8_t>(group >> 8);
    field[i++] = static_cast<uint8_t>(group & 0xFF);
  }
  return field;
}

inline socket_fdinfo makeSocketRecord(const SocketRecord& socket) {
  return toRecord(SocketFact{socket.family, socket.kind, socket.state, socket.localPort,
                             socket.remotePort, socket.localAddress, socket.remoteAddress});
}

}  // namespace parentry
