// Instants in UTC with nanoseconds, reaching back to the zero instant
// 0001-01-01T00:00:00Z (which a sys_time<nanoseconds> cannot hold).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

class Time {
 public:
  // The zero instant, year 1, January 1, 00:00:00 UTC.
  constexpr Time() = default;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  // nsec may be outside [0, 1e9); it is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Civil UTC date and time.
  static Time Date(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0, int64_t nsec = 0);

  int64_t UnixSeconds() const { return sec_ + kZeroUnix; }
  int32_t Nanosecond() const { return nsec_; }
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Drops the fraction of a second (the control database keeps whole seconds).
  Time TruncateToSecond() const;
  Time Add(std::chrono::nanoseconds d) const;
  Time AddSeconds(int64_t s) const { return Unix(UnixSeconds() + s, nsec_); }
  // this - other.
  std::chrono::nanoseconds Sub(const Time& other) const;

  std::chrono::system_clock::time_point ToSys() const;

  // RFC 3339 in UTC with "Z"; up to nine fractional digits with trailing zeros
  // dropped, none when the fraction is zero.
  std::string Format() const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

 private:
  // Seconds since the zero instant, so that Time{} is the zero instant.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

// Parses RFC 3339 ("2024-05-01T10:00:00Z", "...T10:00:00.5+08:00") into UTC.
Result<Time> ParseTime(std::string_view text);

// Civil date helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// The instant as HTTP writes dates ("Sun, 06 Nov 1994 08:49:37 GMT", the
// IMF-fixdate of RFC 9110): Last-Modified, cookie expiries. English names
// whatever the locale.
std::string FormatHTTPDate(int64_t unixSeconds);

// An injectable source of "now".
using Clock = std::function<Time()>;
Clock SystemClock();
Time Now();

}  // namespace core
