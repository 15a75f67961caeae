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
      {"/usr/bin/plain caf\u00e9 \u4e2d \U0001F600",
       "\"/usr/bin/plain caf\u00e9 \u4e2d \U0001F600\""},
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
      {"a\xff"
       "b\xe2\x82"
       "c\xed\xa0\x80",
       "\"a\uFFFD"
       "b\uFFFD"
       "c\uFFFD\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), c.json) << ::testing::PrintToString(c.bytes);
  }
}

TEST(JsonStringTest, AJsonReaderGetsTheTextBack) {
  // A character of each kind: JSON's own, the escaped set below and above U+FFFF, and others.
  const std::string every = std::string("\0\x1f\"\\\x7f", 5) +
                            "\u0085\u00a0\u2064\u202e\ufffb\ufffd\U00010000\U0001F600"
                            "\U000E0001\U000E0FFF\U0010FFFF";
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
