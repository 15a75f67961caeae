/*
 * Checks that copying, moving and assigning a SharedText passes on one block, and that each way of
 * building one reads back the same bytes. Sharing is compared with sameBlock, because equal text
 * would also hold for two separate blocks. Texts built from a string and texts made by uncounted
 * go through the same comparisons, so both kinds must behave alike to a reader.
 */
#include "text/shared_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace parentry {
namespace {

TEST(SharedTextTest, CopiesShareOneBlockThatLivesAsLongAsAnyOfThem) {
  std::vector<SharedText> copies;
  {
    SharedText text(std::string("/usr/libexec/a daemon"));
    for (int i = 0; i < 3; ++i) copies.push_back(text);
    SharedText moved = std::move(text);
    // The copy was made before the move, so this shows that the move hands over the block itself.
    EXPECT_TRUE(moved.sameBlock(copies[0]));
    // The moved-from state is what is checked here.
    EXPECT_TRUE(text.empty()) << "a moved-from text is empty";  // NOLINT(bugprone-use-after-move)
  }
  copies.erase(copies.begin(), copies.begin() + 2);  // the last copy holds the block alone
  EXPECT_EQ(copies[0], "/usr/libexec/a daemon");
  SharedText assigned("other");
  assigned = copies[0];
  EXPECT_TRUE(assigned.sameBlock(copies[0]));
  // Going through a reference keeps compilers from warning about a plain self-assignment.
  SharedText& same = assigned;
  assigned = same;  // to itself: the text stays
  EXPECT_EQ(assigned, "/usr/libexec/a daemon");
}

TEST(SharedTextTest, ReadsAsTheTextItHolds) {
  const std::string kLong(100000, 'l');
  static const SharedText kConstant = SharedText::uncounted("00:00:00");  // never freed
  struct Case {
    SharedText text;
    // A view is enough here: the literals and kLong outlive the table.
    std::string_view expected;
  } cases[] = {
      {SharedText(), ""},
      {SharedText(""), ""},
      {SharedText("x"), "x"},
      {SharedText(std::string("a\0b", 3)), std::string_view("a\0b", 3)},  // any bytes
      {SharedText(kLong), kLong},
      {kConstant, "00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.view(), c.expected);
    EXPECT_EQ(c.text.size(), c.expected.size());
    EXPECT_EQ(c.text.empty(), c.expected.empty());
    EXPECT_EQ(c.text.str(), std::string(c.expected));
    EXPECT_EQ(SharedText(c.text), c.text) << "a copy reads the same";
    std::ostringstream printed;
    printed << c.text;
    EXPECT_EQ(printed.str(), std::string(c.expected));
  }
  EXPECT_TRUE(SharedText("a.plist").ends_with(".plist"));
  EXPECT_TRUE(SharedText("TCP - x").starts_with("TCP"));
  EXPECT_FALSE(SharedText("a") == SharedText("b"));
}

TEST(SharedTextTest, AnUncountedTextIsSharedWithoutBeingCounted) {
  static const SharedText kConstant = SharedText::uncounted("none");
  {
    // All 1000 copies die with the inner scope, before the constant is read again below.
    std::vector<SharedText> copies(1000, kConstant);
    EXPECT_TRUE(copies.back().sameBlock(kConstant));
  }
  EXPECT_EQ(kConstant, "none") << "dropping its copies leaves it as it was";
}

}  // namespace
}  // namespace parentry
