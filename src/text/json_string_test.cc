#include "text/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace parentry {
namespace {

std::string jsonString(std::string_view bytes) {
  std::string out;
  appendJsonString(out, bytes);
  return out;
}

TEST(JsonStringTest, EscapesJsonsOwnAndEveryCharacterTheDisplayEscapes) {
  struct Case {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"/usr/bin/plain caf\u00e9 \u4e2d \U0001F600", "\"/usr/bin/plain caf\u00e9 \u4e2d \U0001F600\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r\x01\x1b\x1f", R"("\b\t\n\f\r\u0001\u001b\u001f")"},
      {"del\x7f c1\u0085\u009b", R"("del\u007f c1\u0085\u009b")"},
      {"bidi\u202egpj\u2066\u061c", R"("bidi\u202egpj\u2066\u061c")"},
      {"su\u2064do\u00ad\u034f\ufe0f\ufeff", R"("su\u2064do\u00ad\u034f\ufe0f\ufeff")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      // Above U+FFFF: the UTF-16 surrogate pair, as JSON has it.
      {"tag\U000E0001\U000E0072\U000E01EF", R"("tag\udb40\udc01\udb40\udc72\udb40\uddef")"},
      {"\U0001D173", R"("\ud834\udd73")"},
      // Ill-formed UTF-8: one U+FFFD for each maximal ill-formed subpart.
      {"a\xff" "b\xe2\x82" "c\xed\xa0\x80", "\"a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), c.json) << ::testing::PrintToString(c.bytes);
  }
}

TEST(JsonStringTest, AJsonReaderGetsTheTextBack) {
  std::string every;
  for (uint32_t c : {0x00u, 0x1Fu, 0x22u, 0x5Cu, 0x7Fu, 0x85u, 0xA0u, 0x2064u, 0x202Eu, 0xFFFBu,
                     0xFFFDu, 0x10000u, 0x1F600u, 0xE0001u, 0xE0FFFu, 0x10FFFFu}) {
    // The UTF-8 form of c.
    if (c < 0x80) {
      every += static_cast<char>(c);
    } else if (c < 0x800) {
      every += static_cast<char>(0xC0 | c >> 6);
      every += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      every += static_cast<char>(0xE0 | c >> 12);
      every += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      every += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      every += static_cast<char>(0xF0 | c >> 18);
      every += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      every += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      every += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  for (const std::string& text : {every, std::string("/tmp/a\x1b[2J\tb\xff\xc2")}) {
    std::string json = jsonString(text);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), decodeUtf8Lossy(text)) << json;
    // Nothing that a terminal would act on, or that would hide, is left raw in the document.
    for (size_t at = 0; at < json.size();) {
      DecodedCodePoint c = decodeCodePointAt(json, at);
      EXPECT_TRUE(c.wellFormed && !isEscapedCodePoint(c.value)) << json << " at " << at;
      at += c.length;
    }
  }
}

}  // namespace
}  // namespace parentry
