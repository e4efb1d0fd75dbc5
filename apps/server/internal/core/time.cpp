/*
 * Implements UTC instants as whole seconds plus nanoseconds, with conversion to and from calendar
 * dates, text and the system clock. Construction from numbers and arithmetic go through
 * Time::Unix, which carries the nanoseconds so that nsec_ stays in [0, 1e9). ParseTime checks the
 * text and calls Date, which uses DaysFromCivil; Format and FormatHTTPDate go back through
 * CivilFromDays. Floor division throughout keeps instants before 1970 on the right day and second.
 */
#include "core/time.h"

#include <cstdio>

namespace core {
namespace {
constexpr int64_t kNanos = 1000000000;

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: FloorDiv(-1, 86400) is 0 - 1 = -1, which leaves second 86399 of the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  // An era is 400 years or 146097 days; taking off 399 first makes the division floor for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11; adding -3 relies on unsigned wrap-around. For May 1,
  // (153 * 2 + 2) / 5 = 61, the days of March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing, so that yoe stays in 0 to 399. The last day of an
  // era, doe = 146096, gives 146096 - 100 + 4 - 1 = 145999, and dividing by 365 gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March, so 10 and 11 are January and February of the next calendar year; the
  // last step adds that year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Carries in either direction: Unix(0, -1) gives carry = -1 and nsec_ = 999999999.
  int64_t carry = FloorDiv(nsec, kNanos);
  t.sec_ = sec + carry - kZeroUnix;
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanos);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanos), ns - FloorDiv(ns, kNanos) * kNanos);
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  // The fields are not range-checked here; ParseTime does that before it calls.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Unix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

Time Time::TruncateToSecond() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  return Unix(UnixSeconds() + FloorDiv(n, kNanos), nsec_ + (n - FloorDiv(n, kNanos) * kNanos));
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // A 64-bit count of nanoseconds spans about 292 years either way, so the two instants must lie
  // closer together than that.
  return std::chrono::nanoseconds((sec_ - other.sec_) * kNanos + (nsec_ - other.nsec_));
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(UnixSeconds()) +
                                                                      std::chrono::nanoseconds(nsec_)));
}

std::string Time::Format() const {
  int64_t unix = UnixSeconds();
  int64_t days = FloorDiv(unix, 86400);
  int64_t secs = unix - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  if (nsec_ != 0) {
    char frac[16];
    // The leading zeros carry the scale and must stay; only trailing ones are cut: 120 prints as
    // .00000012.
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  // Index 0 is Sunday. days % 7 lies in -6 to 6, so adding 11 keeps the index from going negative:
  // day 0 gives 11 % 7 = 4, Thu, and day -1 gives 10 % 7 = 3, Wed.
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = FloorDiv(unixSeconds, 86400);
  int64_t secs = unixSeconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // 1970-01-01 was a Thursday.
  int64_t weekday = (days % 7 + 11) % 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kWeekdays[weekday], d, kMonths[m - 1],
                static_cast<long long>(y), static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return New("parse time \"" + std::string(s) + "\": not RFC 3339"); };
  int year, mon, day, hour, min, sec;
  // The order matters: the length test comes before the direct reads of s[4] to s[16]. The
  // shortest form is 20 characters, 19 for date and time plus the Z.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mon) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &min) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  // Seconds stop at 59, so a leap second written as :60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded. For .25
      // the sum is 2 * 100000000 + 5 * 10000000.
      if (pos - start < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t = Time::Date(year, mon, day, hour, min, sec, nsec);
  // The offset says how far the written time is ahead of UTC, so it is taken off: 18:00+08:00
  // becomes 10:00Z.
  return t.AddSeconds(-offset);
}

Clock SystemClock() {
  return [] { return Time::FromSys(std::chrono::system_clock::now()); };
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now()); }

}  // namespace core
