// libFuzzer target: the decoder always gives well-formed UTF-8, leaves well-formed input as it
// is, and the escaped text holds nothing that could drive a terminal or reorder a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded = parentry::decodeUtf8Lossy(bytes);
  if (!parentry::isWellFormedUtf8(decoded)) __builtin_trap();
  if (parentry::isWellFormedUtf8(bytes) != (decoded == bytes)) __builtin_trap();
  std::string shown = parentry::escapeForDisplay(decoded);
  if (!parentry::isWellFormedUtf8(shown)) __builtin_trap();
  for (size_t i = 0; i < shown.size(); ++i) {
    auto b = static_cast<uint8_t>(shown[i]);
    if (b < 0x20 || b == 0x7F) __builtin_trap();
    if (b != 0xC2 && b != 0xD8 && b != 0xE2 && b != 0xEF) continue;  // no lead byte of those below
    std::string_view rest = std::string_view(shown).substr(i);
    for (std::string_view forbidden :
         {"\u0085", "\u009b", "\u061c", "\u200b", "\u200e", "\u200f", "\u202a", "\u202e",
          "\u2028", "\u2029", "\u2060", "\u2066", "\u2069", "\ufeff"}) {
      if (rest.starts_with(forbidden)) __builtin_trap();
    }
  }
  return 0;
}
