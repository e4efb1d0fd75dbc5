/*
 * Runs the job and snapshot methods of the store against a database and checks the returned error
 * as well as the rows left behind. State is built with the store's own calls, or forced with raw
 * SQL where those calls would not allow it. A core::Error is true when something failed, so
 * ASSERT_FALSE on a store call means success, while a result is true when it holds a value. A
 * second fixture adds five finished snapshots for the paging and summary tests.
 */
#include <gtest/gtest.h>

#include "domain/codec.h"
#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::SampleJob;
using testing::SampleSnapshot;

class JobsStoreTest : public testing::StoreTest {
 protected:
  // A job that has been started, ready for its snapshot.
  domain::BackupJob Running(const std::string& tenant, const std::string& id, const std::string& deployID) {
    // The checks below are EXPECT and not ASSERT, because ASSERT returns without a value and
    // cannot be used in a function that returns a job.
    auto job = SampleJob(tenant, id, deployID);
    EXPECT_FALSE(store().CreateBackupJob(ctx, job));
    EXPECT_FALSE(store().StartBackupJob(ctx, tenant, id, At(1)));
    // This is the job as it was created, still QUEUED and without a start time. Only the stored
    // row is RUNNING.
    return job;
  }
};

TEST_F(JobsStoreTest, OneOpenJobPerTenantAndInstance) {
  struct Case {
    const char* name;
    std::string firstEndsAs;  // empty: the first job stays QUEUED
    std::string tenant;       // of the second job
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"first queued", "", "alice", true},        {"first running", "RUNNING", "alice", true},
      {"first failed", "FAILED", "alice", false}, {"first succeeded", "SUCCEEDED", "alice", false},
      {"other tenant", "", "bob", false},
  };
  for (const auto& c : cases) {
    // Every case creates backup-1 again, so each one needs a fresh store.
    SetUp();
    ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-1", "deploy-1")));
    // Raw SQL brings the job to any status directly, for example to SUCCEEDED without a snapshot.
    // No WHERE is needed while there is a single row.
    if (!c.firstEndsAs.empty()) Exec("UPDATE backup_jobs SET status = ?", {c.firstEndsAs});
    core::Error err = store().CreateBackupJob(ctx, SampleJob(c.tenant, "backup-2", "deploy-1"));
    if (c.conflict) {
      EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << c.name << ": " << ErrText(err);
      // The refused job must leave no row, so only the first one is counted.
      EXPECT_EQ(One("SELECT COUNT(*) FROM backup_jobs"), "1") << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << ErrText(err);
    }
  }
}

TEST_F(JobsStoreTest, InvalidJobIsRefusedBeforeAnyWrite) {
  // Each case spoils one field of an otherwise valid job. The lower-case row shows that the status
  // is compared exactly.
  std::vector<std::pair<const char*, void (*)(domain::BackupJob&)>> cases = {
      {"no id", [](domain::BackupJob& j) { j.ID.clear(); }},
      {"no tenant", [](domain::BackupJob& j) { j.TenantUID.clear(); }},
      {"no appid", [](domain::BackupJob& j) { j.AppID.clear(); }},
      {"no deploy id", [](domain::BackupJob& j) { j.DeployID.clear(); }},
      {"running", [](domain::BackupJob& j) { j.Status = "RUNNING"; }},
      {"lower case", [](domain::BackupJob& j) { j.Status = "queued"; }},
  };
  for (auto& [name, mutate] : cases) {
    auto job = SampleJob("alice", "backup-1", "deploy-1");
    mutate(job);
    EXPECT_EQ(ErrText(store().CreateBackupJob(ctx, job)), "invalid backup job") << name;
  }
  // All cases ran against the same store, so a zero here covers every one of them.
  EXPECT_EQ(One("SELECT COUNT(*) FROM backup_jobs"), "0");
}

