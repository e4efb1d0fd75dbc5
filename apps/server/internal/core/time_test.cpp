/*
 * Checks the text forms of Time, its parser, its arithmetic and the HTTP date against fixed
 * values, among them the zero instant and times before 1970. The HTTP date is also compared with
 * the C library over two centuries.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace core {
namespace {

TEST(TimeTest, FormatTrimsFractionAndWritesUTC) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z"},
      {Time::Unix(1714557600), "2024-05-01T10:00:00Z"},
      {Time::Unix(1714557600, 500000000), "2024-05-01T10:00:00.5Z"},
      {Time::Unix(1714557600, 120), "2024-05-01T10:00:00.00000012Z"},
      {Time::Unix(1714557600, 999999999), "2024-05-01T10:00:00.999999999Z"},
      {Time::Unix(-1), "1969-12-31T23:59:59Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
  };
  // Unix(-1) is the case that truncating division would get wrong: it must fall on the last second
  // of the day before.
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(), c.want);
}

TEST(TimeTest, ZeroInstantIsYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().UnixSeconds(), Time::kZeroUnix);
  // Unix takes kZeroUnix off again, so sec_ is 0 on both sides and the defaulted comparison finds
  // them equal.
  EXPECT_EQ(Time::Unix(Time::kZeroUnix), Time());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// A zone behind UTC moves the time forward, so 10:00 at -01:30 is 11:30Z. The refused cases
// include a missing zone, a point without digits and text after the Z.
TEST(TimeTest, ParseAcceptsRFC3339AndConvertsToUTC) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T18:00:00+08:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.250-01:30", "2024-05-01T11:30:00.25Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01 10:00:00Z", nullptr},
      {"2024-05-01T10:00:00", nullptr},
      {"2023-02-29T10:00:00Z", nullptr},
      {"2024-13-01T10:00:00Z", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00Zjunk", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // Stops before got->Format() could read a missing value, and prints the parser's own error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got->Format(), c.want);
    }
  }
}

TEST(TimeTest, ArithmeticAndOrder) {
  Time t = Time::Unix(100, 900000000);
  // 900000000 + 200000000 ns is over a second, so one second is carried and 100000000 ns stay.
  EXPECT_EQ(t.Add(std::chrono::milliseconds(200)), Time::Unix(101, 100000000));
  // 100.9 s less 101 s is -0.1 s, held as second -1 plus 900000000 ns.
  EXPECT_EQ(t.Add(std::chrono::seconds(-101)).Format(), "1969-12-31T23:59:59.9Z");
  EXPECT_EQ(t.TruncateToSecond(), Time::Unix(100));
  EXPECT_EQ(Time::Unix(105).Sub(t), std::chrono::nanoseconds(4100000000));
  EXPECT_LT(Time(), Time::Unix(0));
  EXPECT_LT(Time::Unix(1, 1), Time::Unix(1, 2));
  // Holds where system_clock counts in nanoseconds; a coarser clock would lose part of the 678.
  EXPECT_EQ(Time::FromSys(Time::Unix(12345, 678).ToSys()), Time::Unix(12345, 678));
}

TEST(TimeTest, FormatHTTPDateWritesIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 9110's example
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::Date(2024, 2, 29, 23, 59, 59).UnixSeconds()), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::Date(9999, 12, 31, 23, 59, 59).UnixSeconds()), "Fri, 31 Dec 9999 23:59:59 GMT");

  // The same text as the C library in the "C" locale, days before and after
  // 1970 included.
  for (int64_t secs = -2208988800; secs < 4102444800; secs += 86400 * 37 + 3671) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[64];
    // %a and %b follow the locale; a program starts in "C", which gives the English names.
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(FormatHTTPDate(secs), want) << secs;
  }
}

}  // namespace
}  // namespace core
