/*
 * Turns a Self id, a time text and a message into one entry of that agent's alarm list. A time
 * text with a leading "+" goes to relative arithmetic; other texts are tried as RFC 3339, then as
 * local wall time. The body comes from the words, a file or standard input, in that order. The
 * command checks id, time, body and path rewriting in turn and adds the alarm only when they all
 * pass, so a bad time is reported before standard input is read.
 */
#include "kez/new_alarm.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/stdin_text.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/alarms.hpp"
#include "common/msg/frame.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"

namespace kez::new_alarm {

namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;

// parse_time_spec errors come without this prefix and get it in run_new_alarm; resolve_body puts
// it in its own texts.
constexpr const char* kInvalid = "NEW-ALARM-INVALID: ";

// An optional single "+" or "-" and one or more ASCII digits, within the
// signed 64-bit range.
std::optional<std::int64_t> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign ends here too, as does the empty number in "+h" or "+m".
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is turned round so that it cannot wrap itself: for digit 5 the largest magnitude
    // allowed is 1844674407370955161, for digit 6 it is one less.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // 9223372036854775808 has no positive signed counterpart, so the smallest value is returned
  // directly instead of by negation.
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// The moments the time texts can show: years 0000 to 9999, as the absolute
// forms allow.
constexpr std::int64_t kEarliest = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLatest = 253402300799;    // 9999-12-31T23:59:59Z

// hours * 3600 + minutes * 60 + now, or nothing when a step leaves the
// signed 64-bit range or the result lies outside the years 0000 to 9999.
std::optional<std::int64_t> relative_moment(std::int64_t now, std::int64_t hours,
                                            std::int64_t minutes) {
  std::int64_t h = 0, m = 0, offset = 0, moment = 0;
  // Signed overflow is undefined behaviour, so each step uses a builtin that reports it, and the
  // chain stops at the first that does. For 1 hour and 30 minutes the offset is 3600 + 1800 =
  // 5400.
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &h) ||
      __builtin_mul_overflow(minutes, std::int64_t{60}, &m) ||
      __builtin_add_overflow(h, m, &offset) || __builtin_add_overflow(now, offset, &moment)) {
    return std::nullopt;
  }
  if (moment < kEarliest || moment > kLatest) return std::nullopt;
  return moment;
}