TEST_F(JobsStoreTest, JobReadsBackAsCreatedWithoutItsOwnOutcome) {
  auto job = SampleJob("alice", "backup-1", "deploy-1");
  // The error code, snapshot id, start and finish are filled in on purpose. The store must drop
  // them, so they are cleared in the expected record further down.
  job.ErrorCode = "IGNORED";
  job.SnapshotID = "ignored";
  job.StartedAt = At(5);
  job.FinishedAt = At(6);
  job.PlanID = "plan-1";
  job.BatchID = "batch-1";
  job.TaskID = "task-1";
  job.TriggerType = "scheduled";
  job.ScheduledAt = At(-60);
  job.SharedRiskAccepted = true;
  job.Scope = domain::BackupScope{"CUSTOM", {"db"}, {"a.txt"}, 3, "two items"};
  ASSERT_FALSE(store().CreateBackupJob(ctx, job));
  auto got = store().BackupJob(ctx, "alice", "backup-1");
  ASSERT_TRUE(got) << ErrText(got.err());
  auto want = job;
  want.ErrorCode.clear();
  want.SnapshotID.clear();
  want.StartedAt.reset();
  want.FinishedAt.reset();
  // The whole record; its JSON form leaves out the tenant, the subject and
  // the role, which are compared on their own.
  EXPECT_EQ(domain::Encode(*got), domain::Encode(want));
  EXPECT_EQ(got->TenantUID, "alice");
  EXPECT_EQ(got->OIDCSubject, "subject-1");
  EXPECT_EQ(got->UserRole, "ADMIN");
  EXPECT_EQ(got->Status, "QUEUED");
  EXPECT_EQ(got->ErrorCode, "");
  EXPECT_EQ(got->SnapshotID, "");
  EXPECT_FALSE(got->StartedAt);
  EXPECT_FALSE(got->FinishedAt);
  EXPECT_EQ(got->ScheduledAt, At(-60));
  EXPECT_EQ(got->TriggerType, "scheduled");
  EXPECT_EQ(got->PlanID, "plan-1");
  EXPECT_EQ(got->TaskID, "task-1");
  EXPECT_TRUE(got->SharedRiskAccepted);
  EXPECT_EQ(got->Scope, job.Scope);

  // A stored scope that is empty, not JSON or only a revision must not make the job unreadable.
  // Each reads back as the default scope.
  for (const char* text : {"", "][", "{\"revision\":2}"}) {
    Exec("UPDATE backup_jobs SET scope_json = ?", {text});
    auto j = store().BackupJob(ctx, "alice", "backup-1");
    ASSERT_TRUE(j) << text;
    EXPECT_EQ(j->Scope, domain::DefaultScope()) << text;
  }
  // The job exists, but for alice. To bob it must look as if it did not.
  EXPECT_TRUE(core::Is(store().BackupJob(ctx, "bob", "backup-1").err(), ErrRecordNotFound));
}

TEST_F(JobsStoreTest, StatusMovesAreGuarded) {
  ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-1", "deploy-1")));
  EXPECT_TRUE(core::Is(store().StartBackupJob(ctx, "bob", "backup-1", At(1)), ErrRecordNotFound));
  ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "backup-1", At(1)));
  // The job is RUNNING by now, so a second start no longer matches and cannot overwrite the first
  // start time.
  EXPECT_TRUE(core::Is(store().StartBackupJob(ctx, "alice", "backup-1", At(2)), ErrRecordNotFound));
  EXPECT_TRUE(core::Is(store().StartBackupJob(ctx, "alice", "backup-none", At(2)), ErrRecordNotFound));

  auto job = store().BackupJob(ctx, "alice", "backup-1");
  ASSERT_TRUE(job);
  ASSERT_FALSE(store().CommitSnapshot(ctx, SampleSnapshot(*job, 30)));
  // The commit has already ended the job as SUCCEEDED. A failure reported late must change
  // nothing, as the reads below confirm.
  EXPECT_TRUE(core::Is(store().FailBackupJob(ctx, "alice", "backup-1", "BACKUP_FAILED", At(40)), ErrRecordNotFound));
  auto after = store().BackupJob(ctx, "alice", "backup-1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "SUCCEEDED");
  EXPECT_EQ(after->SnapshotID, "snapshot-backup-1");
  EXPECT_EQ(after->ErrorCode, "");

  // The same instance takes a new job because backup-1 is finished.
  ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-2", "deploy-1")));
  // This job was never started: QUEUED may go straight to FAILED.
  ASSERT_FALSE(store().FailBackupJob(ctx, "alice", "backup-2", "BACKUP_FAILED", At(50)));
  auto failed = store().BackupJob(ctx, "alice", "backup-2");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "FAILED");
  EXPECT_EQ(failed->ErrorCode, "BACKUP_FAILED");
  EXPECT_EQ(failed->FinishedAt, At(50));
}

