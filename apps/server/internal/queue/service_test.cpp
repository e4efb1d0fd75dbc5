// The request side of the queue: construction, manual backups, plan runs,
// cancel, manual retry and the reads, on a real control database and a real
// engine over temp application folders.
#include <gtest/gtest.h>

#include "persistence/conventions.h"
#include "probe/scope.h"
#include "queue/queue_fixture_test.h"

namespace queue {
namespace {

using namespace queuetest;

// The delay is the base times two to the power of attempt minus one, with at most six doublings:
// base 60 gives 60 * 32 = 1920 for attempt 6, 60 * 64 = 3840 for attempt 7, and the same 3840 for
// attempts 8 and 50. A base of 0 or less counts as 60, and attempt 0 waits as long as attempt 1,
// so neither can give a zero or shrinking delay.
TEST(QueuePolicy, BackoffDoublesUpToSixtyFourTimesTheBase) {
  struct tc {
    int64_t attempt, base, seconds;
  };
  for (const tc& c : std::vector<tc>{{1, 60, 60},   {2, 60, 120},   {3, 60, 240},  {6, 60, 1920}, {7, 60, 3840},
                                     {8, 60, 3840}, {50, 60, 3840}, {1, 0, 60},    {1, -5, 60},   {7, 0, 3840},
                                     {2, 10, 20},   {7, 10, 640},   {0, 10, 10}}) {
    EXPECT_EQ(backoff(c.attempt, c.base).count(), c.seconds) << "attempt " << c.attempt << " base " << c.base;
  }
}

// The first list holds the codes after which a failed task is not tried again, however many
// retries it has left. Any code added to that list in the queue belongs here too. The second list
// shows the default: a code not listed, even the empty one, is retried.
TEST(QueuePolicy, NeverRetriedCodes) {
  for (const char* code : {"BACKUP_CANCELLED", "NO_APPLICATION_DATA", "UNSUPPORTED_DATABASE", "SOURCE_OWNER_MISMATCH",
                           "INSTANCE_NOT_BACKUPABLE", "BACKUP_SCOPE_PATH_MISSING", "SOURCE_INSTANCE_NOT_FOUND",
                           "SHARED_INSTANCE_CONFIRMATION_REQUIRED"}) {
    EXPECT_FALSE(retried(code)) << code;
  }
  for (const char* code : {"BACKUP_FAILED", "BACKUP_TIMED_OUT", "STORAGE_WRITE_FAILED", "SQLITE_SOURCE_LOCKED", ""}) {
    EXPECT_TRUE(retried(code)) << code;
  }
}

TEST(QueuePolicy, RandomIDs) {
  auto a = randomID("task");
  auto b = randomID("task");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The prefix "task" and its dash take 5 characters, followed by 24 lowercase hex digits. The
  // search on the next line starts at index 5 for that reason, since the prefix itself holds
  // letters that are not hex.
  EXPECT_EQ(a->size(), 5u + 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 5), std::string::npos) << *a;
}

class QueueServiceTest : public QueueTest {};

// Each row gives the raw options and then the values the service must settle on. Workers are held
// to 1 through 4, so 7 becomes 4 and -2 becomes 1, and a lease or poll of 0 or less falls back to
// its default. Heartbeat is left unset, so it follows the lease actually in force: 120 s gives 40
// s even where the option said -3 s.
TEST_F(QueueServiceTest, NewAppliesDefaultsAndBounds) {
  struct tc {
    int workers;
    std::chrono::nanoseconds lease, poll;
    size_t wantWorkers;
    std::chrono::nanoseconds wantLease, wantPoll, wantHeartbeat;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  for (const tc& c : std::vector<tc>{
           {0, seconds(0), milliseconds(-1), 1, seconds(120), milliseconds(300), seconds(40)},
           {7, seconds(-3), milliseconds(0), 4, seconds(120), milliseconds(300), seconds(40)},
           {-2, seconds(30), milliseconds(50), 1, seconds(30), milliseconds(50), seconds(10)},
           {3, seconds(9), milliseconds(1), 3, seconds(9), milliseconds(1), seconds(3)},
       }) {
    QueueOptions o;
    o.TenantUID = kTenant;
    o.Workers = c.workers;
    o.Lease = c.lease;
    o.Poll = c.poll;
    auto q = makeQueue(std::move(o));
    ASSERT_TRUE(q);
    auto& in = ServiceTestPeer::of(*q);
    EXPECT_EQ(in.workers.size(), c.wantWorkers) << c.workers;
    EXPECT_EQ(in.lease, c.wantLease);
    EXPECT_EQ(in.poll, c.wantPoll);
    EXPECT_EQ(in.heartbeat, c.wantHeartbeat);
    EXPECT_TRUE(in.workerID.starts_with("worker-")) << in.workerID;
    // The worker ID has the shape of the other random IDs: 7 characters for "worker-" and 24 hex
    // digits.
    EXPECT_EQ(in.workerID.size(), 7u + 24u);
  }
}

TEST_F(QueueServiceTest, NewRequiresStoreEngineAndTenant) {
  QueueOptions o = baseOptions(1);
  struct tc {
    persistence::Store* store;
    std::shared_ptr<Engine> engine;
    std::string tenant;
  };
  // Every row breaks exactly one requirement and keeps the others valid, so a failure points at
  // the check that is gone. The last row is a tenant of blanks only, which has to count as missing
  // because the tenant is used trimmed.
  for (const tc& c : std::vector<tc>{{nullptr, eng, kTenant}, {db.get(), nullptr, kTenant}, {db.get(), eng, ""},
                                     {db.get(), eng, "  \t"}}) {
    QueueOptions opts = o;
    opts.TenantUID = c.tenant;
    // Even with a bound scope the tenant option is required.
    auto made = Service::NewWithEngine(c.store, c.engine, opts, scope);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "queue store, backup engine and tenant are required");
  }
  // A null backup::Service must be refused on this path as well. If it were wrapped in a non-null
  // Engine first, the engine check would no longer see it.
  auto viaEngine = Service::New(db.get(), nullptr, o, scope);
  EXPECT_FALSE(viaEngine);
}

TEST_F(QueueServiceTest, NewFailsWhenTheExpiredLeasePassFails) {
  // The fixture's own service uses the same store, and a store must outlive its services, so that
  // service goes before the store is closed.
  requests.reset();
  ASSERT_FALSE(db->Close());
  auto made = Service::NewWithEngine(db.get(), eng, baseOptions(1), scope);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "recover expired task leases: control database is closed");
  // The message gains a prefix, but the store's error must stay in the chain so that callers can
  // still test for it with core::Is.
  EXPECT_TRUE(core::Is(made.error(), persistence::ErrStoreClosed));
}

