// Five-field cron expressions and their activations in a time zone.
//
// Fields: minute (0-59), hour (0-23), day of month (1-31), month (1-12 or
// JAN-DEC) and day of week (0-7 or SUN-SAT, 0 and 7 both Sunday); names in
// either case. Each field is a comma list of "*", a value, a range "a-b",
// each optionally followed by "/step", or "a/step" (a to the field's end).
// In the day of week, "*" and "a/step" end at 6 (Saturday): 7 counts only
// where it is written, as a value or as the end of a range, so "1/2" is
// Monday, Wednesday and Friday while "5-7/2" is Friday and Sunday. A list
// item that selects no value ("7/1", "7/7" in the day of week) is refused.
// When both the day of month and the day of week are restricted, a day
// matches if either does; when one of them is "*", only the other counts.
// The expression may start with "TZ=zone " or "CRON_TZ=zone", which then
// replaces the caller's zone. Nothing else: no seconds field, no "@daily".
//
// Local times that the zone skips (a gap when clocks go forward) fire once,
// at the first instant after the gap; local times that occur twice (when
// clocks go back) fire once, at their first occurrence.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace date {
class time_zone;
}

namespace plans {

// How far ahead Next looks: enough for every expression that fires at all,
// the rarest being 29 February, eight years apart across 2100.
inline constexpr int kCronHorizonDays = 366 * 9;

// A parsed expression. Immutable and cheap to copy; safe to share between
// threads.
class CronSchedule {
 public:
  // Parses the expression; the error text says what is wrong (callers that
  // answer users replace it by a code).
  static core::Result<CronSchedule> Parse(std::string_view expression);

  // The zone named by a "TZ=" or "CRON_TZ=" prefix, or null without one.
  const date::time_zone* Zone() const { return zone_; }

  // True when some calendar day matches the day and month fields; false for
  // expressions such as "0 0 30 2 *" that can never fire.
  bool CanFire() const;

  // The first activation at or after the whole second that follows `after`,
  // read in the prefix zone when there is one and in `zone` otherwise.
  // Nothing when none lies within the horizon.
  std::optional<core::Time> Next(core::Time after, const date::time_zone* zone) const;

  // Whether the fields match a local date and time (weekday 0 = Sunday). No
  // time-zone rules are applied here.
  bool Matches(int month, int day, int weekday, int hour, int minute) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_; // 0..6, Sunday 0
  bool daysStar_ = false;
  bool weekdaysStar_ = false;
  const date::time_zone* zone_ = nullptr;

  bool dayMatches(int day, int weekday) const;
};

// The zone of that name in the system time-zone database, or an error
// naming it.
core::Result<const date::time_zone*> LoadZone(std::string_view name);

}  // namespace plans
