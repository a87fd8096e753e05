#pragma once
// The machine's local time zone: wall-clock time and UTC offset of an instant.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::clock {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;
  std::int64_t utc_offset_seconds = 0;  // east of UTC, negative west of Greenwich
};

// The local wall-clock time and UTC offset at the given Unix second, in the
// time zone the machine is set to at the moment of the call (the setting is
// read anew every time, so a changed TZ takes effect at once). Nothing when
// the instant lies outside what the system can represent.
std::optional<LocalTime> local_time(std::int64_t unix_seconds);

// A zone by its rule, the way both systems can be told one: its standard
// offset, and where it has summer time, that offset and the yearly moments it
// begins and ends.
struct ZoneRule {
  // A moment of the year: the `week`th `weekday` of `month` (week 5 is the
  // last), at `minute_of_day` of the local time then in force.
  struct Change {
    int month = 1;    // 1 to 12
    int week = 1;     // 1 to 5
    int weekday = 0;  // 0 is Sunday
    int minute_of_day = 120;
  };
  int standard_offset_minutes = 0;  // east of UTC
  struct Summer {
    int offset_minutes = 60;  // east of UTC
    Change begins;
    Change ends;
  };
  std::optional<Summer> summer;
};

// Makes local_time use `rule` in place of the machine's setting until it is
// called with nothing, for tests, which cannot set a machine's zone the same
// way on every system. Not for use while other threads read the time.
void use_zone_rule(const std::optional<ZoneRule>& rule);

}  // namespace platform::clock
