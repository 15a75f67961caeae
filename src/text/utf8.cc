#include "text/utf8.h"

#include <cstdint>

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

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t consumed = 0;
    size_t length = wellFormedLength(bytes, at, &consumed);
    if (length == 0) {
      out += kReplacement;
      at += consumed;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

bool isWellFormedUtf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t consumed = 0;
    size_t length = wellFormedLength(bytes, at, &consumed);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

/// The code point of a well-formed sequence of 2 or 3 bytes at `at`, or 0.
uint32_t codePointAt(std::string_view text, size_t at, size_t length) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[at + i])); };
  if (at + length > text.size()) return 0;
  if (length == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
}

/// Whether the code point reorders, breaks or hides text on a terminal.
bool isFormatting(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

/// Bytes that may start something to escape: controls, the backslash, and the lead bytes of
/// U+0080–U+009F (C2), U+061C (D8) and U+2000–U+2FFF / U+F000–U+FFFF (E2, EF).
bool mayNeedEscape(uint8_t b) {
  return b < 0x20 || b == 0x7F || b == '\\' || b == 0xC2 || b == 0xD8 || b == 0xE2 || b == 0xEF;
}

/// `\` `letter` and `digits` lower-case hex digits of `value`, written into `buffer`.
std::string_view hexEscape(char (&buffer)[8], char letter, uint32_t value, int digits) {
  buffer[0] = '\\';
  buffer[1] = letter;
  for (int k = 0; k < digits; ++k) buffer[2 + k] = kHex[(value >> (4 * (digits - 1 - k))) & 0xF];
  return std::string_view(buffer, static_cast<size_t>(2 + digits));
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (!mayNeedEscape(b)) continue;
    size_t length = 1;
    std::string_view escape;
    char buffer[8];
    if (b == '\\') {
      escape = "\\\\";
    } else if (b < 0x80) {
      escape = hexEscape(buffer, 'x', b, 2);
    } else {
      length = b == 0xC2 || b == 0xD8 ? 2 : 3;
      uint32_t c = codePointAt(text, i, length);
      if (c >= 0x80 && c <= 0x9F) {
        escape = hexEscape(buffer, 'x', c, 2);
      } else if (isFormatting(c)) {
        escape = hexEscape(buffer, 'u', c, 4);
      } else {
        continue;
      }
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    out.append(escape);
    i += length - 1;
    plainFrom = i + 1;
  }
  out.append(text.substr(plainFrom));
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
