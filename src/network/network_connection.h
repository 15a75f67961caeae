#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parentry {

/// One internet socket of a process, compact: a table can hold a hundred thousand, all at once.
/// Its addresses are kept as bytes and made texts when drawn; the kind, family and state are the
/// program's own texts.
struct NetworkConnection {
  enum class Kind : uint8_t { kNone, kTcp, kUdp };

  std::string_view status;                       ///< TCP state text
  std::array<uint8_t, 16> sourceAddress{};       ///< local, network order; IPv4 in the last 4 bytes
  std::array<uint8_t, 16> destinationAddress{};  ///< remote; all zero for UDP
  int32_t pid = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;  ///< 0 for UDP
  Kind kind = Kind::kNone;
  bool v6 = false;

  /// "TCP" or "UDP"; nothing for a socket of neither.
  std::optional<std::string_view> type() const;
  /// "IPv4" or "IPv6".
  std::string_view family() const { return v6 ? "IPv6" : "IPv4"; }
  /// The local address as text.
  std::string source() const;
  /// The remote address as text; "" for UDP.
  std::string destination() const;
  /// Appends the text of its leaf in a drawn tree, printable ASCII: "TCP - SOURCE:PORT ->
  /// DESTINATION:PORT - STATE" or "UDP - Local Port: PORT"; nothing for a socket of neither
  /// kind.
  void appendLeafText(std::string& text) const;
};
static_assert(sizeof(NetworkConnection) <= 64);

}  // namespace parentry
