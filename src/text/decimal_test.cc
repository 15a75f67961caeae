/*
 * Checks the integer writers and readers against tables of edge cases and then, except on Apple,
 * the unpadded writers and the parsers against std::to_chars and std::from_chars over many
 * generated inputs. The small helpers give both sides the same shape, a string or an optional, so
 * that results compare directly. The generator starts from a fixed seed, so a failure comes back
 * on the next run.
 */
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>
#if !defined(__APPLE__)
#include <charconv>
#include <system_error>
#endif

namespace parentry {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUnsignedMax = std::numeric_limits<uint64_t>::max();

std::string decimal(int64_t value) {
  std::string text;
  appendDecimal(text, value);
  return text;
}

std::string hex(uint64_t value) {
  std::string text;
  appendHex(text, value);
  return text;
}

TEST(DecimalTest, WritesTheEdgesOfEveryWidth) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {99, "99"},
      {100, "100"},
      {65535, "65535"},
      {2147483647, "2147483647"},
      {-2147483648LL, "-2147483648"},
      {4294967296LL, "4294967296"},
      {999999999999999999LL, "999999999999999999"},
      {1000000000000000000LL, "1000000000000000000"},
      {kMax, "9223372036854775807"},
      {kMin + 1, "-9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal(c.value), c.text) << c.value;
    // Text already in the string must survive, so the number is also written behind a prefix.
    std::string after = "x=";
    appendDecimal(after, c.value);
    EXPECT_EQ(after, std::string("x=") + c.text) << "appends";
  }
  // The minimum is a minus sign and 19 digits, 20 characters, so it fills the writers' buffer
  // exactly.
  EXPECT_EQ(decimal(kMin).size(), kMaxDecimalLength);
}

// The width is a minimum: 12345 at width 2 stays whole. The "T" in front shows where the zeros go:
// 7 at width 4 must give "T0007", not "000T7".
TEST(DecimalTest, PadsWithZerosToTheWidth) {
  struct Case {
    int64_t value;
    size_t width;
    const char* text;
  } cases[] = {
      {0, 2, "00"},      {5, 2, "05"},        {59, 2, "59"}, {7, 4, "0007"},
      {2024, 4, "2024"}, {12345, 2, "12345"}, {3, 0, "3"},   {0, 1, "0"},
  };
  for (const Case& c : cases) {
    std::string text = "T";
    appendDecimal(text, c.value, c.width);
    EXPECT_EQ(text, std::string("T") + c.text) << c.value << " to " << c.width;
  }
}

TEST(DecimalTest, WritesHexInLowerCase) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "a"},
      {15, "f"},
      {16, "10"},
      {0xffff, "ffff"},
      {0x2001, "2001"},
      {0xdb8, "db8"},
      {0xffffffffULL, "ffffffff"},
      {0x100000000ULL, "100000000"},
      {kUnsignedMax, "ffffffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.value), c.text) << c.value;
}

// Each text is read in both bases, so "42" is 42 and 0x42. 18446744073709551615 is the largest
// value; ending in 6 it still passes the multiplication, as 18446744073709551610 fits, and
// overflows in the addition. 184467440737095516150 overflows in the multiplication. Length alone
// is no limit: thirty zeros and a 1 read as 1. The text with an embedded NUL is built with its
// length, or it would end before that character.
TEST(DecimalTest, ReadsOnlyAWholeNumberThatFits) {
  struct Case {
    std::string text;
    std::optional<uint64_t> decimal;
    std::optional<uint64_t> hex;
  } cases[] = {
      {"0", 0, 0},
      {"00", 0, 0},
      {"007", 7, 7},
      {"42", 42, 0x42},
      {"18446744073709551615", kUnsignedMax, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"184467440737095516150", std::nullopt, std::nullopt},
      {std::string(30, '0') + "1", 1, 1},
      {"ffffffffffffffff", std::nullopt, kUnsignedMax},
      {"FFFFFFFFFFFFFFFF", std::nullopt, kUnsignedMax},
      {"10000000000000000", 10000000000000000ULL, std::nullopt},
      {"0100007F", std::nullopt, 0x0100007F},
      {"aBcD", std::nullopt, 0xabcd},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1\n", std::nullopt, std::nullopt},
      {"0x1", std::nullopt, std::nullopt},
      {"1g", std::nullopt, std::nullopt},
      {std::string("1\0", 2), std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // an Arabic-Indic digit one
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, which makes texts with a newline or NUL readable
    // in a failure.
    EXPECT_EQ(parseDecimal(c.text), c.decimal) << ::testing::PrintToString(c.text);
    EXPECT_EQ(parseHex(c.text), c.hex) << ::testing::PrintToString(c.text);
  }
}

#if !defined(__APPLE__)

/// A deterministic stream of 64-bit values (splitmix64).
class Values {
 public:
  // The state moves by a fixed step and only a copy is mixed; the unsigned arithmetic is meant to
  // wrap.
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  // Each new object restarts the same stream.
  uint64_t state_ = 0x5eed;
};

/// The values around every power of ten and of two, and a sweep of every magnitude.
std::vector<uint64_t> generatedValues() {
  std::vector<uint64_t> values;
  // The check comes after the insertion and before the next multiplication: 10^18 goes on, while
  // 10^19 is stored and then ends the loop, since ten times that would overflow.
  for (uint64_t power = 1;; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1});
    if (power > kUnsignedMax / 10) break;
  }
  for (int bit = 0; bit < 64; ++bit) {
    // The one must be 64 bits wide, as shifting a plain int this far is undefined.
    uint64_t power = uint64_t{1} << bit;
    values.insert(values.end(), {power - 1, power, power + 1});
  }
  // The loops above reach only 10^19 + 1, so the maximum is added by hand.
  values.push_back(kUnsignedMax);
  Values random;
  // Unshifted, nearly all random values would have 19 or 20 digits; a shift by 0 to 63 bits yields
  // short ones too.
  for (int i = 0; i < 100000; ++i) values.push_back(random.next() >> (random.next() % 64));
  return values;
}

