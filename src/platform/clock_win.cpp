#include <windows.h>

#include <limits>

#include "platform/clock.hpp"

namespace platform::clock {

namespace {

// Windows counts time in 100 ns ticks from 1601-01-01 UTC.
constexpr std::int64_t kUnixEpochInWindowsSeconds = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;

std::int64_t ticks_of(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

// The zone a test gave in place of the machine's.
std::optional<TIME_ZONE_INFORMATION>& given_zone() {
  static std::optional<TIME_ZONE_INFORMATION> zone;
  return zone;
}

// A yearly moment in the system's form: a year of 0 makes the day the
// `wDay`th `wDayOfWeek` of the month.
SYSTEMTIME yearly(const ZoneRule::Change& change) {
  SYSTEMTIME t{};
  t.wMonth = static_cast<WORD>(change.month);
  t.wDayOfWeek = static_cast<WORD>(change.weekday);
  t.wDay = static_cast<WORD>(change.week);
  t.wHour = static_cast<WORD>(change.minute_of_day / 60);
  t.wMinute = static_cast<WORD>(change.minute_of_day % 60);
  return t;
}

}  // namespace

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  constexpr std::int64_t kMaxSeconds =
      std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kUnixEpochInWindowsSeconds;
  if (unix_seconds < -kUnixEpochInWindowsSeconds || unix_seconds > kMaxSeconds) return std::nullopt;
  const auto ticks =
      static_cast<std::uint64_t>((unix_seconds + kUnixEpochInWindowsSeconds) * kTicksPerSecond);
  FILETIME utc_ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME local_ft{};
  if (FileTimeToSystemTime(&utc_ft, &utc) == 0) return std::nullopt;
  // The machine's zone is read anew at every call, with its rule for the
  // year of the instant (a zone's rule changes over the years).
  TIME_ZONE_INFORMATION zone{};
  if (given_zone()) {
    zone = *given_zone();
  } else if (GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) == 0) {
    return std::nullopt;
  }
  if (SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) == 0 ||
      SystemTimeToFileTime(&local, &local_ft) == 0) {
    return std::nullopt;
  }
  LocalTime lt;
  lt.year = local.wYear;
  lt.month = local.wMonth;
  lt.day = local.wDay;
  lt.hour = local.wHour;
  lt.minute = local.wMinute;
  lt.second = local.wSecond;
  lt.utc_offset_seconds = (ticks_of(local_ft) - ticks_of(utc_ft)) / kTicksPerSecond;
  return lt;
}

void use_zone_rule(const std::optional<ZoneRule>& rule) {
  if (!rule) {
    given_zone().reset();
    return;
  }
  // The system counts the offset west of UTC, and summer time as a further
  // bias; the fields are the whole rule.
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -rule->standard_offset_minutes;
  if (rule->summer) {
    zone.DaylightBias = -(rule->summer->offset_minutes - rule->standard_offset_minutes);
    zone.DaylightDate = yearly(rule->summer->begins);
    zone.StandardDate = yearly(rule->summer->ends);
  }
  given_zone() = zone;
}

}  // namespace platform::clock
