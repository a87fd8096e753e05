/*
 * Converts between Unix seconds and texts of time. Formatting goes through one set of calendar
 * fields, taken from the platform's local lookup or worked out here for UTC, and the format
 * functions print from those fields. Parsing runs the other way: one strict reader of RFC 3339
 * yields whole seconds and nanoseconds, and the two public parsers differ in what they keep of
 * them. No state is held between calls.
 */
#include "common/base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/base/output.hpp"
#include "platform/clock.hpp"

namespace common::time {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kPst = -28800;
constexpr std::int64_t kPdt = -25200;

// The UTC calendar fields of a Unix second, for instants the local-time
// lookup cannot represent and for the UTC form.
platform::clock::LocalTime utc_fields(std::int64_t unix_seconds) {
  // The day and the second within it by floor division of the count itself:
  // the day taken back to seconds would overflow near the ends of the 64-bit
  // range, and a damaged record can hold any number.
  constexpr std::int64_t kDay = 86400;
  // The remainder takes the sign of the count, so a negative one is moved up by a day and the
  // quotient down by one. For -1 the remainder is -1, which gives second 86399 of day -1:
  // 1969-12-31 23:59:59.
  const std::int64_t remainder = unix_seconds % kDay;
  const std::int64_t second_of_day = remainder < 0 ? remainder + kDay : remainder;
  const std::int64_t day = unix_seconds / kDay - (remainder < 0 ? 1 : 0);
  const chr::year_month_day ymd{chr::sys_days{chr::days{day}}};
  platform::clock::LocalTime f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  f.hour = static_cast<int>(second_of_day / 3600);
  f.minute = static_cast<int>(second_of_day % 3600 / 60);
  f.second = static_cast<int>(second_of_day % 60);
  f.utc_offset_seconds = 0;
  return f;
}

platform::clock::LocalTime local_fields(std::int64_t unix_seconds) {
  if (auto lt = platform::clock::local_time(unix_seconds)) return *lt;
  // The fallback carries offset 0, so such an instant is labelled "PT" by zone_label and "+00:00"
  // in the RFC 3339 form.
  return utc_fields(unix_seconds);
}

std::string date_time(const platform::clock::LocalTime& f, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", f.year, f.month, f.day, separator,
                     f.hour, f.minute, f.second);
}

// Parses exactly `width` ASCII digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t width) {
  // `pos` moves only on success. The widths used here, 2 and 4, keep `value` far from overflow.
  if (pos + width > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  // A mismatch leaves `pos` where it was, so callers can try one alternative after another, as
  // with "T", "t" and the blank.
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t unix_seconds(chr::system_clock::time_point reading) {
  // Checked on the reading itself: the cast below truncates toward zero, so half a second before
  // 1970 would otherwise pass as 0.
  if (reading < chr::system_clock::time_point{}) {
    output::fatal("System clock before UNIX epoch");
  }
  return chr::duration_cast<chr::seconds>(reading.time_since_epoch()).count();
}

std::int64_t now_unix() { return unix_seconds(chr::system_clock::now()); }

std::string zone_label(std::int64_t utc_offset_seconds) {
  if (utc_offset_seconds == kPst) return "PST";
  if (utc_offset_seconds == kPdt) return "PDT";
  return "PT";
}

std::string format_timestamp(std::int64_t unix_seconds) {
  // Date, time and offset all come from the one lookup.
  const auto f = local_fields(unix_seconds);
  return date_time(f, ' ') + " " + zone_label(f.utc_offset_seconds);
}

std::string format_timestamp() { return format_timestamp(now_unix()); }

std::string format_iso_utc(std::int64_t unix_seconds) {
  return date_time(utc_fields(unix_seconds), 'T') + "Z";
}

std::string now_iso_utc() { return format_iso_utc(now_unix()); }

std::string format_local_rfc3339(std::int64_t unix_seconds) {
  const auto f = local_fields(unix_seconds);
  const std::int64_t offset = f.utc_offset_seconds;
  // The sign is printed apart from the digits, because an offset of -1800 has 0 whole hours and
  // would lose its minus. It gives "-00:30".
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  return date_time(f, 'T') + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                         magnitude / 3600, magnitude % 3600 / 60);
}

