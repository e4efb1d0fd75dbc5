/*
 * Runs the store's lease operations against a seeded database and reads the raw rows back, so that
 * each outcome is checked in the task, its job, its attempts and its batch together. The fixture
 * seeds one batch for the tenant alice; helpers queue a task with its job, claim it under a known
 * token, and read single columns as text. Tests of a refused or failed call compare the whole
 * queue state before and after it, which also catches a partial write. Instants are small offsets
 * in seconds, so expiry and availability can be tested on the exact boundary.
 */
#include <gtest/gtest.h>

#include <functional>

#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::SampleBatch;
using testing::SampleJob;
using testing::SampleTask;

// The helpers rest on a naming rule: task X has the job "job-X" and the attempts "X-1", "X-2" and
// so on. The default ids of the column readers follow it, so a test with the single task "task-1"
// can leave them out.
class LeasesTest : public testing::StoreTest {
 protected:
  // Some tests call this again inside a loop to start each case from new data, so whatever the
  // cases rely on has to be created here and not in a constructor.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "batch-1")));
  }

  // A queued task with its own queued job.
  domain::BackupTask Queue(const std::string& id, const std::string& deployID, int64_t priority = 0,
                           int64_t available = 0, int64_t created = 0) {
    // The job id must be "job-" plus the task id, since the tests look up under that name the job
    // which the store reaches through the task's backup_job_id. Tasks queued side by side need
    // different deployIDs, because an instance can have only one open job.
    auto job = SampleJob("alice", "job-" + id, deployID);
    job.TaskID = id;
    job.BatchID = "batch-1";
    EXPECT_FALSE(store().CreateBackupJob(ctx, job));
    auto t = SampleTask("alice", "batch-1", id, deployID);
    t.Priority = priority;
    t.AvailableAt = At(available);
    t.CreatedAt = At(created);
    EXPECT_FALSE(store().AddTask(ctx, t));
    return t;
  }

  // A queued task of the second tenant, bob, in his own batch, with its
  // queued job.
  void QueueOfBob(const std::string& id, const std::string& deployID, int64_t priority = 0) {
    // Created on the first call only, so a test can queue several tasks for bob without inserting
    // his batch twice. Tests that don't need a second tenant get no extra batch.
    if (One("SELECT COUNT(*) FROM backup_batches WHERE id = 'batch-b'") == "0") {
      ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("bob", "batch-b")));
    }
    auto job = SampleJob("bob", "job-" + id, deployID);
    job.TaskID = id;
    job.BatchID = "batch-b";
    ASSERT_FALSE(store().CreateBackupJob(ctx, job));
    auto t = SampleTask("bob", "batch-b", id, deployID);
    t.Priority = priority;
    ASSERT_FALSE(store().AddTask(ctx, t));
  }

  // Every row of bob's in the queue's tables.
  std::vector<std::string> BobsRows() {
    // The fixed order of tables and the sort by id make two dumps comparable line by line.
    std::vector<std::string> all;
    for (const char* table : {"backup_tasks", "backup_jobs", "task_attempts", "backup_batches"}) {
      for (auto& line : Dump(std::string("SELECT * FROM ") + table + " WHERE tenant_uid = 'bob' ORDER BY id")) {
        all.push_back(line);
      }
    }
    return all;
  }

  // Takes whichever of alice's tasks is first in claim order, not a chosen one. The lease lasts
  // 120 seconds, so the default claim at 10 expires at 130. Claims for bob, or with another
  // expiry, go to the store directly.
  core::Result<domain::BackupTask> Claim(const std::string& token, int64_t now = 10) {
    return store().ClaimNextTask(ctx, "alice", "worker-1", token, At(now), At(now + 120));
  }

  // Queues a task and claims it with token "lease-1".
  void Leased(const std::string& id = "task-1", const std::string& deployID = "deploy-1") {
    // The claimed id is compared because a task queued earlier could win the claim, and the test
    // would then go on with the wrong task under "lease-1". The ASSERT macros return from the
    // function they stand in, which is why this helper returns void.
    Queue(id, deployID);
    auto t = Claim("lease-1");
    ASSERT_TRUE(t) << ErrText(t.err());
    ASSERT_EQ(t->ID, id);
  }

  // col is pasted into the SELECT, so it can be any SQL expression, such as several columns joined
  // with '|'. Joining a NULL makes the whole text NULL, hence the coalesce around columns that may
  // be NULL. The row is found by id without the tenant, so the id has to be unique across tenants
  // for the answer to mean anything.
  std::string TaskCol(const std::string& col, const std::string& id = "task-1") {
    return One("SELECT " + col + " FROM backup_tasks WHERE id = ?", {id});
  }
  std::string JobCol(const std::string& col, const std::string& id = "job-task-1") {
    return One("SELECT " + col + " FROM backup_jobs WHERE id = ?", {id});
  }
  // An attempt's id is the task id, a dash and the attempt number, as the claim builds it;
  // "task-1-1" is the first attempt of task-1.
  std::string AttemptCol(const std::string& col, const std::string& id = "task-1-1") {
    return One("SELECT " + col + " FROM task_attempts WHERE id = ?", {id});
  }
  std::string BatchCol(const std::string& col) {
    return One("SELECT " + col + " FROM backup_batches WHERE id = 'batch-1'");
  }
};

