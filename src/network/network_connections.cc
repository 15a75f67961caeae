#include "network/network_connections.h"

#include <algorithm>

#include "network/socket_decoders.h"
#include "platform/platform.h"
#include "text/labels.h"

namespace parentry {

std::vector<NetworkConnection> networkConnections(Platform& platform, int32_t pid) {
  std::vector<NetworkConnection> connections;
  std::vector<proc_fdinfo> descriptors = platform.descriptors(pid);
  connections.reserve(static_cast<size_t>(std::count_if(
      descriptors.begin(), descriptors.end(),
      [](const proc_fdinfo& entry) { return entry.proc_fdtype == kProxFdTypeSocket; })));
  for (const proc_fdinfo& entry : descriptors) {
    if (entry.proc_fdtype != kProxFdTypeSocket) continue;
    std::optional<socket_fdinfo> record = platform.socketInfo(pid, entry.proc_fd);
    if (!record) continue;
    std::optional<std::string_view> family = getSocketFamily(*record);
    if (!family) continue;
    std::optional<std::string_view> type = getType(*record);
    if (!type) continue;

    NetworkConnection connection;
    bool v4 = *family == "IPv4";
    // Every socket has its local address: a UDP socket bound to 127.0.0.1 is not one bound to
    // 0.0.0.0. (Its leaf shows the port alone, as it always has.)
    connection.source = v4 ? getIP4SourceAddress(*record) : getIP6SourceAddress(*record);
    if (*type == kSocketUdp) {
      connection.sourcePort = getLocalPort(*record, kSocketUdp);
    } else {
      connection.sourcePort = getLocalPort(*record, kSocketTcp);
      connection.destinationPort = getRemotePort(*record, *type);
      connection.destination =
          v4 ? getIP4DestinationAddress(*record) : getIP6DestinationAddress(*record);
    }
    connection.status = getStatus(*record);
    connection.type = type;
    connection.pid = pid;
    connection.family = *family;
    connections.push_back(std::move(connection));
  }
  return connections;
}

}  // namespace parentry
