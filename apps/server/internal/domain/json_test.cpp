// Golden JSON of every record family: member order, omitted members, null
// against [], escapes, the zero instant, trimmed fractions and the fields that
// are never written.
#include <gtest/gtest.h>

#include "domain/catalog.h"
#include "domain/codec.h"
#include "domain/jobs.h"
#include "domain/operations.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "domain/scope.h"

namespace domain {
namespace {

// 2024-05-01T10:00:00Z and friends.
const core::Time kT0 = core::Time::Unix(1714557600);
// The 500000000 nanoseconds are half a second and come out as .5, so this instant shows that
// trailing zeros of the fraction are trimmed.
const core::Time kT1 = core::Time::Unix(1714557601, 500000000);
// All nine fraction digits count here and must come out in full; a writer that stopped at
// milliseconds or microseconds would fail on .123456789.
const core::Time kT2 = core::Time::Unix(1714557602, 123456789);

// Gives a custom scope with no empty member, so that records nesting it show the complete scope
// form. The expected texts in the scope, job and plan tests spell these values out again, so a
// change here has to be made there too.
BackupScope CustomScope() {
  BackupScope s;
  s.Mode = kScopeCustom;
  s.Directories = {"data/db"};
  s.Files = {"config.json"};
  s.Revision = 3;
  s.Summary = "1 dir, 1 file";
  return s;
}

// With only the tenant set, the text that remains is the set of members written even when empty,
// false or zero. Version, icon, read-only mode, database findings, the probe and backup instants
// and the probe error code drop out. lastSyncedAt stays, and shows that an unset core::Time is
// written as the first instant of year 1.
TEST(CatalogJSON, EmptyInstanceWritesEveryRequiredMemberAndNoTenant) {
  ApplicationInstance in;
  in.TenantUID = "tenant-1";
  EXPECT_EQ(Encode(in),
            R"({"appid":"","name":"","deployId":"","multiInstance":false,"capabilityStatus":"",)"
            R"("protectionStatus":"","totalBytes":0,"fileCount":0,"sqliteCount":0,"skippedCount":0,)"
            R"("lastSyncedAt":"0001-01-01T00:00:00Z"})");
}

// Sets the members that the empty instance leaves out, so the text fixes the place of each one
// among the required members. The tenant is set again and must still not appear.
TEST(CatalogJSON, FullInstanceInFieldOrder) {
  ApplicationInstance in;
  in.TenantUID = "tenant-1";
  in.AppID = "cloud.vorrel.notes";
  in.Name = "Notes";
  in.Version = "1.2.0";
  in.Icon = "https://box/icon.png?a=1&b=2";
  in.DeployID = "d1";
  in.MultiInstance = true;
  in.CapabilityStatus = kCapabilityBackupable;
  in.ProtectionStatus = kProtectionProtected;
  in.ReadOnlyMode = "service-enforced";
  // The shift gives 1048576, which must be written as a plain integer.
  in.TotalBytes = 1 << 20;
  in.FileCount = 12;
  in.SQLiteCount = 1;
  in.SkippedCount = 2;
  // The pair pins the omission rule inside a list element: the empty Reason of the second finding
  // is left out, but its false Supported is still written. The elements keep their list order.
  in.DatabaseFindings = {{.Type = "sqlite", .Path = "db/app.db", .Supported = true, .Reason = "SQLite format 3 header"},
                         {.Type = "mysql", .Path = "mysql", .Supported = false, .Reason = ""}};
  in.LastProbedAt = kT1;
  in.LastSyncedAt = kT0;
  in.LastBackupAt = kT2;
  in.ProbeErrorCode = "X";
  EXPECT_EQ(Encode(in),
            R"({"appid":"cloud.vorrel.notes","name":"Notes","version":"1.2.0",)"
            R"("icon":"https://box/icon.png?a=1\u0026b=2","deployId":"d1","multiInstance":true,)"
            R"("capabilityStatus":"BACKUPABLE","protectionStatus":"PROTECTED","readOnlyMode":"service-enforced",)"
            R"("totalBytes":1048576,"fileCount":12,"sqliteCount":1,"skippedCount":2,"databaseFindings":[)"
            R"({"type":"sqlite","path":"db/app.db","supported":true,"reason":"SQLite format 3 header"},)"
            R"({"type":"mysql","path":"mysql","supported":false}],)"
            R"("lastProbedAt":"2024-05-01T10:00:01.5Z","lastSyncedAt":"2024-05-01T10:00:00Z",)"
            R"("lastBackupAt":"2024-05-01T10:00:02.123456789Z","probeErrorCode":"X"})");
}

TEST(CatalogJSON, SyncStatus) {
  // With nothing but a state the record shrinks to one member, which shows that both instants and
  // the error code are optional.
  SyncStatus idle;
  idle.State = kSyncIdle;
  EXPECT_EQ(Encode(idle), R"({"state":"IDLE"})");
  // A std::string member cannot be initialised implicitly from a string_view, hence the explicit
  // conversion inside the braces; plain assignment, used in most of these tests, accepts a
  // string_view directly.
  SyncStatus failed{.State = std::string(kSyncFailed), .StartedAt = kT0, .FinishedAt = kT1,
                    .ErrorCode = "APPLICATION_CATALOG_UNAVAILABLE"};
  EXPECT_EQ(Encode(failed),
            R"({"state":"FAILED","startedAt":"2024-05-01T10:00:00Z","finishedAt":"2024-05-01T10:00:01.5Z",)"
            R"("errorCode":"APPLICATION_CATALOG_UNAVAILABLE"})");
}

TEST(ScopeJSON, Forms) {
  struct Case {
    const char* name;
    BackupScope scope;
    const char* want;
  };
  BackupScope summarised = DefaultScope();
  summarised.Summary = "全部数据";
  BackupScope escaped;
  escaped.Mode = kScopeCustom;
  // Three kinds of special text. The angle brackets and the ampersand must be escaped, and so must
  // the line separators U+2028 and U+2029, which this ordinary literal holds as real characters.
  // The lone byte 0xff is not valid UTF-8 and must become the replacement character U+FFFD instead
  // of failing the encoding.
  escaped.Files = {"a<b>&c", "line\u2028para\u2029", "bad\xff"};
  escaped.Revision = 2;
  // The expected text of the escape case is split around the bytes EF BF BD, the UTF-8 form of
  // U+FFFD, because a raw literal would keep \x as plain text. In the zero case the lists and the
  // summary vanish, but the empty mode and revision 0 stay.
  const Case cases[] = {
      {"full without lists", DefaultScope(), R"({"mode":"FULL","revision":1})"},
      {"summary kept", summarised, R"({"mode":"FULL","revision":1,"summary":"全部数据"})"},
      {"custom", CustomScope(),
       R"({"mode":"CUSTOM","directories":["data/db"],"files":["config.json"],"revision":3,"summary":"1 dir, 1 file"})"},
      {"escapes and invalid UTF-8", escaped,
       R"({"mode":"CUSTOM","files":["a\u003cb\u003e\u0026c","line\u2028para\u2029","bad)"
       "\xEF\xBF\xBD"
       R"("],"revision":2})"},
      {"zero scope", BackupScope{}, R"({"mode":"","revision":0})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.scope), c.want) << c.name;
}

// A page list has two empty forms that clients can tell apart: a list never set is null, and a
// list set to no elements is []. The cursor is left out when empty in both. Mixing up the two
// forms changes the output, so code that fills a page must set the list even when it finds nothing
// and [] is wanted.
TEST(ScopeJSON, CatalogItemsNullOrEmpty) {
  BackupScopeCatalog never;
  EXPECT_EQ(Encode(never), R"({"items":null})");
  BackupScopeCatalog empty{.Items = std::vector<ScopeEntry>{}, .NextCursor = ""};
  EXPECT_EQ(Encode(empty), R"({"items":[]})");
  // A directory entry with size 0 and SQLite false shows that entries write their zero and false
  // members, unlike the empty cursor, which is dropped.
  BackupScopeCatalog page{.Items = std::vector<ScopeEntry>{{.Path = "db", .Type = std::string(kEntryDirectory),
                                                            .Size = 0, .SQLite = false, .Selectable = true}},
                          .NextCursor = "abc"};
  EXPECT_EQ(Encode(page),
            R"({"items":[{"path":"db","type":"directory","size":0,"sqlite":false,"selectable":true}],"nextCursor":"abc"})");
}

// The tenant, subject and role get real values first, because unset ones could be missing merely
// for being empty. An encoder that began to write one of them would then break the exact
// comparison. The job is otherwise nearly bare, so the text also shows which members a freshly
// queued job has.
TEST(JobJSON, NeverWritesTenantSubjectOrRole) {
  BackupJob job;
  job.ID = "backup-0123456789abcdef0123456789abcdef";
  job.TenantUID = "tenant-1";
  job.OIDCSubject = "subject-1";
  job.UserRole = kRoleAdmin;
  job.AppID = "app";
  job.ApplicationName = "App";
  job.DeployID = "d1";
  job.Status = kJobQueued;
  job.Scope = DefaultScope();
  job.CreatedAt = kT0;
  EXPECT_EQ(Encode(job),
            R"({"id":"backup-0123456789abcdef0123456789abcdef","appid":"app","applicationName":"App",)"
            R"("deployId":"d1","multiInstance":false,"sharedRiskAccepted":false,"status":"QUEUED",)"
            R"("scope":{"mode":"FULL","revision":1},"createdAt":"2024-05-01T10:00:00Z"})");
}

// Fixes the place of the optional job members. The error code and the snapshot, plan, batch and
// task ids come between status and scope, and scheduledAt comes before createdAt. Status FAILED
// together with a snapshot id is no contradiction to the encoder, which writes what is set without
// checking that members agree.
TEST(JobJSON, FullJobInFieldOrder) {
  BackupJob job;
  job.ID = "backup-1";
  job.AppID = "app";
  job.ApplicationName = "App";
  job.Icon = "i";
  job.ApplicationVersion = "2";
  job.DeployID = "d1";
  job.MultiInstance = true;
  job.SharedRiskAccepted = true;
  job.Status = kJobFailed;
  job.ErrorCode = "E";
  job.SnapshotID = "snapshot-1";
  job.PlanID = "plan-1";
  job.BatchID = "batch-1";
  job.TaskID = "task-1";
  job.TriggerType = kTriggerScheduled;
  job.Scope = CustomScope();
  job.ScheduledAt = kT0;
  job.CreatedAt = kT0;
  job.StartedAt = kT1;
  job.FinishedAt = kT2;
  EXPECT_EQ(Encode(job),
            R"({"id":"backup-1","appid":"app","applicationName":"App","icon":"i","applicationVersion":"2",)"
            R"("deployId":"d1","multiInstance":true,"sharedRiskAccepted":true,"status":"FAILED","errorCode":"E",)"
            R"("snapshotId":"snapshot-1","planId":"plan-1","batchId":"batch-1","taskId":"task-1",)"
            R"("triggerType":"scheduled","scope":{"mode":"CUSTOM","directories":["data/db"],)"
            R"("files":["config.json"],"revision":3,"summary":"1 dir, 1 file"},)"
            R"("scheduledAt":"2024-05-01T10:00:00Z","createdAt":"2024-05-01T10:00:00Z",)"
            R"("startedAt":"2024-05-01T10:00:01.5Z","finishedAt":"2024-05-01T10:00:02.123456789Z"})");
}

// Gives a completed snapshot with the optional members left unset; tests add those to their own
// copy. The tenant is set so that writing it would be noticed. The two zero counts are assigned on
// purpose and must still appear in the text.
Snapshot PlainSnapshot() {
  Snapshot s;
  s.ID = "snapshot-1";
  s.TenantUID = "tenant-1";
  s.JobID = "backup-1";
  s.AppID = "app";
  s.ApplicationName = "App";
  s.DeployID = "d1";
  s.SharedInstanceWarning = true;
  s.Status = kSnapshotCompleted;
  s.StoragePath = "app/d1/2024";
  s.ArchiveName = "snapshot.zip";
  s.ArchiveSize = 10;
  s.ArchiveSHA256 = "ab";
  s.OriginalBytes = 20;
  s.FileCount = 3;
  s.DirectoryCount = 1;
  s.SQLiteCount = 1;
  s.SkippedCount = 0;
  s.WarningCount = 0;
  s.CapturedAt = kT0;
  s.FinishedAt = kT1;
  s.VerificationStatus = kVerificationVerified;
  s.RetentionStatus = kRetentionActive;
  s.Scope = DefaultScope();
  return s;
}

// Must stay in step with PlainSnapshot, since it is compared on its own and also embedded as an
// element of a snapshot page. Adjacent literals are joined by the compiler, so each line has to
// carry its own comma and no separator is added between them.
constexpr const char* kPlainSnapshotJSON =
    R"({"id":"snapshot-1","jobId":"backup-1","appid":"app","applicationName":"App","deployId":"d1",)"
    R"("multiInstance":false,"sharedInstanceWarning":true,"status":"COMPLETED","storagePath":"app/d1/2024",)"
    R"("archiveName":"snapshot.zip","archiveSize":10,"archiveSha256":"ab","originalBytes":20,"fileCount":3,)"
    R"("directoryCount":1,"sqliteCount":1,"skippedCount":0,"warningCount":0,"capturedAt":"2024-05-01T10:00:00Z",)"
    R"("finishedAt":"2024-05-01T10:00:01.5Z","verificationStatus":"VERIFIED","retentionStatus":"ACTIVE",)"
    R"("scope":{"mode":"FULL","revision":1}})";

TEST(SnapshotJSON, WithoutOptionalMembers) { EXPECT_EQ(Encode(PlainSnapshot()), kPlainSnapshotJSON); }

// Shows that optional members are spread through the record instead of being appended:
// storageStatus follows storagePath, the plan, batch, task and trigger members sit between
// verifiedAt and retentionStatus, and trashedAt comes after the scope.
TEST(SnapshotJSON, OptionalMembersInFieldOrder) {
  Snapshot s = PlainSnapshot();
  s.Icon = "i";
  s.ApplicationVersion = "2";
  s.StorageStatus = kStorageMissing;
  s.VerifiedAt = kT2;
  s.PlanID = "plan-1";
  s.BatchID = "batch-1";
  s.TaskID = "task-1";
  s.TriggerType = kTriggerManual;
  // Replaces the ACTIVE set by PlainSnapshot. This member is required, so its value changes in
  // place, while trashedAt is a new member at the end.
  s.RetentionStatus = kRetentionTrashed;
  s.TrashedAt = kT2;
  EXPECT_EQ(Encode(s),
            R"({"id":"snapshot-1","jobId":"backup-1","appid":"app","applicationName":"App","icon":"i",)"
            R"("applicationVersion":"2","deployId":"d1","multiInstance":false,"sharedInstanceWarning":true,)"
            R"("status":"COMPLETED","storagePath":"app/d1/2024","storageStatus":"MISSING",)"
            R"("archiveName":"snapshot.zip","archiveSize":10,"archiveSha256":"ab","originalBytes":20,"fileCount":3,)"
            R"("directoryCount":1,"sqliteCount":1,"skippedCount":0,"warningCount":0,)"
            R"("capturedAt":"2024-05-01T10:00:00Z","finishedAt":"2024-05-01T10:00:01.5Z",)"
            R"("verificationStatus":"VERIFIED","verifiedAt":"2024-05-01T10:00:02.123456789Z","planId":"plan-1",)"
            R"("batchId":"batch-1","taskId":"task-1","triggerType":"manual","retentionStatus":"TRASHED",)"
            R"("scope":{"mode":"FULL","revision":1},"trashedAt":"2024-05-01T10:00:02.123456789Z"})");
}

TEST(SnapshotJSON, FilesPagesAndStorage) {
  SnapshotFile f{.Path = "db/app.db", .Type = std::string(kSnapshotFileSQLite), .Size = 4096, .Modified = kT1};
  EXPECT_EQ(Encode(f), R"({"path":"db/app.db","type":"sqlite","size":4096,"modified":"2024-05-01T10:00:01.5Z"})");

  // The snapshot page keeps the same null and [] distinction as the scope catalogue.
  EXPECT_EQ(Encode(SnapshotPage{}), R"({"items":null})");
  EXPECT_EQ(Encode(SnapshotPage{.Items = std::vector<Snapshot>{}, .NextCursor = ""}), R"({"items":[]})");
  SnapshotPage page{.Items = std::vector<Snapshot>{PlainSnapshot()}, .NextCursor = "c"};
  // The first piece is made a std::string because two character pointers cannot be added with +.
  // Embedding the single-record text checks that a snapshot looks the same inside a page as alone.
  EXPECT_EQ(Encode(page), std::string(R"({"items":[)") + kPlainSnapshotJSON + R"(],"nextCursor":"c"})");

  // The values 1 to 6 all differ, so two swapped members would show up in the text, which equal
  // numbers would hide.
  StorageSummary sum{.SnapshotCount = 1, .ArchiveBytes = 2, .AvailableBytes = 3, .PartialCount = 4,
                     .TrashCount = 5, .MissingCount = 6, .LastVerifiedAt = std::nullopt};
  EXPECT_EQ(Encode(sum),
            R"({"snapshotCount":1,"archiveBytes":2,"availableBytes":3,"partialCount":4,"trashCount":5,"missingCount":6})");
  // Setting the instant adds exactly one member at the end; before, the unset optional was left
  // out and not written as null.
  sum.LastVerifiedAt = kT0;
  EXPECT_EQ(Encode(sum),
            R"({"snapshotCount":1,"archiveBytes":2,"availableBytes":3,"partialCount":4,"trashCount":5,"missingCount":6,)"
            R"("lastVerifiedAt":"2024-05-01T10:00:00Z"})");
}

// Gives a valid-looking plan with Targets never set, which encodes as null. The tenant and the
// creating subject are filled in but must not reach the JSON. The grace of 168 hours is 7 days.
BackupPlan PlainPlan() {
  BackupPlan p;
  p.ID = "plan-1";
  p.TenantUID = "tenant-1";
  p.Name = "Nightly";
  p.TargetKind = kTargetExplicit;
  p.ScheduleType = kScheduleDaily;
  p.ExecutionTime = "02:00";
  p.Timezone = "Asia/Shanghai";
  p.Enabled = true;
  p.CatchUp = true;
  p.MaxCatchUpSeconds = 3600;
  p.Retry = {.MaxRetries = 2, .BackoffSeconds = 60};
  p.Retention = {.KeepLast = 7, .KeepDaily = 7, .KeepWeekly = 4, .KeepMonthly = 3, .TrashGraceHours = 168};
  p.CreatedBySubject = "subject-1";
  p.CreatedAt = kT0;
  p.UpdatedAt = kT1;
  return p;
}

// Builds the text of PlainPlan around a targets value given as ready JSON, such as null or []. The
// closing brace is left off on purpose, so callers must add it; this lets them close the plan or
// go on with an enclosing list.
std::string PlainPlanJSON(const std::string& targets) {
  return R"({"id":"plan-1","name":"Nightly","targetKind":"EXPLICIT","targets":)" + targets +
         R"(,"sharedRiskAccepted":false,"scheduleType":"DAILY","executionTime":"02:00",)"
         R"("timezone":"Asia/Shanghai","enabled":true,"catchUp":true,"maxCatchUpSeconds":3600,)"
         R"("retry":{"maxRetries":2,"backoffSeconds":60},)"
         R"("retention":{"keepLast":7,"keepDaily":7,"keepWeekly":4,"keepMonthly":3,"trashGraceHours":168},)"
         R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:01.5Z")";
}

// Targets is written in all its states, as null before emplace and as [] after it. The cron
// expression, the last and next run and the pause reason are left out in both texts.
TEST(PlanJSON, TargetsAlwaysPresentAndOptionalMembersLeftOut) {
  BackupPlan p = PlainPlan();
  EXPECT_EQ(Encode(p), PlainPlanJSON("null") + "}");
  p.Targets.emplace();
  EXPECT_EQ(Encode(p), PlainPlanJSON("[]") + "}");
}

// Covers the optional members of a plan and of its targets in one text. The first target lacks the
// three application members while the second has them, and both keep the order of the vector.
TEST(PlanJSON, TargetsAndScheduleMembers) {
  BackupPlan p = PlainPlan();
  // As read from the store: no application fields until the web front fills them.
  PlanTarget stored;
  stored.DeployID = "d1";
  stored.Scope = DefaultScope();
  PlanTarget filled{.DeployID = "d2", .AppID = "app", .ApplicationName = "App", .Icon = "i",
                    .SharedRiskAccepted = true, .Scope = CustomScope()};
  p.Targets = std::vector<PlanTarget>{stored, filled};
  // The schedule type stays DAILY from PlainPlan. The encoder writes a cron expression whenever it
  // is not empty and does not compare it with the schedule type.
  p.CronExpression = "0 2 * * *";
  p.LastScheduledAt = kT0;
  p.NextRunAt = kT2;
  p.PauseReason = PlanPauseReason{.Code = "BACKUP_SCOPE_PATH_MISSING", .DeployID = "d1", .Path = "data/db",
                                  .Expected = "directory", .DetectedAt = kT1, .ScopeRevision = 3};
  // Spelled out in full because cronExpression falls between executionTime and timezone, in the
  // middle of what PlainPlanJSON returns.
  std::string want =
      R"({"id":"plan-1","name":"Nightly","targetKind":"EXPLICIT","targets":[)"
      R"({"deployId":"d1","sharedRiskAccepted":false,"scope":{"mode":"FULL","revision":1}},)"
      R"({"deployId":"d2","appid":"app","applicationName":"App","icon":"i","sharedRiskAccepted":true,)"
      R"("scope":{"mode":"CUSTOM","directories":["data/db"],"files":["config.json"],"revision":3,"summary":"1 dir, 1 file"}}],)"
      R"("sharedRiskAccepted":false,"scheduleType":"DAILY","executionTime":"02:00","cronExpression":"0 2 * * *",)"
      R"("timezone":"Asia/Shanghai","enabled":true,"catchUp":true,"maxCatchUpSeconds":3600,)"
      R"("retry":{"maxRetries":2,"backoffSeconds":60},)"
      R"("retention":{"keepLast":7,"keepDaily":7,"keepWeekly":4,"keepMonthly":3,"trashGraceHours":168},)"
      R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:01.5Z",)"
      R"("lastScheduledAt":"2024-05-01T10:00:00Z","nextRunAt":"2024-05-01T10:00:02.123456789Z",)"
      R"("pauseReason":{"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"d1","path":"data/db","expected":"directory",)"
      R"("detectedAt":"2024-05-01T10:00:01.5Z","scopeRevision":3}})";
  EXPECT_EQ(Encode(p), want);
}