// Neighbours in the expected order are separated by one sort key each, while later keys often
// point the other way. Task-1 wins on availability (1 before 5) although it was created last, and
// task-4 comes last on priority although its times are the earliest.
TEST_F(LeasesTest, ClaimOrderIsPriorityThenAvailableThenCreatedThenID) {
  // Claimed in the order of the ids' numbers.
  Queue("task-4", "d4", 0, 0, 0);
  Queue("task-2", "d2", 10, 5, 0);
  Queue("task-1", "d1", 10, 1, 9);
  // Queued before task-3a with equal priority and times, so the order of insertion cannot pass for
  // the order by id.
  Queue("task-3b", "d3b", 10, 5, 3);
  Queue("task-3a", "d3a", 10, 5, 3);
  // With priority 99 this task would be claimed first if availability only sorted the tasks and
  // did not filter them: it is due at 11, and the claims below run at 10.
  Queue("task-future", "df", 99, 11, 0);
  for (const char* want : {"task-1", "task-2", "task-3a", "task-3b", "task-4"}) {
    auto t = Claim(std::string("lease-") + want);
    ASSERT_TRUE(t) << want << ": " << ErrText(t.err());
    EXPECT_EQ(t->ID, want);
  }
  auto none = Claim("lease-none");
  EXPECT_TRUE(core::Is(none.err(), ErrRecordNotFound)) << "a task available later is not claimed";
  auto later = Claim("lease-future", 11);
  ASSERT_TRUE(later) << "available exactly now is due";
  EXPECT_EQ(later->ID, "task-future");
}

TEST_F(LeasesTest, ClaimTakesOnlyItsTenantsTasks) {
  // Priority 99 puts bob's task ahead of alice's in claim order, so a claim that ignored the
  // tenant would take it at once.
  QueueOfBob("task-b", "deploy-b", 99);
  Queue("task-a", "deploy-a");
  auto a = Claim("lease-a");
  ASSERT_TRUE(a) << ErrText(a.err());
  EXPECT_EQ(a->ID, "task-a");
  // Alice has nothing left to claim while bob's task is still queued and due, so the answer must
  // be not found and not his task.
  auto none = Claim("lease-none");
  EXPECT_TRUE(core::Is(none.err(), ErrRecordNotFound)) << ErrText(none.err());
  EXPECT_EQ(TaskCol("status || '|' || attempt_count || '|' || lease_token", "task-b"), "QUEUED|0|");
  EXPECT_EQ(One("SELECT COUNT(*) FROM task_attempts WHERE task_id = 'task-b'"), "0");
  auto b = store().ClaimNextTask(ctx, "bob", "worker-2", "lease-b", At(10), At(130));
  ASSERT_TRUE(b) << ErrText(b.err());
  EXPECT_EQ(b->ID, "task-b");
}

TEST_F(LeasesTest, ClaimLeasesTheTaskAndOpensAnAttempt) {
  Queue("task-1", "deploy-1");
  auto t = Claim("lease-1", 10);
  ASSERT_TRUE(t) << ErrText(t.err());
  EXPECT_EQ(t->Status, "LEASED");
  EXPECT_EQ(t->AttemptCount, 1);
  EXPECT_EQ(t->LeaseExpiresAt, At(130));
  EXPECT_EQ(t->HeartbeatAt, At(10));
  EXPECT_EQ(t->StartedAt, At(10));
  EXPECT_EQ(TaskCol("lease_token || '|' || worker_id"), "lease-1|worker-1");
  // The whole table is dumped, not one row, which also proves that the claim opened exactly one
  // attempt. Its finish time stays NULL while it runs.
  EXPECT_EQ(Dump("SELECT id, attempt, status, error_code, worker_id, started_at, finished_at FROM task_attempts"),
            std::vector<std::string>{"task-1-1|1|RUNNING||worker-1|" + std::to_string(unix(At(10))) + "|NULL"});
  // The claim recounts the batch in the same transaction: its one task moves from queued to
  // running, and the batch takes its start from the claim.
  EXPECT_EQ(BatchCol("status || '|' || running_count || '|' || queued_count"), "RUNNING|1|0");
  EXPECT_EQ(BatchCol("started_at"), std::to_string(unix(At(10))));
}