TEST_F(QueueServiceTest, StartManualMakesABatchWithOneTask) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  ASSERT_FALSE(job.ID.empty());
  EXPECT_EQ(job.Status, "QUEUED");
  EXPECT_EQ(job.UserRole, "ADMIN");
  EXPECT_EQ(job.TriggerType, "manual");
  EXPECT_EQ(job.Scope, domain::DefaultScope());

  auto b = batch(job.BatchID);
  // A manual backup belongs to no stored plan, so its plan ID is derived from the batch ID. That
  // keeps the pair of plan and instant different for two manual backups started at the same
  // instant.
  EXPECT_EQ(b.PlanID, "manual-" + b.ID);
  EXPECT_EQ(b.PlanName, "手动备份");
  EXPECT_EQ(b.TriggerType, "manual");
  EXPECT_EQ(b.Status, "QUEUED");
  EXPECT_EQ(b.ScheduledAt, clock.now());
  EXPECT_EQ(b.TotalTasks, 1);
  EXPECT_EQ(b.Queued, 1);

  auto t = task(job.TaskID);
  EXPECT_EQ(t.BackupJobID, job.ID);
  EXPECT_EQ(t.BatchID, b.ID);
  EXPECT_EQ(t.PlanID, b.PlanID);
  EXPECT_EQ(t.Status, "QUEUED");
  // Manual tasks get priority 0 and no automatic retries, where the plan run tested further down
  // stores priority 10 and two retries. The backoff of 60 is stored all the same.
  EXPECT_EQ(t.Priority, 0);
  EXPECT_EQ(t.MaxRetries, 0);
  EXPECT_EQ(t.RetryBackoffSeconds, 60);
  EXPECT_EQ(t.AttemptCount, 0);
  EXPECT_EQ(t.AvailableAt, clock.now());
  EXPECT_EQ(t.AppID, "notes");
  EXPECT_EQ(t.ApplicationName, "App notes");
  EXPECT_TRUE(t.MultiInstance);
  EXPECT_EQ(t.Scope, domain::DefaultScope());
  // Only the batch is reported.
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"batch " + b.ID + " QUEUED"});
}

