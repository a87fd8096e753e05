#pragma once
// The machine's local time zone: wall-clock time and UTC offset of an instant.

#include <cstdint>
#include <optional>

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

}  // namespace platform::clock