TEST_F(LeasesTest, ThirdClaimIsAttemptThreeAndKeepsFirstStart) {
  Queue("task-1", "deploy-1");
  for (int n = 1; n <= 3; ++n) {
    // Claims run at 10, 20 and 30. Each retry makes the task available at the time of the claim
    // just made, so it is already due at the next one. The start stays at 10 because a claim fills
    // started_at only when it is unset.
    auto t = Claim("lease-" + std::to_string(n), 10 * n);
    ASSERT_TRUE(t) << ErrText(t.err());
    EXPECT_EQ(t->AttemptCount, n);
    EXPECT_EQ(t->StartedAt, At(10));
    if (n < 3) {
      ASSERT_FALSE(store().RetryTask(ctx, "alice", "task-1", "lease-" + std::to_string(n), "BACKUP_FAILED", At(10 * n),
                                     At(10 * n)));
    }
  }
  EXPECT_EQ(AttemptCol("attempt || '|' || status", "task-1-3"), "3|RUNNING");
  EXPECT_EQ(TaskCol("started_at"), std::to_string(unix(At(10))));
  auto attempts = store().TaskAttempts(ctx, "alice", "task-1");
  ASSERT_TRUE(attempts);
  ASSERT_EQ(attempts->size(), 3u);
  EXPECT_EQ((*attempts)[1].Status, "FAILED");
  EXPECT_EQ((*attempts)[1].ErrorCode, "BACKUP_FAILED");
}

// Every write made under a lease, with the token it is given.
struct LeasedWrite {
  const char* name;
  // True for the writes that require exactly one changed row and answer a missed guard with
  // ErrRecordNotFound. The silent ones need the check of the queue state, since their result looks
  // the same whether or not they matched.
  bool reportsNotFound;  // the others change nothing silently
  std::function<core::Error(Store&, const std::string& token)> run;
};

// The lambdas capture by value because they are run after this function has returned, when a
// reference to its ctx would dangle. Apart from the token, their arguments fit a freshly leased
// task-1 of alice, so a refusal comes from the lease guard.
std::vector<LeasedWrite> LeasedWrites() {
  const core::Context ctx = core::Background();
  return {
      {"SetTaskStatus", true,
       [=](Store& s, const std::string& tok) { return s.SetTaskStatus(ctx, "alice", "task-1", tok, "PRECHECKING"); }},
      {"CompleteTask", true,
       [=](Store& s, const std::string& tok) { return s.CompleteTask(ctx, "alice", "task-1", tok, "snap-1", At(20)); }},
      {"RetryTask", true,
       [=](Store& s, const std::string& tok) {
         return s.RetryTask(ctx, "alice", "task-1", tok, "BACKUP_FAILED", At(80), At(20));
       }},
      {"FinishTaskFailure", true,
       [=](Store& s, const std::string& tok) {
         return s.FinishTaskFailure(ctx, "alice", "task-1", tok, "FAILED", "BACKUP_FAILED", At(20));
       }},
      {"HeartbeatTask", false,
       [=](Store& s, const std::string& tok) { return s.HeartbeatTask(ctx, "alice", "task-1", tok, At(20), At(140)); }},
      {"SetTaskScopeValidation", false,
       [=](Store& s, const std::string& tok) {
         return s.SetTaskScopeValidation(
             ctx, "alice", "task-1", tok,
             domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "deploy-1", "", "", At(20), 1});
       }},
  };
}

TEST_F(LeasesTest, StaleTokenChangesNothing) {
  Leased();
  // Taken once for the whole loop: as no write may change anything, every call has to leave the
  // state that Leased produced.
  const auto before = QueueState();
  for (const auto& w : LeasedWrites()) {
    // A different token, the empty token, and the right one in other case, which would match if
    // tokens were compared without regard to case.
    for (const std::string token : {"lease-other", "", "LEASE-1"}) {
      core::Error err = w.run(store(), token);
      if (w.reportsNotFound) {
        EXPECT_TRUE(core::Is(err, ErrRecordNotFound)) << w.name << " '" << token << "': " << ErrText(err);
      } else {
        EXPECT_FALSE(err) << w.name << " '" << token << "': " << ErrText(err);
      }
      EXPECT_EQ(QueueState(), before) << w.name << " '" << token << "'";
    }
  }
}

