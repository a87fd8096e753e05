#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/scoped_env.hpp"

namespace {

constexpr std::int64_t kInstant = 1784116800 + 3661;  // 2026-07-15T13:01:01Z

// Days from 1970-01-01 to the civil date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Holds in whatever zone the machine is set to: the wall-clock fields less
// the offset give back the instant.
TEST(LocalTimeAnyZone, WallClockLessItsOffsetIsTheInstant) {
  for (std::int64_t instant : {std::int64_t{0}, std::int64_t{951782400} /* 2000-02-29 */, kInstant,
                               std::int64_t{4102444799} /* 2099-12-31T23:59:59Z */}) {
    const auto lt = platform::clock::local_time(instant);
    ASSERT_TRUE(lt.has_value()) << instant;
    EXPECT_GE(lt->month, 1);
    EXPECT_LE(lt->month, 12);
    const std::int64_t wall = days_from_civil(lt->year, lt->month, lt->day) * 86400 +
                              lt->hour * 3600 + lt->minute * 60 + lt->second;
    EXPECT_EQ(wall - lt->utc_offset_seconds, instant) << instant;
    EXPECT_LE(std::abs(lt->utc_offset_seconds), 14 * 3600) << instant;
  }
  EXPECT_FALSE(platform::clock::local_time(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(platform::clock::local_time(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(LocalTimeFromTz, GivesTheFieldsAndOffsetOfTheZone) {
  testenv::ScopedEnv tz("TZ", "NST3:30NDT,M3.2.0,M11.1.0");
  const auto lt = platform::clock::local_time(kInstant);
  ASSERT_TRUE(lt.has_value());
  EXPECT_EQ(lt->year, 2026);
  EXPECT_EQ(lt->month, 7);
  EXPECT_EQ(lt->day, 15);
  EXPECT_EQ(lt->hour, 10);
  EXPECT_EQ(lt->minute, 31);
  EXPECT_EQ(lt->second, 1);
  EXPECT_EQ(lt->utc_offset_seconds, -9000);
}

TEST(LocalTimeFromTz, AChangedZoneSettingTakesEffectAtOnce) {
  testenv::ScopedEnv tz("TZ", "UTC0");
  ASSERT_TRUE(platform::clock::local_time(kInstant).has_value());
  EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, 0);
  testenv::ScopedEnv other("TZ", "IST-5:30");
  EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, 19800);
}

TEST(LocalTimeFromTz, NothingForAnUnrepresentableInstant) {
  testenv::ScopedEnv tz("TZ", "UTC0");
  EXPECT_FALSE(platform::clock::local_time(std::numeric_limits<std::int64_t>::max()).has_value());
}

using platform::clock::ZoneRule;

// A zone given to the clock for one test, taken back when it goes.
class GivenZone {
 public:
  explicit GivenZone(const ZoneRule& rule) { platform::clock::use_zone_rule(rule); }
  GivenZone(const GivenZone&) = delete;
  GivenZone& operator=(const GivenZone&) = delete;
  ~GivenZone() { platform::clock::use_zone_rule(std::nullopt); }
};

ZoneRule fixed(int east_minutes) {
  ZoneRule rule;
  rule.standard_offset_minutes = east_minutes;
  return rule;
}

// Half an hour off the hour, with summer time from the second Sunday of March
// to the first of November, each at 02:00 local.
ZoneRule half_hour_north() {
  ZoneRule rule;
  rule.standard_offset_minutes = -210;
  rule.summer = ZoneRule::Summer{-150, {3, 2, 0, 120}, {11, 1, 0, 120}};
  return rule;
}

// Summer across the new year: from the first Sunday of October at 02:00 to
// the first of April at 03:00.
ZoneRule southern() {
  ZoneRule rule;
  rule.standard_offset_minutes = 600;
  rule.summer = ZoneRule::Summer{660, {10, 1, 0, 120}, {4, 1, 0, 180}};
  return rule;
}

TEST(LocalTimeRule, FieldsAndOffsetAcrossTheZonesChanges) {
  struct Case {
    const char* what;
    ZoneRule rule;
    std::int64_t instant;
    int month, day, hour, minute, second;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"utc", fixed(0), kInstant, 7, 15, 13, 1, 1, 0},
      {"half-hour east, no summer", fixed(330), kInstant, 7, 15, 18, 31, 1, 19800},
      {"half-hour west in summer", half_hour_north(), kInstant, 7, 15, 10, 31, 1, -9000},
      {"half-hour west in winter", half_hour_north(), 1768478400, 1, 15, 8, 30, 0, -12600},
      {"last second before summer", half_hour_north(), 1772947799, 3, 8, 1, 59, 59, -12600},
      {"first second of summer", half_hour_north(), 1772947800, 3, 8, 3, 0, 0, -9000},
      {"last second of summer", half_hour_north(), 1793507399, 11, 1, 1, 59, 59, -9000},
      {"first second after summer", half_hour_north(), 1793507400, 11, 1, 1, 0, 0, -12600},
      {"southern summer in january", southern(), 1768478400, 1, 15, 23, 0, 0, 39600},
      {"southern winter in july", southern(), kInstant, 7, 15, 23, 1, 1, 36000},
  };
  for (const auto& c : cases) {
    GivenZone zone(c.rule);
    const auto lt = platform::clock::local_time(c.instant);
    ASSERT_TRUE(lt.has_value()) << c.what;
    EXPECT_EQ(lt->year, 2026) << c.what;
    EXPECT_EQ(lt->month, c.month) << c.what;
    EXPECT_EQ(lt->day, c.day) << c.what;
    EXPECT_EQ(lt->hour, c.hour) << c.what;
    EXPECT_EQ(lt->minute, c.minute) << c.what;
    EXPECT_EQ(lt->second, c.second) << c.what;
    EXPECT_EQ(lt->utc_offset_seconds, c.offset) << c.what;
  }
}

TEST(LocalTimeRule, AGivenZoneTakesEffectAtOnceAndGoesBack) {
  const auto before = platform::clock::local_time(kInstant);
  ASSERT_TRUE(before.has_value());
  {
    GivenZone zone(fixed(0));
    EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, 0);
    GivenZone other(fixed(-300));
    EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, -18000);
  }
  const auto after = platform::clock::local_time(kInstant);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->utc_offset_seconds, before->utc_offset_seconds);
  EXPECT_EQ(after->hour, before->hour);
}

}  // namespace