TEST(PlanJSON, InputAndPauseReason) {
  // An input with just a name shows that nested policies are written as objects full of zeros, not
  // dropped, and that unset targets are null. There is no id and no timestamp, since an input
  // carries only the writable fields.
  PlanInput in;
  in.Name = "n";
  EXPECT_EQ(Encode(in),
            R"({"name":"n","targetKind":"","targets":null,"sharedRiskAccepted":false,"scheduleType":"",)"
            R"("executionTime":"","timezone":"","enabled":false,"catchUp":false,"maxCatchUpSeconds":0,)"
            R"("retry":{"maxRetries":0,"backoffSeconds":0},)"
            R"("retention":{"keepLast":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"trashGraceHours":0}})");
  // The empty path and expected kind are left out, while the unset detection instant and revision
  // 0 are written, so a reader can rely on those two being there.
  PlanPauseReason r{.Code = "C", .DeployID = "d", .Path = "", .Expected = "", .DetectedAt = {}, .ScopeRevision = 0};
  EXPECT_EQ(Encode(r), R"({"code":"C","deployId":"d","detectedAt":"0001-01-01T00:00:00Z","scopeRevision":0})");
}

// Gives a queued task whose numbers are left at their defaults, so the first text of the test
// shows priority, attempts and retry settings written as 0.
BackupTask PlainTask() {
  BackupTask t;
  t.ID = "task-1";
  t.TenantUID = "tenant-1";
  t.BatchID = "batch-1";
  t.BackupJobID = "backup-1";
  t.AppID = "app";
  t.ApplicationName = "App";
  t.DeployID = "d1";
  t.TriggerType = kTriggerManual;
  t.Status = kTaskQueued;
  t.AvailableAt = kT0;
  t.ScheduledAt = kT0;
  t.CreatedAt = kT0;
  t.Scope = DefaultScope();
  return t;
}

