/*
 * Checks the decoding of ill-formed UTF-8, the escaping of text for display, and the table of code
 * point ranges to be escaped. The first three tests compare rows of input with the exact text
 * expected back. The last two check the table itself: first its shape, then its content, code
 * point by code point, against the Unicode data files installed on the machine. UnicodeData reads
 * those files into one flag per code point, and the comparison is skipped where they are missing
 * or of another version than the table.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "text/escape_table.h"

namespace parentry {
namespace {

TEST(Utf8Test, ReplacesEachMaximalIllFormedSubpart) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be one escape, not the byte FF and a "b". The row with a NUL gives its length, since a
  // string built from a plain literal would end at the NUL.
  struct Case {
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"/usr/bin/plain", "/usr/bin/plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3", "\uFFFD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},                                   // one replacement for the truncated sequence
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
    // Replacement alters a row exactly when it holds ill-formed bytes, so the expected text also
    // gives the expected verdict: "\xC3" turns into U+FFFD, differs from its input, and must be
    // reported as not well-formed.
    EXPECT_EQ(isWellFormedUtf8(c.bytes), c.bytes == c.decoded) << ::testing::PrintToString(c.bytes);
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
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"in\u200bvis\u200d\u2060ible\ufeff", "in\\u200bvis\\u200d\\u2060ible\\ufeff"},
      {"\u00c2\u00d8\u00e2\u00ef\u00f3", "\u00c2\u00d8\u00e2\u00ef\u00f3"},
      {"su\u2064do", "su\\u2064do"},
      // Above U+FFFF: eight digits, so that the form is never read as \u plus text.
      {"ro\U000E006Fot\U000E0001", "ro\\U000e006fot\\U000e0001"},
      {"\\U000e0001", "\\\\U000e0001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeForDisplay(c.text), c.escaped) << ::testing::PrintToString(c.text);
  }
  // Raw bytes go through both steps: FF is first replaced by U+FFFD, which is then shown as it is,
  // while the escape character comes out as \x1b.
  EXPECT_EQ(displayBytes("a\xff\x1b"), "a\uFFFD\\x1b");
  // Outside the contract all the same: no raw ill-formed byte ever reaches the terminal.
  EXPECT_EQ(escapeForDisplay("a\x9b"
                             "b\xe2\x80"),
            "a\uFFFD"
            "b\uFFFD");
}

TEST(Utf8Test, EscapesEveryClassOfTheUnicodeDataAndNotItsNeighbours) {
  struct Case {
    // Names the row in a failure message, because much of the text under test is invisible when
    // printed.
    const char* what;
    std::string text;
    // Equal to `text` in the last rows, which hold code points that must pass unchanged. Many sit
    // right beside an escaped one, so a range that is one too long is caught: U+034E and U+0350
    // enclose the escaped U+034F.
    std::string escaped;
  } cases[] = {
      {"Cc", "\u0085", "\\x85"},
      {"Cf", "\u00ad\u0600\u061c\u06dd\u180e\u200b\u2061\u2064\u206a\u206f\ufeff",
       "\\u00ad\\u0600\\u061c\\u06dd\\u180e\\u200b\\u2061\\u2064\\u206a\\u206f\\ufeff"},
      {"Cf: interlinear annotation", "\ufff9\ufffa\ufffb", "\\ufff9\\ufffa\\ufffb"},
      {"Cf above U+FFFF", "\U000110BD\U0001BCA0\U0001D173\U000E0001\U000E0020\U000E007F",
       "\\U000110bd\\U0001bca0\\U0001d173\\U000e0001\\U000e0020\\U000e007f"},
      {"Zl, Zp", "\u2028\u2029", "\\u2028\\u2029"},
      {"Bidi_Control", "\u200e\u200f\u202a\u202e\u2066\u2069",
       "\\u200e\\u200f\\u202a\\u202e\\u2066\\u2069"},
      {"Default_Ignorable: marks and letters", "\u034f\u115f\u1160\u17b4\u180b\u180f\u3164\uffa0",
       "\\u034f\\u115f\\u1160\\u17b4\\u180b\\u180f\\u3164\\uffa0"},
      {"Default_Ignorable: variation selectors", "\ufe00\ufe0f\U000E0100\U000E01EF",
       "\\ufe00\\ufe0f\\U000e0100\\U000e01ef"},
      {"Default_Ignorable: unassigned", "\u2065\ufff0\ufff8\U000E0000\U000E0FFF",
       "\\u2065\\ufff0\\ufff8\\U000e0000\\U000e0fff"},
      {"neighbours", "\u00a0\u00ac\u00ae\u034e\u0350\u05ff\u0606\u061b\u061d\u200a\u2010",
       "\u00a0\u00ac\u00ae\u034e\u0350\u05ff\u0606\u061b\u061d\u200a\u2010"},
      {"more neighbours", "\u2027\u202f\u2070\u3163\u3165\ufdff\ufe10\ufefe\ufffc\ufffd\uffff",
       "\u2027\u202f\u2070\u3163\u3165\ufdff\ufe10\ufefe\ufffc\ufffd\uffff"},
      {"emoji, CJK, private use", "\U0001F600\u2764\u4e2d\U00020000\ue000\U000F0000\U0010FFFF",
       "\U0001F600\u2764\u4e2d\U00020000\ue000\U000F0000\U0010FFFF"},
      {"around the tags", "\U000DFFFF\U000E1000", "\U000DFFFF\U000E1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForDisplay(c.text), c.escaped) << c.what;
}

TEST(Utf8Test, TheTableIsSortedDisjointAndMerged) {
  for (size_t i = 0; i < kEscapedCodePoints.size(); ++i) {
    EXPECT_LE(kEscapedCodePoints[i].first, kEscapedCodePoints[i].last) << i;
    EXPECT_LE(kEscapedCodePoints[i].last, 0x10FFFFu) << i;
    if (i == 0) continue;
    // The + 1 also rejects ranges that merely touch: after 10..20, a range starting at 21 fails
    // because it should have been merged, and one starting at 22 passes.
    EXPECT_GT(kEscapedCodePoints[i].first, kEscapedCodePoints[i - 1].last + 1) << i;
  }
}

/// Code points of the Unicode Character Database's data files, as the escaper's contract names
/// them; read here independently of the generator.
class UnicodeData {
 public:
  static constexpr const char* kDirectory = "/usr/share/unicode";

  // One flag for each code point from 0 to 0x10FFFF, all unset; addCategories() and addProperty()
  // only ever set flags, so their results add up in any order.
  UnicodeData() : escaped_(0x110000, false) {}

  /// The version on the first line of DerivedCoreProperties.txt, or "" when it is missing.
  static std::string version() {
    std::ifstream in(std::string(kDirectory) + "/DerivedCoreProperties.txt");
    std::string line;
    // When the file cannot be opened the read fails and `line` stays empty, so no dash is found
    // below and the result is "".
    std::getline(in, line);  // "# DerivedCoreProperties-15.0.0.txt"
    // In the sample line the dash is at 23 and ".txt" at 30, so the 6 characters from 24 on are
    // taken: "15.0.0". Searching for ".txt" rather than a dot matters, as the version has dots of
    // its own.
    size_t dash = line.rfind('-'), dot = line.rfind(".txt");
    if (dash == std::string::npos || dot == std::string::npos || dot < dash) return "";
    return line.substr(dash + 1, dot - dash - 1);
  }

  /// Marks the code points of general category Cc, Cf, Zl or Zp; false when the file is missing.
  bool addCategories() {
    std::ifstream in(std::string(kDirectory) + "/UnicodeData.txt");
    uint32_t rangeStart = 0;
    bool inRange = false;
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      std::vector<std::string> fields = split(line, ';');
      // A blank line splits into no fields and must be passed over here, since hex() throws on
      // text without digits.
      if (fields.size() < 3) continue;
      uint32_t code = hex(fields[0]);
      // A large block is written as two lines, one for each end. The first only records where the
      // block starts; the second marks the whole of it, by its own category.
      if (fields[1].ends_with(", First>")) {
        rangeStart = code;
        inRange = true;
        continue;
      }
      uint32_t first = inRange && fields[1].ends_with(", Last>") ? rangeStart : code;
      inRange = false;
      const std::string& category = fields[2];
      if (category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp") {
        mark(first, code);
      }
      any = true;
    }
    return any;
  }

  /// Marks the code points that `file` lists with `property`; false when it lists none.
  bool addProperty(const std::string& file, const std::string& property) {
    std::ifstream in(std::string(kDirectory) + "/" + file);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      // Without a '#', find() gives npos and substr() keeps the whole line.
      std::vector<std::string> fields = split(line.substr(0, line.find('#')), ';');
      if (fields.size() != 2 || trim(fields[1]) != property) continue;
      std::string range = trim(fields[0]);
      // For "202A..202E" the dots are at 4, so the ends are read from "202A" and from position 6,
      // "202E". A single code point has no dots: substr(0, npos) is then all of it, and it serves
      // as both ends.
      size_t dots = range.find("..");
      uint32_t first = hex(range.substr(0, dots));
      mark(first, dots == std::string::npos ? first : hex(range.substr(dots + 2)));
      any = true;
    }
    return any;
  }

  // `c` must be at most 0x10FFFF, as the index is not checked.
  bool escaped(uint32_t c) const { return escaped_[c]; }

 private:
  // Empty fields in the middle are kept, so positions hold, but one after a final separator is
  // dropped: "a;;b" gives three fields, "a;" gives one.
  static std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
    return fields;
  }
  static std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
  }
  static uint32_t hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  }
  // Both ends are included, and `last` must stay below 0x110000 because the index is not checked.
  void mark(uint32_t first, uint32_t last) {
    for (uint32_t c = first; c <= last; ++c) escaped_[c] = true;
  }

  std::vector<bool> escaped_;
};

TEST(Utf8Test, TheTableIsTheInstalledUnicodeCharacterDatabase) {
  std::string installed = UnicodeData::version();
  if (installed.empty()) {
    GTEST_SKIP() << "no Unicode Character Database in " << UnicodeData::kDirectory
                 << " (Debian: unicode-data)";
  }
  if (installed != kEscapeTableUnicodeVersion) {
    GTEST_SKIP() << "the table is from Unicode " << kEscapeTableUnicodeVersion << ", "
                 << UnicodeData::kDirectory << " holds " << installed
                 << ": run scripts/gen-escape-table.py to follow it";
  }
  UnicodeData data;
  // Each source has to yield something before the comparison starts; otherwise an unreadable file
  // would show up as a run of wrong table entries.
  ASSERT_TRUE(data.addCategories());
  ASSERT_TRUE(data.addProperty("PropList.txt", "Bidi_Control"));
  ASSERT_TRUE(data.addProperty("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point"));
  // Stops after ten differences, so that a table that is wrong throughout does not flood the
  // output.
  int wrong = 0;
  for (uint32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
    // Differences count both ways: a code point the table lacks and one it has without cause.
    if (isEscapedCodePoint(c) == data.escaped(c)) continue;
    ADD_FAILURE() << "U+" << std::hex << c << (data.escaped(c) ? " is not escaped" : " is escaped");
    ++wrong;
  }
}

}  // namespace
}  // namespace parentry