TEST_F(JobsStoreTest, InterruptOpenJobsFailsOnlyTheTenantsOpenJobs) {
  // Deploy id d1 is used by alice and by bob, so an update that forgot the tenant would show up in
  // bob's row.
  ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-q", "d1")));
  Running("alice", "backup-r", "d2");
  Running("bob", "backup-b", "d1");
  ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-f", "d3")));
  // A job that failed earlier has its own code and time, and the interruption must leave both
  // alone.
  ASSERT_FALSE(store().FailBackupJob(ctx, "alice", "backup-f", "EARLIER", At(2)));
  ASSERT_FALSE(store().InterruptOpenBackupJobs(ctx, "alice", At(9)));
  // Finish times are stored as Unix seconds, and coalesce prints a missing one as the text NULL.
  // Only backup-q and backup-r carry the interruption code and the time At(9).
  EXPECT_EQ(
      Dump("SELECT id, status, error_code, coalesce(finished_at, 'NULL') FROM backup_jobs ORDER BY id"),
      (std::vector<std::string>{"backup-b|RUNNING||NULL", "backup-f|FAILED|EARLIER|" + std::to_string(unix(At(2))),
                                "backup-q|FAILED|BACKUP_INTERRUPTED|" + std::to_string(unix(At(9))),
                                "backup-r|FAILED|BACKUP_INTERRUPTED|" + std::to_string(unix(At(9)))}));
  EXPECT_FALSE(store().InterruptOpenBackupJobs(ctx, "alice", At(10))) << "none left is no error";
}

TEST_F(JobsStoreTest, SnapshotIsStoredOnlyWithItsRunningJobsSuccess) {
  struct Case {
    const char* name;
    std::string jobStatus;
    std::string snapshotTenant;
  };
  // None of these has a RUNNING job of the snapshot's own tenant. In the last case the job is
  // running but belongs to alice while the snapshot names bob.
  for (const Case& c : {Case{"queued job", "QUEUED", "alice"}, Case{"failed job", "FAILED", "alice"},
                        Case{"succeeded job", "SUCCEEDED", "alice"}, Case{"other tenant", "RUNNING", "bob"}}) {
    SetUp();
    ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "backup-1", "deploy-1")));
    Exec("UPDATE backup_jobs SET status = ?", {c.jobStatus});
    auto s = SampleSnapshot(SampleJob(c.snapshotTenant, "backup-1", "deploy-1"), 30);
    core::Error err = store().CommitSnapshot(ctx, s);
    // ErrRecordNotFound comes from the job update, which runs after the insert. The count of zero
    // that follows therefore shows that the inserted snapshot was rolled back.
    EXPECT_TRUE(core::Is(err, ErrRecordNotFound)) << c.name << ": " << ErrText(err);
    EXPECT_EQ(One("SELECT COUNT(*) FROM snapshots"), "0") << c.name;
    EXPECT_EQ(One("SELECT status FROM backup_jobs"), c.jobStatus) << c.name;
  }

  SetUp();
  auto job = Running("alice", "backup-1", "deploy-1");
  auto s = SampleSnapshot(job, 30);
  ASSERT_FALSE(store().CommitSnapshot(ctx, s));
  auto got = store().BackupJob(ctx, "alice", "backup-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "SUCCEEDED");
  EXPECT_EQ(got->FinishedAt, At(30)) << "the snapshot's finish, not the moment of the commit";
  // A second snapshot for the job breaks its uniqueness: nothing more is kept.
  auto again = s;
  // A new snapshot id makes the job id the value that clashes, not the primary key.
  again.ID = "snapshot-again";
  // With the job RUNNING again the status update would match, so the uniqueness of the job id is
  // what refuses the second snapshot.
  Exec("UPDATE backup_jobs SET status = 'RUNNING'");
  core::Error err = store().CommitSnapshot(ctx, again);
  EXPECT_TRUE(IsUniqueViolation(err)) << ErrText(err);
  EXPECT_EQ(One("SELECT COUNT(*) FROM snapshots"), "1");
  EXPECT_EQ(One("SELECT status FROM backup_jobs"), "RUNNING");
  // A job id that does not exist breaks the foreign key.
  auto orphan = SampleSnapshot(SampleJob("alice", "backup-none", "deploy-9"), 30);
  // True means that an error came back. The test does not fix its text, only that no row was
  // added.
  EXPECT_TRUE(store().CommitSnapshot(ctx, orphan));
  EXPECT_EQ(One("SELECT COUNT(*) FROM snapshots"), "1");
}