TEST(QueueJSON, Task) {
  BackupTask t = PlainTask();
  EXPECT_EQ(Encode(t),
            R"({"id":"task-1","batchId":"batch-1","backupJobId":"backup-1","appid":"app","applicationName":"App",)"
            R"("deployId":"d1","multiInstance":false,"sharedRiskAccepted":false,"triggerType":"manual",)"
            R"("status":"QUEUED","priority":0,"attemptCount":0,"maxRetries":0,"retryBackoffSeconds":0,)"
            R"("availableAt":"2024-05-01T10:00:00Z","scheduledAt":"2024-05-01T10:00:00Z",)"
            R"("createdAt":"2024-05-01T10:00:00Z","scope":{"mode":"FULL","revision":1}})");
  // Extends the same task rather than building a new one. Members already in the first text keep
  // their relative order, and the optional ones appear between them, for example planId directly
  // after batchId.
  t.PlanID = "plan-1";
  t.Icon = "i";
  t.Status = kTaskFailed;
  t.Priority = 10;
  t.AttemptCount = 1;
  t.MaxRetries = 2;
  t.RetryBackoffSeconds = 60;
  t.ErrorCode = "BACKUP_SCOPE_PATH_MISSING";
  t.StartedAt = kT1;
  t.FinishedAt = kT2;
  t.LeaseExpiresAt = kT1;
  t.HeartbeatAt = kT1;
  t.SnapshotID = "snapshot-1";
  // Uses the same record as the pause reason of a plan, here under the name scopeValidation and
  // placed after the scope.
  t.ScopeValidation = PlanPauseReason{.Code = "BACKUP_SCOPE_PATH_MISSING", .DeployID = "d1", .Path = "x",
                                      .Expected = "file", .DetectedAt = kT0, .ScopeRevision = 1};
  EXPECT_EQ(Encode(t),
            R"({"id":"task-1","batchId":"batch-1","planId":"plan-1","backupJobId":"backup-1","appid":"app",)"
            R"("applicationName":"App","icon":"i","deployId":"d1","multiInstance":false,"sharedRiskAccepted":false,)"
            R"("triggerType":"manual","status":"FAILED","priority":10,"attemptCount":1,"maxRetries":2,)"
            R"("retryBackoffSeconds":60,"errorCode":"BACKUP_SCOPE_PATH_MISSING",)"
            R"("availableAt":"2024-05-01T10:00:00Z","scheduledAt":"2024-05-01T10:00:00Z",)"
            R"("createdAt":"2024-05-01T10:00:00Z","startedAt":"2024-05-01T10:00:01.5Z",)"
            R"("finishedAt":"2024-05-01T10:00:02.123456789Z","leaseExpiresAt":"2024-05-01T10:00:01.5Z",)"
            R"("heartbeatAt":"2024-05-01T10:00:01.5Z","snapshotId":"snapshot-1","scope":{"mode":"FULL","revision":1},)"
            R"("scopeValidation":{"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"d1","path":"x","expected":"file",)"
            R"("detectedAt":"2024-05-01T10:00:00Z","scopeRevision":1}})");
}

