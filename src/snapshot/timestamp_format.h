// The start-time text "yyyy-MM-dd HH:mm:ss" in the machine's local time zone.
#pragma once

#include <cstdint>
#include <string>

namespace parentry {

class Platform;

/// The text of a wall-clock time given as seconds since 1970-01-01 00:00:00 of the same clock:
/// four or more year digits, then two digits each for month, day, hour, minute and second.
/// Always ASCII digits and the Gregorian calendar, so that the texts sort chronologically.
std::string formatCivilTime(int64_t wallClockSeconds);

class TimestampFormat {
 public:
  explicit TimestampFormat(Platform& platform) : platform_(platform) {}

  /// The local time of `secondsSinceEpoch`, whole seconds (fractions are dropped). The local
  /// offset is the platform's, taken as 0 (UTC) beyond ±26 hours and rounded to whole minutes,
  /// so that this text and iso8601's always agree.
  std::string format(double secondsSinceEpoch) const;

  /// The same instant in ISO 8601 with its local offset, as format() takes it:
  /// "2023-11-14T23:13:20+01:00" (always ±HH:MM, as RFC 3339 and JSON Schema's date-time have).
  std::string iso8601(int64_t secondsSinceEpoch) const;

 private:
  Platform& platform_;
};

}  // namespace parentry
