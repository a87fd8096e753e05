#pragma once
// A time zone given to the clock for one test, by its rule, on every system;
// and the rules the tests use.

#include <optional>

#include "platform/clock.hpp"

namespace testenv {

using platform::clock::ZoneRule;

// Gives the clock `rule` until it goes; the machine's zone is back afterwards.
class GivenZone {
 public:
  explicit GivenZone(const ZoneRule& rule) { platform::clock::use_zone_rule(rule); }
  GivenZone(const GivenZone&) = delete;
  GivenZone& operator=(const GivenZone&) = delete;
  ~GivenZone() { platform::clock::use_zone_rule(std::nullopt); }
};

// A zone without summer time, `east_minutes` east of UTC.
inline ZoneRule fixed_zone(int east_minutes) {
  ZoneRule rule;
  rule.standard_offset_minutes = east_minutes;
  return rule;
}

// North American summer time (second Sunday of March to first Sunday of
// November, each at 02:00 local) on a standard offset east of UTC.
inline ZoneRule north_american_zone(int standard_east_minutes) {
  ZoneRule rule;
  rule.standard_offset_minutes = standard_east_minutes;
  rule.summer = ZoneRule::Summer{standard_east_minutes + 60, {3, 2, 0, 120}, {11, 1, 0, 120}};
  return rule;
}

// Pacific time, as the machines of most of this tool's users keep it.
inline ZoneRule pacific_zone() { return north_american_zone(-480); }

// Central European time: summer from the last Sunday of March at 02:00 to the
// last Sunday of October at 03:00.
inline ZoneRule central_european_zone() {
  ZoneRule rule;
  rule.standard_offset_minutes = 60;
  rule.summer = ZoneRule::Summer{120, {3, 5, 0, 120}, {10, 5, 0, 180}};
  return rule;
}

}  // namespace testenv
