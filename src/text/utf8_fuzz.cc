// libFuzzer target: the decoder always gives well-formed UTF-8 and leaves well-formed input as
// it is; the escaped text and the JSON string are well-formed, hold no character that is to be
// escaped, and read back as exactly the decoded text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/json_string.h"
#include "text/utf8.h"

namespace {

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The value of `digits` hex digits at `at`; traps when they are not there.
uint32_t hexAt(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) __builtin_trap();
  uint32_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    char d = text[at + k];
    uint32_t nibble = d >= '0' && d <= '9'   ? static_cast<uint32_t>(d - '0')
                      : d >= 'a' && d <= 'f' ? static_cast<uint32_t>(d - 'a' + 10)
                                             : 0x100;
    if (nibble > 0xF) __builtin_trap();
    value = value << 4 | nibble;
  }
  return value;
}

/// The text that a shown form stands for: `\\`, `\xHH`, `\uHHHH` and `\UHHHHHHHH` undone.
std::string unescapeShown(std::string_view shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    if (++i == shown.size()) __builtin_trap();
    size_t digits = shown[i] == 'x' ? 2 : shown[i] == 'u' ? 4 : shown[i] == 'U' ? 8 : 0;
    if (shown[i] == '\\') {
      out += '\\';
      continue;
    }
    if (digits == 0) __builtin_trap();
    uint32_t c = hexAt(shown, i + 1, digits);
    // Only what is escaped has a form; everything else must have been shown as it is.
    if (!parentry::isEscapedCodePoint(c) || (digits == 2) != (c <= 0x9F)) __builtin_trap();
    if ((digits == 8) != (c > 0xFFFF)) __builtin_trap();
    appendUtf8(out, c);
    i += digits;
  }
  return out;
}

/// The text of a JSON string, as a JSON reader makes of it.
std::string readJsonString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') __builtin_trap();
  std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') __builtin_trap();
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i == body.size()) __builtin_trap();
    std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    if (size_t k = simple.find(body[i]); k != std::string_view::npos) {
      out += meaning[k];
      continue;
    }
    if (body[i] != 'u') __builtin_trap();
    uint32_t c = hexAt(body, i + 1, 4);
    i += 4;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') __builtin_trap();
      uint32_t low = hexAt(body, i + 3, 4);
      if (low < 0xDC00 || low > 0xDFFF) __builtin_trap();
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      __builtin_trap();
    }
    appendUtf8(out, c);
  }
  return out;
}

/// Traps unless `text` is well-formed and holds none of the code points that are escaped.
void checkNothingRaw(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    parentry::DecodedCodePoint c = parentry::decodeCodePointAt(text, at);
    if (!c.wellFormed || parentry::isEscapedCodePoint(c.value)) __builtin_trap();
    at += c.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded = parentry::decodeUtf8Lossy(bytes);
  if (!parentry::isWellFormedUtf8(decoded)) __builtin_trap();
  if (parentry::isWellFormedUtf8(bytes) != (decoded == bytes)) __builtin_trap();

  std::string shown = parentry::escapeForDisplay(decoded);
  checkNothingRaw(shown);
  if (unescapeShown(shown) != decoded) __builtin_trap();
  if (parentry::escapeForDisplay(bytes) != shown) __builtin_trap();

  std::string json;
  parentry::appendJsonString(json, bytes);
  checkNothingRaw(json);
  if (readJsonString(json) != decoded) __builtin_trap();
  return 0;
}
