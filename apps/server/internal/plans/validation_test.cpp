/*
 * Checks plan normalisation, scope cleaning, revision handling and ID generation against fixed
 * expectations. Most tests are tables: a valid baseline is edited or a scope is given as lists,
 * the function runs, and the outcome is reduced to a short string or number list for comparison. A
 * fixed current time makes the expected next runs exact. The revision tests build stored plans by
 * hand, except one that passes both plans through normalisation to show how the two steps fit
 * together.
 */
#include "plans/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "plans/errors.h"

namespace plans {
namespace {

// The instant is in UTC. It lies past 02:00 of the same day in both Shanghai and Berlin, so the
// daily cases expect their next run on the local 2 May.
const core::Time kNow = core::Time::Date(2026, 5, 1, 10, 0, 0);  // 18:00 in Shanghai

// The revision is left at the scope's own default; tests that depend on a revision set it
// themselves.
domain::PlanTarget Target(std::string deployID, std::string mode = "FULL", std::vector<std::string> dirs = {},
                          std::vector<std::string> files = {}) {
  domain::PlanTarget t;
  t.DeployID = std::move(deployID);
  t.Scope.Mode = std::move(mode);
  t.Scope.Directories = std::move(dirs);
  t.Scope.Files = std::move(files);
  return t;
}

// A baseline that normalize accepts, so a table case which edits one field shows the effect of
// that field alone.
domain::PlanInput Input() {
  domain::PlanInput in;
  in.Name = "Nightly";
  in.Targets = std::vector<domain::PlanTarget>{Target("d1")};
  in.Enabled = true;
  in.CatchUp = true;
  // Neither value is one that gets replaced by a default, so the "backoff 0" case has to set zero
  // itself.
  in.Retry = {2, 30};
  in.Retention = {7, 7, 4, 3, 100};
  return in;
}

// The code of a refusal, "ok" for none, or the text of another error.
template <class T>
std::string CodeOf(const core::Result<T>& r) {
  if (r) return "ok";
  // A ValidationError is reduced to its bare code, so a table can hold codes and "ok" in one
  // string. The "other: " prefix keeps an unmapped error from matching a code by accident.
  if (auto* v = core::As<ValidationError>(r.error())) return v->Code;
  return "other: " + r.error().Text();
}

TEST(NormalizeTest, DefaultsOfAnAlmostEmptyInput) {
  domain::PlanInput in;
  in.Name = "  Nightly\t";
  // The empty mode exercises the default inside normalizeScope, which the scope comparison further
  // down expects as "FULL".
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "")};
  auto p = normalize(kNow, in);
  ASSERT_TRUE(p) << CodeOf(p);
  EXPECT_EQ(p->Name, "Nightly");
  EXPECT_EQ(p->TargetKind, "EXPLICIT");
  EXPECT_EQ(p->ScheduleType, "DAILY");
  EXPECT_EQ(p->ExecutionTime, "02:00");
  EXPECT_EQ(p->CronExpression, "0 2 * * *");
  EXPECT_EQ(p->Timezone, "Asia/Shanghai");
  EXPECT_EQ(p->MaxCatchUpSeconds, 86400);
  // Zero retries is a valid choice and stays, while a zero backoff becomes 60 seconds.
  EXPECT_EQ(p->Retry, (domain::RetryPolicy{0, 60}));
  // The first number is raised from 0 to 1 and the last from 0 to 168 hours; the three zeros
  // between them are accepted as they are.
  EXPECT_EQ(p->Retention, (domain::RetentionPolicy{1, 0, 0, 0, 168}));
  ASSERT_TRUE(p->NextRunAt);
  // 02:00 on 2 May in Shanghai; computed although the plan is disabled.
  EXPECT_EQ(p->NextRunAt->Format(), "2026-05-01T18:00:00Z");
  // Disabled because the input did not enable it. The schedule is DAILY, so normalize does not
  // force the flag.
  EXPECT_FALSE(p->Enabled);
  ASSERT_TRUE(p->Targets);
  EXPECT_EQ((*p->Targets)[0].Scope, (domain::BackupScope{"FULL", {}, {}, 1, "全部支持数据"}));
  EXPECT_TRUE(p->ID.empty());
  EXPECT_TRUE(p->TenantUID.empty());
  EXPECT_FALSE(p->LastScheduledAt);
  EXPECT_FALSE(p->PauseReason);
}