std::string standardText(uint64_t value, int base) {
  // to_chars writes no terminator, so the end pointer it returns sets the length.
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
}

std::string standardText(int64_t value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

/// std::from_chars, held to the whole text.
std::optional<uint64_t> standardParse(std::string_view text, int base) {
  uint64_t value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use: "1 " gives 1 and "0x1" gives 0,
  // both without an error. Comparing the end pointer turns these into failures, as parseDecimal
  // and parseHex do.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

TEST(DecimalTest, WritesWhatTheStandardLibraryWrites) {
  for (uint64_t value : generatedValues()) {
    // The second value is the negation modulo 2^64, so 1 is tried as 1 and -1; for 2^63 both come
    // out as the minimum.
    for (auto signedValue : {static_cast<int64_t>(value), static_cast<int64_t>(0 - value)}) {
      ASSERT_EQ(decimal(signedValue), standardText(signedValue)) << signedValue;
    }
    ASSERT_EQ(hex(value), standardText(value, 16)) << value;
    // Just the room writeUnsigned asks for, which UINT64_MAX with its 20 digits uses up.
    char digits[kMaxDecimalLength];
    ASSERT_EQ(std::string(digits, writeUnsigned(digits, value, 10)), standardText(value, 10));
  }
}

TEST(DecimalTest, ReadsWhatTheStandardLibraryReads) {
  for (uint64_t value : generatedValues()) {
    std::string text = standardText(value, 10);
    ASSERT_EQ(parseDecimal(text), value) << text;
    ASSERT_EQ(parseHex(standardText(value, 16)), value) << value;
    // Its last digit replaced by every other digit, and one digit more: at the limit, past
    // it, or not.
    for (char digit = '0'; digit <= '9'; ++digit) {
      // From 18446744073709551615 this makes the endings 0 to 5, which fit, and 6 to 9, which do
      // not; the further digit below takes all ten past the limit.
      text.back() = digit;
      ASSERT_EQ(parseDecimal(text), standardParse(text, 10)) << text;
      ASSERT_EQ(parseDecimal(text + digit), standardParse(text + digit, 10)) << text << digit;
    }
  }
  // Texts of digits, letters, signs and spaces, of every length up to 24.
  static constexpr std::string_view kAlphabet = "0123456789abcdefABCDEFgx+- \n";
  Values random;
  for (int i = 0; i < 200000; ++i) {
    // Lengths run from 0, the empty text, to 24, beyond the 20 decimal and 16 hexadecimal digits
    // that can fit without leading zeros.
    std::string text(random.next() % 25, ' ');
    // Mostly digits, so that the long texts reach the limits.
    for (char& c : text) {
      uint64_t pick = random.next();
      // One pick in four draws from the whole alphabet, the others from its first ten characters,
      // so the digits must stay at its front. Dividing by 4 drops the bits that made this choice.
      c = kAlphabet[pick % 4 == 0 ? pick / 4 % kAlphabet.size() : pick / 4 % 10];
    }
    ASSERT_EQ(parseDecimal(text), standardParse(text, 10)) << ::testing::PrintToString(text);
    ASSERT_EQ(parseHex(text), standardParse(text, 16)) << ::testing::PrintToString(text);
  }
}

#else

// Stands in for both comparisons, so that the run reports them as skipped instead of leaving them
// out.
TEST(DecimalTest, WritesAndReadsWhatTheStandardLibraryDoes) {
  GTEST_SKIP() << "compared with std::to_chars and std::from_chars only where the C++ library "
                  "offers them at every target; Apple's older SDKs do not below macOS 10.15";
}

#endif

}  // namespace
}  // namespace parentry
