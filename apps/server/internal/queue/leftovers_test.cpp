// A job that ends without a successful run takes with it what its killed
// runs left: a cancel of its requeued task, a final failure, a plan pause,
// the expired-lease pass, and the first pass of a process over jobs that
// ended before it. A job still queued or running keeps everything.
#include <gtest/gtest.h>

#include "probe/scope.h"
#include "queue/queue_fixture_test.h"

namespace queue {
namespace {

using namespace queuetest;

class QueueLeftoversTest : public QueueTest {
 public:
  // A recorded snapshot of the instance, by a run that succeeded.
  void recordedSnapshot(const std::string& deployID) {
    auto job = manual(deployID);
    startRunner(1);
    ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
    runner.reset();
    kept.push_back(recordedFolder(storedJob(job.ID)));
  }

  // The job's task claimed by a process that then died with the lease.
  void claimedByADeadWorker() {
    ASSERT_TRUE(db->ClaimNextTask(ctx, kTenant, "worker-dead-1", "lease-dead", clock.now(),
                                  clock.now().AddSeconds(120)));
  }

  void expectRecordsKept(int64_t otherBytes = 0) {
    for (const auto& folder : kept) EXPECT_TRUE(fs::exists(folder + "/snapshot.zip")) << folder;
    expectUsageOfRecords(otherBytes);
  }

  std::vector<std::string> kept;
};

// Killed after its commit, the run's task comes back to the queue; cancelled
// there, it never runs again to find what it left.
TEST_F(QueueLeftoversTest, CancelOfTheRequeuedTaskTakesWhatTheKilledRunLeft) {
  addFilledInstance("notes", "deploy-1");
  recordedSnapshot("deploy-1");
  auto job = manual("deploy-1");
  claimedByADeadWorker();
  ASSERT_EQ(errText(db->StartBackupJob(ctx, kTenant, job.ID, clock.now())), "");
  const std::string left = killedRunsOf(storedJob(job.ID), 1);
  clock.advance(std::chrono::seconds(121));
  auto requeued = db->RequeueExpiredTasks(ctx, kTenant, clock.now());
  ASSERT_TRUE(requeued) << errText(requeued);
  ASSERT_EQ(task(job.TaskID).Status, "QUEUED");
  expectLeftovers(storedJob(job.ID), left);
  const auto persons = personsCopiesOf(left);

  auto cancelled = requests->Cancel(ctx, job.TaskID);
  ASSERT_TRUE(cancelled) << errText(cancelled);
  EXPECT_EQ(cancelled->Status, "CANCELLED");
  EXPECT_EQ(storedJob(job.ID).Status, "FAILED");
  expectNoLeftovers(storedJob(job.ID), left);
  const int64_t personsBytes = expectUntouched(persons);
  expectRecordsKept(personsBytes);
  EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots"), "1");

  // The next backup of the instance runs as any other.
  recordedSnapshot("deploy-1");
  expectRecordsKept(personsBytes);
  expectUntouched(persons);
}

// A retry keeps the job open: its next run finds what it left. The run that
// fails for good, before it got that far, ends the job and takes it.
TEST_F(QueueLeftoversTest, FinalFailureTakesTheLeftoversAndARetryKeepsThem) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  exec("UPDATE backup_tasks SET max_retries = 1, retry_backoff_seconds = 10 WHERE id = '" + job.TaskID + "'");
  const std::string left = killedRunsOf(job, 1);
  const auto persons = personsCopiesOf(left);
  eng->execute = [this](core::Context, const std::string& jobID) { return failJob(jobID, "BACKUP_FAILED"); };
  startRunner(1);
  ASSERT_TRUE(eventually([&] {
    auto t = db->Task(ctx, kTenant, job.TaskID);
    return t && t->AttemptCount == 1 && t->Status == "QUEUED";
  }));
  runner.reset();
  EXPECT_EQ(storedJob(job.ID).Status, "QUEUED");
  expectLeftovers(job, left);

  // The instance's data is gone: the second run fails before it looks for
  // leftovers, and no retry is left.
  eng->execute = nullptr;
  fs::remove_all(dataDir("notes"));
  clock.advance(std::chrono::seconds(10));
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "FAILED"));
  runner.reset();
  EXPECT_EQ(task(job.TaskID).ErrorCode, "SOURCE_PROJECTION_UNAVAILABLE");
  expectNoLeftovers(job, left);
  expectUsageOfRecords(expectUntouched(persons));
}