TEST(NormalizeTest, BoundsAndDefaultsOfEachField) {
  // The character takes three bytes in UTF-8, so 40 of them make exactly the 120 bytes allowed,
  // and one added "x" makes 121. A limit counted in characters would let the second case through.
  const std::string chinese40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "备";
    return s;
  }();
  struct fieldCase {
    const char* why;
    std::function<void(domain::PlanInput&)> edit;
    std::string want;  // code or "ok"
    // Optional: many accepted cases need no more than the "ok".
    std::function<void(const domain::BackupPlan&)> check = nullptr;
  };
  // Some edits capture chinese40 by reference, so it has to be declared before this table and live
  // as long.
  const std::vector<fieldCase> cases = {
      {"120-byte name", [&](auto& in) { in.Name = chinese40; }, "ok"},
      {"121-byte name", [&](auto& in) { in.Name = chinese40 + "x"; }, "INVALID_PLAN_NAME"},
      {"blank name", [](auto& in) { in.Name = " \t "; }, "INVALID_PLAN_NAME"},
      {"lower-case target kind", [](auto& in) { in.TargetKind = "explicit"; }, "INVALID_PLAN_TARGETS"},
      {"no target list", [](auto& in) { in.Targets.reset(); }, "INVALID_PLAN_TARGETS"},
      {"empty target list", [](auto& in) { in.Targets->clear(); }, "INVALID_PLAN_TARGETS"},
      {"bad scope", [](auto& in) { (*in.Targets)[0].Scope.Mode = "PARTIAL"; }, "INVALID_BACKUP_SCOPE"},
      {"lower-case schedule", [](auto& in) { in.ScheduleType = "daily"; }, "INVALID_SCHEDULE"},
      {"schedule with a blank", [](auto& in) { in.ScheduleType = " DAILY"; }, "INVALID_SCHEDULE"},
      {"unknown schedule", [](auto& in) { in.ScheduleType = "MONTHLY"; }, "INVALID_SCHEDULE"},
      {"one-digit hour", [](auto& in) { in.ExecutionTime = "7:05"; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.CronExpression, "5 7 * * *"); }},
      {"one-digit minute", [](auto& in) { in.ExecutionTime = "07:5"; }, "INVALID_EXECUTION_TIME"},
      {"hour 24", [](auto& in) { in.ExecutionTime = "24:00"; }, "INVALID_EXECUTION_TIME"},
      {"minute 60", [](auto& in) { in.ExecutionTime = "23:60"; }, "INVALID_EXECUTION_TIME"},
      {"seconds", [](auto& in) { in.ExecutionTime = "02:00:00"; }, "INVALID_EXECUTION_TIME"},
      {"three-digit hour", [](auto& in) { in.ExecutionTime = "002:00"; }, "INVALID_EXECUTION_TIME"},
      {"signed hour", [](auto& in) { in.ExecutionTime = "+2:00"; }, "INVALID_EXECUTION_TIME"},
      {"bad time on an hourly plan",
       [](auto& in) {
         in.ScheduleType = "HOURLY";
         // The hourly expression does not use the time, yet the time must still parse.
         in.ExecutionTime = "07:5";
       },
       "INVALID_EXECUTION_TIME"},
      {"bad time on a cron plan",
       [](auto& in) {
         in.ScheduleType = "CRON";
         in.CronExpression = "0 3 * * *";
         in.ExecutionTime = "24:00";
       },
       "INVALID_EXECUTION_TIME"},
      {"time trimmed", [](auto& in) { in.ExecutionTime = " 23:59 "; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.ExecutionTime, "23:59"); }},
      {"hourly", [](auto& in) { in.ScheduleType = "HOURLY"; }, "ok",
       [](const auto& p) {
         EXPECT_EQ(p.CronExpression, "0 * * * *");
         // The clock stands at exactly 10:00 UTC and the next run is strictly later. Shanghai's
         // offset is a whole number of hours, so the top of the hour is the same in UTC.
         EXPECT_EQ(p.NextRunAt->Format(), "2026-05-01T11:00:00Z");
       }},
      {"weekly",
       [](auto& in) {
         in.ScheduleType = "WEEKLY";
         in.ExecutionTime = "03:15";
       },
       "ok", [](const auto& p) { EXPECT_EQ(p.CronExpression, "15 3 * * 1"); }},
      {"unknown zone", [](auto& in) { in.Timezone = "Mars/Base"; }, "INVALID_TIMEZONE"},
      {"zone trimmed", [](auto& in) { in.Timezone = " Europe/Berlin "; }, "ok",
       [](const auto& p) {
         EXPECT_EQ(p.Timezone, "Europe/Berlin");
         // 02:00 in Berlin on 2 May is summer time, two hours ahead of UTC, hence midnight UTC.
         EXPECT_EQ(p.NextRunAt->Format(), "2026-05-02T00:00:00Z");
       }},
      {"window 0", [](auto& in) { in.MaxCatchUpSeconds = 0; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.MaxCatchUpSeconds, 86400); }},
      {"window -5", [](auto& in) { in.MaxCatchUpSeconds = -5; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.MaxCatchUpSeconds, 86400); }},
      {"window 30 days", [](auto& in) { in.MaxCatchUpSeconds = 2592000; }, "ok"},
      {"window above 30 days", [](auto& in) { in.MaxCatchUpSeconds = 2592001; }, "INVALID_CATCH_UP_WINDOW"},
      {"retries -1", [](auto& in) { in.Retry.MaxRetries = -1; }, "INVALID_RETRY_POLICY"},
      {"retries 9", [](auto& in) { in.Retry.MaxRetries = 9; }, "INVALID_RETRY_POLICY"},
      {"retries 8", [](auto& in) { in.Retry.MaxRetries = 8; }, "ok"},
      {"backoff 0", [](auto& in) { in.Retry.BackoffSeconds = 0; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.Retry.BackoffSeconds, 60); }},
      {"backoff a day", [](auto& in) { in.Retry.BackoffSeconds = 86400; }, "ok"},
      {"backoff above a day", [](auto& in) { in.Retry.BackoffSeconds = 86401; }, "INVALID_RETRY_POLICY"},
      {"backoff -1", [](auto& in) { in.Retry.BackoffSeconds = -1; }, "INVALID_RETRY_POLICY"},
      {"grace 0", [](auto& in) { in.Retention.TrashGraceHours = 0; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.Retention.TrashGraceHours, 168); }},
      {"grace a year", [](auto& in) { in.Retention.TrashGraceHours = 8760; }, "ok"},
      {"grace above a year", [](auto& in) { in.Retention.TrashGraceHours = 8761; }, "INVALID_RETENTION_POLICY"},
      {"grace -1", [](auto& in) { in.Retention.TrashGraceHours = -1; }, "INVALID_RETENTION_POLICY"},
      {"keep last 0", [](auto& in) { in.Retention.KeepLast = 0; }, "ok",
       [](const auto& p) { EXPECT_EQ(p.Retention.KeepLast, 1); }},
      {"keep last 10001", [](auto& in) { in.Retention.KeepLast = 10001; }, "INVALID_RETENTION_POLICY"},
      {"keep weekly a million", [](auto& in) { in.Retention.KeepWeekly = 1000000; }, "ok"},
      {"keep daily -1", [](auto& in) { in.Retention.KeepDaily = -1; }, "INVALID_RETENTION_POLICY"},
      {"keep monthly -1", [](auto& in) { in.Retention.KeepMonthly = -1; }, "INVALID_RETENTION_POLICY"},
      {"manual",
       [](auto& in) {
         in.ScheduleType = "MANUAL";
         in.Enabled = true;
         // A valid expression is supplied on purpose: the check below expects it cleared, together
         // with the enabled flag and the next run.
         in.CronExpression = "0 3 * * *";
       },
       "ok",
       [](const auto& p) {
         EXPECT_FALSE(p.Enabled);
         EXPECT_EQ(p.CronExpression, "");
         EXPECT_FALSE(p.NextRunAt);
       }},
      {"cron shortcut",
       [](auto& in) {
         in.ScheduleType = "CRON";
         in.CronExpression = "@daily";
       },
       "INVALID_CRON"},
      {"cron with six fields",
       [](auto& in) {
         in.ScheduleType = "CRON";
         in.CronExpression = "0 0 3 * * *";
       },
       "INVALID_CRON"},
      {"cron day of week that selects no day",
       [](auto& in) {
         in.ScheduleType = "CRON";
         // INVALID_CRON results whether Parse fails or CanFire is false, so this case fixes the
         // refusal but not which of the two makes it.
         in.CronExpression = "0 12 24 * 7/7";
       },
       "INVALID_CRON"},
      {"cron empty", [](auto& in) { in.ScheduleType = "CRON"; }, "INVALID_CRON"},
      {"cron blank",
       [](auto& in) {
         in.ScheduleType = "CRON";
         // Trimming leaves an empty expression, so this ends like the case above, before the
         // parser is called.
         in.CronExpression = "   ";
       },
       "INVALID_CRON"},
      {"cron out of range",
       [](auto& in) {
         in.ScheduleType = "CRON";
         in.CronExpression = "0 25 * * *";
       },
       "INVALID_CRON"},
      {"cron that never fires",
       [](auto& in) {
         in.ScheduleType = "CRON";
         // Asks for 30 February. The fields are each in range, but no year has that day, so the
         // expression must be refused for never firing.
         in.CronExpression = "0 0 30 2 *";
       },
       "INVALID_CRON"},
      {"cron with its own zone",
       [](auto& in) {
         in.ScheduleType = "CRON";
         in.CronExpression = " CRON_TZ=Europe/Berlin 30 3 * * * ";
         // Differs from the zone in the expression so that the result shows which one wins: 03:30
         // in New York would be 07:30 UTC, not the 01:30 expected below.
         in.Timezone = "America/New_York";
       },
       "ok",
       [](const auto& p) {
         EXPECT_EQ(p.CronExpression, "CRON_TZ=Europe/Berlin 30 3 * * *");
         // 03:30 in Berlin (summer time) on 2 May.
         EXPECT_EQ(p.NextRunAt->Format(), "2026-05-02T01:30:00Z");
       }},
      {"cron with an unknown zone prefix",
       [](auto& in) {
         in.ScheduleType = "CRON";
         // The plan's own zone is valid here, so the bad prefix is reported as a cron error and
         // not as INVALID_TIMEZONE.
         in.CronExpression = "TZ=Mars/Base 30 3 * * *";
       },
       "INVALID_CRON"},
      // The first refusal in the fixed order wins.
      {"name before targets",
       [](auto& in) {
         in.Name = "";
         in.Targets.reset();
       },
       "INVALID_PLAN_NAME"},
      {"scope before schedule",
       [](auto& in) {
         (*in.Targets)[0].Scope.Mode = "PARTIAL";
         // This kind would give INVALID_SCHEDULE by itself, but normalize does not look at it
         // until the scopes have passed.
         in.ScheduleType = "daily";
       },
       "INVALID_BACKUP_SCOPE"},
      {"time before zone",
       [](auto& in) {
         in.ExecutionTime = "25:00";
         in.Timezone = "Mars/Base";
       },
       "INVALID_EXECUTION_TIME"},
      {"zone before schedule kind",
       [](auto& in) {
         in.Timezone = "Mars/Base";
         // The zone is loaded before the policies and the schedule kind are examined, so the zone
         // error is the one returned.
         in.ScheduleType = "daily";
       },
       "INVALID_TIMEZONE"},
      {"retention before cron",
       [](auto& in) {
         in.Retention.KeepLast = 10001;
         // The expression is empty, which would be INVALID_CRON if the retention bounds were not
         // checked earlier.
         in.ScheduleType = "CRON";
       },
       "INVALID_RETENTION_POLICY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built afresh for each case, because edit changes it in place and one case's change must not
    // reach the next.
    domain::PlanInput in = Input();
    c.edit(in);
    auto p = normalize(kNow, in);
    // A mismatch ends the whole test, so the cases after it do not run; the trace names the one
    // that failed.
    ASSERT_EQ(CodeOf(p), c.want);
    if (p && c.check) c.check(*p);
  }
}

