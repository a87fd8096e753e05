#include "platform/clock.hpp"

#include <time.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/env.hpp"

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

namespace {

// TZ as it was before a test gave a zone, put back when it is taken away.
struct SavedZone {
  bool saved = false;
  std::optional<std::string> value;
};
SavedZone& saved_zone() {
  static SavedZone zone;
  return zone;
}

// An offset east of UTC in minutes as TZ writes it: hours[:minutes] west.
std::string tz_offset(int east_minutes) {
  const int west = -east_minutes;
  const int magnitude = std::abs(west);
  std::string out = west < 0 ? "-" : "";
  out += std::to_string(magnitude / 60);
  if (magnitude % 60 != 0) out += ":" + std::to_string(magnitude % 60);
  return out;
}

std::string tz_change(const ZoneRule::Change& change) {
  return ",M" + std::to_string(change.month) + "." + std::to_string(change.week) + "." +
         std::to_string(change.weekday) + "/" + std::to_string(change.minute_of_day / 60) + ":" +
         std::to_string(change.minute_of_day % 60);
}

}  // namespace

void use_zone_rule(const std::optional<ZoneRule>& rule) {
  SavedZone& saved = saved_zone();
  if (!rule) {
    if (!saved.saved) return;
    if (saved.value) {
      env::set("TZ", *saved.value);
    } else {
      env::unset("TZ");
    }
    saved = {};
    return;
  }
  if (!saved.saved) saved = {true, env::get("TZ")};
  // The names are placeholders: only the offsets and moments are read.
  std::string tz = "STD" + tz_offset(rule->standard_offset_minutes);
  if (rule->summer) {
    tz += "DST" + tz_offset(rule->summer->offset_minutes) + tz_change(rule->summer->begins) +
          tz_change(rule->summer->ends);
  }
  env::set("TZ", tz);
}

}  // namespace platform::clock