TEST(QueueJSON, BatchAttemptAndPages) {
  BackupBatch b;
  b.ID = "batch-1";
  b.TenantUID = "tenant-1";
  b.TriggerType = kTriggerScheduled;
  b.Status = kBatchRunning;
  b.ScheduledAt = kT0;
  b.CreatedAt = kT0;
  // The total is the sum of the five states below: 1 + 2 + 1 + 1 + 1 = 6. The encoder copies the
  // numbers and computes nothing, so agreement is up to whoever fills the batch.
  b.TotalTasks = 6;
  b.Succeeded = 1;
  b.Failed = 2;
  b.Skipped = 1;
  b.Running = 1;
  b.Queued = 1;
  // The counts close the batch object, so this shared tail includes the final brace, and the text
  // put before it has to end in a comma.
  const std::string counts = R"("totalTasks":6,"succeeded":1,"failed":2,"skipped":1,"running":1,"queued":1})";
  EXPECT_EQ(Encode(b), R"({"id":"batch-1","triggerType":"scheduled","status":"RUNNING",)"
                       R"("scheduledAt":"2024-05-01T10:00:00Z","createdAt":"2024-05-01T10:00:00Z",)" +
                           counts);
  b.PlanID = "manual-batch-1";
  b.PlanName = "手动备份";
  b.StartedAt = kT1;
  b.FinishedAt = kT2;
  EXPECT_EQ(Encode(b), R"({"id":"batch-1","planId":"manual-batch-1","planName":"手动备份","triggerType":"scheduled",)"
                       R"("status":"RUNNING","scheduledAt":"2024-05-01T10:00:00Z","createdAt":"2024-05-01T10:00:00Z",)"
                       R"("startedAt":"2024-05-01T10:00:01.5Z","finishedAt":"2024-05-01T10:00:02.123456789Z",)" +
                           counts);

  // A running attempt has no error code and no end, and both are left out; the next step sets them
  // and expects errorCode before startedAt and finishedAt last.
  TaskAttempt a{.ID = "task-1-1", .TaskID = "task-1", .Attempt = 1, .Status = std::string(kAttemptRunning),
                .ErrorCode = "", .StartedAt = kT0, .FinishedAt = std::nullopt};
  EXPECT_EQ(Encode(a),
            R"({"id":"task-1-1","taskId":"task-1","attempt":1,"status":"RUNNING","startedAt":"2024-05-01T10:00:00Z"})");
  a.Status = kAttemptInterrupted;
  a.ErrorCode = "WORKER_INTERRUPTED";
  a.FinishedAt = kT1;
  EXPECT_EQ(Encode(a), R"({"id":"task-1-1","taskId":"task-1","attempt":1,"status":"INTERRUPTED",)"
                       R"("errorCode":"WORKER_INTERRUPTED","startedAt":"2024-05-01T10:00:00Z",)"
                       R"("finishedAt":"2024-05-01T10:00:01.5Z"})");

  EXPECT_EQ(Encode(BatchPage{}), R"({"items":null})");
  // The cursor depends only on its own text, so it is written even beside an empty list.
  EXPECT_EQ(Encode(TaskPage{.Items = std::vector<BackupTask>{}, .NextCursor = "n"}), R"({"items":[],"nextCursor":"n"})");
}

