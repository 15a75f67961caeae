/*
 * Decodes single fields of a socket record and writes addresses as text. The family, type and
 * state decoders map numbers to fixed texts, and the port decoders undo network byte order. The
 * address functions that return strings all end in writeIPv4 or writeIPv6, which write into a
 * buffer of the caller and return the end of the text without a terminator. writeIPv6 hands the
 * last four bytes to writeIPv4 when an address has an embedded IPv4 form.
 */
#include "network/socket_decoders.h"

#include <array>
#include <cstring>

#include "text/decimal.h"
#include "text/labels.h"

namespace parentry {
namespace {

/// The port in the low 16 bits of a 32-bit field, stored in network byte order.
uint16_t portOf(const int32_t& field) {
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &field, bytes.size());  // x86-64: the low 16 bits come first
  // The first byte is the high one: 0x01 0xBB gives 0x01BB, port 443.
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

std::optional<std::string_view> getSocketFamily(const socket_fdinfo& socketInfoBuffer) {
  if (socketInfoBuffer.soi_family == kDarwinAfInet) return "IPv4";
  if (socketInfoBuffer.soi_family == kDarwinAfInet6) return "IPv6";
  return std::nullopt;
}

std::optional<std::string_view> getType(const socket_fdinfo& socketInfoBuffer) {
  // Looks at the kind alone, so a socket of a family that is not internet can still be called
  // "UDP" or "TCP"; callers that want internet sockets check the family too.
  if (socketInfoBuffer.soi_kind == kSockInfoIn) return kSocketUdp;
  if (socketInfoBuffer.soi_kind == kSockInfoTcp) return kSocketTcp;
  return std::nullopt;
}

uint16_t getLocalPort(const socket_fdinfo& socketInfoBuffer, std::string_view socketType) {
  if (socketType != kSocketUdp && socketType != kSocketTcp) return 0;
  return portOf(socketInfoBuffer.insi_lport);
}

uint16_t getRemotePort(const socket_fdinfo& socketInfoBuffer, std::string_view socketType) {
  // Only "UDP" is turned away here, whereas getLocalPort gives 0 for every type but the two.
  if (socketType == kSocketUdp) return 0;
  return portOf(socketInfoBuffer.insi_fport);
}

std::string getIP4DestinationAddress(const socket_fdinfo& socketInfoBuffer) {
  return formatIPv4(socketInfoBuffer.insi_faddr + 12);
}

std::string getIP6DestinationAddress(const socket_fdinfo& socketInfoBuffer) {
  return formatIPv6(socketInfoBuffer.insi_faddr);
}

std::string getIP4SourceAddress(const socket_fdinfo& socketInfoBuffer) {
  return formatIPv4(socketInfoBuffer.insi_laddr + 12);
}

std::string getIP6SourceAddress(const socket_fdinfo& socketInfoBuffer) {
  return formatIPv6(socketInfoBuffer.insi_laddr);
}

std::string_view getStatus(const socket_fdinfo& socketInfoBuffer) {
  // The state number is the index, so the order of the entries must stay. The blank at the end of
  // the CLOSE WAIT text is part of it.
  static constexpr std::array<std::string_view, 12> kStates = {
      "CLOSED",
      "LISTENING",
      "SYN SENT (active, have sent syn)",
      "SYN RECEIVED (have send and received syn)",
      "ESTABLISHED",
      "CLOSE WAIT (received fin, waiting for close) ",
      "FIN WAIT1 (have closed, sent fin)",
      "CLOSING (closed xchd FIN; await FIN ACK)",
      "LAST ACK (had fin and close; await FIN ACK)",
      "FIN WAIT2 (have closed, fin is acked)",
      "TIME WAIT (in 2*msl quiet wait after close)",
      "RESERVED",
  };
  int32_t state = socketInfoBuffer.tcpsi_state;
  // The last entry is 11, so 12 and -1 both give "Unknown".
  if (state < 0 || static_cast<size_t>(state) >= kStates.size()) return "Unknown";
  return kStates[static_cast<size_t>(state)];
}

namespace {

/// The decimal text of every byte, padded to four characters, and its length in the fourth.
constexpr std::array<std::array<char, 4>, 256> kByteTexts = [] {
  std::array<std::array<char, 4>, 256> texts{};
  for (unsigned value = 0; value < 256; ++value) {
    std::array<char, 4>& text = texts[value];
    size_t length = 0;
    if (value >= 100) text[length++] = static_cast<char>('0' + value / 100);
    // Tests the whole value, not the digit, so that an inner zero stays: 205 gives '2', '0', '5',
    // and 7 gives '7' alone.
    if (value >= 10) text[length++] = static_cast<char>('0' + value / 10 % 10);
    text[length++] = static_cast<char>('0' + value % 10);
    // Stored as a number, not a digit character, since writeIPv4 adds it to its pointer.
    text[3] = static_cast<char>(length);
  }
  return texts;
}();

/// Writes `group` in lower-case hex without leading zeros.
char* writeGroup(char* out, unsigned group) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit that is not zero: 0xdb8 starts at shift 8 and gives "db8". A zero
  // group starts at shift 0 and still gives one "0".
  int shift = group >= 0x1000 ? 12 : group >= 0x100 ? 8 : group >= 0x10 ? 4 : 0;
  for (; shift >= 0; shift -= 4) *out++ = kHex[(group >> shift) & 0xF];
  return out;
}

}  // namespace

char* writeIPv4(char* out, const uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    const std::array<char, 4>& text = kByteTexts[bytes[i]];
    // Always copies three characters; padding after a short number is overwritten by the next
    // write or lies past the returned end.
    std::memcpy(out, text.data(), 3);  // the room is there: at most "255.255.255.255"
    out += text[3];
  }
  return out;
}