std::string now_local_rfc3339() { return format_local_rfc3339(now_unix()); }

std::string format_local_clock(std::int64_t unix_seconds) {
  const auto f = local_fields(unix_seconds);
  return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // now - then, saturated at the largest value instead of wrapping; a
  // negative age (then in the future) counts as 0.
  std::int64_t d = 0;
  // The subtraction can overflow only for a negative `then`, and kMax + then cannot overflow in
  // that case. With then = -1 and now = kMax the true age is kMax + 1, so kMax is used.
  if (now > then) d = (then < 0 && now > kMax + then) ? kMax : now - then;

  struct Row {
    std::int64_t below;
    std::int64_t divisor;
    const char* suffix;
  };
  static constexpr Row kRows[] = {
      {60, 1, "s ago"},         {3600, 60, "m ago"},        {86400, 3600, "h ago"},
      {604800, 86400, "d ago"}, {2592000, 604800, "w ago"}, {31536000, 2592000, "mo ago"},
  };
  // Rows must stay in ascending order, since the first bound above the age wins. An age of 90
  // gives 90 / 60, "1m ago"; 2591999 is still "4w ago", and 2592000 becomes "1mo ago".
  for (const auto& row : kRows) {
    if (d < row.below) return fmt::format("{}{}", d / row.divisor, row.suffix);
  }
  return fmt::format("{}y ago", d / 31536000);
}

namespace {

struct Instant {
  std::int64_t seconds;  // the whole second, the fraction dropped
  std::int64_t nanos;    // the fraction, 0 to 999999999
};

// Reads the text from left to right with one shared position and gives up at the first piece that
// does not fit. The ranges of date and time are checked only once the whole form has matched.
std::optional<Instant> parse_instant(std::string_view s) {
  std::size_t pos = 0;
  const auto year = digits(s, pos, 4);
  if (!year || !literal(s, pos, '-')) return std::nullopt;
  const auto month = digits(s, pos, 2);
  if (!month || !literal(s, pos, '-')) return std::nullopt;
  const auto day = digits(s, pos, 2);
  if (!day) return std::nullopt;
  if (!literal(s, pos, 'T') && !literal(s, pos, 't') && !literal(s, pos, ' ')) {
    return std::nullopt;
  }
  const auto hour = digits(s, pos, 2);
  if (!hour || !literal(s, pos, ':')) return std::nullopt;
  const auto minute = digits(s, pos, 2);
  if (!minute || !literal(s, pos, ':')) return std::nullopt;
  const auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (literal(s, pos, '.')) {
    const std::size_t start = pos;
    // Digits past the ninth name less than a nanosecond and are dropped.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" gives 200000000 + 50000000. After nine
      // digits the scale is 0, so further ones are consumed but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset = 0;
  if (literal(s, pos, 'Z') || literal(s, pos, 'z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    const auto off_h = digits(s, pos, 2);
    if (!off_h || !literal(s, pos, ':')) return std::nullopt;
    const auto off_m = digits(s, pos, 2);
    if (!off_m || *off_h > 23 || *off_m > 59) return std::nullopt;
    offset = (*off_h * 3600 + *off_m * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                chr::day{static_cast<unsigned>(*day)}};
  // A leap second (:60) is accepted and counts as the second before it.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Needs the check above: a date such as February 30 has no day count of its own.
  const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t wall = days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59);
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00-07:00 has
  // offset -25200 and becomes 19:00:00 UTC.
  return Instant{wall - offset, nanos};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::nullopt;
  // The fraction counts forward from the second even before 1970, so 1969-12-31T23:59:59.5Z gives
  // -1, not 0.
  return instant->seconds;
}

std::optional<chr::sys_time<chr::nanoseconds>> parse_rfc3339_precise(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::nullopt;
  // Nanoseconds in 64 bits reach only from 1677 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The limit is one below the whole seconds that fit, 9223372035, which leaves room for any
  // fraction added below.
  if (instant->seconds > kLimit || instant->seconds < -kLimit) return std::nullopt;
  return chr::sys_time<chr::nanoseconds>(chr::seconds(instant->seconds) +
                                         chr::nanoseconds(instant->nanos));
}

}  // namespace common::time
