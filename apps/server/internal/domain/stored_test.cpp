// How the texts kept in the control database's JSON columns read back,
// including the ones that are empty or damaged.
#include <gtest/gtest.h>

#include "domain/signin.h"
#include "domain/stored.h"

namespace domain {
namespace {

// Compares whole texts, so a changed member order, added spacing or a newly written empty member
// fails here.
TEST(StoredScope, WritesCompactJSON) {
  EXPECT_EQ(EncodeStoredScope(DefaultScope()), R"({"mode":"FULL","revision":1})");
  // The ampersand is stored as a six-character escape, and the empty files and summary leave no
  // trace in the text.
  BackupScope s{.Mode = "CUSTOM", .Directories = {"a&b"}, .Files = {}, .Revision = 2, .Summary = ""};
  EXPECT_EQ(EncodeStoredScope(s), R"({"mode":"CUSTOM","directories":["a\u0026b"],"revision":2})");
}

// Only an object with a non-empty mode keeps its own values. Its missing members then take the
// field defaults, not those of DefaultScope(): {"mode":"CORE"} reads with revision 0, while {}
// reads with revision 1.
TEST(StoredScope, ReadsTolerantly) {
  struct Case {
    const char* text;
    BackupScope want;
  };
  const BackupScope full = DefaultScope();
  const Case cases[] = {
      {"", full},
      {"not json", full},
      {R"({"mode":"CUSTOM","files":["a"])", full},  // cut short
      {"null", full},
      {"[]", full},
      {"{}", full},
      // Without a mode nothing else of the text is kept.
      {R"({"revision":5,"directories":["a"],"summary":"s"})", full},
      {R"({"mode":"","revision":5})", full},
      // A member of the wrong type makes the text unreadable as a whole.
      {R"({"mode":"CUSTOM","files":["a"],"revision":"3"})", full},
      {R"({"mode":"CUSTOM","files":["a"],"revision":3,"other":true})",
       BackupScope{.Mode = "CUSTOM", .Directories = {}, .Files = {"a"}, .Revision = 3, .Summary = ""}},
      {R"({"mode":"CORE"})", BackupScope{.Mode = "CORE", .Directories = {}, .Files = {}, .Revision = 0, .Summary = ""}},
      {R"( {"mode":"FULL","revision":2,"summary":"\u003c"} )",
       BackupScope{.Mode = "FULL", .Directories = {}, .Files = {}, .Revision = 2, .Summary = "<"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeStoredScope(c.text), c.want) << c.text;
}

// Unlike a scope, a retention policy has no fallback: a bad text must come back as an error, not
// as a policy of zeros.
TEST(StoredRetention, ReadsStrictly) {
  const RetentionPolicy want{.KeepLast = 7, .KeepDaily = 6, .KeepWeekly = 4, .KeepMonthly = 3, .TrashGraceHours = 168};
  std::string text = EncodeStoredRetention(want);
  EXPECT_EQ(text, R"({"keepLast":7,"keepDaily":6,"keepWeekly":4,"keepMonthly":3,"trashGraceHours":168})");
  auto back = DecodeStoredRetention(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, want);

  // Strict means strict about types, not about completeness: the unknown member is ignored and the
  // four missing counts stay 0.
  auto partial = DecodeStoredRetention(R"({"keepLast":2,"unknown":[1]})");
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(*partial, (RetentionPolicy{.KeepLast = 2, .KeepDaily = 0, .KeepWeekly = 0, .KeepMonthly = 0,
                                       .TrashGraceHours = 0}));

  // The empty text is an error here, though it is an accepted value for scopes and pause reasons.
  // 7.5 is refused rather than cut to 7.
  for (const char* bad : {"", "not json", "{", R"({"keepLast":"7"})", R"({"keepLast":7.5})", "[]"}) {
    auto got = DecodeStoredRetention(bad);
    // ASSERT leaves the test at once, so error() is not called on a result that holds a policy.
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("decode JSON: ")) << got.error().Text();
  }
}

TEST(StoredPauseReason, EmptyOrDamagedReadsAsNone) {
  // 1714557600 seconds after the Unix epoch is 10:00:00 UTC on 1 May 2024, the instant expected in
  // the text below.
  const PlanPauseReason reason{.Code = "BACKUP_SCOPE_PATH_MISSING", .DeployID = "d1", .Path = "data/a&b",
                               .Expected = "directory", .DetectedAt = core::Time::Unix(1714557600),
                               .ScopeRevision = 2};
  std::string text = EncodeStoredPauseReason(reason);
  EXPECT_EQ(text,
            R"({"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"d1","path":"data/a\u0026b","expected":"directory",)"
            R"("detectedAt":"2024-05-01T10:00:00Z","scopeRevision":2})");
  EXPECT_EQ(DecodeStoredPauseReason(text), reason);
  EXPECT_EQ(EncodeStoredPauseReason(std::nullopt), "");

  // These fail at different steps: "not json" does not parse, " null " parses to null despite its
  // spaces, and "[]", "7" and the objects with a badly typed member parse but do not decode as a
  // reason.
  for (const char* none : {"", "not json", "{\"code\":", "null", " null ", "[]", "7", R"({"detectedAt":"yesterday"})",
                           R"({"scopeRevision":"2"})"}) {
    EXPECT_FALSE(DecodeStoredPauseReason(none).has_value()) << none;
  }
  // An object without members is a reason, if an empty one.
  auto empty = DecodeStoredPauseReason("{}");
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PlanPauseReason{});
}

TEST(SessionGroups, JoinAndSplit) {
  struct Case {
    std::vector<std::string> groups;
    const char* stored;
  };
  // "b,,a" shows that names are neither sorted nor dropped when empty.
  const Case cases[] = {
      {{}, ""},
      {{"admins"}, "admins"},
      {{"admins", "users"}, "admins,users"},
      {{"b", "", "a"}, "b,,a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinGroups(c.groups), c.stored);
    EXPECT_EQ(SplitGroups(c.stored), c.groups) << c.stored;
  }
  // A lone empty name cannot be told from no groups; it reads back as none.
  EXPECT_EQ(SplitGroups(JoinGroups({""})), std::vector<std::string>{});
}

}  // namespace
}  // namespace domain
