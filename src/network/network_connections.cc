/*
 * Turns the raw socket records of a process into compact NetworkConnection values, and those
 * values into text on demand. Records found through a descriptor and records held without one both
 * pass through connectionOf, so one rule decides what is kept and how it is filled. Addresses stay
 * as bytes until source(), destination() or appendLeafText() is called; these write into a stack
 * buffer through functions that take the current end of the text and return the new one.
 */
#include "network/network_connections.h"

#include <algorithm>
#include <cstring>

#include "network/socket_decoders.h"
#include "platform/platform.h"
#include "text/decimal.h"
#include "text/labels.h"

namespace parentry {
namespace {

/// The record of one socket of `pid` as a connection, when it is an internet socket of kind TCP
/// or UDP.
std::optional<NetworkConnection> connectionOf(const socket_fdinfo& record, int32_t pid) {
  // Family and kind are checked separately because a record can have one without the other: a TCP
  // kind in family 1 is dropped here.
  std::optional<std::string_view> family = getSocketFamily(record);
  if (!family) return std::nullopt;
  std::optional<std::string_view> type = getType(record);
  if (!type) return std::nullopt;

  NetworkConnection connection;
  // getSocketFamily gives only "IPv4" or "IPv6", so whatever is not the first is the second.
  connection.v6 = *family != "IPv4";
  // Every socket has its local address: a UDP socket bound to 127.0.0.1 is not one bound to
  // 0.0.0.0. (Its leaf shows the port alone, as it always has.)
  std::memcpy(connection.sourceAddress.data(), record.insi_laddr, 16);
  // For UDP the remote port and address keep their zero defaults, even if the record has values
  // there.
  if (*type == kSocketUdp) {
    connection.kind = NetworkConnection::Kind::kUdp;
    connection.sourcePort = getLocalPort(record, kSocketUdp);
  } else {
    connection.kind = NetworkConnection::Kind::kTcp;
    connection.sourcePort = getLocalPort(record, kSocketTcp);
    connection.destinationPort = getRemotePort(record, *type);
    std::memcpy(connection.destinationAddress.data(), record.insi_faddr, 16);
  }
  connection.status = getStatus(record);
  connection.pid = pid;
  return connection;
}

}  // namespace

std::vector<NetworkConnection> networkConnections(Platform& platform, int32_t pid) {
  std::vector<NetworkConnection> connections;
  std::vector<proc_fdinfo> descriptors = platform.descriptors(pid);
  // An upper bound: sockets of other kinds and failed queries leave some of the room unused.
  connections.reserve(static_cast<size_t>(std::count_if(
      descriptors.begin(), descriptors.end(),
      [](const proc_fdinfo& entry) { return entry.proc_fdtype == kProxFdTypeSocket; })));
  for (const proc_fdinfo& entry : descriptors) {
    if (entry.proc_fdtype != kProxFdTypeSocket) continue;
    std::optional<socket_fdinfo> record = platform.socketInfo(pid, entry.proc_fd);
    // A failed query costs this one entry; the walk goes on with the next descriptor.
    if (!record) continue;
    if (std::optional<NetworkConnection> connection = connectionOf(*record, pid)) {
      connections.push_back(*connection);
    }
  }
  // These come last, so the records found by descriptor keep their order at the front.
  for (const NetworkConnection& connection :
       connectionsOfRecords(platform.socketsHeldWithoutDescriptor(pid), pid)) {
    connections.push_back(connection);
  }
  return connections;
}

std::vector<NetworkConnection> connectionsOfRecords(const std::vector<socket_fdinfo>& sockets,
                                                    int32_t pid) {
  std::vector<NetworkConnection> connections;
  for (const socket_fdinfo& record : sockets) {
    if (std::optional<NetworkConnection> connection = connectionOf(record, pid)) {
      connections.push_back(*connection);
    }
  }
  return connections;
}

std::optional<std::string_view> NetworkConnection::type() const {
  switch (kind) {
    case Kind::kTcp:
      return kSocketTcp;
    case Kind::kUdp:
      return kSocketUdp;
    case Kind::kNone:
      break;
  }
  return std::nullopt;
}

namespace {

char* writeAddress(char* out, const std::array<uint8_t, 16>& address, bool v6) {
  // An IPv4 address sits in bytes 12 to 15 of the field.
  return v6 ? writeIPv6(out, address.data()) : writeIPv4(out, address.data() + 12);
}

char* writeText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

std::string NetworkConnection::source() const {
  char text[kMostAddressText];
  // The writers add no terminator, so the string is built from the start and the returned end.
  return std::string(text, writeAddress(text, sourceAddress, v6));
}

std::string NetworkConnection::destination() const {
  if (kind != Kind::kTcp) return "";
  char text[kMostAddressText];
  return std::string(text, writeAddress(text, destinationAddress, v6));
}

void NetworkConnection::appendLeafText(std::string& text) const {
  // All but the state is written here first, and appended at once.
  char line[2 * kMostAddressText + 64];
  // The TCP line needs at most 103 of the 156 characters: two addresses of 39 and 25 for the type,
  // ports and separators.
  char* at = line;
  if (kind == Kind::kTcp) {
    at = writeText(at, kSocketTcp);
    at = writeText(at, " - ");
    at = writeAddress(at, sourceAddress, v6);
    *at++ = ':';
    at = writeUnsigned(at, sourcePort, 10);
    at = writeText(at, " -> ");
    at = writeAddress(at, destinationAddress, v6);
    *at++ = ':';
    at = writeUnsigned(at, destinationPort, 10);
    at = writeText(at, " - ");
    text.append(line, at);
    // The state text goes straight to the string, so its length does not count against the buffer.
    text += status;
  } else if (kind == Kind::kUdp) {
    at = writeText(at, kSocketUdp);
    at = writeText(at, " - Local Port: ");
    at = writeUnsigned(at, sourcePort, 10);
    text.append(line, at);
  }
}

}  // namespace parentry
