// What killed runs leave behind, and its removal once their job has ended:
// real snapshots made by real runs, a real control database and storage
// area, and the leftovers of a run killed after its commit made as such a
// run makes them.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/archive.h"
#include "backup/engine_fixture_test.h"
#include "persistence/conventions.h"

namespace backup {
namespace {

using namespace enginetest;

class LeftoversTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* deploy : {"deploy-1", "deploy-2", "deploy-3"}) {
      const std::string app = std::string("app-") + deploy;
      addInstance(app, deploy);
      WriteFile(dataDir(app) + "/notes.txt", std::string("notes of ") + deploy);
    }
    startEngine();
  }

  // A job of the instance that ran to a recorded snapshot.
  domain::BackupJob succeeded(const std::string& deployID) {
    auto job = queueJob(deployID);
    EXPECT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
    return storedJob(job.ID);
  }
};

TEST_F(LeftoversTest, AnEndedJobTakesWhatItsKilledRunsLeftAndNothingARecordHolds) {
  auto done = succeeded("deploy-1");
  const std::string kept = recordedFolder(done);
  // A run of the succeeded job killed before the one that succeeded.
  const std::string doneLeft = storageBase() + "/deploy-1/2026-01-01_00-00-00.000_UTC";
  fs::create_directories(doneLeft);
  WriteFile(doneLeft + "/manifest.json", nlohmann::json{{"job_id", done.ID}}.dump());

  // Killed after its commit, run again (QUEUED), and then cancelled or
  // failed for good: the job has ended without a snapshot.
  auto cancelled = queueJob("deploy-1");
  const std::string left = killedRunsOf(cancelled, "2026-02-01_00-00-00.000_UTC");
  const std::string leftEarlier = killedRunsOf(cancelled, "2026-02-02_00-00-00.000_UTC", false);
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, cancelled.ID, "BACKUP_CANCELLED", now)), "");

  ASSERT_EQ(errText(engine->RemoveLeftovers(ctx, cancelled.ID)), "");
  expectNoLeftovers(cancelled, left);
  EXPECT_FALSE(fs::exists(leftEarlier));
  EXPECT_TRUE(fs::exists(kept + "/snapshot.zip"));
  EXPECT_TRUE(fs::exists(doneLeft)) << "another job's";

  ASSERT_EQ(errText(engine->RemoveLeftovers(ctx, done.ID)), "");
  EXPECT_FALSE(fs::exists(doneLeft));
  EXPECT_TRUE(fs::exists(kept + "/snapshot.zip")) << "the recorded folder of the job itself";
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, "backup-unknown"), persistence::ErrRecordNotFound));
  expectUsageOfRecords();

  // A later backup of the instance succeeds beside the kept snapshot.
  auto later = succeeded("deploy-1");
  EXPECT_EQ(later.Status, "SUCCEEDED");
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 2u);
  expectUsageOfRecords();
}

TEST_F(LeftoversTest, AJobStillQueuedOrRunningKeepsEverything) {
  auto job = queueJob("deploy-1");
  const std::string left = killedRunsOf(job, "2026-02-01_00-00-00.000_UTC");
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  expectLeftovers(job, left);
  ASSERT_EQ(errText(db->StartBackupJob(ctx, kTenant, job.ID, now)), "");
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectLeftovers(job, left);
}

// The job's record may already say FAILED while its run still winds down
// in this process (its failure is recorded before the run has returned):
// the removal waits for nothing and takes nothing of a run under way.
TEST_F(LeftoversTest, ARunUnderWayIsNeverCleanedUnderItsFeet) {
  auto job = queueJob("deploy-1");
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  ArchiveWriter real = ServiceTestPeer::writer(*engine);
  ServiceTestPeer::setWriter(*engine, [&, real](core::Context c, const storage::Store& s, const std::string& p,
                                                const std::string& a, const std::string& w,
                                                const probe::ProbePlan& plan, const manifest& m) {
    core::Error err = real(c, s, p, a, w, plan, m);
    writing.set_value();
    released.wait();
    return err;
  });
  auto run = std::async(std::launch::async, [&] { return engine->ExecuteJob(ctx, job.ID); });
  writing.get_future().wait();
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, job.ID, "BACKUP_FAILED", now)), "");
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  EXPECT_TRUE(fs::exists(partialOf(job.ID) + "/snapshot.zip"));
  EXPECT_TRUE(fs::exists(workOf(job.ID)));
  release.set_value();
  EXPECT_EQ(Service::Code(run.get()), "CONTROL_DATABASE_WRITE_FAILED");
  EXPECT_FALSE(fs::exists(partialOf(job.ID)));
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 0u);
}

TEST_F(LeftoversTest, TheSweepTakesTheLeftoversOfEveryEndedJobAndNothingElse) {
  // Recorded snapshots stay whatever their state: one failed its
  // verification, one belongs to a job whose record was later failed.
  auto verifiedBad = succeeded("deploy-1");
  ASSERT_EQ(errText(db->SetSnapshotVerification(ctx, kTenant, verifiedBad.SnapshotID, "FAILED", now)), "");
  auto oddJob = succeeded("deploy-2");
  core::Error err = db->WithConn(ctx, [&](persistence::Conn& conn) {
    return conn.Exec("UPDATE backup_jobs SET status = 'FAILED' WHERE id = ?", {oddJob.ID}).err();
  });
  ASSERT_EQ(errText(err), "");
  // Two ended jobs with leftovers, one of them without manifests beside.
  auto failed = queueJob("deploy-1");
  const std::string failedLeft = killedRunsOf(failed, "2026-02-01_00-00-00.000_UTC");
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, failed.ID, "SOURCE_INSTANCE_NOT_FOUND", now)), "");
  auto superseded = queueJob("deploy-2");
  const std::string supersededLeft = killedRunsOf(superseded, "2026-02-01_00-00-00.000_UTC", false);
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, superseded.ID, "SCOPE_REVISION_SUPERSEDED", now)), "");
  // An open job's leftovers, and folders that name no job of the tenant.
  auto open = queueJob("deploy-3");
  const std::string openLeft = killedRunsOf(open, "2026-02-01_00-00-00.000_UTC");
  domain::BackupJob stranger;
  stranger.ID = "backup-of-another-tenant";
  stranger.DeployID = "deploy-3";
  const std::string strangerLeft = killedRunsOf(stranger, "2026-02-02_00-00-00.000_UTC");
  const std::string usersOwn = storageBase() + "/deploy-3/my-folder";
  fs::create_directories(usersOwn);
  WriteFile(usersOwn + "/notes.txt", "mine");
  const std::string scratch = storageBase() + "/_partial/verify-0011223344556677";
  fs::create_directories(scratch);

  ASSERT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectNoLeftovers(failed, failedLeft);
  expectNoLeftovers(superseded, supersededLeft);
  expectLeftovers(open, openLeft);
  expectLeftovers(stranger, strangerLeft);
  EXPECT_TRUE(fs::exists(usersOwn + "/notes.txt"));
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(recordedFolder(verifiedBad) + "/snapshot.zip"));
  EXPECT_TRUE(fs::exists(recordedFolder(oddJob) + "/snapshot.zip"));

  // Nothing is left to take: a second sweep changes nothing.
  ASSERT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectLeftovers(open, openLeft);
  EXPECT_TRUE(fs::exists(recordedFolder(oddJob) + "/snapshot.zip"));
}

}  // namespace
}  // namespace backup
