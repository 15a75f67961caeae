// The internet sockets of one process, read through the platform.
#pragma once

#include <cstdint>
#include <vector>

#include "network/network_connection.h"
#include "platform/records.h"

namespace parentry {

class Platform;

/// Walks the descriptors of `pid` in ascending order and keeps one record per descriptor that
/// is an IPv4 or IPv6 socket of kind TCP or UDP, then one per such socket it holds otherwise
/// (Platform::socketsHeldWithoutDescriptor). Never fails: a process whose descriptors or
/// sockets cannot be read has fewer records, or none.
std::vector<NetworkConnection> networkConnections(Platform& platform, int32_t pid);

/// The records of `sockets` that are IPv4 or IPv6 sockets of kind TCP or UDP, in their order,
/// as held by `pid`.
std::vector<NetworkConnection> connectionsOfRecords(const std::vector<socket_fdinfo>& sockets,
                                                    int32_t pid);

}  // namespace parentry
