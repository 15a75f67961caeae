/*
 * Parses short dumps and compares each result, flattened by show() into one line of text, with the
 * line expected. The flattening marks texts, positions and nested blocks differently, so a value
 * stored as the wrong kind fails as well as a wrong value. The table drives one parse per row.
 */
#include "lookups/launchd_info_parser.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace parentry {
namespace {

/// A dictionary as one sorted text: key=text, key=#count, key={...}.
std::string show(const LaunchdDictionary& dictionary) {
  std::vector<std::string> items;
  for (const auto& [key, value] : dictionary.entries) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      // The brackets make blanks in a key visible: "arguments = {" is cut at its "=", so its key
      // keeps the blank and shows as [arguments ].
      items.push_back("[" + key + "]=" + *text);
    } else if (const auto* count = std::get_if<int64_t>(&value)) {
      // The # sets a position apart from a text of digits: "x = 2" shows as [x]=2, a bare line
      // stored when two entries exist as #2.
      items.push_back("[" + key + "]=#" + std::to_string(*count));
    } else {
      items.push_back("[" + key + "]={" +
                      show(*std::get<std::unique_ptr<LaunchdDictionary>>(value)) + "}");
    }
  }
  // The entries come from an unordered map, whose order is unspecified; without sorting, the
  // comparison could fail on equal dictionaries. Nested blocks are sorted by their own call.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

TEST(LaunchdInfoParserTest, CutsLinesKeysAndValuesByItsRules) {
  // The tab and every space separator (Unicode category Zs).
  const std::string blanks =
      "\t\u0020\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
      "\u202F\u205F\u3000";
  struct Case {
    const char* name;
    std::string text;
    std::string parsed;
  } cases[] = {
      {"empty", "", ""},
      {"one line", "path = /a.plist", ""},
      {"heading, entry, close", "com.x = {\n\tpath = /Library/LaunchDaemons/x.plist\n}\n",
       "[path]=/Library/LaunchDaemons/x.plist"},
      {"leading separator makes line 0 empty", "\npath = /a.plist\n", "[path]=/a.plist"},
      {"nested block keeps the blank before =",
       "h = {\n\targuments = {\n\t\t/usr/bin/x\n\t\t-v\n\t\t-v\n\t}\n}\n",
       "[arguments ]={[-v]=#2 [/usr/bin/x]=#0}"},
      {"= directly after the key", "h = {\n\tenv={\n\t\tA => 1\n\t}\n}", "[env]={[A]=1}"},
      {"=> entry inside a nested block", "h = {\n\tenvironment = {\n\t\tpath => /bin\n\t}\n}\n",
       "[environment ]={[path]=/bin}"},
      {"later entry replaces earlier", "h = {\n\tpath = /a\n\tpath = /b.plist\n}",
       "[path]=/b.plist"},
      {"bare lines ignored at the top", "h = {\n\tbare\n\tk = v\n}", "[k]=v"},
      {"middle pieces lost", "h = {\n\ta = b = c = d\n}", "[a]=d"},
      {"overlapping separators split left to right", "h = {\n\tpath = = /x.plist\n}",
       "[path]== /x.plist"},
      {"=> split left to right", "h = {\n\tk => => v\n}", "[k]==> v"},
      {"=> tested before =", "h = {\n\ta = b => c\n}", "[a = b]=c"},
      {"line ending in { opens a block", "h = {\n\tx => y {\n\t}\n}", "[x ]={}"},
      {"an opening line's key ends at its first =", "h = {\n\tk = v = {\n\t\tx => 1\n\t}\n}",
       "[k ]={[x]=1}"},
      {"two spaces keep one blank", "h = {\n\tkey  = v\n}", "[key ]=v"},
      {"trailing = is no entry", "h = {\n\tk =\n\tb = {\n\t\tq =\n\t}\n}", "[b ]={[q =]=#0}"},
      {"not exactly } closes nothing", "h = {\n\tb = {\n\t};\n\tk = v\n}\n",
       "[b ]={[k]=v [};]=#0}"},
      {"after the stack empties nothing counts", "h = {\n\tk = v\n}\nlate = x\nb = {\n}\n}\n",
       "[k]=v"},
      {"empty key opens nothing", "h = {\n\t= {\n\t}\n\tk = v\n}", ""},
      {"a line starting with = is no entry", "h = {\n\t = v\n\tk = w\n}", "[k]=w"},
      {"tabs and no-break spaces trimmed", "h = {\n\u00a0\t path = /x.plist\u3000\t\n}",
       "[path]=/x.plist"},
      {"every space separator trimmed", "h = {\n" + blanks + "path = /x.plist" + blanks + "\n}",
       "[path]=/x.plist"},
      {"format characters are no blanks", "h = {\n\u200Bpath = /x\u180E\n}",
       "[\u200Bpath]=/x\u180E"},
      {"CR LF gives an empty line between", "h = {\r\n\tpath = /a\r\n}\r\n", "[path]=/a"},
      {"Unicode line separators",
       "h = {\u2028a = 1\u2029b = 2\u0085c = 3\x0b"
       "d = 4\x0c}",
       "[a]=1 [b]=2 [c]=3 [d]=4"},
      {"repeated bare line keeps the count at repetition",
       "h = {\n\tb = {\n\t\tx\n\t\ty\n\t\tx\n\t}\n}", "[b ]={[x]=#2 [y]=#1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse(c.text)), c.parsed) << c.name;
  // An absent text returns before any line is cut, a path the empty string in the table does not
  // take.
  EXPECT_EQ(show(parse(std::nullopt)), "");
}

}  // namespace
}  // namespace parentry