// The caller has already seen the leading "+", so one character can be dropped without a look. A
// second sign belongs to the number: "+-5m" is five minutes before `now`.
Result<std::int64_t> parse_relative(std::string_view spec, std::int64_t now) {
  const std::string_view rest = spec.substr(1);
  const std::string shown(rest);
  std::int64_t hours = 0, minutes = 0;
  // The first "h" splits the text: "1h30m" gives hours "1" and, less its "m", minutes "30". "2h"
  // leaves nothing after the "h" and keeps minutes at 0. Each part has its own sign, so "1h-30m"
  // is 1800 seconds.
  if (const auto h = rest.find('h'); h != std::string_view::npos) {
    auto parsed_hours = parse_number(rest.substr(0, h));
    if (!parsed_hours) return common::err(fmt::format("invalid hours in '{}'", shown));
    hours = *parsed_hours;
    const std::string_view after = rest.substr(h + 1);
    if (!after.empty()) {
      // Since `after` is a non-empty tail of `rest`, both end in the same character, and cutting
      // one character off `after` below cannot underflow.
      if (!rest.ends_with('m')) {
        return common::err(
            fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", shown));
      }
      auto parsed_minutes = parse_number(after.substr(0, after.size() - 1));
      if (!parsed_minutes) return common::err(fmt::format("invalid minutes in '{}'", shown));
      minutes = *parsed_minutes;
    }
  } else if (rest.ends_with('m')) {
    auto parsed_minutes = parse_number(rest.substr(0, rest.size() - 1));
    if (!parsed_minutes) return common::err(fmt::format("invalid minutes in '{}'", shown));
    minutes = *parsed_minutes;
  } else {
    return common::err(
        fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", shown));
  }
  auto moment = relative_moment(now, hours, minutes);
  if (!moment) return common::err(fmt::format("time out of range in '{}'", std::string(spec)));
  return *moment;
}

// Exactly `width` ASCII digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t width) {
  // Relies on the caller for the length: parse_wall_time has made sure of 19 characters. With at
  // most four digits asked for, the value fits an int.
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Calendar fields with no zone attached; which instant they mean is left to local_instants.
struct WallTime {
  int year, month, day, hour, minute, second;
};

// "YYYY-MM-DDTHH:MM:SS" in full, naming a valid date and time of day.
std::optional<WallTime> parse_wall_time(std::string_view s) {
  // The size must be tested first, as the index checks after it read up to position 16 and the
  // digits up to 18.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  auto year = fixed_digits(s, 0, 4), month = fixed_digits(s, 5, 2), day = fixed_digits(s, 8, 2);
  auto hour = fixed_digits(s, 11, 2), minute = fixed_digits(s, 14, 2),
       second = fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                chr::day{static_cast<unsigned>(*day)}};
  // ok() refuses dates such as 30 February or month 13. A leap second written as 60 is refused as
  // well.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return WallTime{*year, *month, *day, *hour, *minute, *second};
}

bool shows(const platform::clock::LocalTime& t, const WallTime& w) {
  return t.year == w.year && t.month == w.month && t.day == w.day && t.hour == w.hour &&
         t.minute == w.minute && t.second == w.second;
}

// Every instant at which the local clock shows `w`: none inside a skipped
// hour, two inside a repeated one. The offsets in force a day before and a
// day after, and at the wall time read as UTC, are the only candidates.
std::set<std::int64_t> local_instants(const WallTime& w) {
  const chr::year_month_day ymd{chr::year{w.year}, chr::month{static_cast<unsigned>(w.month)},
                                chr::day{static_cast<unsigned>(w.day)}};
  // The wall time read as if it were UTC: 1970-01-02T01:00:00 gives 86400 + 3600 = 90000.
  const std::int64_t naive = chr::sys_days{ymd}.time_since_epoch().count() * 86400 + w.hour * 3600 +
                             w.minute * 60 + w.second;
  std::set<std::int64_t> found;
  // With one offset in force throughout, the probes give the same candidate and the set keeps it
  // once. Where clocks jump from 02:00 to 03:00 (offset 3600 to 7200), 02:30 yields candidates
  // that show 03:30 and 01:30, so neither is kept.
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    auto at_probe = platform::clock::local_time(probe);
    if (!at_probe) continue;
    const std::int64_t candidate = naive - at_probe->utc_offset_seconds;
    auto at_candidate = platform::clock::local_time(candidate);
    if (at_candidate && shows(*at_candidate, w)) found.insert(candidate);
  }
  return found;
}

Result<std::int64_t> parse_absolute(std::string_view spec) {
  // A text with its own offset names one instant, so it is settled before the local clock is
  // consulted.
  if (auto instant = common::time::parse_rfc3339(spec)) return *instant;
  auto wall = parse_wall_time(spec);
  if (!wall) {
    return common::err(fmt::format(
        "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative "
        "(+30m, +2h, +1h30m)",
        std::string(spec)));
  }
  auto instants = local_instants(*wall);
  // Both a skipped wall time (no instant) and a repeated one (two) are refused rather than guessed
  // at.
  if (instants.size() != 1) {
    return common::err(fmt::format("ambiguous local datetime '{}'", std::string(spec)));
  }
  return *instants.begin();
}

// The words joined by single blanks, when that holds anything but white space.
std::optional<std::string> words_body(const std::vector<std::string>& message) {
  std::string joined;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += message[i];
  }
  // Trimming serves the test only; blanks at the ends stay in the body. Blank words count as no
  // words, so resolve_body goes on to the next source.
  if (common::utf8::trim(joined).empty()) return std::nullopt;
  return joined;
}

void strip_trailing_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

