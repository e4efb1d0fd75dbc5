/*
 * Exercises the cursor codec with no database behind it: scope tags, time cursors that carry an
 * instant and an id, and instance cursors that carry three keys. The tests encode under one scope
 * and decode under the same or a different one, then compare the values or the exact error text.
 * Payloads that the encoders cannot produce are assembled byte by byte and only wrapped in
 * base64url. The scope constants are the only state the tests share, so their order does not
 * matter.
 */
#include "persistence/cursor.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/encoding.h"
#include "persistence/conventions.h"

namespace persistence {
namespace {

const std::string kTasksT1 = scopedCursor({"tasks", "t1", "", "", ""});

TEST(ScopeTagTest, BindsListTenantAndFilters) {
  // The tag is part of every cursor handed to browsers: its bytes must stay.
  std::string raw = "vorrel-cursor1";
  // The length must be given because the literal contains NUL bytes, and the plain constructor
  // would stop at the first one. It counts NUL, six letters, NUL, two characters and NUL, which
  // makes 11. The last NUL stands for the empty third part.
  raw += std::string("\0alerts\0t1\0", 11);
  EXPECT_EQ(scopedCursor({"alerts", "t1", ""}), core::Base64URLEncode(core::SHA256(raw)));
  // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters and the two bytes left
  // over give 3 more, so 43 without padding.
  EXPECT_EQ(kTasksT1.size(), 43u);
  EXPECT_EQ(kTasksT1, scopedCursor({"tasks", "t1", "", "", ""}));

  // Every row needs at least three parts, because the failure message below prints parts[1] and
  // parts[2].
  const std::vector<std::vector<std::string>> others = {
      {"tasks", "t2", "", "", ""},        // another tenant
      {"tasks", "t1", "QUEUED", "", ""},  // a status filter
      {"tasks", "t1", "", "", "d1"},      // a deploy id filter
      {"tasks", "t1", "", "", "", ""},    // an empty part still counts
      {"batches", "t1", "", "", ""},      // another list
  };
  for (const auto& parts : others) EXPECT_NE(scopedCursor(parts), kTasksT1) << parts[1] << parts[2];
}

TEST(TimeCursorTest, RoundTrips) {
  struct Case {
    int64_t seconds;
    std::string id;
  };
  // The two limits show that the whole signed 64-bit range survives the trip through decimal text.
  const Case cases[] = {
      {1700000000, "task-0123456789abcdef01234567"},
      {0, "a"},
      {-62135596800, "before-1970"},
      {std::numeric_limits<int64_t>::max(), "max"},
      {std::numeric_limits<int64_t>::min(), "min"},
  };
  for (const Case& c : cases) {
    std::string cursor = encodeTimeCursor(kTasksT1, c.seconds, c.id);
    // Padding must be absent, since the decoder refuses a text that ends in "=".
    EXPECT_EQ(cursor.find('='), std::string::npos);
    auto got = decodeTimeCursor(cursor, kTasksT1);
    ASSERT_TRUE(got) << got.error().Text();
    // There are two layers to check: the result says whether decoding failed, and the optional
    // inside it is empty only for the first page.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->seconds, c.seconds);
    EXPECT_EQ((*got)->id, c.id);
  }
  // The decimal form of the instant, a leading "-" before 1970.
  auto bytes = core::Base64URLDecode(encodeTimeCursor(kTasksT1, -5, "x"));
  ASSERT_TRUE(bytes);
  // Five bytes follow the scope: NUL, "-", "5", NUL and "x".
  EXPECT_EQ(*bytes, kTasksT1 + std::string("\0-5\0x", 5));
}

TEST(TimeCursorTest, EmptyCursorIsTheFirstPage) {
  auto got = decodeTimeCursor("", kTasksT1);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// Wraps hand-built bytes, so a test can pair the right scope with a shape or an instant that
// encodeTimeCursor would not write.
std::string rawCursor(const std::string& bytes) { return core::Base64URLEncode(bytes); }

TEST(TimeCursorTest, Refusals) {
  const std::string good = encodeTimeCursor(kTasksT1, 100, "task-1");
  struct Case {
    std::string what;
    std::string cursor;
    std::string text;
  };
  // Literals such as "\0" "100" are split because "\0100" would be read as the octal escape \010
  // followed by "0". The lengths count the NULs, so "\0" "100" is 4. The number in the 64-bit row
  // is one above the largest signed value, and the instance cursor fails by shape because three
  // keys after the scope make four pieces instead of three.
  const Case cases[] = {
      {"bad character", "abc$", "invalid cursor: illegal base64 data at input byte 3"},
      {"padding", good + "=", "invalid cursor: illegal base64 data at input byte " + std::to_string(good.size())},
      {"standard alphabet", "ab+/", "invalid cursor: illegal base64 data at input byte 2"},
      {"other tenant", encodeTimeCursor(scopedCursor({"tasks", "t2", "", "", ""}), 100, "task-1"),
       "invalid cursor: shape"},
      {"filter removed",
       encodeTimeCursor(scopedCursor({"tasks", "t1", "QUEUED", "", ""}), 100, "task-1"), "invalid cursor: shape"},
      {"other list", encodeTimeCursor(scopedCursor({"audit", "t1"}), 100, "task-1"), "invalid cursor: shape"},
      {"empty id", encodeTimeCursor(kTasksT1, 100, ""), "invalid cursor: shape"},
      {"two pieces", rawCursor(kTasksT1 + std::string("\0" "100", 4)), "invalid cursor: shape"},
      {"four pieces", rawCursor(kTasksT1 + std::string("\0" "100\0a\0b", 8)), "invalid cursor: shape"},
      {"instance cursor", encodeCursor(kTasksT1, {"name", "app", "d1"}), "invalid cursor: shape"},
      {"letters", rawCursor(kTasksT1 + std::string("\0" "12a\0id", 7)), "invalid cursor: timestamp"},
      {"no digits", rawCursor(kTasksT1 + std::string("\0\0id", 4)), "invalid cursor: timestamp"},
      {"beyond 64 bits", rawCursor(kTasksT1 + std::string("\0" "9223372036854775808\0id", 23)),
       "invalid cursor: timestamp"},
      {"space", rawCursor(kTasksT1 + std::string("\0" " 1\0id", 6)), "invalid cursor: timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decodeTimeCursor(c.cursor, kTasksT1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(core::Is(got.error(), ErrInvalidCursor));
    // Callers add their own context to the error, and ErrInvalidCursor must still be found beneath
    // it.
    EXPECT_TRUE(core::Is(core::Wrap("list tasks", got.error()), ErrInvalidCursor));
    EXPECT_FALSE(core::Is(got.error(), ErrRecordNotFound));
  }
}

const std::string kApps = scopedCursor({"applications", "t1", "photo", "", "", ""});

TEST(InstanceCursorTest, RoundTripsWithEmptyAndUnicodeKeys) {
  // Three empty keys still encode as the scope and three NULs, so they decode to a value and are
  // not mistaken for the empty cursor of the first page.
  const std::vector<std::array<std::string, 3>> cases = {
      {"photos", "app.photos", "deploy-1"},
      {"", "", ""},
      {"相册 été", "app", ""},
  };
  for (const auto& keys : cases) {
    auto got = decodeCursor(encodeCursor(kApps, {keys[0], keys[1], keys[2]}), kApps);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, keys);
  }
  auto first = decodeCursor("", kApps);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
}

TEST(InstanceCursorTest, Refusals) {
  const std::string good = encodeCursor(kApps, {"a", "b", "c"});
  struct Case {
    std::string what;
    std::string cursor;
    std::string text;
  };
  // An instance cursor has four pieces, the scope and three keys. A time cursor under the same
  // scope has three and a cursor with four keys has five, so both are refused although their scope
  // matches.
  const Case cases[] = {
      {"bad character", "a.b", "invalid cursor: illegal base64 data at input byte 1"},
      {"padding", good + "==", "invalid cursor: illegal base64 data at input byte " + std::to_string(good.size())},
      {"other search", encodeCursor(scopedCursor({"applications", "t1", "", "", "", ""}), {"a", "b", "c"}),
       "invalid cursor: scope"},
      {"other tenant", encodeCursor(scopedCursor({"applications", "t2", "photo", "", "", ""}), {"a", "b", "c"}),
       "invalid cursor: scope"},
      {"time cursor", encodeTimeCursor(kApps, 1, "id"), "invalid cursor: scope"},
      {"five pieces", encodeCursor(kApps, {"a", "b", "c", "d"}), "invalid cursor: scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decodeCursor(c.cursor, kApps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(core::Is(core::Wrap("list instances", got.error()), ErrInvalidCursor));
  }
}

}  // namespace
}  // namespace persistence
