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
  // The zone is read anew at every call: no zone given means the one the
  // machine is set to now, with its rule for the year of the instant.
  if (FileTimeToSystemTime(&utc_ft, &utc) == 0 ||
      SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == 0 ||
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

}  // namespace platform::clock
