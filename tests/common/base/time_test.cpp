/*
 * Checks the conversions between Unix seconds and text: ages, UTC and local date-times, zone
 * labels, and the RFC 3339 parser that reads such text back. The table-driven tests print the
 * row's input on a mismatch, so a failure names its case. Local forms depend on the zone in force,
 * so those tests first set one, either from a rule or by name through TZ. Tests that read the real
 * clock check bounds and shapes instead of fixed values.
 */
#include "common/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "support/given_zone.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace t = common::time;

// The two instants are the same UTC hour half a year apart, so a zone with daylight saving shows
// both of its offsets. In Los Angeles they read 04:00 (-08:00) and 05:00 (-07:00).
constexpr std::int64_t kWinterNoonUtc = 1768478400;  // 2026-01-15T12:00:00Z
constexpr std::int64_t kSummerNoonUtc = 1784116800;  // 2026-07-15T12:00:00Z

TEST(RelativeTime, PicksTheFirstRowTheAgeLiesBelow) {
  struct Case {
    std::int64_t now;
    const char* expected;
  };
  // The earlier time is fixed at 0, so now is the age in seconds. The rows sit on both sides of
  // each change of unit, and the count is cut, not rounded: 3599 / 60 gives 59m. A month is 30
  // days and a year 365, so 364 days are still 31449600 / 2592000 = 12mo.
  const Case cases[] = {
      {0, "0s ago"},        {30, "30s ago"},      {59, "59s ago"},        {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},    {3600, "1h ago"},       {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},    {172800, "2d ago"},     {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},  {2505600, "4w ago"},    {2591999, "4w ago"},
      {2592000, "1mo ago"}, {5184000, "2mo ago"}, {31449600, "12mo ago"}, {31535999, "12mo ago"},
      {31536000, "1y ago"}, {63072000, "2y ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::relative_time(0, c.now), c.expected) << c.now;
}

TEST(RelativeTime, FutureAndExtremeInputs) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(t::relative_time(1000, 1000), "0s ago");
  // A time in the future counts as age zero; no negative age is shown.
  EXPECT_EQ(t::relative_time(2000, 1000), "0s ago");
  // The true distance, 2^64 - 1 seconds, does not fit a signed 64-bit number. The expected age is
  // that of the largest value that does, 9223372036854775807 / 31536000 = 292471208677 whole
  // years, so the subtraction must stop at the limit and not wrap.
  EXPECT_EQ(t::relative_time(kMin, kMax), "292471208677y ago");
  EXPECT_EQ(t::relative_time(kMax, kMin), "0s ago");
  EXPECT_EQ(t::relative_time(-60, 0), "1m ago");
}

TEST(FormatIsoUtc, WholeSecondsWithZ) {
  EXPECT_EQ(t::format_iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(t::format_iso_utc(1767225600), "2026-01-01T00:00:00Z");
  // 2000 divides by 400, so it is a leap year although it ends a century.
  EXPECT_EQ(t::format_iso_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(t::format_iso_utc(kSummerNoonUtc + 59), "2026-07-15T12:00:59Z");
  // File times may lie before 1970; only a clock reading there is fatal.
  EXPECT_EQ(t::format_iso_utc(-1), "1969-12-31T23:59:59Z");
}

TEST(NowIsoUtc, IsTwentyCharactersAndReadsBackAsNow) {
  // The text is made between two clock readings, so the parsed value must lie between them. Both
  // bounds may be equal to it, as the three calls usually fall within one second.
  const std::int64_t before = t::now_unix();
  const std::string now = t::now_iso_utc();
  const std::int64_t after = t::now_unix();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now.find_first_of(".+"), std::string::npos);
  const auto parsed = t::parse_rfc3339(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

TEST(ClockReading, DropsTheFractionOfASecond) {
  using namespace std::chrono;
  EXPECT_EQ(t::unix_seconds(system_clock::time_point{}), 0);
  EXPECT_EQ(t::unix_seconds(system_clock::time_point{} + 1999ms), 1);
}

TEST(ClockReadingDeathTest, BeforeTheEpochStopsTheProcess) {
  using namespace std::chrono;
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 does not end the test
  // program, and matches the message against the child's stderr.
  EXPECT_EXIT(t::unix_seconds(system_clock::time_point{} - 1s), testing::ExitedWithCode(1),
              "System clock before UNIX epoch");
  // One nanosecond before the epoch would become 0 if it were cut toward zero, and would then pass
  // for a valid reading. The check has to notice it all the same.
  EXPECT_EXIT(t::unix_seconds(system_clock::time_point{} - 1ns), testing::ExitedWithCode(1),
              "System clock before UNIX epoch");
}

TEST(ZoneLabel, OnlyTheTwoPacificOffsetsHaveTheirOwnLabel) {
  EXPECT_EQ(t::zone_label(-28800), "PST");
  EXPECT_EQ(t::zone_label(-25200), "PDT");
  // The offsets are seconds east of UTC. The last two miss -28800 and -25200 by one second, so the
  // match must be exact and not a range.
  for (std::int64_t other : {0, 3600, 19800, -18000, -28799, -25201}) {
    EXPECT_EQ(t::zone_label(other), "PT") << other;
  }
}

// Local forms in a zone given by its rule, on every system.
struct RuleCase {
  const char* what;
  testenv::ZoneRule rule;
  std::int64_t instant;
  const char* timestamp;
  // Also the source of the expected clock text, which is cut out of it.
  const char* rfc3339;
};

// fixed_zone and north_american_zone take minutes east of UTC: 330 is +05:30 and -210 is -03:30.
// The western half-hour row guards the sign and the minutes of a negative offset, which rounding
// down to whole hours would turn into -04.
const RuleCase kRuleCases[] = {
    {"pacific winter", testenv::pacific_zone(), kWinterNoonUtc, "2026-01-15 04:00:00 PST",
     "2026-01-15T04:00:00-08:00"},
    {"pacific summer", testenv::pacific_zone(), kSummerNoonUtc, "2026-07-15 05:00:00 PDT",
     "2026-07-15T05:00:00-07:00"},
    {"utc", testenv::fixed_zone(0), kWinterNoonUtc, "2026-01-15 12:00:00 PT",
     "2026-01-15T12:00:00+00:00"},
    {"central european", testenv::central_european_zone(), kWinterNoonUtc, "2026-01-15 13:00:00 PT",
     "2026-01-15T13:00:00+01:00"},
    {"half-hour east", testenv::fixed_zone(330), kWinterNoonUtc, "2026-01-15 17:30:00 PT",
     "2026-01-15T17:30:00+05:30"},
    {"eastern", testenv::north_american_zone(-300), kWinterNoonUtc, "2026-01-15 07:00:00 PT",
     "2026-01-15T07:00:00-05:00"},
    {"half-hour west", testenv::north_american_zone(-210), kWinterNoonUtc, "2026-01-15 08:30:00 PT",
     "2026-01-15T08:30:00-03:30"},
    // The second before and the second of the spring change in Los Angeles.
    {"before the change", testenv::pacific_zone(), 1772963999, "2026-03-08 01:59:59 PST",
     "2026-03-08T01:59:59-08:00"},
    {"at the change", testenv::pacific_zone(), 1772964000, "2026-03-08 03:00:00 PDT",
     "2026-03-08T03:00:00-07:00"},
};

TEST(LocalTimeTexts, FollowTheZoneAtThatInstant) {
  for (const auto& c : kRuleCases) {
    // The zone holds for one pass of the loop, so the next row starts with its own rule. The
    // offset must be looked up for the instant given, not for today: the two rows around the
    // spring change are one second apart, yet go from 01:59:59 to 03:00:00.
    testenv::GivenZone zone(c.rule);
    EXPECT_EQ(t::format_timestamp(c.instant), c.timestamp) << c.what;
    EXPECT_EQ(t::format_local_rfc3339(c.instant), c.rfc3339) << c.what;
    // Characters 11 to 18 of the RFC 3339 text are the time of day: "2026-01-15T04:00:00-08:00"
    // gives "04:00:00".
    EXPECT_EQ(t::format_local_clock(c.instant), std::string(c.rfc3339).substr(11, 8)) << c.what;
  }
}

// Local forms under zones named by the zone database, where it is installed.
struct NamedCase {
  const char* tz;
  std::int64_t instant;
  const char* timestamp;
  const char* rfc3339;
};

const NamedCase kNamedCases[] = {
    {"America/Los_Angeles", kWinterNoonUtc, "2026-01-15 04:00:00 PST", "2026-01-15T04:00:00-08:00"},
    {"America/Los_Angeles", kSummerNoonUtc, "2026-07-15 05:00:00 PDT", "2026-07-15T05:00:00-07:00"},
    {"UTC", kSummerNoonUtc, "2026-07-15 12:00:00 PT", "2026-07-15T12:00:00+00:00"},
    {"Europe/Berlin", kSummerNoonUtc, "2026-07-15 14:00:00 PT", "2026-07-15T14:00:00+02:00"},
    {"Asia/Kolkata", kSummerNoonUtc, "2026-07-15 17:30:00 PT", "2026-07-15T17:30:00+05:30"},
    {"America/New_York", kWinterNoonUtc, "2026-01-15 07:00:00 PT", "2026-01-15T07:00:00-05:00"},
};

TEST(LocalTimeTextsFromTz, FollowTheNamedZoneAtThatInstant) {
  for (const auto& c : kNamedCases) {
    // A zone with no file in the database is passed over, since its name could not be resolved to
    // the expected offset.
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / c.tz)) continue;
    testenv::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(t::format_timestamp(c.instant), c.timestamp) << c.tz << " " << c.instant;
    EXPECT_EQ(t::format_local_rfc3339(c.instant), c.rfc3339) << c.tz << " " << c.instant;
    EXPECT_EQ(t::format_local_clock(c.instant), std::string(c.rfc3339).substr(11, 8)) << c.tz;
  }
}

TEST(LocalTimeTexts, NowVersionsHaveTheirShapes) {
  // A fixed zone has no daylight saving, so the label and the offset checked below do not depend
  // on the day the test runs.
  testenv::GivenZone zone(testenv::fixed_zone(330));
  const std::string stamp = t::format_timestamp();
  // Nineteen characters of date and time and the three of " PT"; the RFC 3339 form below has six
  // for its offset, which makes 25.
  EXPECT_EQ(stamp.size(), 22u) << stamp;
  EXPECT_EQ(stamp.substr(19), " PT");
  const std::string local = t::now_local_rfc3339();
  EXPECT_EQ(local.size(), 25u) << local;
  EXPECT_EQ(local.substr(19), "+05:30");
  EXPECT_TRUE(t::parse_rfc3339(local).has_value()) << local;
}

TEST(ParseRfc3339, AcceptsDateTimesWithAnOffset) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // The offset is taken away from the local time: 12:00 at +05:30 is 06:30 UTC, so 1767225600 +
  // 23400 = 1767249000. Lower-case letters and a space in place of the T are accepted, and a
  // fraction is dropped.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01t00:00:00z", 1767225600},
      {"2026-01-01 00:00:00Z", 1767225600},
      {"2026-01-01T00:00:00+00:00", 1767225600},
      {"2026-01-01T00:00:00-00:00", 1767225600},
      {"2026-01-01T12:00:00+05:30", 1767249000},
      {"2026-05-15T12:00:00-07:00", 1778871600},
      {"2024-04-20T08:00:00.900Z", 1713600000},
      {"2024-04-20T08:00:01.000000001+00:00", 1713600001},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    const auto parsed = t::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, PreciseKeepsTheFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::int64_t expected_ns;
  };
  // The last row shows which way a fraction before 1970 counts: 23:59:59.250 is -1 s + 0.25 s =
  // -0.75 s. Its whole-second reading is -1, found by rounding down, where cutting toward zero
  // would give 0.
  const Case cases[] = {
      {"2024-04-20T08:00:00.900Z", 1713600000900000000},
      {"2024-04-20T08:00:01.000000001+00:00", 1713600001000000001},
      {"2024-04-20T01:00:00.5-07:00", 1713600000500000000},
      // Past the ninth digit nothing counts.
      {"2024-04-20T08:00:00.1234567899Z", 1713600000123456789},
      {"1969-12-31T23:59:59.250Z", -750000000},
  };
  for (const auto& c : cases) {
    const auto parsed = t::parse_rfc3339_precise(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->time_since_epoch(), nanoseconds(c.expected_ns)) << c.text;
    // The whole-second reading is the same instant, its fraction dropped.
    EXPECT_EQ(t::parse_rfc3339(c.text),
              std::chrono::floor<std::chrono::seconds>(*parsed).time_since_epoch().count());
  }
  // A decimal point needs at least one digit after it.
  EXPECT_FALSE(t::parse_rfc3339_precise("2026-01-01T00:00:00.Z").has_value());
  // Past what nanoseconds in 64 bits reach: only the whole-second reading.
  for (const char* far : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.5Z"}) {
    // Signed 64-bit nanoseconds reach about 292 years to either side of 1970, so both of these
    // years lie outside and must give no value instead of an overflowed one.
    EXPECT_FALSE(t::parse_rfc3339_precise(far).has_value()) << far;
    EXPECT_TRUE(t::parse_rfc3339(far).has_value()) << far;
  }
}

TEST(ParseRfc3339, RejectsOtherTexts) {
  // The rows cover missing parts, days that the month does not have, fields out of range, an
  // offset without its colon, and extra characters at either end. The last one has the shape
  // format_timestamp writes, so that form cannot be read back here.
  const char* rejected[] = {
      "",
      "2026-01-01",
      "2026-01-01T00:00:00",
      "2026-01-01T00:00Z",
      "2026-1-01T00:00:00Z",
      "2026-01-01X00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00+0100",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00Z ",
      " 2026-01-01T00:00:00Z",
      "2026-01-01T00:00:00ZZ",
      "2026-05-20 10:00:00 PDT",
  };
  for (const char* text : rejected) EXPECT_FALSE(t::parse_rfc3339(text).has_value()) << text;
}

}  // namespace
