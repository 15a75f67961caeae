// Integers written into text and read back from it, by our own code: the C++ library of
// Apple's older SDKs (Xcode 13's) marks integer std::to_chars as introduced in macOS 10.15, so
// <charconv> cannot be used at the tool's 10.13 target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parentry {

/// The most characters a 64-bit number takes in decimal, a minus sign included.
inline constexpr size_t kMaxDecimalLength = 20;

/// Writes `value` at `out` in base `base` (10 or 16; lower-case hex digits), without sign,
/// prefix or leading zeros; `out` must have room for kMaxDecimalLength characters. Returns the
/// end of what was written (no terminator).
inline char* writeUnsigned(char* out, uint64_t value, unsigned base) {
  char reversed[kMaxDecimalLength];
  size_t length = 0;
  do {
    reversed[length++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  while (length > 0) *out++ = reversed[--length];
  return out;
}

/// Appends `value` in decimal: a minus sign when it is negative, no leading zeros.
inline void appendDecimal(std::string& out, int64_t value) {
  char digits[kMaxDecimalLength];
  char* end = digits;
  auto magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *end++ = '-';
    magnitude = 0 - magnitude;  // also right for the most negative value
  }
  out.append(digits, writeUnsigned(end, magnitude, 10));
}

/// Appends `value` (not negative) in decimal, with leading zeros up to `width` characters.
inline void appendDecimal(std::string& out, int64_t value, size_t width) {
  size_t start = out.size();
  appendDecimal(out, value);
  size_t length = out.size() - start;
  if (length < width) out.insert(start, width - length, '0');
}

/// Appends `value` in lower-case hexadecimal, without prefix or leading zeros.
inline void appendHex(std::string& out, uint64_t value) {
  char digits[kMaxDecimalLength];
  out.append(digits, writeUnsigned(digits, value, 16));
}

/// The number that is the whole of `text` in decimal: digits only (leading zeros allowed; no
/// sign, space or prefix). Nothing when `text` is empty, holds anything else, or names a number
/// past UINT64_MAX.
std::optional<uint64_t> parseDecimal(std::string_view text);

/// The number that is the whole of `text` in hexadecimal, digits of either case, on the same
/// terms as parseDecimal (no "0x").
std::optional<uint64_t> parseHex(std::string_view text);

}  // namespace parentry
