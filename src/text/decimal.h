// Numbers written into text without a detour through a temporary string.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace parentry {

/// Appends `value` in decimal.
inline void appendDecimal(std::string& out, int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

/// Appends `value` in decimal, with leading zeros up to `width` characters.
inline void appendDecimal(std::string& out, int64_t value, size_t width) {
  size_t start = out.size();
  appendDecimal(out, value);
  size_t length = out.size() - start;
  if (length < width) out.insert(start, width - length, '0');
}

}  // namespace parentry
