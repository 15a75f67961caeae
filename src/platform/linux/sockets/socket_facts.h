// The sockets of a network namespace as the Linux backend keeps them: compact facts (a
// namespace can hold very many), turned into library records only when asked.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/records.h"

namespace parentry {

/// The sockets of one network namespace, by inode.
using SocketFacts = std::unordered_map<uint64_t, SocketFact>;

/// Linux's TCP state number as the BSD number the records carry (LISTEN 10 reads 1,
/// ESTABLISHED 1 reads 4); -1 for a number Linux does not define.
int32_t bsdTcpState(uint32_t linuxState);

}  // namespace parentry
