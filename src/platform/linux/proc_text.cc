#include "platform/linux/proc_text.h"

#include <array>
#include <cstring>
#include <limits>

#include "text/decimal.h"

namespace parentry {
namespace {

/// The next space-separated field of `text`, consumed.
std::string_view nextField(std::string_view& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \n");
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

/// The next line of `text` (without its newline), consumed.
std::string_view nextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

std::optional<StatFields> parseStatLine(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After the name: state (3), ppid (4), ... starttime (22).
  std::string_view state = nextField(rest);
  std::optional<uint64_t> ppid = parseDecimal(nextField(rest));
  for (int field = 5; field < 22; ++field) nextField(rest);
  std::optional<uint64_t> start = parseDecimal(nextField(rest));
  if (state.size() != 1 || !ppid || *ppid > std::numeric_limits<uint32_t>::max() || !start) {
    return std::nullopt;
  }
  return StatFields{state[0], static_cast<uint32_t>(*ppid), *start};
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
  while (!procStat.empty()) {
    std::string_view line = nextLine(procStat);
    if (line.starts_with("btime ")) return parseDecimal(line.substr(6));
  }
  return std::nullopt;
}

namespace {

/// At most 8 hex digits, with no sign or prefix, as the kernel's tables write them.
std::optional<uint32_t> parseHex32(std::string_view text) {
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
  uint8_t* into = family == kDarwinAfInet ? address + 12 : address;
  for (size_t i = 0; i < words; ++i) {
    std::optional<uint32_t> word = parseHex32(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(into + 4 * i, &*word, 4);  // the word's bytes in memory are network order
  }
  std::optional<uint32_t> value = parseHex32(text.substr(colon + 1));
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
    if (!parseEndpoint(fields[1], family, fact.localAddress.data(), fact.localPort) ||
        !parseEndpoint(fields[2], family, fact.remoteAddress.data(), fact.remotePort)) {
      continue;
    }
    if (kind == TableKind::kRaw) fact.localPort = fact.remotePort = 0;
    into.insert_or_assign(*inode, fact);
  }
}

}  // namespace parentry
