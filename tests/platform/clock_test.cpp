#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/scoped_env.hpp"

namespace {

constexpr std::int64_t kInstant = 1784116800 + 3661;  // 2026-07-15T13:01:01Z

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