TEST_F(LeasesTest, LeaseGuardNamesTheTenant) {
  // bob's task-1 under the lease "lease-1": alice's writes with the same id
  // and token are not his worker's.
  QueueOfBob("task-1", "deploy-1");
  // Goes to the store directly because Claim is bound to alice. Id and token now equal those that
  // the writes below use, which leaves the tenant as the only part of the guard that can refuse
  // them.
  auto b = store().ClaimNextTask(ctx, "bob", "worker-2", "lease-1", At(10), At(130));
  ASSERT_TRUE(b) << ErrText(b.err());
  const auto before = QueueState();
  for (const auto& w : LeasedWrites()) {
    core::Error err = w.run(store(), "lease-1");
    if (w.reportsNotFound) {
      EXPECT_TRUE(core::Is(err, ErrRecordNotFound)) << w.name << ": " << ErrText(err);
    } else {
      EXPECT_FALSE(err) << w.name << ": " << ErrText(err);
    }
    EXPECT_EQ(QueueState(), before) << w.name;
  }
}

TEST_F(LeasesTest, EmptyTokenNeverMatchesAClearedLease) {
  // A task whose lease was cleared stores the empty token; an empty token
  // must not be taken for it.
  Leased();
  // Handing the task back is what clears its lease and leaves the stored token empty.
  ASSERT_FALSE(store().RetryTask(ctx, "alice", "task-1", "lease-1", "BACKUP_FAILED", At(80), At(20)));
  ASSERT_EQ(TaskCol("lease_token"), "");
  // A queued task would be refused by SetTaskStatus for its status alone. In an active phase with
  // an empty stored token, only the guard's demand for a non-empty token stands in the way.
  Exec("UPDATE backup_tasks SET status = 'PRECHECKING'");  // even in an active phase
  const auto before = QueueState();
  for (const auto& w : LeasedWrites()) {
    core::Error err = w.run(store(), "");
    if (w.reportsNotFound) {
      EXPECT_TRUE(core::Is(err, ErrRecordNotFound)) << w.name << ": " << ErrText(err);
    } else {
      EXPECT_FALSE(err) << w.name << ": " << ErrText(err);
    }
    EXPECT_EQ(QueueState(), before) << w.name;
  }
}

TEST_F(LeasesTest, PhaseAndHeartbeatUnderTheLease) {
  Leased();
  ASSERT_FALSE(store().SetTaskStatus(ctx, "alice", "task-1", "lease-1", "PRECHECKING"));
  EXPECT_EQ(TaskCol("status"), "PRECHECKING");
  // A heartbeat moves both columns: it records the time of the beat and pushes the expiry on, here
  // from 130 to 170.
  ASSERT_FALSE(store().HeartbeatTask(ctx, "alice", "task-1", "lease-1", At(50), At(170)));
  EXPECT_EQ(TaskCol("heartbeat_at || '|' || lease_expires_at"),
            std::to_string(unix(At(50))) + "|" + std::to_string(unix(At(170))));
  ASSERT_FALSE(store().SetTaskScopeValidation(
      ctx, "alice", "task-1", "lease-1",
      domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "deploy-1", "db", "directory", At(50), 2}));
  auto t = store().Task(ctx, "alice", "task-1");
  ASSERT_TRUE(t);
  // The reason is stored as encoded text, so finding its path again shows that it survives the
  // write and the read.
  ASSERT_TRUE(t->ScopeValidation);
  EXPECT_EQ(t->ScopeValidation->Path, "db");

  // A finished task takes neither a phase nor a heartbeat, even with its
  // old token still stored.
  Exec("UPDATE backup_tasks SET status = 'FAILED'");
  const auto before = QueueState();
  EXPECT_FALSE(store().HeartbeatTask(ctx, "alice", "task-1", "lease-1", At(60), At(180)));
  EXPECT_TRUE(core::Is(store().SetTaskStatus(ctx, "alice", "task-1", "lease-1", "PRECHECKING"), ErrRecordNotFound));
  EXPECT_EQ(QueueState(), before);
}

TEST_F(LeasesTest, CompleteTaskEndsTaskAttemptAndBatch) {
  Leased();
  // The first attempt fails so that the task carries an error code and a finished attempt into its
  // second run; both must survive the success.
  ASSERT_FALSE(store().RetryTask(ctx, "alice", "task-1", "lease-1", "BACKUP_FAILED", At(10), At(15)));
  ASSERT_TRUE(Claim("lease-2", 20));
  ASSERT_FALSE(store().CompleteTask(ctx, "alice", "task-1", "lease-2", "snapshot-1", At(30)));
  EXPECT_EQ(TaskCol("status || '|' || snapshot_id || '|' || finished_at || '|' || error_code"),
            "SUCCEEDED|snapshot-1|" + std::to_string(unix(At(30))) + "|BACKUP_FAILED")
      << "the code of the last failure stays";
  // Leaving a lease resets the text columns to empty and the two instants to NULL. An expiry left
  // behind would not be NULL, and the search for expired leases tests for that.
  EXPECT_EQ(TaskCol("lease_token || '|' || worker_id || '|' || coalesce(lease_expires_at, 'NULL') || '|' || "
                    "coalesce(heartbeat_at, 'NULL')"),
            "||NULL|NULL");
  EXPECT_EQ(AttemptCol("status || '|' || finished_at", "task-1-2"), "SUCCEEDED|" + std::to_string(unix(At(30))));
  // Only RUNNING attempts are ended, so completing the second one leaves the first as it failed.
  EXPECT_EQ(AttemptCol("status", "task-1-1"), "FAILED");
  EXPECT_EQ(BatchCol("status || '|' || succeeded_count || '|' || finished_at"),
            "SUCCEEDED|1|" + std::to_string(unix(At(30))));
}

