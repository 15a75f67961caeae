/*
 * Runs the parsers on lines built by statLine() and on lines written out by hand where a field
 * must be missing, out of range or oddly placed. The expected values pin the limits: the last ")"
 * ends the name, 32 bits hold the flags, 64 bits a decimal.
 */
#include "platform/linux/procfs/stat_line.h"

#include <gtest/gtest.h>

#include "testing/fixture_text.h"
#include "text/decimal.h"

namespace parentry {
namespace {

TEST(StatLineTest, ParsesStatLines) {
  EXPECT_EQ(parseStatLine(statLine(5, ") (", 3, 77))->ppid, 3u);
  EXPECT_EQ(parseStatLine(statLine(5, "x) S 9 9 9", 3, 77))->startTicks, 77u);
  EXPECT_EQ(parseStatLine(statLine(5, "a\nb", 3, 77))->state, 'S');
  // Ends at field 5, so the flags and all that follows are missing.
  EXPECT_FALSE(parseStatLine("5 (x) S 3 4"));
  EXPECT_FALSE(parseStatLine("5 x S 3"));
  EXPECT_FALSE(parseStatLine(statLine(5, "x", -3, 7)));
}

TEST(StatLineTest, ReadsTheNameFlagsAndThreadsAndTellsWhetherTheTaskRuns) {
  std::optional<StatFields> kernel =
      parseStatLine(statLine(2, "kworker/0:1-events", 0, 5, 'I', kTaskKernelThread, 1));
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->name, "kworker/0:1-events");
  EXPECT_EQ(kernel->flags, kTaskKernelThread);
  EXPECT_EQ(kernel->threads, 1u);
  EXPECT_EQ(parseStatLine(statLine(5, "a) (b", 1, 5, 'S', 0, 7))->name, "a) (b");
  EXPECT_EQ(parseStatLine(statLine(5, "x", 1, 5, 'S', 0, 7))->threads, 7u);
  // With a ")" but no "(" the fields still parse. From the parent on, field n holds n - 1, so 21
  // is the start time, the last field needed.
  EXPECT_EQ(parseStatLine("5 x) S 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21")->name, "");
  struct Case {
    char state;
    uint32_t flags;
    bool running;
  } cases[] = {
      {'R', 0, true},  {'S', 0, true}, {'D', kTaskKernelThread, true}, {'R', kTaskExiting, false},
      {'Z', 0, false}, {'X', 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseStatLine(statLine(5, "x", 1, 5, c.state, c.flags))->running(), c.running)
        << c.state << " " << c.flags;
  }
  // The line is long enough; only field 9, the flags, is one above the largest 32-bit value.
  EXPECT_FALSE(parseStatLine("5 (x) S 1 2 3 4 5 4294967296 7 8 9 10 11 12 13 14 15 16 17 18 19"));
}

TEST(StatLineTest, ParsesTheBootTimeAndDecimals) {
  EXPECT_EQ(parseBootTime("cpu 1\nbtime 42\n"), 42u);
  EXPECT_EQ(parseBootTime("btime 42"), 42u);
  EXPECT_FALSE(parseBootTime("cpu 1\nbtimex 42\n"));
  // The key counts only at the very start of a line.
  EXPECT_FALSE(parseBootTime("cpu 1\n btime 42\n"));
  EXPECT_FALSE(parseDecimal("18446744073709551616"));
  EXPECT_EQ(parseDecimal("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parseDecimal(""));
  EXPECT_FALSE(parseDecimal("+1"));
  EXPECT_FALSE(parseDecimal("12 "));
}

TEST(StatLineTest, ReadsFieldsAndLinesOneAtATime) {
  std::string_view text = "  a b\nc";
  EXPECT_EQ(nextField(text), "a");
  EXPECT_EQ(nextField(text), "b");
  EXPECT_EQ(text, "\nc");
  // nextField() left the newline in place, so this call takes the empty rest of the first line and
  // steps past it.
  EXPECT_EQ(nextLine(text), "");
  EXPECT_EQ(nextLine(text), "c");
  EXPECT_EQ(text, "");
  EXPECT_EQ(nextField(text), "");
}

}  // namespace
}  // namespace parentry
