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

TEST(Utf8Test, EscapesC0DelAndC1Controls) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"/plain/path with spaces", "/plain/path with spaces"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      {"\u0080\u009b\u009f\u00a0\u00e9", "\\x80\\x9b\\x9f\u00a0\u00e9"},
      {"\u2028\uFFFD", "\u2028\uFFFD"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.text), c.escaped);
}

}  // namespace
}  // namespace parentry