TEST_F(LeasesTest, RetryRequeuesTaskAndReopensFailedJob) {
  Leased();
  // Stands in for the engine, which marks the job itself before the worker reports the task.
  // Reopening acts on a FAILED job only; without these two calls the job would still be QUEUED and
  // would be left alone.
  ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-task-1", At(11)));
  ASSERT_FALSE(store().FailBackupJob(ctx, "alice", "job-task-1", "BACKUP_FAILED", At(12)));
  ASSERT_FALSE(store().RetryTask(ctx, "alice", "task-1", "lease-1", "BACKUP_FAILED", At(80), At(13)));
  // The attempt count stays 1, since it grows on a claim and not on a retry. The finish time is
  // NULL because a retry sets none: its instant of 13 goes to the attempt and the batch.
  EXPECT_EQ(TaskCol("status || '|' || error_code || '|' || available_at || '|' || attempt_count || '|' || "
                    "lease_token || '|' || coalesce(finished_at, 'NULL')"),
            "QUEUED|BACKUP_FAILED|" + std::to_string(unix(At(80))) + "|1||NULL");
  EXPECT_EQ(AttemptCol("status || '|' || error_code || '|' || finished_at"),
            "FAILED|BACKUP_FAILED|" + std::to_string(unix(At(13))));
  EXPECT_EQ(JobCol("status || '|' || error_code || '|' || started_at || '|' || coalesce(finished_at, 'NULL')"),
            "QUEUED||" + std::to_string(unix(At(11))) + "|NULL")
      << "the start of the failed run stays";
  EXPECT_EQ(BatchCol("status || '|' || queued_count || '|' || running_count || '|' || started_at"),
            "QUEUED|1|0|" + std::to_string(unix(At(10))))
      << "counted as queued again; the start stays";
}

// Both callers of the reopening step that hand its conflict back are covered. The pass over
// expired leases is not among them, as it ends the task instead.
TEST_F(LeasesTest, ReopeningAJobBesideAnotherOpenJobIsAConflict) {
  struct Case {
    const char* name;
    std::function<void(Store&)> prepare;  // brings the task to where the call starts
    std::function<core::Error(Store&)> run;
  };
  const std::vector<Case> cases = {
      {"RetryTask", [](Store&) {},
       [&](Store& s) { return s.RetryTask(ctx, "alice", "task-1", "lease-1", "BACKUP_FAILED", At(80), At(13)); }},
      {"ResetTaskForManualRetry",
       [&](Store& s) {
         // A manual retry accepts only a task that has ended, so the leased task is ended first.
         // Its job is already FAILED and keeps the engine's code.
         EXPECT_FALSE(s.FinishTaskFailure(ctx, "alice", "task-1", "lease-1", "FAILED", "BACKUP_FAILED", At(13)));
       },
       [&](Store& s) { return s.ResetTaskForManualRetry(ctx, "alice", "task-1", At(20)); }},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh database per case
    Leased();
    ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-task-1", At(11)));
    ASSERT_FALSE(store().FailBackupJob(ctx, "alice", "job-task-1", "BACKUP_FAILED", At(12)));
    c.prepare(store());
    // Meanwhile another backup of the same instance was queued.
    ASSERT_FALSE(store().CreateBackupJob(ctx, SampleJob("alice", "job-manual", "deploy-1")));
    const auto before = QueueState();
    core::Error err = c.run(store());
    EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << c.name << ": " << ErrText(err);
    // The store looks for another open job before it updates this one, so the caller gets the
    // conflict error and not the database's own constraint failure.
    EXPECT_FALSE(IsUniqueViolation(err)) << c.name;
    // When the conflict is found, the task has already been set to QUEUED in the same transaction,
    // so an unchanged state proves the rollback.
    EXPECT_EQ(QueueState(), before) << c.name << ": nothing changes";
    EXPECT_EQ(JobCol("status"), "FAILED") << c.name;
  }
}

