/*
 * Pins the calendar arithmetic and the handling of the local offset to exact texts for chosen
 * instants. formatCivilTime() takes no zone and is tested alone; the other tests give a
 * FakePlatform an offset function and go through TimestampFormat. The last one runs format() and
 * iso8601() on the same offsets, so that the two cannot drift apart.
 */
#include "snapshot/timestamp_format.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace parentry {
namespace {

// Times before 1970 need division that rounds down: -1 is day -1, second 86399, where truncation
// would give day 0, second -1.
TEST(TimestampFormatTest, FormatsCivilTimes) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {-62135596801, "0000-12-31 23:59:59"},
      {-62135596800, "0001-01-01 00:00:00"},  // the year has four digits at least
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {1709251199, "2024-02-29 23:59:59"},
      {4102444800, "2100-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatCivilTime(c.seconds), c.text) << c.seconds;
}

TEST(TimestampFormatTest, UsesTheLocalOffsetAtThatInstantAndDropsFractions) {
  FakePlatform platform;
  platform.utcOffset = [](int64_t t) { return t < 1000 ? int64_t{-5 * 3600} : int64_t{19800}; };
  TimestampFormat format(platform);
  // The fraction goes before the offset is looked up: 999 still gets -5 hours, while rounding up
  // to 1000 would pick +05:30.
  EXPECT_EQ(format.format(999.999), "1969-12-31 19:16:39");
  EXPECT_EQ(format.format(1000.5), "1970-01-01 05:46:40");
  // Start times are unsigned 64-bit: even the largest gives a text, not undefined behaviour.
  EXPECT_EQ(format.format(1.8446744073709552e19).substr(0, 5), "31690");
}

// The five-digit year moves the "T" one place to the right, so its position has to be counted from
// the end of the text.
TEST(TimestampFormatTest, WritesISO8601WithTheLocalOffset) {
  FakePlatform platform;
  struct Case {
    int64_t offset, seconds;
    std::string text;
  } cases[] = {
      {0, 1700000000, "2023-11-14T22:13:20+00:00"},
      {3600, 1700000000, "2023-11-14T23:13:20+01:00"},
      {-16200, 1700000000, "2023-11-14T17:43:20-04:30"},
      {19800, 0, "1970-01-01T05:30:00+05:30"},
      {0, 253402300800, "10000-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    platform.utcOffset = [&](int64_t) { return c.offset; };
    EXPECT_EQ(TimestampFormat(platform).iso8601(c.seconds), c.text);
  }
}

// The limit of 93600 seconds is itself allowed, and is checked before rounding, so 93599 may round
// up to it. Halves go away from zero: 29 + 30 = 59 is no whole minute, 30 + 30 = 60 is one.
TEST(TimestampFormatTest, TakesOffsetsBeyondAnyZoneAsUtcAndRoundsThemToMinutes) {
  FakePlatform platform;
  struct Case {
    int64_t offset;
    std::string iso8601;  // the text timestamp is the same local time
  } cases[] = {
      {2147483647, "2023-11-14T22:13:20+00:00"},
      {-2147483648, "2023-11-14T22:13:20+00:00"},
      {93601, "2023-11-14T22:13:20+00:00"},
      {-93601, "2023-11-14T22:13:20+00:00"},
      {93600, "2023-11-16T00:13:20+26:00"},
      {-93600, "2023-11-13T20:13:20-26:00"},
      {93599, "2023-11-16T00:13:20+26:00"},
      {29, "2023-11-14T22:13:20+00:00"},
      {30, "2023-11-14T22:14:20+00:01"},
      {-29, "2023-11-14T22:13:20+00:00"},
      {-30, "2023-11-14T22:12:20-00:01"},
      {1172, "2023-11-14T22:33:20+00:20"},   // local mean time of +00:19:32
      {-5429, "2023-11-14T20:43:20-01:30"},  // -01:30:29
  };
  for (const Case& c : cases) {
    platform.utcOffset = [&](int64_t) { return c.offset; };
    TimestampFormat format(platform);
    EXPECT_EQ(format.iso8601(1700000000), c.iso8601) << c.offset;
    // The first 19 characters are the date and time of a four-digit year; without the offset and
    // the "T" they must equal format()'s text.
    std::string text = c.iso8601.substr(0, 19);
    text[10] = ' ';
    EXPECT_EQ(format.format(1700000000.5), text) << c.offset;
  }
}

}  // namespace
}  // namespace parentry