// A failed manual backup leaves no batch that would show as queued for ever.
TEST_F(QueueServiceTest, FailedStartManualLeavesNoBatch) {
  addFilledInstance("notes", "deploy-1");
  addInstance("empty", "deploy-nodata", true, std::string(domain::kCapabilityNoData));
  // This job stays open for the whole test. It is what makes the "deploy-1" row below a conflict,
  // and its batch is the single one that each count expects to find.
  auto first = manual("deploy-1");
  ASSERT_FALSE(first.ID.empty());
  seen.clear();

  struct tc {
    std::string deployID;
    std::function<bool(const core::Error&)> want;
  };
  for (const tc& c : std::vector<tc>{
           {"deploy-missing", [](const core::Error& e) { return core::Is(e, persistence::ErrRecordNotFound); }},
           {"deploy-1", [](const core::Error& e) { return core::Is(e, persistence::ErrConflictingRecord); }},
           {"deploy-nodata", [](const core::Error& e) { return backup::Code(e) == "INSTANCE_NOT_BACKUPABLE"; }},
       }) {
    // The three requests fail for different reasons: no such instance, an instance that already
    // has an open job, and one the engine will not back up. After each one the count must still be
    // 1, so whatever batch the request made has to be gone again.
    auto job = requests->StartManual(ctx, c.deployID, false, "subject-1", "ADMIN");
    ASSERT_FALSE(job) << c.deployID;
    EXPECT_TRUE(c.want(job.error())) << c.deployID << ": " << job.error().Text();
    EXPECT_EQ(one("SELECT COUNT(*) FROM backup_batches"), "1") << c.deployID;
  }
  // A store that fails the task after the job was made: the job is failed
  // so that it does not hold the instance, and the batch is gone.
  exec("CREATE TRIGGER refuse_task BEFORE INSERT ON backup_tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  addFilledInstance("photos", "deploy-2");
  auto job = requests->StartManual(ctx, "deploy-2", false, "subject-1", "ADMIN");
  ASSERT_FALSE(job);
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_batches"), "1");
  EXPECT_EQ(one("SELECT status || ' ' || error_code FROM backup_jobs WHERE deploy_id = 'deploy-2'"),
            "FAILED QUEUE_PERSIST_FAILED");
  // The log was cleared after the first backup, so an empty log means that none of the four failed
  // requests reported a batch that no longer exists.
  EXPECT_TRUE(seen.lines().empty());
}

TEST_F(QueueServiceTest, StartManualForAnInactiveInstanceIsNotFound) {
  addFilledInstance("notes", "deploy-1");
  // Replacing the tenant's instances with an empty list is how the test makes deploy-1 inactive.
  // The test does not touch the application's data, so the refusal has to come from the stored
  // instance and not from a missing folder.
  instances.clear();
  ASSERT_EQ(errText(db->ReplaceInstances(ctx, kTenant, instances, now)), "");
  auto job = requests->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  ASSERT_FALSE(job);
  EXPECT_TRUE(core::Is(job.error(), persistence::ErrRecordNotFound));
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_batches"), "0");
}

class QueuePlanTest : public QueueTest {
 public:
  // The scheduled instant is passed to RunPlan and not read from the clock. Together with the plan
  // ID it identifies a run: a test that wants the same run passes this value again, and one that
  // wants a new run has to shift it.
  core::Time due = core::Time::Date(2026, 9, 2, 2, 0, 0);
};

TEST_F(QueuePlanTest, RunQueuesOneTaskPerTarget) {
  addFilledInstance("a", "deploy-a");
  addFilledInstance("b", "deploy-b");
  auto plan = storedPlan({"deploy-a", "deploy-b"});
  (*plan.Targets)[1].SharedRiskAccepted = true;
  // The risk flag was set on the plan in memory after it had been stored, so the run must take its
  // targets from the plan it is given. The flag belongs to one target: only the job and task of
  // deploy-b may carry it.
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(b) << errText(b);
  EXPECT_EQ(b->PlanID, plan.ID);
  EXPECT_EQ(b->PlanName, "Nightly");
  EXPECT_EQ(b->TriggerType, "scheduled");
  EXPECT_EQ(b->ScheduledAt, due);
  EXPECT_EQ(b->CreatedAt, clock.now());
  EXPECT_EQ(b->TotalTasks, 2);
  EXPECT_EQ(b->Status, "QUEUED");
  auto tasks = tasksOf(b->ID);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.Priority, 10);
    EXPECT_EQ(t.MaxRetries, 2);
    EXPECT_EQ(t.RetryBackoffSeconds, 30);
    EXPECT_EQ(t.ScheduledAt, due);
    EXPECT_EQ(t.Scope, domain::DefaultScope()) << "an empty target scope is the full one";
    auto job = db->BackupJob(ctx, kTenant, t.BackupJobID);
    ASSERT_TRUE(job);
    // RunPlan has no subject or role parameter, unlike StartManual, yet every job it makes must
    // carry both.
    EXPECT_EQ(job->OIDCSubject, "creator-1");
    EXPECT_EQ(job->UserRole, "NORMAL");
    EXPECT_EQ(job->TaskID, t.ID);
    EXPECT_EQ(job->PlanID, plan.ID);
    EXPECT_EQ(job->SharedRiskAccepted, t.DeployID == "deploy-b");
  }
  EXPECT_FALSE(tasks[0].SharedRiskAccepted);
  EXPECT_TRUE(tasks[1].SharedRiskAccepted);
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"batch " + b->ID + " QUEUED"});
}

