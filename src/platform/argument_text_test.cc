/*
 * Tests how ArgumentText bounds a process's arguments to 4,096 bytes. The cases sit at the bound
 * or one byte off it, and check both the words that are kept and the flag that says something was
 * left out.
 */
#include "platform/argument_text.h"

#include <gtest/gtest.h>

namespace parentry {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

TEST(ArgumentTextTest, KeepsWordsUpToTheBoundEachCountedWithItsNul) {
  // With its NUL this word takes exactly 4,096 bytes.
  std::string a4095(4095, 'a');
  struct Case {
    const char* name;
    Strings words;
    Strings kept;
    bool cut;
  } cases[] = {
      {"none", {}, {}, false},
      {"empty ones", {"", "", "x"}, {"", "", "x"}, false},
      {"exactly the bound", {a4095}, {a4095}, false},
      {"one byte more: the word is cut", {a4095 + "b"}, {a4095.substr(0, 4095)}, true},
      {"the next word does not fit", {a4095, "b"}, {a4095}, true},
      {"4,096 empty ones fit", Strings(4096, ""), Strings(4096, ""), false},
      {"half a million do not", Strings(524288, ""), Strings(4096, ""), true},
      {"a megabyte", {std::string(1 << 20, 'z')}, {std::string(4095, 'z')}, true},
  };
  for (const Case& c : cases) {
    ArgumentText text = ArgumentText::of(c.words);
    EXPECT_EQ(text.words(), c.kept) << c.name;
    EXPECT_EQ(text.cut, c.cut) << c.name;
    EXPECT_LE(text.text.size(), kArgumentBytes) << c.name;
  }
}

TEST(ArgumentTextTest, ACutLeavesNoCharacterHalfAndOtherBytesAsTheyAre) {
  // After these 4,093 bytes two more fit before the closing NUL. In the first case "b" takes one,
  // and the lead byte of "é" alone would take the other, so it goes.
  std::string start(4093, 'a');
  // "é" (2 bytes) across the bound: left out whole; a stray byte stays.
  EXPECT_EQ(ArgumentText::of({start + "b\xc3\xa9"}).words(), Strings{start + "b"});
  EXPECT_EQ(ArgumentText::of({start + "\xc3\xa9z"}).words(), Strings{start + "\xc3\xa9"});
  EXPECT_EQ(ArgumentText::of({start + "\xe2\x82\xac"}).words(), Strings{start});
  // Two 0xff bytes fit, but the last looks like the start of a four-byte sequence and is dropped;
  // the one before it is not examined.
  EXPECT_EQ(ArgumentText::of({start + "\xff\xff\xff"}).words(), Strings{start + "\xff"});
}

TEST(ArgumentTextTest, ATextTheBackendCutIsSaidToBeCut) {
  // The s suffix keeps the NULs inside the literals. The last argument gains its missing NUL,
  // which does not count as a cut.
  EXPECT_EQ(ArgumentText::bounded("a\0b"s), (ArgumentText{"a\0b\0"s, false}));
  EXPECT_EQ(ArgumentText::bounded("a\0"s, true), (ArgumentText{"a\0"s, true}));
  EXPECT_EQ(ArgumentText::bounded(""), (ArgumentText{"", false}));
}

}  // namespace
}  // namespace parentry