char* writeIPv6(char* out, const uint8_t* bytes) {
  std::array<unsigned, 8> words{};
  for (size_t i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // The longest run of zero words; a run of one is not compressed.
  int bestBase = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (words[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int base = i;
    while (i < 8 && words[static_cast<size_t>(i)] == 0) ++i;
    // Strictly longer, so the first of equal runs wins: in 2001:db8:0:0:1:0:0:1 the run at 2 stays
    // chosen over the one at 5.
    if (i - base > bestLength) {
      bestBase = base;
      bestLength = i - base;
    }
  }
  if (bestLength < 2) bestBase = -1;

  int i = 0;
  if (bestBase == 0) {  // the run opens the text: "::", then the group after it, if any
    *out++ = ':';
    i = bestLength;
  }
  for (; i < 8; ++i) {
    if (i == bestBase) {  // the run's "::" is its first ':' and the next group's
      *out++ = ':';
      // One less than the run, as the loop adds one more: for 2001:db8::42 the run starts at 2
      // with length 5, so i becomes 6 and then 7.
      i += bestLength - 1;
      continue;
    }
    if (i != 0) *out++ = ':';
    // An IPv4-compatible or IPv4-mapped address ends in dotted form.
    if (i == 6 && bestBase == 0 &&
        (bestLength == 6 || (bestLength == 7 && words[7] != 0x0001) ||
         (bestLength == 5 && words[5] == 0xFFFF))) {
      return writeIPv4(out, bytes + 12);
    }
    out = writeGroup(out, words[static_cast<size_t>(i)]);
  }
  // A run that reaches the end has no next group to supply the second ':'. This adds it for "1::"
  // and for the all-zero "::".
  if (bestBase != -1 && bestBase + bestLength == 8) *out++ = ':';
  return out;
}

std::string formatIPv4(const uint8_t* bytes) {
  char text[kMostAddressText];
  return std::string(text, writeIPv4(text, bytes));
}

std::string formatIPv6(const uint8_t* bytes) {
  char text[kMostAddressText];
  return std::string(text, writeIPv6(text, bytes));
}

}  // namespace parentry