TEST(ValidationErrorTest, TextIsTheCodeAndIsFoundThroughWraps) {
  // Wrapping puts context around the error. The code must still be reachable, because callers tell
  // refusals apart by type and not by text.
  core::Error err = core::Wrap("create plan", Invalid(kInvalidCron));
  auto* v = core::As<ValidationError>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Code, "INVALID_CRON");
  EXPECT_EQ(Invalid(kInvalidCron).Text(), "INVALID_CRON");
}

// Flattens mode, revision, both lists and summary into one line, so the table can state the full
// result and a failure prints all of it. The ";" after each path makes the list boundaries and
// order visible.
std::string ScopeText(const core::Result<domain::BackupScope>& s) {
  if (!s) return "refused: " + s.error().Text();
  std::string out = s->Mode + " r" + std::to_string(s->Revision) + " dirs[";
  for (const auto& d : s->Directories) out += d + ";";
  out += "] files[";
  for (const auto& f : s->Files) out += f + ";";
  return out + "] " + s->Summary;
}

TEST(NormalizeScopeTest, Table) {
  // Lists are given raw and the expected text shows them cleaned, reduced and counted. The NUL
  // case passes the length 6 explicitly, since a string built from the bare pointer would stop at
  // the NUL and test a plain "a/..". The FULL case with ".." succeeds because that mode returns
  // before cleaning.
  struct scopeCase {
    const char* why;
    std::string mode;
    std::vector<std::string> dirs, files;
    int64_t revision;
    std::string want;
  } cases[] = {
      {"covered directories and files go", "CUSTOM", {"a", "a/b", "\\a\\c"}, {"a/x.txt"}, 0,
       "CUSTOM r1 dirs[a;] files[] 1 个目录，0 个文件"},
      {"mode trimmed and upper-cased", " custom ", {"b", "a"}, {"c.txt", "b2/x"}, 3,
       "CUSTOM r3 dirs[a;b;] files[c.txt;b2/x;] 2 个目录，2 个文件"},
      {"companion file in any case", "CUSTOM", {}, {"db.sqlite-WAL"}, 1,
       "refused: sqlite companion files cannot be selected"},
      {"shm file", "CUSTOM", {}, {"data/db-shm"}, 1, "refused: sqlite companion files cannot be selected"},
      {"journal file", "CORE", {}, {"db.sqlite-journal"}, 1, "refused: sqlite companion files cannot be selected"},
      {"a directory named like a companion", "CUSTOM", {"x-wal"}, {}, 1, "CUSTOM r1 dirs[x-wal;] files[] 1 个目录，0 个文件"},
      {"trailing ..", "CUSTOM", {"a/.."}, {}, 1, "refused: unsafe path"},
      {"leading ..", "CUSTOM", {"../a"}, {}, 1, "refused: unsafe path"},
      {"inner ..", "CUSTOM", {}, {"a/../b"}, 1, "refused: unsafe path"},
      {"just ..", "CUSTOM", {".."}, {}, 1, "refused: unsafe path"},
      {"backslash ..", "CUSTOM", {"a\\..\\..\\etc"}, {}, 1, "refused: unsafe path"},
      {"NUL byte", "CUSTOM", {std::string("a/..\0x", 6)}, {}, 1, "refused: unsafe path"},
      {"only slashes", "CUSTOM", {" / "}, {}, 1, "refused: unsafe path"},
      {"dot and slashes kept or stripped", "CUSTOM", {"./a", "/a/"}, {}, 1,
       "CUSTOM r1 dirs[a;./a;] files[] 2 个目录，0 个文件"},
      {"names with dots", "CUSTOM", {"...", "a..b"}, {}, 1, "CUSTOM r1 dirs[...;a..b;] files[] 2 个目录，0 个文件"},
      {"duplicates after cleaning", "CUSTOM", {"a", "/a", "a/"}, {}, 1, "CUSTOM r1 dirs[a;] files[] 1 个目录，0 个文件"},
      {"custom left empty", "CUSTOM", {}, {}, 1, "refused: empty scope"},
      {"core may be empty", "CORE", {}, {}, 0, "CORE r1 dirs[] files[] Yelsa 核心 SQLite 档案"},
      {"full keeps no lists", "FULL", {"a", ".."}, {"b-wal"}, 0, "FULL r1 dirs[] files[] 全部支持数据"},
      {"empty mode is full", "", {}, {}, 5, "FULL r5 dirs[] files[] 全部支持数据"},
      {"unknown mode", "PARTIAL", {}, {}, 1, "refused: invalid scope mode"},
  };
  for (const auto& c : cases) {
    // The summary passed in must not appear in any expected text, which proves that it is ignored.
    EXPECT_EQ(ScopeText(normalizeScope(c.mode, c.dirs, c.files, c.revision, "caller's summary")), c.want) << c.why;
  }
}

