// Reading records from JSON: what is kept, what is ignored, and which inputs
// are refused with which member named.
#include <gtest/gtest.h>

#include <string>

#include "domain/catalog.h"
#include "domain/codec.h"
#include "domain/jobs.h"
#include "domain/operations.h"
#include "domain/plans.h"
#include "domain/queue.h"

namespace domain {
namespace {

// 2024-05-01T10:00:00Z, the instant that the literal texts below spell out.
const core::Time kT0 = core::Time::Unix(1714557600);
// One and a half seconds after kT0, so that fractions of a second are covered too.
const core::Time kT1 = core::Time::Unix(1714557601, 500000000);

// Decoding the text of a record and encoding it again gives the same text:
// every written member is also read, with its value intact.
template <class T>
void ExpectRoundTrip(const T& record) {
  // Comparing texts needs no equality operator on the records, but a field that is never written
  // goes unnoticed here. Members written with Omit are only exercised when filled, which is why
  // the callers set them. A failed ASSERT leaves just this helper, so the caller goes on to its
  // next record.
  std::string text = Encode(record);
  auto back = Decode<T>(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  EXPECT_EQ(Encode(*back), text);
}

TEST(Decode, FilledRecordsRoundTrip) {
  // The "<" in "b<c" has to survive whatever escaping the encoder applies.
  BackupScope scope{.Mode = "CUSTOM", .Directories = {"a", "b<c"}, .Files = {"f"}, .Revision = 4, .Summary = "s"};
  PlanPauseReason reason{.Code = "C", .DeployID = "d", .Path = "p", .Expected = "file", .DetectedAt = kT1,
                         .ScopeRevision = 4};

  BackupPlan plan;
  plan.ID = "plan-1";
  plan.Name = "n";
  plan.TargetKind = kTargetExplicit;
  PlanTarget target;
  target.DeployID = "d";
  target.AppID = "a";
  target.ApplicationName = "A";
  target.Icon = "i";
  target.SharedRiskAccepted = true;
  target.Scope = scope;
  plan.Targets = std::vector<PlanTarget>{target, target};
  plan.ScheduleType = kScheduleCron;
  plan.CronExpression = "*/5 * * * *";
  plan.Enabled = true;
  plan.MaxCatchUpSeconds = -1;
  plan.Retry = {.MaxRetries = 3, .BackoffSeconds = 30};
  plan.Retention = {.KeepLast = 1, .KeepDaily = 2, .KeepWeekly = 3, .KeepMonthly = 4, .TrashGraceHours = 5};
  plan.CreatedAt = kT0;
  plan.UpdatedAt = kT1;
  plan.LastScheduledAt = kT0;
  plan.NextRunAt = kT1;
  plan.PauseReason = reason;
  ExpectRoundTrip(plan);

  BackupTask task;
  task.ID = "task-1";
  task.Priority = 10;
  task.StartedAt = kT0;
  task.LeaseExpiresAt = kT1;
  task.HeartbeatAt = kT1;
  task.Scope = scope;
  task.ScopeValidation = reason;
  ExpectRoundTrip(task);

  ApplicationInstance in;
  in.AppID = "a";
  // The parser holds INT64_MAX as an unsigned number and INT64_MIN as a signed one, so these two
  // fields take both branches of the integer reader.
  in.TotalBytes = INT64_MAX;
  in.SkippedCount = INT64_MIN;
  in.DatabaseFindings = {{.Type = "sqlite", .Path = "x.db", .Supported = true, .Reason = "r"}};
  in.LastProbedAt = kT1;
  in.LastBackupAt = kT0;
  ExpectRoundTrip(in);

  Overview o;
  o.Storage.LastVerifiedAt = kT1;
  o.NextPlans = std::vector<BackupPlan>{plan};
  // Present but empty, which is not the same as absent: it has to come back as an empty list.
  o.RecentActivity = std::vector<AuditEntry>{};
  ExpectRoundTrip(o);

  ExpectRoundTrip(DefaultSettings(kT1));
  // The default Snapshot checks the opposite case to the filled records: zero counters, zero times
  // and left-out optional members must also survive.
  ExpectRoundTrip(SnapshotPage{.Items = std::vector<Snapshot>{Snapshot{}}, .NextCursor = "c"});
}

// One text serves both record types. It offers the unlisted fields under several spellings, and
// since the reader looks up only the names a record lists, none of them may reach a field.
TEST(Decode, NeverWrittenMembersAreIgnored) {
  const char* text =
      R"({"tenantUid":"t","tenantUID":"t","TenantUID":"t","oidcSubject":"s","OIDCSubject":"s","userRole":"ADMIN",)"
      R"("UserRole":"ADMIN","createdBySubject":"s","CreatedBySubject":"s","id":"x"})";
  auto job = Decode<BackupJob>(text);
  ASSERT_TRUE(job) << job.error().Text();
  // The one listed member does arrive, which shows that the empty fields below were ignored singly
  // and not because the whole object was skipped.
  EXPECT_EQ(job->ID, "x");
  EXPECT_EQ(job->TenantUID, "");
  EXPECT_EQ(job->OIDCSubject, "");
  EXPECT_EQ(job->UserRole, "");
  auto plan = Decode<BackupPlan>(text);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->TenantUID, "");
  EXPECT_EQ(plan->CreatedBySubject, "");
}

// A list has three states to tell apart: missing and null both leave it without a value, while []
// gives a value that is empty.
TEST(Decode, MissingNullAndEmptyMembers) {
  auto missing = Decode<PlanInput>(R"({"name":"n"})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Targets.has_value());

  auto null = Decode<PlanInput>(R"({"targets":null,"retry":null,"name":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Targets.has_value());
  // Null does not clear a nested record; it leaves the field alone, which here still holds its
  // defaults.
  EXPECT_EQ(null->Retry, RetryPolicy{});
  EXPECT_EQ(null->Name, "");

  auto empty = Decode<PlanInput>(R"({"targets":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Targets.has_value());
  EXPECT_TRUE(empty->Targets->empty());

  auto nullItem = Decode<PlanInput>(R"({"targets":[null,{"deployId":"d"}]})");
  ASSERT_TRUE(nullItem);
  ASSERT_EQ(nullItem->Targets->size(), 2u);
  // A null element keeps its place as a zero record, so later elements do not shift: "d" stays at
  // index 1.
  EXPECT_EQ((*nullItem->Targets)[0].DeployID, "");
  EXPECT_EQ((*nullItem->Targets)[1].DeployID, "d");

  auto plan = Decode<BackupPlan>(R"({"pauseReason":null,"nextRunAt":null,"lastScheduledAt":"2024-05-01T10:00:00Z"})");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->PauseReason.has_value());
  EXPECT_FALSE(plan->NextRunAt.has_value());
  EXPECT_EQ(plan->LastScheduledAt, kT0);

  // Null as the whole document is accepted like an object without members, whereas other
  // non-objects are refused.
  auto whole = Decode<Settings>("null");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Locale, "");
}

// Equal instants must compare equal whatever their offset: 18:00 at +08:00 is 10:00 UTC, hence
// kT0. The last case ties the default core::Time to the first instant of year 1.
TEST(Decode, Instants) {
  struct Case {
    const char* text;
    core::Time want;
  };
  const Case cases[] = {
      {R"({"createdAt":"2024-05-01T10:00:00Z"})", kT0},
      {R"({"createdAt":"2024-05-01T18:00:00+08:00"})", kT0},
      {R"({"createdAt":"2024-05-01T10:00:01.500Z"})", kT1},
      {R"({"createdAt":"0001-01-01T00:00:00Z"})", core::Time{}},
  };
  for (const Case& c : cases) {
    auto e = Decode<AuditEntry>(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().Text();
    EXPECT_EQ(e->CreatedAt, c.want) << c.text;
  }
  // Read in any zone, written in UTC.
  EXPECT_EQ(Encode(*Decode<AuditEntry>(cases[1].text)),
            R"({"id":"","action":"","createdAt":"2024-05-01T10:00:00Z"})");
}

// Both ends of the range are themselves valid; the refusal cases below cover the first value past
// the upper end.
TEST(Decode, IntegerLimits) {
  auto low = Decode<RetryPolicy>(R"({"maxRetries":-9223372036854775808,"backoffSeconds":9223372036854775807})");
  ASSERT_TRUE(low) << low.error().Text();
  EXPECT_EQ(low->MaxRetries, INT64_MIN);
  EXPECT_EQ(low->BackoffSeconds, INT64_MAX);
}

// Error paths are built from the inside out. For the numeric mode below, the string reader throws
// with an empty path, which grows to "mode", "scope.mode", "[1].scope.mode" and at last
// "targets[1].scope.mode". A bracket joins without a dot.
TEST(Decode, RefusalsNameTheMember) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
  // 1e3 is refused although its value is whole, because the parser holds it as floating point.
  // 9223372036854775808 is INT64_MAX plus one: it still fits an unsigned 64-bit number, so it gets
  // the range message. Problems with the outermost value have no member to name. The byte \xff is
  // not valid UTF-8, so it already fails in the parser.
  const Case cases[] = {
      {R"({"name":5})", R"(member "name": want a string)"},
      {R"({"enabled":"true"})", R"(member "enabled": want true or false)"},
      {R"({"retry":{"maxRetries":"2"}})", R"(member "retry.maxRetries": want an integer)"},
      {R"({"retry":[]})", R"(member "retry": want an object)"},
      {R"({"targets":[{},{"scope":{"mode":1}}]})", R"(member "targets[1].scope.mode": want a string)"},
      {R"({"targets":[{"scope":{"files":["a",2]}}]})", R"(member "targets[0].scope.files[1]": want a string)"},
      {R"({"targets":{}})", R"(member "targets": want an array)"},
      {R"({"maxCatchUpSeconds":1.5})", R"(member "maxCatchUpSeconds": want an integer)"},
      {R"({"maxCatchUpSeconds":1e3})", R"(member "maxCatchUpSeconds": want an integer)"},
      {R"({"maxCatchUpSeconds":9223372036854775808})", R"(member "maxCatchUpSeconds": integer out of range)"},
      {R"([])", "want an object"},
      {R"("plan")", "want an object"},
      {"", "parse error"},
      {R"({"name":"a"} x)", "parse error"},
      {R"({"name":"a",})", "parse error"},
      {"{\"name\":\"\xff\"}", "parse error"},
  };
  for (const Case& c : cases) {
    auto got = Decode<PlanInput>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Text().starts_with("decode JSON: ")) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << c.text << " gave " << got.error().Text();
  }

  // Here the text after the member name is the time parser's own message, passed on by the reader.
  auto badTime = Decode<Alert>(R"({"readAt":"yesterday"})");
  ASSERT_FALSE(badTime);
  EXPECT_NE(badTime.error().Text().find(R"(member "readAt": parse time)"), std::string::npos)
      << badTime.error().Text();
}

// Nesting this deep would exhaust the stack if parsing or destroying the value recursed per level.
// The first two inputs are never closed and must fail; the third is well formed and sits in an
// unknown member, so it is parsed in full and then ignored.
TEST(Decode, DeeplyNestedInputFailsWithoutCrashing) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Decode<PlanInput>(deep));
  EXPECT_FALSE(Decode<PlanInput>(R"({"name":)" + deep));
  std::string closed = std::string(100000, '[') + std::string(100000, ']');
  auto got = Decode<PlanInput>(R"({"x":)" + closed + "}");
  EXPECT_TRUE(got) << got.error().Text();
}

}  // namespace
}  // namespace domain
