#pragma once
// Texts of time: the local stamp with its Pacific zone label, UTC and local
// RFC 3339 forms, short ages, and reading RFC 3339 back.
//
// Every "now" function reads the system clock once through now_unix(); the
// versions taking a Unix second do the formatting, so fixed instants can be
// formatted (and tested) under any time-zone setting.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::time {

// Whole seconds since 1970-01-01T00:00:00Z of a clock reading, any fraction
// dropped. A reading before 1970 stops the process with "System clock before
// UNIX epoch".
std::int64_t unix_seconds(std::chrono::system_clock::time_point reading);
// The system clock now, as unix_seconds gives it.
std::int64_t now_unix();

// "PST" for a UTC offset of -28800 seconds, "PDT" for -25200, "PT" otherwise.
std::string zone_label(std::int64_t utc_offset_seconds);

// Local "%Y-%m-%d %H:%M:%S", one blank and the zone label of the local offset
// at that instant, e.g. "2026-05-20 10:00:00 PDT".
std::string format_timestamp(std::int64_t unix_seconds);
std::string format_timestamp();

// UTC "%Y-%m-%dT%H:%M:%SZ", e.g. "2026-01-01T00:00:00Z" (20 characters for
// years 0000 to 9999).
std::string format_iso_utc(std::int64_t unix_seconds);
std::string now_iso_utc();

// Local "%Y-%m-%dT%H:%M:%S" followed by the offset as "+HH:MM" or "-HH:MM",
// e.g. "2026-05-15T12:00:00-07:00".
std::string format_local_rfc3339(std::int64_t unix_seconds);
std::string now_local_rfc3339();

// The local wall-clock time "%H:%M:%S" of that instant, e.g. "08:05:09".
std::string format_local_clock(std::int64_t unix_seconds);

// The age now - then (saturating; 0 when then lies after now) as a count and a
// unit: "59s ago", "3h ago", "4w ago", "12mo ago", "2y ago". A month is 30
// days, a year 365.
std::string relative_time(std::int64_t then, std::int64_t now);

// The Unix second of an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or a
// blank, then "HH:MM:SS" with an optional fraction, then "Z", "z" or an offset
// "+HH:MM"/"-HH:MM", nothing after. The fraction is dropped. Nothing when the
// text is not of that form or names no valid date and time.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// The same instant with its fraction kept, to the nanosecond; nothing too
// for an instant outside the years 1678 to 2261.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339_precise(
    std::string_view text);

}  // namespace common::time