TEST_F(QueuePlanTest, SecondRunForTheSameInstantReturnsTheFirstBatch) {
  addFilledInstance("a", "deploy-a");
  auto plan = storedPlan({"deploy-a"});
  auto first = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(first) << errText(first);
  // The string joins the counts of batches, tasks and jobs, here "1/1/1". Comparing it after the
  // second call shows that the repeat added no row to any of the three tables.
  auto before = one("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM backup_tasks) || '/' || "
                    "(SELECT COUNT(*) FROM backup_jobs) FROM backup_batches");
  seen.clear();
  // The trigger type differs on purpose. It is not part of what identifies a run, so the stored
  // batch comes back with its first trigger, "scheduled".
  auto second = requests->RunPlan(ctx, plan, "manual", due);
  ASSERT_TRUE(second) << errText(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->TriggerType, "scheduled");
  EXPECT_EQ(one("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM backup_tasks) || '/' || "
                "(SELECT COUNT(*) FROM backup_jobs) FROM backup_batches"),
            before);
  EXPECT_TRUE(seen.lines().empty());

  // Pushed out of the 100 newest batches, the first one is not found.
  for (int i = 0; i < 100; ++i) {
    domain::BackupBatch b;
    b.ID = "batch-newer-" + std::to_string(i);
    b.TenantUID = kTenant;
    // All the filler batches share one scheduled instant, so each needs a plan ID of its own to
    // avoid the conflict that a repeated plan and instant causes.
    b.PlanID = "manual-" + b.ID;
    b.TriggerType = "manual";
    b.Status = "SUCCEEDED";
    b.ScheduledAt = clock.now();
    // The fillers are created 10 to 109 seconds after the first batch, whose creation time is the
    // unmoved clock. That makes the first batch number 101 from the newest, just outside the 100
    // that the lookup covers.
    b.CreatedAt = clock.now().AddSeconds(10 + i);
    ASSERT_EQ(errText(db->CreateBatch(ctx, b)), "");
  }
  auto third = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_FALSE(third);
  EXPECT_TRUE(core::Is(third.error(), persistence::ErrConflictingRecord));
}

// Targets that no longer exist are dropped without a SKIPPED task and without an error. The batch
// then has no task and stays QUEUED, in contrast to a failed run, whose batch is ended as SKIPPED.
TEST_F(QueuePlanTest, PlanWhoseTargetsAllDisappearedGivesAnEmptyBatch) {
  auto plan = storedPlan({"deploy-gone-1", "deploy-gone-2"});
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(b) << errText(b);
  EXPECT_EQ(b->Status, "QUEUED");
  EXPECT_EQ(b->TotalTasks, 0);
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"batch " + b->ID + " QUEUED"});
}

