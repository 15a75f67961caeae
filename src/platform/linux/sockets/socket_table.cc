/*
 * Turns the kernel's text tables of sockets into facts keyed by inode, and sums the in-use counts
 * of a sockstat text. The table parser walks the text through a shrinking view and stores a fact
 * once a line's inode, state and both endpoints have been read. A line that fails any of these is
 * passed over and the next is still read. Nothing is kept between calls: results go into the
 * caller's map or the returned total.
 */
#include "platform/linux/sockets/socket_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/linux/procfs/stat_line.h"
#include "text/decimal.h"

namespace parentry {
namespace {

/// At most 8 hex digits, with no sign or prefix, as the kernel's tables write them.
std::optional<uint32_t> parseHex32(std::string_view text) {
  // The length is checked first, so the value fits 32 bits and the cast below drops nothing.
  if (text.size() > 8) return std::nullopt;
  std::optional<uint64_t> value = parseHex(text);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

/// "ADDRESS:PORT" of a table: the address as 1 or 4 hex words, the port in hex.
bool parseEndpoint(std::string_view text, int32_t family, uint8_t* address, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  size_t words = family == kDarwinAfInet ? 1 : 4;
  if (hex.size() != words * 8) return false;
  // An IPv4 address fills the last 4 of the 16 address bytes; the first 12 stay as the caller left
  // them.
  uint8_t* into = family == kDarwinAfInet ? address + 12 : address;
  for (size_t i = 0; i < words; ++i) {
    std::optional<uint32_t> word = parseHex32(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(into + 4 * i, &*word, 4);  // the word's bytes in memory are network order
  }
  std::optional<uint32_t> value = parseHex32(text.substr(colon + 1));
  // The port must be exactly four digits that end the text: "0277" gives 631, "10277" is refused.
  if (!value || *value > 0xFFFF || colon + 1 + 4 != text.size()) return false;
  port = static_cast<uint16_t>(*value);
  return true;
}

}  // namespace

void parseSocketTable(std::string_view text, int32_t family, TableKind kind, SocketFacts& into) {
  nextLine(text);  // the header
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    for (std::string_view& field : fields) field = nextField(line);
    std::optional<uint64_t> inode = parseDecimal(fields[9]);
    std::optional<uint32_t> state = parseHex32(fields[3]);
    if (!inode || *inode == 0 || !state) continue;

    SocketFact fact;
    fact.family = family;
    fact.kind = kind == TableKind::kTcp ? kSockInfoTcp : kSockInfoIn;
    fact.state = kind == TableKind::kTcp ? bsdTcpState(*state) : 0;
    // The fact is local until both endpoints have parsed, so a half-written address never reaches
    // the map.
    if (!parseEndpoint(fields[1], family, fact.localAddress.data(), fact.localPort) ||
        !parseEndpoint(fields[2], family, fact.remoteAddress.data(), fact.remotePort)) {
      continue;
    }
    if (kind == TableKind::kRaw) fact.localPort = fact.remotePort = 0;
    // A later line with the same inode replaces the earlier fact.
    into.insert_or_assign(*inode, fact);
  }
}

size_t socketsInUse(std::string_view sockstat) {
  constexpr std::array<std::string_view, 6> kCounted = {
      "TCP:", "UDP:", "UDPLITE:", "TCP6:", "UDP6:", "UDPLITE6:"};
  size_t total = 0;
  while (!sockstat.empty()) {
    size_t end = sockstat.find('\n');
    std::string_view line = sockstat.substr(0, end);
    // A last line without a newline empties the view, which ends the loop.
    sockstat = end == std::string_view::npos ? std::string_view() : sockstat.substr(end + 1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos ||
        std::find(kCounted.begin(), kCounted.end(), line.substr(0, space)) == kCounted.end()) {
      continue;
    }
    // For "TCP: inuse 5 orphan 0" this is "inuse 5 orphan 0", and 5 is added to the total.
    std::string_view rest = line.substr(space + 1);
    if (!rest.starts_with("inuse ")) continue;
    rest.remove_prefix(6);
    std::optional<uint64_t> count = parseDecimal(rest.substr(0, rest.find(' ')));
    if (count) total += *count;
  }
  return total;
}

}  // namespace parentry
