#include "snapshot/timestamp_format.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"

namespace parentry {
namespace {

TEST(TimestampFormatTest, FormatsCivilTimes) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {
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
  EXPECT_EQ(format.format(999.999), "1969-12-31 19:16:39");
  EXPECT_EQ(format.format(1000.5), "1970-01-01 05:46:40");
  // Start times are unsigned 64-bit: even the largest gives a text, not undefined behaviour.
  EXPECT_EQ(format.format(1.8446744073709552e19).substr(0, 5), "31690");
}

}  // namespace
}  // namespace parentry
