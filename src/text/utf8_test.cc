#include "text/utf8.h"

#include <gtest/gtest.h>

namespace parentry {
namespace {

TEST(Utf8Test, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"/usr/bin/plain", "/usr/bin/plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xC3", "\uFFFD"},                      // cut short at the end
      {"\xE2\x82" "x", "\uFFFD" "x"},          // one replacement for the truncated sequence
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: C0 is never a lead byte
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.decoded) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(isWellFormedUtf8(c.bytes), c.bytes == c.decoded)
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Test, EscapesWhatCouldDriveTheTerminalOrReorderTheLine) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"/plain/path with spaces", "/plain/path with spaces"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      {"\u0080\u009b\u009f\u00a0\u00e9", "\\x80\\x9b\\x9f\u00a0\u00e9"},
      {"back\\slash \\x1b", "back\\\\slash \\\\x1b"},  // a literal escape stays distinct
      {"bidi\u202egpj.exe", "bidi\\u202egpj.exe"},
      {"\u061c\u200e\u200f\u202a\u202d\u2066\u2069", "\\u061c\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"in\u200bvis\u200d\u2060ible\ufeff", "in\\u200bvis\\u200d\\u2060ible\\ufeff"},
      // Neighbours of the escaped ranges, and other characters with the same lead bytes, stay.
      {"\u0600\u061d\u200a\u2010\u2027\u202f\u2065\u206a\u2061\ufefe\uffff\uFFFD\u20ac",
       "\u0600\u061d\u200a\u2010\u2027\u202f\u2065\u206a\u2061\ufefe\uffff\uFFFD\u20ac"},
      {"\u00c2\u00d8\u00e2\u00ef", "\u00c2\u00d8\u00e2\u00ef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeForDisplay(c.text), c.escaped) << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(displayBytes("a\xff\x1b"), "a\uFFFD\\x1b");
}

}  // namespace
}  // namespace parentry