TEST(NormalizeScopeTest, AtMostFiveHundredDistinctPathsEach) {
  std::vector<std::string> paths;
  // The names d0 to d500 are 501 distinct paths, one above the limit. None covers another, as "d1"
  // is a textual prefix of "d10" but not a directory above it.
  for (int i = 0; i < 501; ++i) paths.push_back("d" + std::to_string(i));
  EXPECT_EQ(ScopeText(normalizeScope("CUSTOM", paths, {}, 1, "")), "refused: too many paths");
  // One valid directory lets the first list pass, so the refusal comes from the files: the lists
  // are limited separately.
  EXPECT_EQ(ScopeText(normalizeScope("CUSTOM", {"a"}, paths, 1, "")), "refused: too many paths");
  paths[500] = "d7";
  // Becomes "d3" once the slashes are stripped, so it counts as a duplicate only after cleaning.
  // With "d7" above, two of the 501 entries repeat earlier ones and 499 remain, which shows that
  // the limit applies to distinct paths.
  paths[499] = "/d3/";
  auto s = normalizeScope("CUSTOM", paths, {}, 1, "");
  ASSERT_TRUE(s) << ScopeText(s);
  EXPECT_EQ(s->Directories.size(), 499u);
}

TEST(RemoveCoveredDirectoriesTest, KeepsOnlyTopmostSorted) {
  // "ab" survives beside "a" because containment needs a "/" after the parent's name.
  EXPECT_EQ(removeCoveredDirectories({"ab", "a/b", "a"}), (std::vector<std::string>{"a", "ab"}));
  // "x/y/z" goes because "x/y" is listed, although it came first in the input. "a/b/c" stays, as
  // neither "a" nor "a/b" is present, and sorts last by its length of five bytes.
  EXPECT_EQ(removeCoveredDirectories({"x/y/z", "b", "x/y", "x/yz", "a/b/c"}),
            (std::vector<std::string>{"b", "x/y", "x/yz", "a/b/c"}));
  EXPECT_EQ(removeCoveredDirectories({}), std::vector<std::string>{});
}

