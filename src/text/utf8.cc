#include "text/utf8.h"

#include <algorithm>
#include <array>

#include "text/escape_table.h"

namespace parentry {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the well-formed sequence that starts at `at`, or 0 when it is ill-formed; then
/// `*consumed` is the length of its maximal ill-formed subpart (at least 1).
size_t wellFormedLength(std::string_view bytes, size_t at, size_t* consumed) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t lead = byte(at);
  *consumed = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size()) return 0;
    uint8_t b = byte(at + k);
    bool ok = (k == 1) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *consumed = k + 1;
  }
  return length;
}

}  // namespace

DecodedCodePoint decodeCodePointAt(std::string_view bytes, size_t at) {
  size_t consumed = 0;
  size_t length = wellFormedLength(bytes, at, &consumed);
  if (length == 0) return {0xFFFD, consumed, false};
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
  static constexpr uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = byte(0) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) value = value << 6 | (byte(k) & 0x3F);
  return {value, length, true};
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    DecodedCodePoint c = decodeCodePointAt(bytes, at);
    if (c.wellFormed) {
      out.append(bytes.substr(at, c.length));
    } else {
      out += kReplacement;
    }
    at += c.length;
  }
  return out;
}

bool isWellFormedUtf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    DecodedCodePoint c = decodeCodePointAt(bytes, at);
    if (!c.wellFormed) return false;
    at += c.length;
  }
  return true;
}

namespace {

// The table's ASCII part as a look-up, for the characters of nearly every path.
constexpr std::array<bool, 0x80> kEscapedAscii = [] {
  std::array<bool, 0x80> escaped{};
  for (const CodePointRange& range : kEscapedCodePoints) {
    for (uint32_t c = range.first; c <= range.last && c < 0x80; ++c) escaped[c] = true;
  }
  return escaped;
}();

}  // namespace

bool isEscapedCodePoint(uint32_t c) {
  if (c < 0x80) return kEscapedAscii[c];
  // The first range that starts after `c`; the one before it is the only one that can hold it.
  auto after = std::upper_bound(
      kEscapedCodePoints.begin(), kEscapedCodePoints.end(), c,
      [](uint32_t value, const CodePointRange& range) { return value < range.first; });
  return after != kEscapedCodePoints.begin() && c <= std::prev(after)->last;
}

void appendRewritten(std::string& out, std::string_view text, bool (*special)(uint32_t),
                     void (*escape)(std::string& out, uint32_t c)) {
  size_t plainFrom = 0;
  size_t at = 0;
  while (at < text.size()) {
    auto b = static_cast<uint8_t>(text[at]);
    if (b < 0x80 && !special(b)) {
      ++at;
      continue;
    }
    DecodedCodePoint c = decodeCodePointAt(text, at);
    if (c.wellFormed && !special(c.value)) {
      at += c.length;
      continue;
    }
    out.append(text.substr(plainFrom, at - plainFrom));
    if (c.wellFormed) {
      escape(out, c.value);
    } else {
      out += kReplacement;
    }
    at += c.length;
    plainFrom = at;
  }
  out.append(text.substr(plainFrom));
}

void appendHexEscape(std::string& out, char letter, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(value >> (4 * k)) & 0xF];
}

namespace {

bool isShownEscaped(uint32_t c) { return c == '\\' || isEscapedCodePoint(c); }

/// The bytes that appendEscaped() shows as they are wherever they stand: printable ASCII but the
/// backslash (every byte of a longer sequence is 0x80 or above).
constexpr std::array<bool, 0x100> kShownAsIs = [] {
  std::array<bool, 0x100> plain{};
  for (size_t c = 0; c < 0x80; ++c) plain[c] = c != '\\' && !kEscapedAscii[c];
  return plain;
}();

/// The shown form of a code point that is escaped. Each reads back as exactly one code point:
/// each letter has its fixed number of digits, and a literal backslash is doubled.
void appendEscapeOf(std::string& out, uint32_t c) {
  if (c == '\\') {
    out += "\\\\";
  } else if (c <= 0x9F) {  // C0, DEL and C1: the controls
    appendHexEscape(out, 'x', c, 2);
  } else if (c <= 0xFFFF) {
    appendHexEscape(out, 'u', c, 4);
  } else {
    appendHexEscape(out, 'U', c, 8);
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  // Nearly every text is printable ASCII from end to end: that part is appended whole, and only
  // what follows it is walked code point by code point (it starts on a code point of its own).
  size_t plain = 0;
  while (plain < text.size() && kShownAsIs[static_cast<uint8_t>(text[plain])]) ++plain;
  out.append(text.data(), plain);
  if (plain < text.size()) appendRewritten(out, text.substr(plain), isShownEscaped, appendEscapeOf);
}

std::string escapeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string displayBytes(std::string_view bytes) {
  return escapeForDisplay(decodeUtf8Lossy(bytes));
}

}  // namespace parentry