TEST_F(QueuePlanTest, UnsupportedTargetKind) {
  auto plan = storedPlan({"deploy-a"});
  plan.TargetKind = "ALL";
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "unsupported plan target kind");
  // The failed run's record: its batch, ended with no task, and reported.
  EXPECT_EQ(one("SELECT status || ' ' || total_tasks || ' ' || (finished_at IS NOT NULL) FROM backup_batches"),
            "SKIPPED 0 1");
  // RunPlan returned an error and so no batch ID, which is why only the end of the reported line
  // is compared.
  ASSERT_EQ(seen.lines().size(), 1u);
  EXPECT_TRUE(seen.lines()[0].ends_with(" SKIPPED")) << seen.lines()[0];
}

TEST_F(QueuePlanTest, TargetWithAnOpenJobIsSkipped) {
  addFilledInstance("a", "deploy-a");
  addFilledInstance("b", "deploy-b");
  // No runner is started in this test, so the manual job is still open when the plan runs, and the
  // engine's conflict for deploy-a becomes a skipped task instead of failing the run.
  auto open = manual("deploy-a");
  auto plan = storedPlan({"deploy-a", "deploy-b"});
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(b) << errText(b);
  auto tasks = tasksOf(b->ID);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].Status, "SKIPPED");
  EXPECT_EQ(tasks[0].ErrorCode, "INSTANCE_ALREADY_QUEUED");
  // No job was made for this target, so the task's job ID is a marker built from the task's own
  // ID, which keeps it distinct for every skipped task.
  EXPECT_EQ(tasks[0].BackupJobID, "skipped-" + tasks[0].ID);
  EXPECT_EQ(tasks[0].Priority, 0);
  EXPECT_EQ(tasks[0].MaxRetries, 0);
  EXPECT_EQ(tasks[0].RetryBackoffSeconds, 0);
  EXPECT_EQ(tasks[0].FinishedAt, clock.now());
  EXPECT_EQ(tasks[0].ScheduledAt, due);
  EXPECT_FALSE(tasks[0].ScopeValidation);
  EXPECT_EQ(tasks[1].Status, "QUEUED");
  EXPECT_EQ(b->Skipped, 1);
  EXPECT_EQ(b->Queued, 1);
}

// A target that fails to queue for another reason is recorded as skipped
// with its code; the targets after it are still queued.
TEST_F(QueuePlanTest, TargetThatCannotBeQueuedIsSkippedAndTheRunGoesOn) {
  addFilledInstance("a", "deploy-a");
  addInstance("b", "deploy-b", true, std::string(domain::kCapabilityNoData));
  addFilledInstance("c", "deploy-c");
  auto plan = storedPlan({"deploy-a", "deploy-b", "deploy-c"});
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(b) << errText(b);
  auto tasks = tasksOf(b->ID);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].Status, "QUEUED");
  EXPECT_EQ(tasks[1].Status, "SKIPPED");
  EXPECT_EQ(tasks[1].ErrorCode, "INSTANCE_NOT_BACKUPABLE");
  EXPECT_EQ(tasks[1].BackupJobID, "skipped-" + tasks[1].ID);
  EXPECT_EQ(tasks[2].Status, "QUEUED");

  // A task that cannot be stored after its job was made: the job is failed
  // and the target recorded with the queue's code.
  for (const auto& t : {tasks[0], tasks[2]}) ASSERT_TRUE(requests->Cancel(ctx, t.ID));
  // The two cancels end the jobs of the first run, which would otherwise turn deploy-a and
  // deploy-c into INSTANCE_ALREADY_QUEUED. The trigger refuses only QUEUED rows of deploy-a,
  // because the SKIPPED row that records the failure goes into the same table and must still be
  // accepted.
  exec("CREATE TRIGGER refuse_task BEFORE INSERT ON backup_tasks WHEN NEW.deploy_id = 'deploy-a' "
       "AND NEW.status = 'QUEUED' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // One hour later is a new instant. With the old one the call would return the first batch and
  // never reach the trigger.
  auto again = requests->RunPlan(ctx, plan, "scheduled", due.AddSeconds(3600));
  ASSERT_TRUE(again) << errText(again);
  tasks = tasksOf(again->ID);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].Status, "SKIPPED");
  EXPECT_EQ(tasks[0].ErrorCode, "QUEUE_PERSIST_FAILED");
  EXPECT_EQ(tasks[1].ErrorCode, "INSTANCE_NOT_BACKUPABLE");
  EXPECT_EQ(tasks[2].Status, "QUEUED");
  // The error code is part of the condition because the job cancelled above is a FAILED job of
  // deploy-a too.
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_jobs WHERE deploy_id = 'deploy-a' AND status = 'FAILED' AND "
                "error_code = 'QUEUE_PERSIST_FAILED'"),
            "1");
}

