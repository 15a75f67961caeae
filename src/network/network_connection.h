#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parentry {

/// One internet socket of a process.
struct NetworkConnection {
  std::optional<std::string> type;  ///< "TCP" or "UDP"
  int64_t pid = 0;
  std::string family;  ///< "IPv4" or "IPv6"
  std::string source;  ///< local address; "" for UDP
  uint16_t sourcePort = 0;
  std::string destination;  ///< remote address; "" for UDP
  uint16_t destinationPort = 0;  ///< 0 for UDP
  std::string status;  ///< TCP state text
};

}  // namespace parentry
