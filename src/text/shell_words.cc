#include "text/shell_words.h"

#include "text/utf8.h"

namespace parentry {
namespace {

/// The spaces beyond ASCII (general category Zs): a shell takes them as part of a word, but a
/// reader would not.
bool isWideSpace(uint32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// Whether `c` may stand unquoted in a word: no shell gives it a meaning, and it is shown as
/// it is.
bool isPlain(uint32_t c) {
  if (c >= 0x80) return !isEscapedCodePoint(c) && !isWideSpace(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool needsQuotes(std::string_view word) {
  if (word.empty()) return true;
  for (size_t at = 0; at < word.size();) {
    DecodedCodePoint c = decodeCodePointAt(word, at);
    if (!c.wellFormed || !isPlain(c.value)) return true;
    at += c.length;
  }
  return false;
}

}  // namespace

void appendShellWord(std::string& out, std::string_view word) {
  if (!needsQuotes(word)) {
    out += word;
    return;
  }
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";  // end the quotes, a quoted quote, quotes again
    } else {
      out += c;
    }
  }
  out += '\'';
}

}  // namespace parentry
