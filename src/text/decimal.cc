#include "text/decimal.h"

namespace parentry {
namespace {

/// The value of one digit of any base up to 16; 16 for a character that is none.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

std::optional<uint64_t> parseUnsigned(std::string_view text, unsigned base) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit = digitValue(c);
    // Past UINT64_MAX is told by the overflow itself: no division for every digit.
    if (digit >= base || __builtin_mul_overflow(value, base, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::optional<uint64_t> parseDecimal(std::string_view text) { return parseUnsigned(text, 10); }

std::optional<uint64_t> parseHex(std::string_view text) { return parseUnsigned(text, 16); }

}  // namespace parentry
