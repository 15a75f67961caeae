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

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escaped = [](std::string& out, unsigned value) {
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      escaped(out, b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F &&
               static_cast<uint8_t>(text[i + 1]) >= 0x80) {
      escaped(out, static_cast<uint8_t>(text[i + 1]));  // U+0080..U+009F is C2 80..C2 9F
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace parentry
