#include "snapshot/timestamp_format.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"
#include "text/decimal.h"

namespace parentry {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string formatCivilTime(int64_t wallClockSeconds) {
  int64_t days = floorDiv(wallClockSeconds, 86400);
  int64_t secondOfDay = wallClockSeconds - days * 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  std::string text;
  text.reserve(19);
  appendDecimal(text, year, 4);
  text += '-';
  appendDecimal(text, month, 2);
  text += '-';
  appendDecimal(text, day, 2);
  text += ' ';
  appendDecimal(text, secondOfDay / 3600, 2);
  text += ':';
  appendDecimal(text, secondOfDay / 60 % 60, 2);
  text += ':';
  appendDecimal(text, secondOfDay % 60, 2);
  return text;
}

namespace {

// Start times come from the process table as unsigned 64-bit seconds; they are kept in a range
// where the arithmetic cannot overflow (far beyond any real date).
constexpr int64_t kLimit = 1'000'000'000'000'000;

// A zone's offset from UTC beyond this is no zone's (they lie between -12 and +14 hours, and
// POSIX's TZ rules reach 24:59:59) and is taken as unknown: UTC.
constexpr int64_t kMaxOffset = 26 * 3600;

/// The offset that is shown, and applied to the local time so that the text and its offset
/// still name the very instant: 0 beyond ±26 hours; otherwise rounded to the nearest minute
/// (halves away from zero), because ISO 8601's and RFC 3339's offsets have hours and minutes
/// only. Seconds come from local mean time before standard zones, or from a made-up zone file;
/// rounding moves the local time by 30 seconds at most, where truncating would move it by 59.
int64_t shownOffset(int64_t offset) {
  if (offset > kMaxOffset || offset < -kMaxOffset) return 0;
  return (offset < 0 ? offset - 30 : offset + 30) / 60 * 60;
}

int64_t clampSeconds(double seconds) {
  double clamped = std::isnan(seconds) ? 0.0 : seconds;
  clamped =
      std::fmax(-static_cast<double>(kLimit), std::fmin(static_cast<double>(kLimit), clamped));
  return static_cast<int64_t>(std::floor(clamped));
}

}  // namespace

std::string TimestampFormat::format(double secondsSinceEpoch) const {
  int64_t seconds = clampSeconds(secondsSinceEpoch);
  return formatCivilTime(seconds + shownOffset(platform_.utcOffsetAt(seconds)));
}

std::string TimestampFormat::iso8601(int64_t secondsSinceEpoch) const {
  int64_t seconds = std::clamp(secondsSinceEpoch, -kLimit, kLimit);
  int64_t offset = shownOffset(platform_.utcOffsetAt(seconds));
  std::string text = formatCivilTime(seconds + offset);
  text[text.size() - 9] = 'T';  // between the date and the time
  int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  text += offset < 0 ? '-' : '+';
  appendDecimal(text, minutes / 60, 2);
  text += ':';
  appendDecimal(text, minutes % 60, 2);
  return text;
}

}  // namespace parentry