TEST_F(JobsStoreTest, InvalidSnapshotIsRefused) {
  auto base = SampleSnapshot(SampleJob("alice", "backup-1", "deploy-1"), 30);
  // Each function blanks one required field. No job was created beforehand, so getting this exact
  // text shows that the check comes before the database is asked.
  for (auto mutate : std::vector<void (*)(domain::Snapshot&)>{
           [](domain::Snapshot& s) { s.ID.clear(); }, [](domain::Snapshot& s) { s.TenantUID.clear(); },
           [](domain::Snapshot& s) { s.JobID.clear(); }, [](domain::Snapshot& s) { s.StoragePath.clear(); },
           [](domain::Snapshot& s) { s.ArchiveSHA256.clear(); }}) {
    auto s = base;
    mutate(s);
    EXPECT_EQ(ErrText(store().CommitSnapshot(ctx, s)), "invalid snapshot");
  }
}

TEST_F(JobsStoreTest, SnapshotRoundTripsEveryStoredField) {
  auto job = Running("alice", "backup-1", "deploy-1");
  auto s = SampleSnapshot(job, 30);
  s.ApplicationVersion = "2.0";
  // The counts are all different, so two columns swapped between the insert and the scan would
  // show up in the comparison.
  s.OriginalBytes = 7;
  s.FileCount = 8;
  s.DirectoryCount = 9;
  s.SQLiteCount = 10;
  s.SkippedCount = 11;
  s.WarningCount = 12;
  s.VerifiedAt = At(31);
  s.PlanID = "plan-1";
  s.BatchID = "batch-1";
  s.TaskID = "task-1";
  s.TriggerType = "scheduled";
  s.Scope = domain::BackupScope{"CORE", {}, {}, 2, "core"};
  ASSERT_FALSE(store().CommitSnapshot(ctx, s));
  auto got = store().Snapshot(ctx, "alice", s.ID);
  ASSERT_TRUE(got) << ErrText(got.err());
  EXPECT_EQ(domain::Encode(*got), domain::Encode(s));
  EXPECT_TRUE(core::Is(store().Snapshot(ctx, "bob", s.ID).err(), ErrRecordNotFound));

  ASSERT_FALSE(store().SetSnapshotVerification(ctx, "alice", s.ID, "FAILED", At(40)));
  got = store().Snapshot(ctx, "alice", s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->VerificationStatus, "FAILED");
  // The new time replaces At(31), which was stored with the snapshot.
  EXPECT_EQ(got->VerifiedAt, At(40));
  EXPECT_TRUE(core::Is(store().SetSnapshotVerification(ctx, "bob", s.ID, "FAILED", At(40)), ErrRecordNotFound));
  EXPECT_TRUE(core::Is(store().SetSnapshotVerification(ctx, "alice", "none", "FAILED", At(40)), ErrRecordNotFound));
}

