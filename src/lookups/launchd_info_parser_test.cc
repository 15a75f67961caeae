#include "lookups/launchd_info_parser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lookups/launchd_query.h"
#include "testing/fake_platform.h"

namespace parentry {
namespace {

/// A dictionary as one sorted text: key=text, key=#count, key={...}.
std::string show(const LaunchdDictionary& dictionary) {
  std::vector<std::string> items;
  for (const auto& [key, value] : dictionary.entries) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      items.push_back("[" + key + "]=" + *text);
    } else if (const auto* count = std::get_if<int64_t>(&value)) {
      items.push_back("[" + key + "]=#" + std::to_string(*count));
    } else {
      items.push_back("[" + key + "]={" + show(*std::get<std::unique_ptr<LaunchdDictionary>>(value)) + "}");
    }
  }
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

TEST(LaunchdInfoParserTest, CutsLinesKeysAndValuesByItsRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string parsed;
  } cases[] = {
      {"empty", "", ""},
      {"one line", "path = /a.plist", ""},
      {"heading, entry, close",
       "com.x = {\n\tpath = /Library/LaunchDaemons/x.plist\n}\n", "[path]=/Library/LaunchDaemons/x.plist"},
      {"leading separator makes line 0 empty", "\npath = /a.plist\n", "[path]=/a.plist"},
      {"nested block keeps the blank before =",
       "h = {\n\targuments = {\n\t\t/usr/bin/x\n\t\t-v\n\t\t-v\n\t}\n}\n",
       "[arguments ]={[-v]=#2 [/usr/bin/x]=#0}"},
      {"= directly after the key", "h = {\n\tenv={\n\t\tA => 1\n\t}\n}", "[env]={[A]=1}"},
      {"=> entry inside a nested block",
       "h = {\n\tenvironment = {\n\t\tpath => /bin\n\t}\n}\n", "[environment ]={[path]=/bin}"},
      {"later entry replaces earlier", "h = {\n\tpath = /a\n\tpath = /b.plist\n}", "[path]=/b.plist"},
      {"bare lines ignored at the top", "h = {\n\tbare\n\tk = v\n}", "[k]=v"},
      {"middle pieces lost", "h = {\n\ta = b = c = d\n}", "[a]=d"},
      {"overlapping separators split left to right", "h = {\n\tpath = = /x.plist\n}",
       "[path]== /x.plist"},
      {"=> split left to right", "h = {\n\tk => => v\n}", "[k]==> v"},
      {"=> tested before =", "h = {\n\ta = b => c\n}", "[a = b]=c"},
      {"line ending in { opens a block", "h = {\n\tx => y {\n\t}\n}", "[x ]={}"},
      {"two spaces keep one blank", "h = {\n\tkey  = v\n}", "[key ]=v"},
      {"trailing = is no entry", "h = {\n\tk =\n\tb = {\n\t\tq =\n\t}\n}", "[b ]={[q =]=#0}"},
      {"not exactly } closes nothing", "h = {\n\tb = {\n\t};\n\tk = v\n}\n", "[b ]={[k]=v [};]=#0}"},
      {"after the stack empties nothing counts",
       "h = {\n\tk = v\n}\nlate = x\nb = {\n}\n}\n", "[k]=v"},
      {"empty key opens nothing", "h = {\n\t= {\n\t}\n\tk = v\n}", ""},
      {"a line starting with = is no entry", "h = {\n\t = v\n\tk = w\n}", "[k]=w"},
      {"tabs and no-break spaces trimmed", "h = {\n\u00a0\t path = /x.plist\u3000\t\n}", "[path]=/x.plist"},
      {"CR LF gives an empty line between", "h = {\r\n\tpath = /a\r\n}\r\n", "[path]=/a"},
      {"Unicode line separators", "h = {\u2028a = 1\u2029b = 2\u0085c = 3\x0b" "d = 4\x0c}", "[a]=1 [b]=2 [c]=3 [d]=4"},
      {"repeated bare line keeps the count at repetition",
       "h = {\n\tb = {\n\t\tx\n\t\ty\n\t\tx\n\t}\n}", "[b ]={[x]=#2 [y]=#1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse(c.text)), c.parsed) << c.name;
  EXPECT_EQ(show(parse(std::nullopt)), "");
}

TEST(LaunchdInfoParserTest, TheQueryAnswersOnlyATopLevelTextUnderPath) {
  struct Case {
    std::optional<std::string> dump;
    std::optional<std::string> answer;
  } cases[] = {
      {"user/501/com.x = {\n\tpath = /Users/a/Library/LaunchAgents/x.plist\n}\n",
       "/Users/a/Library/LaunchAgents/x.plist"},
      {"h = {\n\tpath = (submitted by smd.1234)\n}", "(submitted by smd.1234)"},
      {"h = {\n\tstdout path = /tmp/log\n}", std::nullopt},
      {"h = {\n\tinner = {\n\t\tpath = /x.plist\n\t}\n}", std::nullopt},
      {"h = {\n\tpath = {\n\t}\n}", std::nullopt},
      {"h = {\n\tpath = /x\xff.plist\n}", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.add({.pid = 5, .launchdDump = c.dump});
    EXPECT_EQ(getSubmittedByPlist(platform, 5), c.answer) << c.dump.value_or("<none>");
  }
}

}  // namespace
}  // namespace parentry
