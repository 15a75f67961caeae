#include "network/network_connections.h"

#include <algorithm>

#include "network/socket_decoders.h"
#include "platform/platform.h"
#include "snapshot/proc_info.h"

namespace parentry {

static_assert(sizeof(proc_fdinfo) == 8 && sizeof(socket_fdinfo) == 792);

NetworkConnections::NetworkConnections(Platform& platform, int32_t pid)
    : platform_(platform), pid_(pid) {
  int32_t listSize = platform_.pidInfo(pid_, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (listSize <= 0) return;
  std::vector<proc_fdinfo> buffer(static_cast<size_t>(listSize) / sizeof(proc_fdinfo) + 1);
  buildConnections(buffer, listSize);
}

void NetworkConnections::buildConnections(std::vector<proc_fdinfo>& buffer, int32_t listSize) {
  int32_t filled = platform_.pidInfo(pid_, PROC_PIDLISTFDS, 0, buffer.data(), listSize);
  if (filled <= 0) return;
  // Never look past what was filled, nor past the buffer, whatever the call claims.
  size_t count = std::min(static_cast<size_t>(filled) / PROC_PIDLISTFD_SIZE, buffer.size());
  for (size_t i = 0; i < count; ++i) {
    const proc_fdinfo& entry = buffer[i];
    if (entry.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo record{};
    if (platform_.pidFdInfo(pid_, entry.proc_fd, PROC_PIDFDSOCKETINFO, &record,
                            PROC_PIDFDSOCKETINFO_SIZE) != PROC_PIDFDSOCKETINFO_SIZE) {
      continue;
    }
    std::optional<std::string> family = getSocketFamily(record);
    if (!family) continue;
    std::optional<std::string> type = getType(record);
    if (!type) continue;

    NetworkConnection connection;
    if (*type == "UDP") {
      connection.sourcePort = getLocalPort(record, "UDP");
    } else {
      connection.sourcePort = getLocalPort(record, "TCP");
      connection.destinationPort = getRemotePort(record, *type);
      bool v4 = *family == "IPv4";
      connection.destination = v4 ? getIP4DestinationAddress(record) : getIP6DestinationAddress(record);
      connection.source = v4 ? getIP4SourceAddress(record) : getIP6SourceAddress(record);
    }
    connection.status = getStatus(record);
    connection.type = std::move(type);
    connection.pid = pid_;
    connection.family = std::move(*family);
    connections.push_back(std::move(connection));
  }
}

}  // namespace parentry