TEST_F(QueueLeftoversTest, PlanPauseTakesTheLeftoversOfTheJobsItFailed) {
  addFilledInstance("notes", "deploy-1");
  addFilledInstance("photos", "deploy-2");
  recordedSnapshot("deploy-2");
  auto plan = storedPlan({"deploy-1"});
  auto first = requests->RunPlan(ctx, plan, "scheduled", clock.now());
  ASSERT_TRUE(first) << errText(first);
  auto queuedTask = tasksOf(first->ID).at(0);
  const std::string left = killedRunsOf(storedJob(queuedTask.BackupJobID), 1);
  const auto persons = personsCopiesOf(left);
  // The person renamed the recorded snapshot's folder too.
  const std::string renamed = kept.at(0) + "-keep";
  fs::rename(kept.at(0), renamed);
  // An open job of another plan's instance is not the pause's.
  auto other = manual("deploy-2");
  const std::string otherLeft = killedRunsOf(other, 2);

  eng->validate = [](core::Context, const std::string&, const domain::BackupScope&) -> core::Error {
    return core::Make<probe::ScopeValidationError>("docs", "directory");
  };
  auto second = requests->RunPlan(ctx, plan, "scheduled", clock.now().AddSeconds(60));
  ASSERT_TRUE(second) << errText(second);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(task(queuedTask.ID).Status, "SKIPPED");
  EXPECT_EQ(storedJob(queuedTask.BackupJobID).Status, "FAILED");
  expectNoLeftovers(storedJob(queuedTask.BackupJobID), left);
  expectLeftovers(other, otherLeft);
  expectUntouched(persons);
  EXPECT_TRUE(fs::exists(renamed + "/snapshot.zip"));
}

// The process died after the run recorded its failure and before the task
// was finished: the pass that ends the task takes what the run left.
TEST_F(QueueLeftoversTest, ExpiredLeasePassThatEndsTheTaskTakesTheLeftovers) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  claimedByADeadWorker();
  (void)failJob(job.ID, "NO_APPLICATION_DATA");
  const std::string left = killedRunsOf(job, 1);
  const auto persons = personsCopiesOf(left);
  clock.advance(std::chrono::seconds(121));
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "FAILED"));
  runner.reset();
  expectNoLeftovers(job, left);
  expectUntouched(persons);
  EXPECT_EQ(eng->runsOf(job.ID), 0);
}

// Jobs that ended while no process cleaned after them (an older build, a
// kill in the middle of the clean-up): the first pass of the worker, once
// the tenant is bound, takes their leftovers before its first claim, and
// leaves a queued job's alone.
TEST_F(QueueLeftoversTest, FirstPassAfterTheStartTakesTheLeftoversOfEndedJobs) {
  addFilledInstance("notes", "deploy-1");
  addFilledInstance("photos", "deploy-2");
  recordedSnapshot("deploy-1");
  auto ended = manual("deploy-1");
  exec("UPDATE backup_tasks SET status = 'CANCELLED', error_code = 'TASK_CANCELLED' WHERE id = '" + ended.TaskID +
       "'");
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, ended.ID, "BACKUP_CANCELLED", clock.now())), "");
  const std::string endedLeft = killedRunsOf(ended, 1);
  const auto persons = personsCopiesOf(endedLeft);
  // The person renamed the recorded snapshot's folder too.
  const std::string renamed = kept.at(0) + "-keep";
  fs::rename(kept.at(0), renamed);
  auto waiting = manual("deploy-2");
  const std::string waitingLeft = killedRunsOf(waiting, 1);

  bool endedGoneAtClaim = false, waitingThereAtClaim = false;
  eng->execute = [&](core::Context c, const std::string& jobID) {
    endedGoneAtClaim = !fs::exists(endedLeft) && !fs::exists(partialOf(ended.ID));
    waitingThereAtClaim = fs::exists(waitingLeft + "/snapshot.zip") && fs::exists(workOf(waiting.ID));
    return eng->realExecute(c, jobID);
  };
  auto unbound = std::make_shared<tenant::Scope>();
  auto q = makeQueue(baseOptions(1), unbound);
  ASSERT_TRUE(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  expectLeftovers(ended, endedLeft);
  ASSERT_FALSE(unbound->Bind(kTenant));
  ASSERT_TRUE(taskReaches(waiting.TaskID, "SUCCEEDED"));
  q.reset();
  EXPECT_TRUE(endedGoneAtClaim);
  EXPECT_TRUE(waitingThereAtClaim);
  expectNoLeftovers(ended, endedLeft);
  // The queued job's own run took its earlier run's leftovers.
  expectNoLeftovers(waiting, waitingLeft);
  const int64_t personsBytes = expectUntouched(persons);
  fs::rename(renamed, kept.at(0));
  expectRecordsKept(personsBytes);
}

}  // namespace
}  // namespace queue