TEST(OperationsJSON, DefaultSettings) {
  // The instant passed in comes back as updatedAt with all its digits, which shows that it is
  // neither rounded nor replaced by the clock. The other values pin the defaults themselves, so
  // changing a default means changing this text.
  Settings s = DefaultSettings(kT2);
  EXPECT_EQ(Encode(s),
            R"({"locale":"zh-CN","timezone":"Asia/Shanghai","catchUp":true,"maxCatchUpSeconds":86400,)"
            R"("retry":{"maxRetries":2,"backoffSeconds":60},)"
            R"("retention":{"keepLast":7,"keepDaily":7,"keepWeekly":4,"keepMonthly":3,"trashGraceHours":168},)"
            R"("notifyFirstFailure":true,"notifySuccess":false,"updatedAt":"2024-05-01T10:00:02.123456789Z"})");
}

TEST(OperationsJSON, AlertWithoutAndWithItsInstants) {
  Alert a;
  a.ID = "alert-1";
  a.TenantUID = "tenant-1";
  a.Level = kAlertWarning;
  a.Type = kAlertTaskFailure;
  a.Code = "E";
  a.Title = "备份失败";
  a.Message = "<b>x</b>";
  a.Status = kAlertOpen;
  a.CreatedAt = kT0;
  a.UpdatedAt = kT0;
  EXPECT_EQ(Encode(a),
            R"({"id":"alert-1","level":"WARNING","type":"TASK_FAILURE","code":"E","title":"备份失败",)"
            R"("message":"\u003cb\u003ex\u003c/b\u003e","status":"OPEN","createdAt":"2024-05-01T10:00:00Z",)"
            R"("updatedAt":"2024-05-01T10:00:00Z"})");
  // The reference pair must appear before status, and the three optional instants between status
  // and createdAt. updatedAt stays at the first instant because encoding never refreshes it.
  a.ReferenceType = kReferenceTask;
  a.ReferenceID = "task-1";
  a.Status = kAlertMuted;
  a.ReadAt = kT1;
  a.ResolvedAt = kT1;
  a.MutedUntil = kT2;
  EXPECT_EQ(Encode(a),
            R"({"id":"alert-1","level":"WARNING","type":"TASK_FAILURE","code":"E","title":"备份失败",)"
            R"("message":"\u003cb\u003ex\u003c/b\u003e","referenceType":"task","referenceId":"task-1",)"
            R"("status":"MUTED","readAt":"2024-05-01T10:00:01.5Z","resolvedAt":"2024-05-01T10:00:01.5Z",)"
            R"("mutedUntil":"2024-05-01T10:00:02.123456789Z","createdAt":"2024-05-01T10:00:00Z",)"
            R"("updatedAt":"2024-05-01T10:00:00Z"})");
}