// Fills in the targets alone, which is the one part of a plan that applyScopeRevisions reads.
domain::BackupPlan PlanWith(std::vector<domain::PlanTarget> targets) {
  domain::BackupPlan p;
  p.Targets = std::move(targets);
  return p;
}

// Bypasses normalisation, so directories are compared exactly as written; the callers list them in
// sorted order, as a stored plan would have them.
domain::PlanTarget Stored(std::string deployID, std::vector<std::string> dirs, std::vector<std::string> files,
                          int64_t revision) {
  auto t = Target(std::move(deployID), "CUSTOM", std::move(dirs), std::move(files));
  t.Scope.Revision = revision;
  return t;
}

TEST(ApplyScopeRevisionsTest, RaisesOnlyChangedTargets) {
  // The two revisions differ, so taking one from the wrong target would show in the result.
  const domain::BackupPlan stored =
      PlanWith({Stored("d1", {"a", "b"}, {"f1", "f2"}, 4), Stored("d2", {"x"}, {}, 2)});
  struct revCase {
    const char* why;
    std::vector<domain::PlanTarget> next;
    bool changed;
    std::vector<int64_t> revisions;
  } cases[] = {
      {"same scopes, other revision, flag and summary in the input",
       {[] {
          // The 99 must be discarded in favour of the stored 4. The risk flag and summary changed
          // below are not part of the comparison, so they must not raise the revision.
          auto t = Stored("d1", {"a", "b"}, {"f1", "f2"}, 99);
          t.SharedRiskAccepted = true;
          t.Scope.Summary = "other";
          return t;
        }(),
        Stored("d2", {"x"}, {}, 0)},
       false,
       {4, 2}},
      {"files reordered", {Stored("d1", {"a", "b"}, {"f2", "f1"}, 4), Stored("d2", {"x"}, {}, 2)}, true, {5, 2}},
      {"mode changed",
       {[] {
          auto t = Stored("d1", {"a", "b"}, {"f1", "f2"}, 4);
          t.Scope.Mode = "CORE";
          return t;
        }(),
        Stored("d2", {"x"}, {}, 2)},
       true,
       {5, 2}},
      {"directory added", {Stored("d1", {"a", "b"}, {"f1", "f2"}, 4), Stored("d2", {"x", "y"}, {}, 2)}, true, {4, 3}},
      {"target added, others unchanged",
       {Stored("d1", {"a", "b"}, {"f1", "f2"}, 4), Stored("d2", {"x"}, {}, 2), Stored("d3", {"z"}, {}, 7)},
       true,
       {4, 2, 1}},
      {"target removed", {Stored("d1", {"a", "b"}, {"f1", "f2"}, 4)}, true, {4}},
  };
  // The target-removed case has no changed target left in the new plan, so its true result can
  // come from the differing counts alone; the surviving revision stays 4.
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    domain::BackupPlan next = PlanWith(c.next);
    EXPECT_EQ(applyScopeRevisions(&next, stored), c.changed);
    std::vector<int64_t> revisions;
    // Read after the call, which writes the revisions into the plan passed to it.
    for (const auto& t : *next.Targets) revisions.push_back(t.Scope.Revision);
    EXPECT_EQ(revisions, c.revisions);
  }
}

