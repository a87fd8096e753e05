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

TEST(LocalTime, GivesTheFieldsAndOffsetOfTheZone) {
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

TEST(LocalTime, AChangedZoneSettingTakesEffectAtOnce) {
  testenv::ScopedEnv tz("TZ", "UTC0");
  ASSERT_TRUE(platform::clock::local_time(kInstant).has_value());
  EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, 0);
  testenv::ScopedEnv other("TZ", "IST-5:30");
  EXPECT_EQ(platform::clock::local_time(kInstant)->utc_offset_seconds, 19800);
}

TEST(LocalTime, NothingForAnUnrepresentableInstant) {
  testenv::ScopedEnv tz("TZ", "UTC0");
  EXPECT_FALSE(platform::clock::local_time(std::numeric_limits<std::int64_t>::max()).has_value());
}

}  // namespace