TEST(OperationsJSON, AuditEventAndPages) {
  AuditEntry e{.ID = "audit-1", .TenantUID = "tenant-1", .Action = "plan.created", .Subject = "",
               .EntityType = "", .EntityID = "", .Metadata = "", .CreatedAt = kT0};
  EXPECT_EQ(Encode(e), R"({"id":"audit-1","action":"plan.created","createdAt":"2024-05-01T10:00:00Z"})");
  e.Subject = "subject-1";
  e.EntityType = "plan";
  e.EntityID = "plan-1";
  e.Metadata = R"({"name":"a&b"})";
  const std::string full =
      R"({"id":"audit-1","action":"plan.created","subject":"subject-1","entityType":"plan","entityId":"plan-1",)"
      R"("metadata":"{\"name\":\"a\u0026b\"}","createdAt":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(Encode(e), full);

  // The event id is written as a number, unlike the text ids of the other records, and Data stays
  // a string even when it holds an object.
  Event ev{.ID = 42, .TenantUID = "tenant-1", .Type = "task.updated", .Data = "{}", .CreatedAt = kT1};
  EXPECT_EQ(Encode(ev), R"({"id":42,"type":"task.updated","data":"{}","createdAt":"2024-05-01T10:00:01.5Z"})");

  EXPECT_EQ(Encode(AlertPage{}), R"({"items":null})");
  // The text of the entry already ends in its own brace, so only the list and the page remain to
  // be closed.
  EXPECT_EQ(Encode(AuditPage{.Items = std::vector<AuditEntry>{e}, .NextCursor = ""}), R"({"items":[)" + full + "]}");
}

TEST(OperationsJSON, OverviewListsNullOrEmpty) {
  Overview o;
  o.ApplicationCount = 1;
  o.Failed24h = 2;
  // Ends in a comma so that the two lists can follow. The storage summary is nested even when
  // nothing in it is set, and then lacks only its optional lastVerifiedAt.
  const std::string counts =
      R"({"applicationCount":1,"backupableCount":0,"protectedCount":0,"unprotectedCount":0,"unsupportedCount":0,)"
      R"("noDataCount":0,"queuedTasks":0,"runningTasks":0,"succeeded24h":0,"failed24h":2,"taskCount":0,)"
      R"("unreadAlerts":0,"alertCount":0,"storage":{"snapshotCount":0,"archiveBytes":0,"availableBytes":0,)"
      R"("partialCount":0,"trashCount":0,"missingCount":0},)";
  EXPECT_EQ(Encode(o), counts + R"("nextPlans":null,"recentActivity":null})");
  // Each list has its own unset state, so both need an emplace to turn from null into [].
  o.NextPlans.emplace();
  o.RecentActivity.emplace();
  EXPECT_EQ(Encode(o), counts + R"("nextPlans":[],"recentActivity":[]})");
  // The arrow reaches into the list and needs the emplace above. The copied plan still has unset
  // targets, so null appears inside it, and the brace that PlainPlanJSON leaves off is supplied
  // before the closing bracket.
  o.NextPlans->push_back(PlainPlan());
  EXPECT_EQ(Encode(o), counts + R"("nextPlans":[)" + PlainPlanJSON("null") + R"(}],"recentActivity":[]})");
}

}  // namespace
}  // namespace domain
