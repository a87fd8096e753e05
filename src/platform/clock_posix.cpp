#include "platform/clock.hpp"

#include <time.h>

#include <limits>

namespace platform::clock {

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() ||
      unix_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  // localtime_r need not look at TZ again once it has been read; tzset does.
  tzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // The C library counts years from 1900 in an int, so its last years have
  // no int of their own.
  if (tm.tm_year > std::numeric_limits<int>::max() - 1900) return std::nullopt;
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.utc_offset_seconds = tm.tm_gmtoff;
  return lt;
}

}  // namespace platform::clock
