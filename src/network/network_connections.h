// The internet sockets of one process, read through the platform.
#pragma once

#include <cstdint>
#include <vector>

#include "network/network_connection.h"

namespace parentry {

class Platform;

/// Walks the descriptors of `pid` in ascending order and keeps one record per descriptor that
/// is an IPv4 or IPv6 socket of kind TCP or UDP. Never fails: a process whose descriptors or
/// sockets cannot be read has fewer records, or none.
std::vector<NetworkConnection> networkConnections(Platform& platform, int32_t pid);

}  // namespace parentry