TEST_F(QueuePlanTest, ScopeThatNoLongerFitsPausesThePlanAndSkipsEveryTarget) {
  for (const char* id : {"a", "b", "c"}) addFilledInstance(id, std::string("deploy-") + id);
  domain::BackupScope custom;
  custom.Mode = "CUSTOM";
  custom.Directories = {"docs"};
  custom.Revision = 3;
  auto plan = storedPlan({"deploy-a", "deploy-b", "deploy-c"}, custom);
  // The folder goes only after the plan was stored with a scope that names it, and only for the
  // middle target. Targets before and after the bad one are thus both covered.
  fs::remove_all(dataDir("b") + "/docs");

  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  // A scope that no longer fits is an outcome and not a failure of the call: the caller gets the
  // finished batch, while other failed checks return an error.
  ASSERT_TRUE(b) << errText(b);
  EXPECT_EQ(b->Status, "SKIPPED");
  EXPECT_EQ(b->Skipped, 3);
  ASSERT_EQ(pauses.size(), 1u);
  const domain::PlanPauseReason reason = pauses[0];
  EXPECT_EQ(reason.Code, "BACKUP_SCOPE_PATH_MISSING");
  EXPECT_EQ(reason.DeployID, "deploy-b");
  EXPECT_EQ(reason.Path, "docs");
  EXPECT_EQ(reason.Expected, "directory");
  EXPECT_EQ(reason.ScopeRevision, 3);
  EXPECT_EQ(reason.DetectedAt, clock.now());

  auto tasks = tasksOf(b->ID);
  ASSERT_EQ(tasks.size(), 3u);
  // Only the target at fault carries the real code. Its neighbours get the code of the paused
  // plan, but all three tasks hold the same full reason, which names deploy-b.
  const char* codes[] = {"PLAN_PAUSED_SCOPE_INVALID", "BACKUP_SCOPE_PATH_MISSING", "PLAN_PAUSED_SCOPE_INVALID"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tasks[i].Status, "SKIPPED");
    EXPECT_EQ(tasks[i].ErrorCode, codes[i]);
    ASSERT_TRUE(tasks[i].ScopeValidation);
    EXPECT_EQ(*tasks[i].ScopeValidation, reason);
    EXPECT_EQ(tasks[i].Scope, custom);
  }
  // All scopes are checked before the first job is made. Otherwise deploy-a, which comes first and
  // fits, would have been queued already.
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_jobs"), "0");
  auto stored = db->Plan(ctx, kTenant, plan.ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Enabled);
  ASSERT_TRUE(stored->PauseReason);
  EXPECT_EQ(*stored->PauseReason, reason);
  // The pause is reported before the batch.
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"scope deploy-b docs", "batch " + b->ID + " SKIPPED"}));
}