int fail(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

Result<std::int64_t> parse_time_spec_at(std::string_view time_spec, std::int64_t now) {
  // Only the very first character decides: " +5m" with a leading blank is handled as an absolute
  // time.
  if (time_spec.starts_with('+')) return parse_relative(time_spec, now);
  return parse_absolute(time_spec);
}

Result<std::int64_t> parse_time_spec(std::string_view time_spec) {
  return parse_time_spec_at(time_spec, common::time::now_unix());
}

common::Result<std::string, std::error_code> read_all_stdin() {
  // Reading stops past the longest body (and the line breaks that may end
  // it), so a never-ending input costs bounded memory and time.
  auto text = common::stdin_text::read_stdin(common::frame::kMaxBodyLength + 2);
  if (!text) return text;
  if (!common::utf8::is_valid(*text)) {
    return common::err(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<fs::path>& message_file,
                                 const StdinReader& read_stdin) {
  // Words win outright: a named file is then not opened, and standard input is not waited for.
  if (auto words = words_body(message)) {
    if (!common::utf8::is_valid(*words)) {
      return common::err(std::string(kInvalid) + "message is not valid UTF-8");
    }
    return *words;
  }
  if (message_file) {
    auto text =
        common::text_file::read_text_file(*message_file, common::text_file::FileKind::MessageFile);
    // A file that was named but cannot be read, or is empty, ends the search with an error;
    // standard input is not tried in its place.
    if (!text) {
      return common::err(fmt::format("{}cannot read message file {}: {}", kInvalid,
                                     platform::path_utf8(*message_file), text.error().message()));
    }
    std::string body = std::move(text).value();
    strip_trailing_line_ends(body);
    if (body.empty()) {
      return common::err(
          fmt::format("{}message file {} is empty", kInvalid, platform::path_utf8(*message_file)));
    }
    return body;
  }
  auto text = read_stdin();
  const auto too_long = [] {
    return common::err(
        fmt::format("{}message body is longer than {} bytes, the most a message carries", kInvalid,
                    common::frame::kMaxBodyLength));
  };
  // Must come before the general failure below, which would report an overlong body as a failed
  // read.
  if (!text && text.error() == std::errc::file_too_large) return too_long();
  if (!text) {
    return common::err(fmt::format("{}stdin read failed: {}", kInvalid, text.error().message()));
  }
  std::string body = std::move(text).value();
  strip_trailing_line_ends(body);
  // read_all_stdin allows two bytes beyond the limit for closing line ends; text that used them
  // for anything else is caught here.
  if (body.size() > common::frame::kMaxBodyLength) return too_long();
  if (body.empty()) {
    return common::err(std::string(kInvalid) +
                       "no message body. Provide positional args, --message-file <path>, or "
                       "pipe on stdin.");
  }
  return body;
}

bool is_msys_mangled(std::string_view text) {
  const std::string_view t = common::utf8::trim_start(text);
  // The shortest forms, "C:/" and "/c/", have three characters, and the drive test reads t[0] to
  // t[2].
  if (t.size() < 3) return false;
  const auto c = static_cast<unsigned char>(t[0]);
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (letter && t[1] == ':' && t[2] == '/') {
    const std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    // Only the fragments are compared without regard to case, so "D:/Tools/Claude/x" matches
    // "/claude"; the "Program Files/Git/" test above is exact.
    std::string lower(rest);
    for (auto& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const char* fragment : {"vrd-", "/zut:", "/claude"}) {
      if (lower.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // The closing slash is part of each root: "/c/work" matches, but "/clear" does not.
  for (const char* root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (t.starts_with(root)) return true;
  }
  return false;
}

int run_new_alarm(const cli::cmd::NewAlarm& command) {
  if (!common::id_validate::validate_id(command.self_id)) {
    return fail("INVALID_ID:" + command.self_id);
  }
  // The clock is read here, before the body, so "+5m" does not count from the end of a slow
  // standard input.
  auto due = parse_time_spec(command.time_spec);
  if (!due) return fail(kInvalid + due.error());
  auto body = resolve_body(command.message, command.message_file);
  if (!body) return fail(body.error());
  // Only command-line words pass through the shell's path rewriting.
  if (words_body(command.message) && is_msys_mangled(body.value())) {
    return fail(fmt::format(
        "{}message '{}' looks like a path rewritten by an MSYS shell; pass a body that begins "
        "with \"/\" through --message-file or standard input",
        kInvalid, body.value()));
  }
  const auto path = common::alarms::alarm_list_path(command.self_id);
  auto added = common::alarms::add_alarm(path, {due.value(), body.value()});
  if (!added) return fail("NEW-ALARM-FAILED: " + added.error());
  // Shows the resolved moment in local time, so that a relative spec can be checked by eye.
  common::output::kez_status("✓", fmt::format("ALARM:{} due {}", command.self_id,
                                              common::time::format_local_rfc3339(due.value())));
  return 0;
}

}  // namespace kez::new_alarm
