// The readers of time texts: the due time of a new alarm (relative or
// absolute, from the command line) and RFC 3339 moments read back from
// records. The input's first line is the clock's reading in Unix seconds, the
// rest the due time; without a number on that line the whole input is the due
// time. The local zone has summer time, so that skipped and repeated hours are
// met.

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/base/time.hpp"
#include "fuzz_check.hpp"
#include "kez/new_alarm.hpp"
#include "platform/env.hpp"

namespace {

namespace t = common::time;

// The moments the time texts show: the years 0000 to 9999.
constexpr std::int64_t kEarliest = -62167219200;
constexpr std::int64_t kLatest = 253402300799;

const bool kZoneSet = [] {
  platform::env::set("TZ", "PST8PDT,M3.2.0,M11.1.0");
  ::tzset();
  return true;
}();

bool in_range(std::int64_t moment) { return moment >= kEarliest && moment <= kLatest; }

// A moment shown in both forms reads back as itself; the local form only a
// day away from the ends, where the local date may lie in another year.
void check_shown(std::int64_t moment) {
  FUZZ_CHECK(t::parse_rfc3339(t::format_iso_utc(moment)) == moment);
  if (moment >= kEarliest + 86400 && moment <= kLatest - 86400) {
    FUZZ_CHECK(t::parse_rfc3339(t::format_local_rfc3339(moment)) == moment);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(kZoneSet);
  std::string_view text = fuzz::as_text(data, size);
  std::int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  if (const auto eol = text.find('\n'); eol != std::string_view::npos) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + eol, n);
    if (ec == std::errc() && end == text.data() + eol) {
      now = n;
      text.remove_prefix(eol + 1);
    }
  }

  // Any clock reading, also one no due time could name, formats without fault.
  (void)t::format_iso_utc(now);
  (void)t::format_local_rfc3339(now);
  (void)t::format_timestamp(now);
  (void)t::relative_time(now, kLatest);
  (void)t::relative_time(kEarliest, now);

  if (auto moment = t::parse_rfc3339(text)) {
    if (in_range(*moment)) check_shown(*moment);
  }

  auto due = kez::new_alarm::parse_time_spec_at(text, now);
  if (!due) {
    FUZZ_CHECK(!due.error().empty());
    return 0;
  }
  FUZZ_CHECK(in_range(*due) || !text.starts_with('+'));
  if (in_range(*due)) check_shown(*due);
  // A local date-time names the moment at which the local clock shows it.
  if (text.size() == 19 && text[10] == 'T' && in_range(*due)) {
    FUZZ_CHECK(t::format_local_rfc3339(*due).substr(0, 19) == text);
  }
  return 0;
}
