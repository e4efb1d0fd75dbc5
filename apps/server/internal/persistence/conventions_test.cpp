/*
 * Checks the store's small conversion rules with tables of cases: digests, instants to and from
 * seconds, page limits and the trimming of the extra row. The tables concentrate on the edges,
 * such as 0, 200 and 201 for limits, and need no database.
 */
#include "persistence/conventions.h"

#include <gtest/gtest.h>

namespace persistence {
namespace {

TEST(HashTest, IsTheLowerCaseHexDigestOfTheBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Every byte counts, a NUL byte too: "a" alone digests differently.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash(c.text), c.want) << ::testing::PrintToString(c.text);
  EXPECT_NE(hash("state-a"), hash("state-b"));
}

TEST(InstantTest, UnixSecondsBothWays) {
  // The fraction is one nanosecond short of a full second, so rounding instead of dropping would
  // give 1700000001.
  EXPECT_EQ(unix(core::Time::Unix(1700000000, 999999999)), 1700000000);
  EXPECT_EQ(unix(core::Time::Date(1969, 12, 31, 23, 59, 59)), -1);
  EXPECT_EQ(unix(core::Time()), core::Time::kZeroUnix);

  struct Case {
    std::optional<int64_t> stored;
    std::optional<core::Time> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {1, core::Time::Date(1970, 1, 1, 0, 0, 1)},
      {-1, core::Time::Date(1969, 12, 31, 23, 59, 59)},
      {1700000000, core::Time::Unix(1700000000)},
  };
  // The -999 only labels a failure for the absent value; no case stores it.
  for (const Case& c : cases) EXPECT_EQ(fromUnix(c.stored), c.want) << c.stored.value_or(-999);
}

TEST(PageLimitTest, OutOfRangeLimits) {
  struct Case {
    int limit;
    int time;
    int instance;
  };
  // The two rules part only above 200: 201 becomes 50 for time lists but 200 for instances.
  const Case cases[] = {
      {-5, 50, 50}, {0, 50, 50}, {1, 1, 1}, {50, 50, 50}, {200, 200, 200}, {201, 50, 200}, {100000, 50, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timePageLimit(c.limit), c.time) << c.limit;
    EXPECT_EQ(instancePageLimit(c.limit), c.instance) << c.limit;
  }
}

TEST(PageLimitTest, KeepPageTrimsTheExtraRow) {
  struct Case {
    size_t fetched;
    int limit;
    bool more;
    size_t kept;
  };
  const Case cases[] = {
      {0, 2, false, 0},  // an empty page
      {2, 2, false, 2},  // exactly limit rows: the last page
      {3, 2, true, 2},   // limit + 1: one more page
      {1, 2, false, 1},
  };
  for (const Case& c : cases) {
    // Rows are numbered from 0, so the last value shows which end was cut: 0, 1, 2 with limit 2
    // must leave 0, 1.
    std::vector<int> rows(c.fetched);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
    EXPECT_EQ(keepPage(rows, c.limit), c.more) << c.fetched;
    EXPECT_EQ(rows.size(), c.kept);
    if (!rows.empty()) {
      EXPECT_EQ(rows.back(), static_cast<int>(c.kept) - 1);
    }
  }
}

}  // namespace
}  // namespace persistence
