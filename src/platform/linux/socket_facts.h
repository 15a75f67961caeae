// What the Linux backend knows about one internet socket, kept compact (a network namespace can
// hold very many), and the library record it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "platform/records.h"

namespace parentry {

struct SocketFact {
  int32_t family = 0;  ///< kDarwinAfInet or kDarwinAfInet6
  int32_t kind = 0;    ///< kSockInfoIn or kSockInfoTcp
  int32_t state = 0;   ///< BSD TCP state; 0 for kSockInfoIn
  uint16_t localPort = 0;   ///< host order
  uint16_t remotePort = 0;  ///< host order
  std::array<uint8_t, 16> localAddress{};   ///< network order; IPv4 in the last 4 bytes
  std::array<uint8_t, 16> remoteAddress{};
};

/// The sockets of one network namespace, by inode.
using SocketFacts = std::unordered_map<uint64_t, SocketFact>;

/// The socket record the library would give for `fact`.
socket_fdinfo toRecord(const SocketFact& fact);

/// Linux's TCP state number as the BSD number the records carry (LISTEN 10 reads 1,
/// ESTABLISHED 1 reads 4); -1 for a number Linux does not define.
int32_t bsdTcpState(uint32_t linuxState);

}  // namespace parentry
