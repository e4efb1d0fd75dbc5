#include "plans/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plans {
namespace {

core::Time T(std::string_view rfc3339) {
  auto t = core::ParseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : core::Time();
}

const date::time_zone* Zone(std::string_view name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : nullptr;
}

std::string Next(std::string_view expr, std::string_view zone, std::string_view after) {
  auto s = CronSchedule::Parse(expr);
  if (!s) return "refused: " + s.error().Text();
  auto next = s->Next(T(after), Zone(zone));
  return next ? next->Format() : "none";
}

struct nextCase {
  const char* why;
  const char* expr;
  const char* zone;
  const char* after;
  std::vector<const char*> want;  // successive activations
};

// 2026: Europe goes forward on 29 March at 01:00 UTC and back on 25 October
// at 01:00 UTC; New York forward on 8 March at 07:00 UTC and back on
// 1 November at 06:00 UTC; Shanghai stays at +08:00.
TEST(CronNextTest, ActivationsAcrossZonesAndDaylightSaving) {
  const std::vector<nextCase> cases = {
      {"daily in UTC", "0 2 * * *", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-01T02:00:00Z", "2026-01-02T02:00:00Z"}},
      {"daily in Shanghai", "0 2 * * *", "Asia/Shanghai", "2026-01-01T00:00:00Z",
       {"2026-01-01T18:00:00Z", "2026-01-02T18:00:00Z"}},
      {"Shanghai has no shift in March", "0 2 * * *", "Asia/Shanghai", "2026-03-28T00:00:00Z",
       {"2026-03-28T18:00:00Z", "2026-03-29T18:00:00Z"}},
      {"Berlin in winter and summer", "0 2 * * *", "Europe/Berlin", "2026-03-27T12:00:00Z",
       {"2026-03-28T01:00:00Z", "2026-03-29T01:00:00Z", "2026-03-30T00:00:00Z"}},
      {"Berlin: 02:30 skipped, fires at the end of the gap", "30 2 * * *", "Europe/Berlin",
       "2026-03-28T02:00:00Z", {"2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"}},
      {"Berlin: 02:30 twice, fires at the first", "30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      {"Berlin hourly over the gap: 02:00 and 03:00 are one instant", "0 * * * *", "Europe/Berlin",
       "2026-03-29T00:30:00Z", {"2026-03-29T01:00:00Z", "2026-03-29T02:00:00Z"}},
      {"Berlin hourly over the repeated hour", "0 * * * *", "Europe/Berlin", "2026-10-24T23:30:00Z",
       {"2026-10-25T00:00:00Z", "2026-10-25T02:00:00Z", "2026-10-25T03:00:00Z"}},
      {"New York: 02:30 skipped", "30 2 * * *", "America/New_York", "2026-03-07T12:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"}},
      {"New York: 01:30 twice, fires at the first", "30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      {"New York quarter hours skip the repeated hour", "*/15 * * * *", "America/New_York",
       "2026-11-01T05:40:00Z", {"2026-11-01T05:45:00Z", "2026-11-01T07:00:00Z", "2026-11-01T07:15:00Z"}},
      {"New York weekly in summer time", "0 9 * * 1", "America/New_York", "2026-03-01T00:00:00Z",
       {"2026-03-02T14:00:00Z", "2026-03-09T13:00:00Z"}},
      {"prefix zone replaces the plan's", "CRON_TZ=Europe/Berlin 30 3 * * *", "Asia/Shanghai",
       "2026-06-01T00:00:00Z", {"2026-06-01T01:30:00Z", "2026-06-02T01:30:00Z"}},
      {"TZ= prefix", "TZ=America/New_York 0 0 * * *", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-01T05:00:00Z"}},
      {"from the next whole second", "0 2 * * *", "UTC", "2026-01-01T01:59:59.5Z", {"2026-01-01T02:00:00Z"}},
      {"an activation itself is not repeated", "0 2 * * *", "UTC", "2026-01-01T02:00:00Z",
       {"2026-01-02T02:00:00Z"}},
      {"names in either case", "0 9 * JAN,jul mon-FRI", "UTC", "2026-01-30T10:00:00Z",
       {"2026-07-01T09:00:00Z", "2026-07-02T09:00:00Z", "2026-07-03T09:00:00Z", "2026-07-06T09:00:00Z"}},
      {"7 is Sunday", "0 0 * * 7", "UTC", "2026-01-01T00:00:00Z", {"2026-01-04T00:00:00Z"}},
      {"0 is Sunday", "0 0 * * 0", "UTC", "2026-01-01T00:00:00Z", {"2026-01-04T00:00:00Z"}},
      {"range up to 7", "0 0 * * 5-7", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-09T00:00:00Z"}},
      {"day of week a/step ends at Saturday", "0 0 * * 1/2", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-02T00:00:00Z", "2026-01-05T00:00:00Z", "2026-01-07T00:00:00Z", "2026-01-09T00:00:00Z"}},
      {"day of week * with a step ends at Saturday", "0 0 * * */3", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-07T00:00:00Z", "2026-01-10T00:00:00Z"}},
      {"stepped range up to 7 reaches Sunday", "0 0 * * 5-7/2", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-02T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-09T00:00:00Z"}},
      {"both day fields restricted: either matches", "0 0 10 * MON", "UTC", "2026-03-01T00:00:00Z",
       {"2026-03-02T00:00:00Z", "2026-03-09T00:00:00Z", "2026-03-10T00:00:00Z", "2026-03-16T00:00:00Z"}},
      {"day of week *: only the day of month", "0 0 10 * *", "UTC", "2026-03-01T00:00:00Z",
       {"2026-03-10T00:00:00Z", "2026-04-10T00:00:00Z"}},
      {"day of month *: only the day of week", "0 0 * * TUE", "UTC", "2026-03-01T00:00:00Z",
       {"2026-03-03T00:00:00Z", "2026-03-10T00:00:00Z"}},
      {"a stepped day of month counts as restricted", "0 0 */10 * FRI", "UTC", "2026-02-28T12:00:00Z",
       {"2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z", "2026-03-11T00:00:00Z", "2026-03-13T00:00:00Z"}},
      {"step over all", "*/15 * * * *", "UTC", "2026-01-01T10:07:30Z",
       {"2026-01-01T10:15:00Z", "2026-01-01T10:30:00Z"}},
      {"step over a range", "1-30/5 9 * * *", "UTC", "2026-01-01T09:07:00Z",
       {"2026-01-01T09:11:00Z", "2026-01-01T09:16:00Z", "2026-01-01T09:21:00Z", "2026-01-01T09:26:00Z",
        "2026-01-02T09:01:00Z"}},
      {"step from a value", "5/20 * * * *", "UTC", "2026-01-01T10:00:00Z",
       {"2026-01-01T10:05:00Z", "2026-01-01T10:25:00Z", "2026-01-01T10:45:00Z", "2026-01-01T11:05:00Z"}},
      {"list of values and ranges", "0,30 8-9,17 * * *", "UTC", "2026-01-01T08:10:00Z",
       {"2026-01-01T08:30:00Z", "2026-01-01T09:00:00Z", "2026-01-01T09:30:00Z", "2026-01-01T17:00:00Z",
        "2026-01-01T17:30:00Z", "2026-01-02T08:00:00Z"}},
      {"29 February, two years ahead", "0 0 29 2 *", "UTC", "2026-01-01T00:00:00Z",
       {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"29 February across 2100", "0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
      {"across the year end in Shanghai", "0 0 1 1 *", "Asia/Shanghai", "2026-06-01T00:00:00Z",
       {"2026-12-31T16:00:00Z", "2027-12-31T16:00:00Z"}},
      {"blanks and tabs between fields", " 0\t2  * * * ", "UTC", "2026-01-01T00:00:00Z",
       {"2026-01-01T02:00:00Z"}},
      {"never fires", "0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", {"none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.expr + " in " + c.zone);
    std::string after = c.after;
    for (const char* want : c.want) {
      std::string got = Next(c.expr, c.zone, after);
      ASSERT_EQ(got, want) << "after " << after;
      after = got;
    }
  }
}

TEST(CronParseTest, RefusesWhatIsNotFiveClassicFields) {
  for (const char* expr : {"", "   ", "0 2 * * * *", "0 2 * *", "@daily", "@every 1h", "60 * * * *", "* 24 * * *",
                           "* * 0 * *", "* * 32 * *", "* * * 0 *", "* * * 13 *", "* * * * 8", "*/0 * * * *",
                           "5-1 * * * *", "a * * * *", "1,,2 * * * *", ",1 * * * *", "1/2/3 * * * *",
                           "-1 * * * *", "1- * * * *", "* * * JANUARY *", "* * * * SUNDAY", "* * * MON *",
                           "* * * * JAN", "? * * * *", "L * * * *", "0 0 L * *", "1.5 * * * *", "+1 * * * *",
                           "9999999 * * * *", "TZ=Nowhere/City 0 0 * * *", "TZ= 0 0 * * *", "CRON_TZ=UTC",
                           "TZ=../../etc/passwd 0 0 * * *",
                           // Items that select no value: a/step in the day of
                           // week runs from a to 6.
                           "0 12 24 * 7/7", "0 12 24 * 7/1", "0 12 * * 1,7/2"}) {
    EXPECT_FALSE(CronSchedule::Parse(expr)) << '"' << expr << '"';
  }
}

TEST(CronParseTest, CanFireOnlyWhenSomeCalendarDayMatches) {
  struct {
    const char* expr;
    bool fires;
  } cases[] = {
      {"0 0 30 2 *", false},     {"0 0 31 4,6,9,11 *", false}, {"0 0 30,31 2 *", false},
      {"0 0 29 2 *", true},      {"0 0 31 * *", true},          {"0 0 31 2,3 *", true},
      {"0 0 30 2 MON", true},  // either day field matches: every Monday of February
      {"0 0 * 2 *", true},       {"* * * * *", true},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    EXPECT_EQ(s->CanFire(), c.fires) << c.expr;
  }
}

// An independent reading of the rules: every UTC minute is looked at on its
// own. It fires when its local time matches and this is that local time's
// first occurrence, or when it ends a gap in which some skipped local minute
// matches.
std::vector<std::string> scan(const CronSchedule& s, const date::time_zone* tz, core::Time from, core::Time to) {
  using namespace std::chrono;
  std::vector<std::string> out;
  for (int64_t u = from.UnixSeconds(); u < to.UnixSeconds(); u += 60) {
    const date::sys_seconds t{seconds{u}};
    auto matches = [&](date::local_seconds local) {
      const auto day = floor<date::days>(local);
      const date::year_month_day ymd{day};
      const auto tod = date::hh_mm_ss<seconds>{local - day};
      return s.Matches(static_cast<int>(static_cast<unsigned>(ymd.month())),
                       static_cast<int>(static_cast<unsigned>(ymd.day())),
                       static_cast<int>(date::weekday{day}.c_encoding()), static_cast<int>(tod.hours().count()),
                       static_cast<int>(tod.minutes().count()));
    };
    const date::local_seconds local = tz->to_local(t);
    bool fires = false;
    if (matches(local)) {
      const date::local_info li = tz->get_info(local);
      fires = li.result != date::local_info::ambiguous || t == date::sys_seconds{local.time_since_epoch() - li.first.offset};
    }
    const date::sys_info si = tz->get_info(t);
    if (!fires && si.begin == t) {
      const date::sys_info before = tz->get_info(t - seconds{1});
      for (auto l = date::local_seconds{t.time_since_epoch() + before.offset};
           l < date::local_seconds{t.time_since_epoch() + si.offset}; l += minutes{1}) {
        if (matches(l)) fires = true;
      }
    }
    if (fires) out.push_back(core::Time::Unix(u).Format());
  }
  return out;
}

TEST(CronNextTest, AgreesWithAMinuteByMinuteScanAroundEveryShift) {
  const char* exprs[] = {"0 2 * * *",   "30 2 * * *",   "*/15 * * * *",  "0 * * * *",        "30 1 * * 0",
                         "0 3 * * *",   "45 1-3 * * *", "0 0 10 * SUN",  "*/7 2,3 * * *",    "59 23 * * *"};
  struct window {
    const char* zone;
    const char* from;
    const char* to;
  } windows[] = {
      {"Europe/Berlin", "2026-03-27T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"Europe/Berlin", "2026-10-23T00:00:00Z", "2026-10-27T00:00:00Z"},
      {"America/New_York", "2026-03-06T00:00:00Z", "2026-03-10T00:00:00Z"},
      {"America/New_York", "2026-10-30T00:00:00Z", "2026-11-03T00:00:00Z"},
      {"Asia/Shanghai", "2026-03-27T00:00:00Z", "2026-03-31T00:00:00Z"},
      // Lord Howe shifts by half an hour.
      {"Australia/Lord_Howe", "2026-04-03T00:00:00Z", "2026-04-07T00:00:00Z"},
      {"Australia/Lord_Howe", "2026-10-02T00:00:00Z", "2026-10-06T00:00:00Z"},
  };
  for (const auto& w : windows) {
    const date::time_zone* tz = Zone(w.zone);
    for (const char* expr : exprs) {
      SCOPED_TRACE(std::string(expr) + " in " + w.zone);
      auto s = CronSchedule::Parse(expr);
      ASSERT_TRUE(s);
      const core::Time from = T(w.from), to = T(w.to);
      std::vector<std::string> got;
      for (auto next = s->Next(from.AddSeconds(-1), tz); next && *next < to; next = s->Next(*next, tz)) {
        got.push_back(next->Format());
      }
      EXPECT_EQ(got, scan(*s, tz, from, to));
    }
  }
}

TEST(CronZoneTest, LoadsKnownZonesOnly) {
  EXPECT_TRUE(LoadZone("Asia/Shanghai"));
  EXPECT_TRUE(LoadZone("UTC"));
  for (const char* name : {"", "Mars/Olympus", "asia/shanghai", "../zoneinfo/UTC", "/etc/localtime", "Asia/"}) {
    EXPECT_FALSE(LoadZone(name)) << name;
  }
}

}  // namespace
}  // namespace plans