// Directories reordered in the request are the same after normalisation.
TEST(ApplyScopeRevisionsTest, ReorderedDirectoriesAreUnchangedAfterNormalize) {
  domain::PlanInput in = Input();
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "CUSTOM", {"b", "a"}, {"f"})};
  auto stored = normalize(kNow, in);
  ASSERT_TRUE(stored);
  (*stored->Targets)[0].Scope.Revision = 3;
  // The same two directories in the other order. Both plans end up with "a", "b" after sorting, so
  // the comparison sees no difference. Files would not behave this way, since they keep their
  // given order.
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "CUSTOM", {"a", "b"}, {"f"})};
  auto next = normalize(kNow, in);
  ASSERT_TRUE(next);
  EXPECT_FALSE(applyScopeRevisions(&*next, *stored));
  // Normalisation gave the new scope revision 1, so the 3 shows that the stored value was carried
  // over.
  EXPECT_EQ((*next->Targets)[0].Scope.Revision, 3);
}

TEST(RandomIDTest, PrefixAndTwentyFourHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = randomID("plan");
    ASSERT_TRUE(id);
    // Five characters for "plan-" and two hexadecimal digits for each of 12 bytes.
    ASSERT_EQ(id->size(), 5u + 24u);
    EXPECT_EQ(id->substr(0, 5), "plan-");
    // The search starts after the prefix, whose letters and dash are not all hexadecimal digits.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 5), std::string::npos) << *id;
    seen.insert(*id);
  }
  // With 96 random bits an accidental repeat among 100 IDs is negligible, so a smaller set means
  // the random part is not varying.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace plans