TEST_F(LeasesTest, FinishTaskFailureTakesTheGivenStatus) {
  // The job is never started in these cases. It is still QUEUED when the task ends and therefore
  // gets BACKUP_CANCELLED, whatever code the task is given.
  for (const char* status : {"FAILED", "TIMED_OUT", "CANCELLED"}) {
    SetUp();
    Leased();
    ASSERT_FALSE(store().FinishTaskFailure(ctx, "alice", "task-1", "lease-1", status, "SOME_CODE", At(30)));
    EXPECT_EQ(TaskCol("status || '|' || error_code || '|' || finished_at || '|' || lease_token"),
              std::string(status) + "|SOME_CODE|" + std::to_string(unix(At(30))) + "|");
    EXPECT_EQ(AttemptCol("status || '|' || error_code"), std::string(status) + "|SOME_CODE");
    // Timed out and cancelled tasks count as failed in the batch, which fails because its only
    // task did.
    EXPECT_EQ(BatchCol("status || '|' || failed_count"), "FAILED|1");
    // A job the engine never took up would hold its instance for good.
    EXPECT_EQ(JobCol("status || '|' || error_code || '|' || finished_at"),
              "FAILED|BACKUP_CANCELLED|" + std::to_string(unix(At(30))));
  }
}

// The job of a run that ended is left as the engine recorded it; one still
// marked RUNNING (its end could not be recorded) ends with the task's code.
TEST_F(LeasesTest, FinishTaskFailureEndsAJobStillOpen) {
  struct {
    const char* why;
    std::function<void(Store&)> run;
    const char* job;
  } cases[] = {
      {"failed by the engine",
       [&](Store& s) {
         ASSERT_FALSE(s.StartBackupJob(ctx, "alice", "job-task-1", At(11)));
         ASSERT_FALSE(s.FailBackupJob(ctx, "alice", "job-task-1", "ENGINE_CODE", At(12)));
       },
       "FAILED|ENGINE_CODE"},
      {"left running", [&](Store& s) { ASSERT_FALSE(s.StartBackupJob(ctx, "alice", "job-task-1", At(11))); },
       "FAILED|SOME_CODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    Leased();
    c.run(store());
    // The closing update touches only QUEUED and RUNNING jobs. It misses the job that already
    // failed, which keeps ENGINE_CODE, and gives the running one the code passed here.
    ASSERT_FALSE(store().FinishTaskFailure(ctx, "alice", "task-1", "lease-1", "FAILED", "SOME_CODE", At(30)));
    EXPECT_EQ(JobCol("status || '|' || error_code"), c.job);
  }
}

TEST_F(LeasesTest, CancelTaskByStatus) {
  Queue("task-1", "deploy-1");
  auto cancelled = store().CancelTask(ctx, "alice", "task-1", At(40));
  ASSERT_TRUE(cancelled) << ErrText(cancelled.err());
  EXPECT_EQ(cancelled->Status, "CANCELLED");
  EXPECT_EQ(cancelled->ErrorCode, "TASK_CANCELLED");
  EXPECT_EQ(cancelled->FinishedAt, At(40));
  // The job has no cancelled status of its own here: it ends as FAILED with a code that tells the
  // cancel apart from a failed run.
  EXPECT_EQ(JobCol("status || '|' || error_code || '|' || finished_at"),
            "FAILED|BACKUP_CANCELLED|" + std::to_string(unix(At(40))));
  EXPECT_EQ(BatchCol("status || '|' || failed_count || '|' || finished_at"),
            "FAILED|1|" + std::to_string(unix(At(40))));

  // Ended: a conflict; unknown: not found; active: unchanged.
  EXPECT_TRUE(core::Is(store().CancelTask(ctx, "alice", "task-1", At(41)).err(), ErrConflictingRecord));
  EXPECT_TRUE(core::Is(store().CancelTask(ctx, "alice", "task-none", At(41)).err(), ErrRecordNotFound));
  // For another tenant the task does not exist, so the answer is not found, although the same task
  // is a conflict for alice.
  EXPECT_TRUE(core::Is(store().CancelTask(ctx, "bob", "task-1", At(41)).err(), ErrRecordNotFound));
  Queue("task-2", "deploy-2");
  ASSERT_TRUE(Claim("lease-2"));
  // Moves the task past LEASED, so that the test covers a later phase of active work. Cancelling
  // it returns the task as it is and writes nothing.
  ASSERT_FALSE(store().SetTaskStatus(ctx, "alice", "task-2", "lease-2", "PRECHECKING"));
  const auto before = QueueState();
  auto active = store().CancelTask(ctx, "alice", "task-2", At(42));
  ASSERT_TRUE(active) << ErrText(active.err());
  EXPECT_EQ(active->Status, "PRECHECKING");
  EXPECT_EQ(QueueState(), before);
  Exec("UPDATE backup_tasks SET status = 'SUCCEEDED' WHERE id = 'task-2'");
  EXPECT_TRUE(core::Is(store().CancelTask(ctx, "alice", "task-2", At(43)).err(), ErrConflictingRecord));
}

TEST_F(LeasesTest, CancelIsUndoneWhenTheJobCannotBeFailed) {
  Queue("task-1", "deploy-1");
  // The cancel updates the task first and the job second, so the trigger strikes when the task is
  // already CANCELLED. ABORT undoes only the statement that raised it; the task's row comes back
  // because the transaction ends without a commit.
  Exec("CREATE TRIGGER refuse_job_update BEFORE UPDATE ON backup_jobs BEGIN SELECT RAISE(ABORT, 'job locked'); END");
  const auto before = QueueState();
  auto r = store().CancelTask(ctx, "alice", "task-1", At(40));
  ASSERT_FALSE(r);
  EXPECT_NE(ErrText(r.err()).find("job locked"), std::string::npos) << ErrText(r.err());
  EXPECT_EQ(QueueState(), before) << "the task stays QUEUED with its job";
}

TEST_F(LeasesTest, ExpiredLeasePassAtExactlyNow) {
  Queue("task-1", "deploy-1");
  Queue("task-2", "deploy-2");
  // The two leases expire one second apart, at 100 and 101. With the pass run at 100, the first is
  // expired (100 <= 100) and the second is not.
  auto a = store().ClaimNextTask(ctx, "alice", "worker-1", "lease-a", At(0), At(100));
  auto b = store().ClaimNextTask(ctx, "alice", "worker-1", "lease-b", At(0), At(101));
  ASSERT_TRUE(a && b);
  // Only a running job is put back by the pass, so this one is started to give the requeue
  // something to reset.
  ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-" + a->ID, At(1)));

  ASSERT_FALSE(store().RequeueExpiredTasks(ctx, "alice", At(100)).err());
  EXPECT_EQ(TaskCol("status || '|' || error_code || '|' || available_at || '|' || lease_token || '|' || "
                    "coalesce(lease_expires_at, 'NULL') || '|' || attempt_count",
                    a->ID),
            "QUEUED|WORKER_INTERRUPTED|" + std::to_string(unix(At(100))) + "||NULL|1");
  // An interrupted run loses its start time, unlike a retry after a recorded failure, which keeps
  // it.
  EXPECT_EQ(
      JobCol("status || '|' || coalesce(started_at, 'NULL') || '|' || coalesce(finished_at, 'NULL')", "job-" + a->ID),
      "QUEUED|NULL|NULL");
  EXPECT_EQ(AttemptCol("status || '|' || error_code || '|' || finished_at", a->ID + "-1"),
            "INTERRUPTED|WORKER_INTERRUPTED|" + std::to_string(unix(At(100))));
  EXPECT_EQ(TaskCol("status || '|' || lease_token", b->ID), "LEASED|lease-b") << "expires one second later";
  EXPECT_EQ(BatchCol("queued_count || '|' || running_count"), "1|1");
  // The worker that lost the lease cannot write any more.
  EXPECT_TRUE(core::Is(store().CompleteTask(ctx, "alice", a->ID, "lease-a", "s", At(101)), ErrRecordNotFound));
}

TEST_F(LeasesTest, ExpiredLeasePassStaysInItsTenant) {
  QueueOfBob("task-b", "deploy-b");
  Queue("task-a", "deploy-a");
  auto b = store().ClaimNextTask(ctx, "bob", "worker-2", "lease-b", At(0), At(100));
  ASSERT_TRUE(b) << ErrText(b.err());
  // With his job running too, a pass that crossed tenants would change bob's job as well as his
  // task. His lease ends at 100 and alice's at 120, so both are long expired at 1000.
  ASSERT_FALSE(store().StartBackupJob(ctx, "bob", "job-task-b", At(1)));
  ASSERT_TRUE(Claim("lease-a", 0));
  const auto bobBefore = BobsRows();

  ASSERT_FALSE(store().RequeueExpiredTasks(ctx, "alice", At(1000)).err());
  EXPECT_EQ(TaskCol("status || '|' || error_code", "task-a"), "QUEUED|WORKER_INTERRUPTED");
  EXPECT_EQ(BobsRows(), bobBefore) << "bob's expired lease is his own pass's work";
  EXPECT_EQ(TaskCol("status || '|' || lease_token", "task-b"), "LEASED|lease-b");
}

TEST_F(LeasesTest, ExpiredLeaseOfACommittedBackupFinishesTheTask) {
  // The process died after the snapshot was committed and before the task
  // was finished: the backup exists and must not be run (and fail) again.
  Leased();
  ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-task-1", At(11)));
  auto job = store().BackupJob(ctx, "alice", "job-task-1");
  ASSERT_TRUE(job);
  // Committing the snapshot marks the job SUCCEEDED and records the snapshot id; the pass needs
  // both to treat the backup as done. The task itself is still leased, with an expiry of 130.
  ASSERT_FALSE(store().CommitSnapshot(ctx, testing::SampleSnapshot(*job, 20)));
  ASSERT_FALSE(store().RequeueExpiredTasks(ctx, "alice", At(500)).err());
  // The finish time is the instant of the pass, 500, and not that of the commit, because the pass
  // is what ends the task.
  EXPECT_EQ(TaskCol("status || '|' || snapshot_id || '|' || finished_at || '|' || lease_token || '|' || "
                    "coalesce(lease_expires_at, 'NULL')"),
            "SUCCEEDED|snapshot-job-task-1|" + std::to_string(unix(At(500))) + "||NULL");
  EXPECT_EQ(AttemptCol("status || '|' || error_code"), "SUCCEEDED|");
  EXPECT_EQ(JobCol("status"), "SUCCEEDED");
  EXPECT_EQ(BatchCol("status || '|' || succeeded_count"), "SUCCEEDED|1");
}

TEST_F(LeasesTest, ExpiredLeasePassIsOneTransaction) {
  Queue("task-1", "deploy-1");
  Queue("task-2", "deploy-2");
  ASSERT_TRUE(Claim("lease-a", 0));
  ASSERT_TRUE(Claim("lease-b", 0));
  // The second task's attempt cannot be written: the whole pass is undone.
  Exec(
      "CREATE TRIGGER refuse_attempt BEFORE UPDATE ON task_attempts WHEN old.task_id = 'task-2' "
      "BEGIN SELECT RAISE(ABORT, 'attempt locked'); END");
  // Expired tasks are handled in order of id, so task-1 has been requeued in full before task-2
  // hits the trigger. An unchanged state therefore means that finished work was undone too.
  const auto before = QueueState();
  EXPECT_FALSE(store().RequeueExpiredTasks(ctx, "alice", At(1000)));
  EXPECT_EQ(QueueState(), before);
}

TEST_F(LeasesTest, ManualRetryFromAllowedStatusesOnly) {
  struct Case {
    const char* status;
    bool allowed;
  };
  for (const Case& c :
       {Case{"FAILED", true}, Case{"TIMED_OUT", true}, Case{"INTERRUPTED", true}, Case{"CANCELLED", true},
        Case{"SKIPPED", false}, Case{"SUCCEEDED", false}, Case{"QUEUED", false}, Case{"PRECHECKING", false}}) {
    SetUp();
    Leased();
    ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-task-1", At(11)));
    ASSERT_FALSE(store().FailBackupJob(ctx, "alice", "job-task-1", "BACKUP_FAILED", At(12)));
    ASSERT_FALSE(store().FinishTaskFailure(ctx, "alice", "task-1", "lease-1", "FAILED", "BACKUP_FAILED", At(13)));
    // Overwrites the status alone, so the cases differ in nothing else and the answer depends on
    // the status. No id is needed, as the new database holds a single task.
    Exec("UPDATE backup_tasks SET status = ?", {c.status});
    const auto before = QueueState();
    core::Error err = store().ResetTaskForManualRetry(ctx, "alice", "task-1", At(60));
    if (!c.allowed) {
      EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << c.status << ": " << ErrText(err);
      EXPECT_EQ(QueueState(), before) << c.status;
      continue;
    }
    ASSERT_FALSE(err) << c.status << ": " << ErrText(err);
    EXPECT_EQ(TaskCol("status || '|' || error_code || '|' || available_at || '|' || coalesce(finished_at, 'NULL') "
                      "|| '|' || attempt_count || '|' || started_at"),
              "QUEUED|MANUAL_RETRY|" + std::to_string(unix(At(60))) + "|NULL|1|" + std::to_string(unix(At(10))))
        << c.status;
    // A manual retry also clears the job's start, where the worker's own retry keeps it. The task
    // above still has its first start, 10, and its attempt count.
    EXPECT_EQ(JobCol("status || '|' || error_code || '|' || coalesce(started_at, 'NULL') || '|' || "
                     "coalesce(finished_at, 'NULL')"),
              "QUEUED||NULL|NULL")
        << c.status;
    EXPECT_EQ(BatchCol("status || '|' || queued_count || '|' || coalesce(finished_at, 'NULL')"), "QUEUED|1|NULL")
        << c.status << ": the ended batch is open again";
  }
  EXPECT_TRUE(core::Is(store().ResetTaskForManualRetry(ctx, "alice", "task-none", At(60)), ErrConflictingRecord));
}

}  // namespace
}  // namespace persistence
