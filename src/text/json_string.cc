/*
 * Writes bytes as a quoted JSON string. appendRewritten walks them once, copies the plain
 * stretches and hands each code point that needsJsonEscape picks to appendJsonEscape.
 */
#include "text/json_string.h"

#include <cstdint>

#include "text/utf8.h"

namespace parentry {
namespace {

bool needsJsonEscape(uint32_t c) { return c == '"' || c == '\\' || isEscapedCodePoint(c); }

/// JSON's escape of a code point that is not written as it is.
void appendJsonEscape(std::string& out, uint32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (c <= 0xFFFF) {
    appendHexEscape(out, 'u', c, 4);
    return;
  }
  uint32_t offset = c - 0x10000;
  appendHexEscape(out, 'u', 0xD800 + (offset >> 10), 4);
  appendHexEscape(out, 'u', 0xDC00 + (offset & 0x3FF), 4);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  appendRewritten(out, bytes, needsJsonEscape, appendJsonEscape);
  out += '"';
}

}  // namespace parentry