// A run whose scope check fails for another reason than a scope that no
// longer fits queues nothing, and keeps its batch as the record of the failed
// run: the target that failed is SKIPPED with its code, and the same run
// asked for again finds that batch instead of running twice.
TEST_F(QueuePlanTest, RunThatFailsKeepsItsBatchAsItsRecord) {
  addFilledInstance("a", "deploy-a");
  addFilledInstance("b", "deploy-b");
  auto plan = storedPlan({"deploy-a", "deploy-b"});
  // This error is not a ScopeValidationError, so the plan is not paused. deploy-a passes its check
  // first but gets no task, which is why the batch below holds one task, that of deploy-b.
  eng->validate = [](core::Context, const std::string& deployID, const domain::BackupScope&) {
    return deployID == "deploy-b" ? backup::Fail("SOURCE_INSTANCE_NOT_FOUND", "data folder is gone") : core::Error();
  };
  auto b = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_FALSE(b);
  EXPECT_EQ(backup::Code(b.error()), "SOURCE_INSTANCE_NOT_FOUND");
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_jobs"), "0");
  ASSERT_EQ(one("SELECT COUNT(*) FROM backup_batches"), "1");
  const std::string batchID = one("SELECT id FROM backup_batches");
  EXPECT_EQ(batch(batchID).Status, "SKIPPED");
  auto tasks = tasksOf(batchID);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].DeployID, "deploy-b");
  EXPECT_EQ(tasks[0].Status, "SKIPPED");
  EXPECT_EQ(tasks[0].ErrorCode, "SOURCE_INSTANCE_NOT_FOUND");
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"batch " + batchID + " SKIPPED"});

  // With the hook cleared the check no longer fails by design, yet the run is not repeated: the
  // earlier batch comes back with its one skipped task, and there are still no jobs.
  eng->validate = nullptr;
  auto again = requests->RunPlan(ctx, plan, "scheduled", due);
  ASSERT_TRUE(again) << errText(again);
  EXPECT_EQ(again->ID, batchID);
  EXPECT_EQ(again->TotalTasks, 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_jobs"), "0");
}

TEST_F(QueueServiceTest, CancelAndRetry) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  seen.clear();
  auto cancelled = requests->Cancel(ctx, job.TaskID);
  ASSERT_TRUE(cancelled) << errText(cancelled);
  EXPECT_EQ(cancelled->Status, "CANCELLED");
  // The three records end with different words: the task is CANCELLED, while its job and the batch
  // are FAILED. The task is reported before its batch.
  EXPECT_EQ(db->BackupJob(ctx, kTenant, job.ID)->Status, "FAILED");
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{"task " + job.TaskID + " CANCELLED", "batch " + job.BatchID + " FAILED"}));

  auto again = requests->Cancel(ctx, job.TaskID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), persistence::ErrConflictingRecord));
  auto missing = requests->Cancel(ctx, "task-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), persistence::ErrRecordNotFound));

  seen.clear();
  // A retry reuses the same task and job and makes no new ones, so the job goes from FAILED back
  // to QUEUED. MANUAL_RETRY in the error code marks a queued task that was put back by hand.
  auto retried = requests->Retry(ctx, job.TaskID);
  ASSERT_TRUE(retried) << errText(retried);
  EXPECT_EQ(retried->Status, "QUEUED");
  EXPECT_EQ(retried->ErrorCode, "MANUAL_RETRY");
  EXPECT_EQ(db->BackupJob(ctx, kTenant, job.ID)->Status, "QUEUED");
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{"task " + job.TaskID + " QUEUED", "batch " + job.BatchID + " QUEUED"}));

  auto queuedRetry = requests->Retry(ctx, job.TaskID);
  ASSERT_FALSE(queuedRetry);
  EXPECT_TRUE(core::Is(queuedRetry.error(), persistence::ErrConflictingRecord));
}

TEST_F(QueueServiceTest, RetryOfSucceededOrSkippedTaskConflicts) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  // The status is written straight into the table, which spares the test a real run. Only the task
  // changes, so the conflict has to come from the task's status.
  exec("UPDATE backup_tasks SET status = 'SUCCEEDED'");
  auto r = requests->Retry(ctx, job.TaskID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), persistence::ErrConflictingRecord));
  exec("UPDATE backup_tasks SET status = 'SKIPPED'");
  r = requests->Retry(ctx, job.TaskID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), persistence::ErrConflictingRecord));
  r = requests->Retry(ctx, "task-missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), persistence::ErrRecordNotFound));
}

// A task left leased by an earlier run of the process: no worker here runs
// it, so a cancel returns it unchanged and only reports it; the cancel is
// not applied to a later, new attempt of the task.
TEST_F(QueueServiceTest, CancelOfATaskLeasedByAnEarlierProcess) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  // Claiming directly in the store under a foreign worker ID leaves what a dead process would: a
  // leased task, a first attempt and a lease of 120 seconds that nobody renews.
  auto claimed = db->ClaimNextTask(ctx, kTenant, "worker-old-1", "lease-old", clock.now(),
                                   clock.now().AddSeconds(120));
  ASSERT_TRUE(claimed);
  seen.clear();
  auto c = requests->Cancel(ctx, job.TaskID);
  ASSERT_TRUE(c) << errText(c);
  EXPECT_EQ(c->Status, "LEASED");
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{"task " + job.TaskID + " LEASED", "batch " + job.BatchID + " RUNNING"}));

  // The lease runs out; this process takes the task back and runs it.
  clock.advance(std::chrono::seconds(121));
  // The clock now stands 121 seconds past the claim, one more than the lease, so the runner may
  // take the task back. Success on attempt 2 shows both that the first claim was counted and that
  // the earlier cancel was not remembered.
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  EXPECT_EQ(task(job.TaskID).AttemptCount, 2);
}

