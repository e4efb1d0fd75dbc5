#include "plans/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <chrono>
#include <vector>

#include "tenant/scope.h"

namespace plans {

namespace {

constexpr std::string_view kBlank = " \t\n\v\f\r";

bool isBlank(char c) { return kBlank.find(c) != std::string_view::npos; }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One field: its bounds and, for month and weekday, the names of its values
// from the lowest on. openMax is the end of "*" and of "a/step": for the
// weekday 6, so that Sunday is not counted twice through 7 and "1/2" stays
// Monday, Wednesday and Friday.
struct fieldSpec {
  const char* name;
  int min;
  int max;
  int openMax;
  const std::string_view* names;
  size_t nameCount;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const fieldSpec kFields[5] = {
    {"minute", 0, 59, 59, nullptr, 0},
    {"hour", 0, 23, 23, nullptr, 0},
    {"day of month", 1, 31, 31, nullptr, 0},
    {"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size()},
    {"day of week", 0, 7, 6, kWeekdayNames.data(), kWeekdayNames.size()},
};

core::Error fieldError(const fieldSpec& f, std::string_view text, std::string_view why) {
  return core::New(std::string("cron ").append(f.name).append(" field \"").append(text).append("\": ").append(why));
}

// A decimal number of at most six digits, so that no value overflows.
bool parseNumber(std::string_view s, int* out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool parseValue(const fieldSpec& f, std::string_view s, int* out) {
  if (parseNumber(s, out)) return *out >= f.min && *out <= f.max;
  if (f.names == nullptr || s.size() != 3) return false;
  for (size_t i = 0; i < f.nameCount; ++i) {
    const std::string_view name = f.names[i];
    if (upper(s[0]) == name[0] && upper(s[1]) == name[1] && upper(s[2]) == name[2]) {
      *out = f.min + static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Sets the bits of the field's values (weekday 7 as 0).
core::Error parseField(const fieldSpec& f, std::string_view text, uint64_t* bits) {
  *bits = 0;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return fieldError(f, text, "empty list item");
    auto parts = split(item, '/');
    if (parts.size() > 2) return fieldError(f, text, "more than one step");
    std::string_view range = parts[0];
    int step = 1;
    if (parts.size() == 2 && (!parseNumber(parts[1], &step) || step < 1)) {
      return fieldError(f, text, "step must be a positive number");
    }
    int lo = 0, hi = 0;
    if (range == "*") {
      lo = f.min;
      hi = f.openMax;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      if (!parseValue(f, range.substr(0, dash), &lo) || !parseValue(f, range.substr(dash + 1), &hi)) {
        return fieldError(f, text, "value out of range");
      }
      if (lo > hi) return fieldError(f, text, "range runs backwards");
    } else {
      if (!parseValue(f, range, &lo)) return fieldError(f, text, "value out of range");
      hi = parts.size() == 2 ? f.openMax : lo;
    }
    // "7/1" in the weekday field runs from 7 to 6: an item that selects
    // nothing is a mistake, never a field that silently stops counting.
    if (lo > hi) return fieldError(f, text, "selects no value");
    for (int v = lo; v <= hi; v += step) {
      const int bit = (f.max == 7 && v == 7) ? 0 : v;
      *bits |= uint64_t{1} << bit;
    }
  }
  return core::Error();
}

int daysInMonth(int month) {
  static constexpr int kDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

using date::local_seconds;

// The instant a local time fires at: its only occurrence, its first one when
// clocks went back, or the end of the gap when clocks went forward over it.
// Monotone in the local time, which is what lets Next walk local times in
// order and stop at the first one late enough.
date::sys_seconds instantOf(const date::time_zone* tz, local_seconds local) {
  const date::local_info info = tz->get_info(local);
  switch (info.result) {
    case date::local_info::nonexistent:
      return info.second.begin;
    case date::local_info::ambiguous:
    case date::local_info::unique:
    default:
      return date::sys_seconds{local.time_since_epoch() - info.first.offset};
  }
}

}  // namespace

core::Result<const date::time_zone*> LoadZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return core::New("load time zone \"" + std::string(name) + "\": " + e.what());
  } catch (...) {
    return core::New("load time zone \"" + std::string(name) + "\"");
  }
}

core::Result<CronSchedule> CronSchedule::Parse(std::string_view expression) {
  std::string_view rest = tenant::TrimSpace(expression);
  CronSchedule s;
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (rest.substr(0, prefix.size()) != prefix) continue;
    rest.remove_prefix(prefix.size());
    size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    if (end == 0 || end == rest.size()) return core::New("cron time zone prefix without zone or fields");
    auto zone = LoadZone(rest.substr(0, end));
    if (!zone) return zone.error();
    s.zone_ = *zone;
    rest = tenant::TrimSpace(rest.substr(end));
    break;
  }

  std::vector<std::string_view> fields;
  for (size_t i = 0; i < rest.size();) {
    if (isBlank(rest[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    fields.push_back(rest.substr(i, end - i));
    i = end;
  }
  if (fields.size() != 5) return core::New("cron expression needs exactly five fields");

  uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    if (core::Error err = parseField(kFields[i], fields[i], &bits[i])) return err;
  }
  s.minutes_ = std::bitset<60>(bits[0]);
  s.hours_ = std::bitset<24>(bits[1]);
  s.days_ = std::bitset<32>(bits[2]);
  s.months_ = std::bitset<13>(bits[3]);
  s.weekdays_ = std::bitset<7>(bits[4]);
  s.daysStar_ = fields[2] == "*";
  s.weekdaysStar_ = fields[4] == "*";
  return s;
}

bool CronSchedule::dayMatches(int day, int weekday) const {
  // A "*" field matches every value, so the conjunction leaves only the
  // other field to decide.
  if (daysStar_ || weekdaysStar_) return days_[day] && weekdays_[weekday];
  return days_[day] || weekdays_[weekday];
}

bool CronSchedule::Matches(int month, int day, int weekday, int hour, int minute) const {
  return months_[month] && dayMatches(day, weekday) && hours_[hour] && minutes_[minute];
}

bool CronSchedule::CanFire() const {
  // Only the day of month decides when the day of week is "*"; every other
  // combination matches some weekday of every month.
  if (daysStar_ || !weekdaysStar_) return true;
  for (int m = 1; m <= 12; ++m) {
    if (!months_[m]) continue;
    for (int d = 1; d <= daysInMonth(m); ++d) {
      if (days_[d]) return true;
    }
  }
  return false;
}

std::optional<core::Time> CronSchedule::Next(core::Time after, const date::time_zone* zone) const {
  using namespace std::chrono;
  const date::time_zone* tz = zone_ != nullptr ? zone_ : zone;
  if (tz == nullptr) return std::nullopt;
  const date::sys_seconds from{seconds{after.UnixSeconds() + 1}};
  const local_seconds localFrom = tz->to_local(from);
  // Begin a day early: a local time in a gap just before localFrom can still
  // fire at the gap's end, which may be `from` itself.
  const date::local_days first = floor<date::days>(localFrom) - date::days{1};
  // Days up to the day after localFrom's may hold times that fire before
  // `from`; later days cannot.
  const date::local_days lastEarly = first + date::days{2};
  const date::local_days end = first + date::days{kCronHorizonDays};

  for (date::local_days day = first; day < end; day += date::days{1}) {
    const date::year_month_day ymd{day};
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    if (!months_[month]) {
      // Straight to the last day of this month; the loop steps to the next.
      date::year_month ym = ymd.year() / ymd.month();
      ym += date::months{1};
      day = date::local_days{ym / 1} - date::days{1};
      continue;
    }
    const int weekday = static_cast<int>(date::weekday{day}.c_encoding());
    if (!dayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())), weekday)) continue;
    const bool early = day <= lastEarly;
    if (early && instantOf(tz, local_seconds{day} + hours{23} + minutes{59}) < from) continue;
    for (int h = 0; h < 24; ++h) {
      if (!hours_[h]) continue;
      const local_seconds hour = local_seconds{day} + hours{h};
      if (early && instantOf(tz, hour + minutes{59}) < from) continue;
      for (int m = 0; m < 60; ++m) {
        if (!minutes_[m]) continue;
        const date::sys_seconds at = instantOf(tz, hour + minutes{m});
        if (at >= from) return core::Time::Unix(at.time_since_epoch().count());
      }
    }
  }
  return std::nullopt;
}

}  // namespace plans
