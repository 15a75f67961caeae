/*
 * Gives a fake process a launchd dump and checks which "path" lines count as an answer. Any text
 * is accepted, even one that is no file path.
 */
#include "lookups/launchd_query.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace parentry {
namespace {

// The whole key must match, so "stdout path" does not count. Nor does "path = {": its key is cut
// at the "=" and keeps the blank, giving "path ".
TEST(LaunchdQueryTest, AnswersOnlyATopLevelTextUnderPath) {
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