TEST_F(QueueServiceTest, PagesAndReads) {
  addFilledInstance("a", "deploy-a");
  addFilledInstance("b", "deploy-b");
  auto ja = manual("deploy-a");
  // The second between the two backups gives their batches different creation times, so the
  // newest-first order is certain.
  clock.advance(std::chrono::seconds(1));
  auto jb = manual("deploy-b");
  auto page = requests->BatchesPage(ctx, "", 1);
  ASSERT_TRUE(page) << errText(page);
  ASSERT_EQ(page->Items->size(), 1u);
  EXPECT_EQ((*page->Items)[0].ID, jb.BatchID);
  ASSERT_FALSE(page->NextCursor.empty());
  auto next = requests->BatchesPage(ctx, page->NextCursor, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next->Items)[0].ID, ja.BatchID);

  persistence::TaskFilter f;
  f.DeployID = "deploy-a";
  auto tasks = requests->TasksPage(ctx, f);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->Items->size(), 1u);
  EXPECT_EQ((*tasks->Items)[0].ID, ja.TaskID);
  // A cursor taken from the batch list must be refused by the task list, even with a filter that
  // is otherwise valid.
  f.Cursor = page->NextCursor;
  auto bad = requests->TasksPage(ctx, f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), persistence::ErrInvalidCursor));

  auto one = requests->Batch(ctx, ja.BatchID);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->TotalTasks, 1);
  auto detail = requests->Task(ctx, ja.TaskID);
  ASSERT_TRUE(detail) << errText(detail);
  EXPECT_EQ(detail->Task.ID, ja.TaskID);
  // An attempt begins with a claim, so a task still waiting has none, and that is an empty list
  // and not an error.
  EXPECT_TRUE(detail->Attempts.empty());
  auto missing = requests->Task(ctx, "task-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), persistence::ErrRecordNotFound));
}

// Until the scope is bound there is no tenant: the reads find nothing and no
// worker claims or returns leases.
TEST_F(QueueServiceTest, UnboundScopeDoesNothingUntilBound) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  auto claimed = db->ClaimNextTask(ctx, kTenant, "worker-old-1", "lease-old", clock.now(),
                                   clock.now().AddSeconds(120));
  ASSERT_TRUE(claimed);
  clock.advance(std::chrono::seconds(121));

  auto unbound = std::make_shared<tenant::Scope>();
  auto q = makeQueue(baseOptions(2), unbound);
  ASSERT_TRUE(q);
  // The pause gives the two workers time to act wrongly. The lease has already run out, so only
  // the missing tenant keeps them from taking the task back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(task(job.TaskID).Status, "LEASED") << "no expired-lease pass while unbound";
  // Without a tenant a list is an empty page and not an error, while a request that needs one
  // instance gets ErrRecordNotFound, although deploy-1 is stored for kTenant.
  auto page = q->BatchesPage(ctx, "", 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Items->empty());
  auto start = q->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  ASSERT_FALSE(start);
  EXPECT_TRUE(core::Is(start.error(), persistence::ErrRecordNotFound));

  // The running service shares this scope object, so its workers pick up the tenant without a
  // restart and only then return the expired lease.
  ASSERT_FALSE(unbound->Bind(kTenant));
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  auto attempts = db->TaskAttempts(ctx, kTenant, job.TaskID);
  ASSERT_TRUE(attempts);
  ASSERT_EQ(attempts->size(), 2u);
  // Attempts come highest first, so index 1 is the old worker's claim. The expired-lease pass has
  // to end it as INTERRUPTED before the second attempt can start.
  EXPECT_EQ((*attempts)[1].Status, "INTERRUPTED");
  EXPECT_EQ((*attempts)[1].ErrorCode, "WORKER_INTERRUPTED");
}

}  // namespace
}  // namespace queue