// Adds a fixed set of snapshots whose finish times, sizes and states give each test below a result
// that can be worked out by hand.
class SnapshotPagesTest : public JobsStoreTest {
 protected:
  // Snapshots a..e finished at 10, 20, 20, 20, 30; d is trashed.
  void SetUp() override {
    // The base set-up has to come first, since the loop already writes to the store.
    JobsStoreTest::SetUp();
    const std::vector<std::pair<std::string, int64_t>> rows = {{"a", 10}, {"b", 20}, {"c", 20}, {"d", 20}, {"e", 30}};
    for (const auto& [name, finished] : rows) {
      auto job = Running("alice", "backup-" + name, "deploy-" + name);
      auto s = SampleSnapshot(job, finished);
      s.ID = "snapshot-" + name;
      // The size equals the finish offset, which keeps the sum in the summary test easy to follow.
      s.ArchiveSize = finished;
      // The trashed snapshot shares second 20 with b and c, so it would appear in the middle of a
      // page if it were not filtered out.
      if (name == "d") s.RetentionStatus = "TRASHED";
      if (name == "a") s.VerificationStatus = "FAILED";
      if (name == "b") s.VerifiedAt = At(50);
      // c was verified before b although its id is higher, so the latest verification cannot be
      // found by taking the last row.
      if (name == "c") s.VerifiedAt = At(45);
      ASSERT_FALSE(store().CommitSnapshot(ctx, s));
    }
  }
};

TEST_F(SnapshotPagesTest, PagesLeaveTrashOutAndOrderSharedSecondsByID) {
  // Four snapshots are visible, so the limits cover one row per page, an even split, a page that
  // is exactly full and a page with room to spare.
  for (int limit : {1, 2, 4, 5}) {
    std::vector<std::string> ids;
    std::string cursor;
    // Bounds the walk, so a cursor that never becomes empty fails the comparison below and does
    // not loop for ever.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = store().ListSnapshotsPage(ctx, "alice", cursor, limit);
      ASSERT_TRUE(page) << ErrText(page.err());
      for (auto& s : *page->Items) ids.push_back(s.ID);
      cursor = page->NextCursor;
      if (cursor.empty()) break;
    }
    // e finished at 30, c and b share second 20 and come in descending id order, and a finished at
    // 10. The result must be the same for every limit.
    EXPECT_EQ(ids, (std::vector<std::string>{"snapshot-e", "snapshot-c", "snapshot-b", "snapshot-a"}))
        << "limit " << limit;
  }
  // A limit of 3 leaves one snapshot over, so the next cursor is not empty. An empty one would be
  // taken as a request for the first page and would not be refused.
  auto first = store().ListSnapshotsPage(ctx, "alice", "", 3);
  ASSERT_TRUE(first);
  EXPECT_TRUE(core::Is(store().ListSnapshotsPage(ctx, "bob", first->NextCursor, 3).err(), ErrInvalidCursor));
  // The tenant is the same here and only the list differs, which is enough for a refusal.
  EXPECT_TRUE(core::Is(store().BatchesPage(ctx, "alice", first->NextCursor, 3).err(), ErrInvalidCursor));

  // The trashed one is still read by id and by the full list.
  EXPECT_TRUE(store().Snapshot(ctx, "alice", "snapshot-d"));
  auto all = store().AllSnapshots(ctx, "alice");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  auto none = store().AllSnapshots(ctx, "bob");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SnapshotPagesTest, SummaryCountsActiveSnapshotsOnly) {
  auto sum = store().SnapshotSummary(ctx, "alice");
  ASSERT_TRUE(sum) << ErrText(sum.err());
  EXPECT_EQ(sum->Count, 4);
  // The trashed d also has size 20, so counting it would give 100 instead of 80.
  EXPECT_EQ(sum->ArchiveBytes, 10 + 20 + 20 + 30);
  EXPECT_EQ(sum->FailedVerifications, 1);
  // The latest of the two verification times, At(50) from b and At(45) from c.
  EXPECT_EQ(sum->LastVerifiedAt, At(50));

  // A tenant with no snapshots gets zeros and no verification time, not an error.
  auto empty = store().SnapshotSummary(ctx, "bob");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(empty->ArchiveBytes, 0);
  EXPECT_EQ(empty->FailedVerifications, 0);
  EXPECT_FALSE(empty->LastVerifiedAt);
}

}  // namespace
}  // namespace persistence
