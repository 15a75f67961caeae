#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parentry {

/// One internet socket of a process. The kind, family and state are the program's own texts,
/// viewed; the ports come last, side by side, so that a table of many sockets packs tightly.
struct NetworkConnection {
  std::optional<std::string_view> type;  ///< "TCP" or "UDP"
  int64_t pid = 0;
  std::string_view family;  ///< "IPv4" or "IPv6"
  std::string source;       ///< local address; "" for UDP
  std::string destination;  ///< remote address; "" for UDP
  std::string_view status;  ///< TCP state text
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;  ///< 0 for UDP
};

}  // namespace parentry
