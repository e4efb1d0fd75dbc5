// The workers: whole backups through a real engine, crash recovery, cancel,
// retries with their backoff, never-retried codes, the scope pause, and many
// workers over many instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <tuple>

#include "persistence/conventions.h"
#include "storage/store.h"
#include "probe/scope.h"
#include "queue/queue_fixture_test.h"

namespace queue {
namespace {

using namespace queuetest;

class QueueWorkerTest : public QueueTest {
 public:
  // A manual task with the given policy, made while no worker runs.
  domain::BackupJob queued(const std::string& deployID, int64_t maxRetries, int64_t backoffSeconds) {
    auto job = manual(deployID);
    exec("UPDATE backup_tasks SET max_retries = " + std::to_string(maxRetries) +
         ", retry_backoff_seconds = " + std::to_string(backoffSeconds) + " WHERE id = '" + job.TaskID + "'");
    return job;
  }

  std::vector<domain::TaskAttempt> attempts(const std::string& taskID) {
    auto a = db->TaskAttempts(ctx, kTenant, taskID);
    EXPECT_TRUE(a) << errText(a);
    return a ? *a : std::vector<domain::TaskAttempt>{};
  }
};

TEST_F(QueueWorkerTest, ManualBackupRunsToSucceededWithItsSnapshot) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  seen.clear();
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  ASSERT_TRUE(eventually([&] { return seen.lines().size() >= 4; }));

  auto t = task(job.TaskID);
  auto done = db->BackupJob(ctx, kTenant, job.ID);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "SUCCEEDED");
  ASSERT_FALSE(done->SnapshotID.empty());
  EXPECT_EQ(t.SnapshotID, done->SnapshotID);
  EXPECT_FALSE(t.LeaseExpiresAt);
  EXPECT_EQ(t.AttemptCount, 1);
  auto snap = db->Snapshot(ctx, kTenant, done->SnapshotID);
  ASSERT_TRUE(snap) << errText(snap);
  EXPECT_TRUE(fs::exists(storageBase() + "/" + snap->StoragePath + "/" + snap->ArchiveName));
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 1u);
  EXPECT_EQ(batch(job.BatchID).Status, "SUCCEEDED");
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Status, "SUCCEEDED");
  // The claim and the finish, each as task then batch; the phase is not
  // reported.
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"task " + t.ID + " LEASED", "batch " + t.BatchID + " RUNNING",
                                                    "task " + t.ID + " SUCCEEDED",
                                                    "batch " + t.BatchID + " SUCCEEDED"}));
  EXPECT_TRUE(one("SELECT worker_id FROM task_attempts").starts_with(ServiceTestPeer::of(*runner).workerID + "-1"));
}

TEST_F(QueueWorkerTest, AfterSucceededHookGetsTheClaimedTask) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  std::mutex mu;
  std::vector<std::string> hooked;
  QueueOptions o = baseOptions(1);
  o.AfterSucceeded = [&](core::Context, const domain::BackupTask& t) {
    std::lock_guard lock(mu);
    hooked.push_back(t.ID + " " + t.Status);
    return core::New("ignored");
  };
  runner = makeQueue(std::move(o));
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !hooked.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(hooked, std::vector<std::string>{job.TaskID + " LEASED"});
}

// A process died while its worker ran the task: the next process returns the
// expired lease to the queue and runs the task once more, to one snapshot.
TEST_F(QueueWorkerTest, TaskOfADeadProcessIsRunAgainByTheNextOne) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  auto claimed = db->ClaimNextTask(ctx, kTenant, "worker-dead-1", "lease-dead", clock.now(),
                                   clock.now().AddSeconds(120));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(errText(db->StartBackupJob(ctx, kTenant, job.ID, clock.now())), "");

  // Still leased: the next process leaves it alone.
  startRunner(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(task(job.TaskID).Status, "LEASED");
  runner.reset();

  clock.advance(std::chrono::seconds(121));
  seen.clear();
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  EXPECT_EQ(eng->runsOf(job.ID), 1);
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 1u);
  // The return to the queue is reported like any other change, before the
  // claim of the run again.
  ASSERT_GE(seen.lines().size(), 3u);
  EXPECT_EQ(seen.lines()[0], "task " + job.TaskID + " QUEUED");
  EXPECT_EQ(seen.lines()[1], "batch " + job.BatchID + " QUEUED");
  EXPECT_EQ(seen.lines()[2], "task " + job.TaskID + " LEASED");
  EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots"), "1");
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Status, "SUCCEEDED");
  EXPECT_EQ(a[1].Status, "INTERRUPTED");
  EXPECT_EQ(a[1].ErrorCode, "WORKER_INTERRUPTED");
}

// The process died after the snapshot was committed and before the task was
// finished: the task is finished as SUCCEEDED, not run again.
TEST_F(QueueWorkerTest, TaskWhoseJobAlreadySucceededIsNotRunAgain) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  auto claimed = db->ClaimNextTask(ctx, kTenant, "worker-dead-1", "lease-dead", clock.now(),
                                   clock.now().AddSeconds(120));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(errText(eng->realExecute(ctx, job.ID)), "");
  // Killed before its own clean-up, the run left its working folders.
  fs::create_directories(partialOf(job.ID));
  fs::create_directories(cache + "/" + job.ID);

  clock.advance(std::chrono::seconds(121));
  seen.clear();
  startRunner(1);
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  auto t = task(job.TaskID);
  EXPECT_EQ(t.SnapshotID, db->BackupJob(ctx, kTenant, job.ID)->SnapshotID);
  EXPECT_EQ(eng->totalRuns(), 0);
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 1u);
  EXPECT_FALSE(fs::exists(partialOf(job.ID)));
  EXPECT_FALSE(fs::exists(cache + "/" + job.ID));
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"task " + job.TaskID + " SUCCEEDED",
                                                    "batch " + job.BatchID + " SUCCEEDED"}));
  auto usage = storage::Store::New(docs)->ForTenant(kTenant)->Usage();
  ASSERT_TRUE(usage) << errText(usage);
  EXPECT_EQ(usage->PartialCount, 0);
}

// The process died after the run recorded its failure on the job and before
// the task was finished: the task ends as its worker would have ended it,
// without a run against the ended job.
TEST_F(QueueWorkerTest, TaskWhoseJobAlreadyFailedEndsByTheRetryPolicy) {
  struct {
    const char* code;
    int64_t retries;
    const char* status;
    std::chrono::seconds availableAfter;
  } cases[] = {
      {"BACKUP_FAILED", 0, "FAILED", {}},
      {"BACKUP_TIMED_OUT", 0, "TIMED_OUT", {}},
      {"BACKUP_CANCELLED", 3, "CANCELLED", {}},
      {"NO_APPLICATION_DATA", 3, "FAILED", {}},
      {"STORAGE_WRITE_FAILED", 2, "QUEUED", std::chrono::seconds(45)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string deployID = "deploy-" + std::to_string(++n);
    addFilledInstance("app" + std::to_string(n), deployID);
    auto job = queued(deployID, c.retries, 45);
    ASSERT_TRUE(db->ClaimNextTask(ctx, kTenant, "worker-dead-1", "lease-dead", clock.now(),
                                  clock.now().AddSeconds(120)));
    (void)failJob(job.ID, c.code);
    clock.advance(std::chrono::seconds(121));
    seen.clear();
    startRunner(1);
    const core::Time passAt = clock.now();
    auto t = task(job.TaskID);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.ErrorCode, c.code);
    EXPECT_FALSE(t.LeaseExpiresAt);
    auto a = attempts(job.TaskID);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Status, std::string(c.status) == "QUEUED" ? "FAILED" : c.status);
    EXPECT_EQ(a[0].ErrorCode, c.code);
    ASSERT_GE(seen.lines().size(), 2u);
    EXPECT_EQ(seen.lines()[0], "task " + job.TaskID + " " + c.status);
    auto stored = db->BackupJob(ctx, kTenant, job.ID);
    ASSERT_TRUE(stored);
    if (std::string(c.status) == "QUEUED") {
      // A retry after the backoff, against the job reopened for it.
      EXPECT_EQ(t.AvailableAt, passAt.Add(c.availableAfter));
      EXPECT_EQ(stored->Status, "QUEUED");
      clock.advance(c.availableAfter);
      ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
      EXPECT_EQ(eng->runsOf(job.ID), 1);
    } else {
      EXPECT_TRUE(t.FinishedAt);
      EXPECT_EQ(stored->Status, "FAILED");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runner.reset();
      EXPECT_EQ(eng->runsOf(job.ID), 0);
      // The instance is free for the next backup.
      auto next = requests->StartManual(ctx, deployID, false, "subject-1", "ADMIN");
      EXPECT_TRUE(next) << errText(next);
      if (next) {
        ASSERT_TRUE(requests->Cancel(ctx, next->TaskID));
      }
    }
    runner.reset();
  }
}

// A run cut short by a lost worker counts as an attempt: with two retries
// the task runs at most twice more.
TEST_F(QueueWorkerTest, InterruptedRunUsesAnAttempt) {
  addFilledInstance("notes", "deploy-1");
  auto job = queued("deploy-1", 2, 60);
  ASSERT_TRUE(db->ClaimNextTask(ctx, kTenant, "worker-dead-1", "lease-dead", clock.now(),
                                clock.now().AddSeconds(120)));
  clock.advance(std::chrono::seconds(121));
  eng->execute = [this](core::Context, const std::string& jobID) { return failJob(jobID, "BACKUP_FAILED"); };
  startRunner(1);
  ASSERT_TRUE(eventually([&] {
    auto t = db->Task(ctx, kTenant, job.TaskID);
    return t && t->AttemptCount == 2 && t->Status == "QUEUED";
  }));
  clock.advance(std::chrono::seconds(120));
  ASSERT_TRUE(taskReaches(job.TaskID, "FAILED"));
  EXPECT_EQ(task(job.TaskID).AttemptCount, 3);
  EXPECT_EQ(eng->runsOf(job.ID), 2);
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].Status, "INTERRUPTED");
}

// Planned work is claimed before manual work, and among equals the task that
// became available first.
TEST_F(QueueWorkerTest, ClaimOrder) {
  for (const char* id : {"a", "b", "c"}) addFilledInstance(id, std::string("deploy-") + id);
  auto manualA = manual("deploy-a");
  clock.advance(std::chrono::seconds(1));
  auto manualB = manual("deploy-b");
  domain::BackupPlan p;
  p.ID = "plan-1";
  p.TenantUID = kTenant;
  p.Name = "Plan";
  p.TargetKind = "EXPLICIT";
  p.Targets.emplace();
  p.Targets->push_back(domain::PlanTarget{});
  p.Targets->back().DeployID = "deploy-c";
  p.CreatedBySubject = "creator-1";
  clock.advance(std::chrono::seconds(1));
  auto b = requests->RunPlan(ctx, p, "scheduled", clock.now());
  ASSERT_TRUE(b) << errText(b);
  const std::string planned = tasksOf(b->ID).at(0).ID;
  startRunner(1);
  for (const auto& id : {manualA.TaskID, manualB.TaskID, planned}) ASSERT_TRUE(taskReaches(id, "SUCCEEDED"));
  std::vector<std::string> claims;
  for (const auto& line : seen.lines()) {
    if (line.ends_with(" LEASED")) claims.push_back(line.substr(5, line.size() - 5 - 7));
  }
  EXPECT_EQ(claims, (std::vector<std::string>{planned, manualA.TaskID, manualB.TaskID}));
}

// Cancel of a running task stops its job; the run leaves none of its
// folders.
TEST_F(QueueWorkerTest, CancelOfARunningTaskStopsItsJob) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  std::atomic<bool> writing{false};
  backup::ArchiveWriter real = backup::ServiceTestPeer::writer(*engine);
  backup::ServiceTestPeer::setWriter(
      *engine, [&writing, real](core::Context c, const storage::Store& s, const std::string& p, const std::string& a,
                                const std::string& w, const probe::ProbePlan& plan, const backup::manifest& m) {
        writing = true;
        // Hold the run until it is cancelled, as a long archive would.
        auto done = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!c.Done() && std::chrono::steady_clock::now() < done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return real(c, s, p, a, w, plan, m);
      });
  startRunner(1);
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  seen.clear();
  auto c = runner->Cancel(ctx, job.TaskID);
  ASSERT_TRUE(c) << errText(c);
  EXPECT_EQ(c->Status, "PRECHECKING") << "returned unchanged while it runs";
  ASSERT_TRUE(taskReaches(job.TaskID, "CANCELLED"));
  auto t = task(job.TaskID);
  EXPECT_EQ(t.ErrorCode, "BACKUP_CANCELLED");
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Status, "CANCELLED");
  auto j = db->BackupJob(ctx, kTenant, job.ID);
  EXPECT_EQ(j->Status, "FAILED");
  EXPECT_EQ(j->ErrorCode, "BACKUP_CANCELLED");
  EXPECT_FALSE(fs::exists(partialOf(job.ID)));
  EXPECT_FALSE(fs::exists(workOf(job.ID)));
  EXPECT_TRUE(snapshotFolders("deploy-1").empty());
  EXPECT_EQ(batch(job.BatchID).Status, "FAILED");
}

// A cancel that arrives after the claim and before the worker files the
// run's cancel function is not lost. The claim's report runs in that window,
// so a cancel made from it lands there every time. The real engine then
// never takes the job up: the job ends with the task, so that the instance
// can be backed up again.
TEST_F(QueueWorkerTest, CancelBetweenClaimAndRunIsHonoured) {
  addFilledInstance("notes", "deploy-1");
  std::atomic<bool> asked{false};
  onTask = [&](const domain::BackupTask& t) {
    if (t.Status == "LEASED" && !asked.exchange(true)) {
      auto c = runner->Cancel(core::Background(), t.ID);
      EXPECT_TRUE(c) << errText(c);
    }
  };
  startRunner(1);
  auto job = manual("deploy-1");
  ASSERT_TRUE(eventually([&] {
    auto t = db->Task(ctx, kTenant, job.TaskID);
    return t && t->FinishedAt.has_value();
  }));
  EXPECT_EQ(task(job.TaskID).Status, "CANCELLED");
  EXPECT_EQ(task(job.TaskID).ErrorCode, "BACKUP_CANCELLED");
  auto stored = db->BackupJob(ctx, kTenant, job.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "FAILED");
  EXPECT_EQ(stored->ErrorCode, "BACKUP_CANCELLED");
  EXPECT_TRUE(stored->FinishedAt);
  EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots"), "0");

  // The worker may still be reporting the end: stop it before the seam goes.
  runner.reset();
  onTask = nullptr;
  startRunner(1);
  auto next = requests->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  ASSERT_TRUE(next) << errText(next);
  ASSERT_TRUE(taskReaches(next->TaskID, "SUCCEEDED"));
}

// Retries with the growing backoff, on an injected clock; a failure with no
// retry left ends the task.
TEST_F(QueueWorkerTest, RetriesWithBackoffUntilThePolicyIsSpent) {
  addFilledInstance("notes", "deploy-1");
  auto job = queued("deploy-1", 2, 60);
  eng->execute = [this](core::Context, const std::string& jobID) { return failJob(jobID, "BACKUP_FAILED"); };
  startRunner(1);

  const core::Time t0 = clock.now();
  struct step {
    int64_t attempt;
    std::string status;
    int64_t availableAfter;  // seconds after the failure
  };
  for (const step& s : std::vector<step>{{1, "QUEUED", 60}, {2, "QUEUED", 120}, {3, "FAILED", -1}}) {
    ASSERT_TRUE(eventually([&] {
      auto t = db->Task(ctx, kTenant, job.TaskID);
      return t && t->AttemptCount == s.attempt && (t->Status == "QUEUED" || t->Status == "FAILED");
    })) << "attempt " << s.attempt;
    auto t = task(job.TaskID);
    EXPECT_EQ(t.Status, s.status) << s.attempt;
    EXPECT_EQ(t.ErrorCode, "BACKUP_FAILED");
    if (s.availableAfter >= 0) {
      EXPECT_EQ(t.AvailableAt, clock.now().AddSeconds(s.availableAfter)) << s.attempt;
      EXPECT_EQ(db->BackupJob(ctx, kTenant, job.ID)->Status, "QUEUED") << "the job is reopened for the retry";
      // Not claimed before its time.
      clock.advance(std::chrono::seconds(s.availableAfter - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(task(job.TaskID).AttemptCount, s.attempt);
      clock.advance(std::chrono::seconds(1));
    }
  }
  EXPECT_EQ(eng->runsOf(job.ID), 3);
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 3u);
  for (const auto& at : a) EXPECT_EQ(at.Status, "FAILED");
  EXPECT_GT(clock.now(), t0);
}

// Base 0 means 60 s; from the seventh failure on the wait stays at 64 times
// the base.
TEST_F(QueueWorkerTest, BackoffOfTheSeventhFailureAndOfAZeroBase) {
  addFilledInstance("a", "deploy-a");
  addFilledInstance("b", "deploy-b");
  auto first = queued("deploy-a", 10, 0);
  auto seventh = queued("deploy-b", 10, 5);
  exec("UPDATE backup_tasks SET attempt_count = 6 WHERE id = '" + seventh.TaskID + "'");
  eng->execute = [this](core::Context, const std::string& jobID) { return failJob(jobID, "BACKUP_TIMED_OUT"); };
  startRunner(1);
  for (const auto& [id, attempt, wait] : std::vector<std::tuple<std::string, int64_t, int64_t>>{
           {first.TaskID, 1, 60}, {seventh.TaskID, 7, 5 * 64}}) {
    ASSERT_TRUE(eventually([&] {
      auto t = db->Task(ctx, kTenant, id);
      return t && t->AttemptCount == attempt && t->Status == "QUEUED";
    }));
    auto t = task(id);
    EXPECT_EQ(t.AvailableAt, clock.now().AddSeconds(wait)) << id;
    EXPECT_EQ(t.ErrorCode, "BACKUP_TIMED_OUT") << "a timed-out run with retries left is queued again";
  }
}

TEST_F(QueueWorkerTest, FailureWithoutRetryEndsTheTask) {
  struct tc {
    std::string code;
    int64_t maxRetries;
    std::string status;
  };
  std::vector<tc> cases = {
      {"BACKUP_TIMED_OUT", 0, "TIMED_OUT"},
      {"BACKUP_FAILED", 0, "FAILED"},
  };
  for (const char* code : {"NO_APPLICATION_DATA", "UNSUPPORTED_DATABASE", "SOURCE_OWNER_MISMATCH",
                           "INSTANCE_NOT_BACKUPABLE", "SOURCE_INSTANCE_NOT_FOUND",
                           "SHARED_INSTANCE_CONFIRMATION_REQUIRED", "BACKUP_SCOPE_PATH_MISSING"}) {
    cases.push_back({code, 5, "FAILED"});
  }
  std::map<std::string, std::string> codeOfJob;
  std::vector<std::pair<tc, domain::BackupJob>> made;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "deploy-" + std::to_string(i);
    addFilledInstance("app" + std::to_string(i), id);
    auto job = queued(id, cases[i].maxRetries, 60);
    codeOfJob[job.ID] = cases[i].code;
    made.push_back({cases[i], job});
  }
  eng->execute = [this, codeOfJob](core::Context, const std::string& jobID) {
    return failJob(jobID, codeOfJob.at(jobID));
  };
  startRunner(2);
  for (const auto& [c, job] : made) {
    ASSERT_TRUE(taskReaches(job.TaskID, c.status)) << c.code;
    auto t = task(job.TaskID);
    EXPECT_EQ(t.ErrorCode, c.code);
    EXPECT_EQ(t.AttemptCount, 1) << c.code;
    EXPECT_FALSE(t.ScopeValidation) << "a manual task stores no scope result: " << c.code;
    auto a = attempts(job.TaskID);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Status, c.status);
    EXPECT_EQ(a[0].ErrorCode, c.code);
  }
  EXPECT_TRUE(pauses.empty()) << "a manual task never pauses a plan";
}

// A plan task whose chosen data disappeared fails at once and pauses its
// plan, with the path from the engine's error or a placeholder without one.
TEST_F(QueueWorkerTest, ScopePathMissingOnAPlanTaskPausesThePlan) {
  for (bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "scope error in the chain" : "bare code");
    const std::string app = withPath ? "a" : "b";
    const std::string deployID = "deploy-" + app;
    addFilledInstance(app, deployID);
    domain::BackupScope custom;
    custom.Mode = "CUSTOM";
    custom.Directories = {"docs"};
    custom.Revision = 4;
    auto p = storedPlan({deployID}, custom);
    auto b = requests->RunPlan(ctx, p, "scheduled", core::Time::Date(2026, 9, 2, 2));
    ASSERT_TRUE(b) << errText(b);
    auto tasks = tasksOf(b->ID);
    ASSERT_EQ(tasks.size(), 1u);
    const auto t0 = tasks[0];
    ASSERT_EQ(t0.Status, "QUEUED");
    // The data changes after the run was queued.
    fs::remove_all(dataDir(app) + "/docs");
    if (!withPath) {
      eng->execute = [this](core::Context, const std::string& jobID) {
        return failJob(jobID, "BACKUP_SCOPE_PATH_MISSING");
      };
    } else {
      eng->execute = nullptr;
    }
    pauses.clear();
    startRunner(1);
    ASSERT_TRUE(taskReaches(t0.ID, "FAILED"));
    runner.reset();
    auto t = task(t0.ID);
    EXPECT_EQ(t.ErrorCode, "BACKUP_SCOPE_PATH_MISSING");
    EXPECT_EQ(t.AttemptCount, 1) << "never retried";
    ASSERT_TRUE(t.ScopeValidation);
    EXPECT_EQ(t.ScopeValidation->DeployID, deployID);
    EXPECT_EQ(t.ScopeValidation->Path, withPath ? "docs" : "");
    EXPECT_EQ(t.ScopeValidation->Expected, withPath ? "directory" : "selected path");
    EXPECT_EQ(t.ScopeValidation->ScopeRevision, 4);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], *t.ScopeValidation);
    auto plan = db->Plan(ctx, kTenant, p.ID);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->Enabled);
    ASSERT_TRUE(plan->PauseReason);
    EXPECT_EQ(*plan->PauseReason, *t.ScopeValidation);
  }
}

// A task whose finishing write failed keeps its lease; the expired-lease
// pass, repeated every lease period, gives the instance back without a
// restart.
TEST_F(QueueWorkerTest, TaskWhoseFinishFailedIsTakenBackWithoutARestart) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  // The first run ends with the job still RUNNING (its failure could not be
  // recorded either) and the task's finish refused.
  std::atomic<int> runs{0};
  eng->execute = [this, &runs](core::Context c, const std::string& jobID) -> core::Error {
    if (runs++ == 0) {
      (void)db->StartBackupJob(ctx, kTenant, jobID, clock.now());
      return backup::Fail("STORAGE_WRITE_FAILED", "disk gone");
    }
    return eng->realExecute(c, jobID);
  };
  exec("CREATE TRIGGER refuse_finish BEFORE UPDATE OF status ON backup_tasks WHEN NEW.status IN "
       "('FAILED', 'SUCCEEDED') BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  startRunner(2);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  // The run's finish was refused: the task stays in its phase, leased, and
  // its instance cannot be backed up. The run reports the task once more
  // after its finish (the claim reported it LEASED before).
  const std::string afterRun = "task " + job.TaskID + " PRECHECKING";
  ASSERT_TRUE(eventually([&] {
    auto lines = seen.lines();
    return std::find(lines.begin(), lines.end(), afterRun) != lines.end();
  }));
  EXPECT_EQ(task(job.TaskID).Status, "PRECHECKING");
  auto blocked = requests->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(core::Is(blocked.error(), persistence::ErrConflictingRecord));

  exec("DROP TRIGGER refuse_finish");
  clock.advance(std::chrono::seconds(121));
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  auto a = attempts(job.TaskID);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].Status, "INTERRUPTED");
  auto next = requests->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  EXPECT_TRUE(next) << errText(next);
}

// Live tasks renew their leases, so the repeated pass never takes one back.
TEST_F(QueueWorkerTest, RepeatedPassLeavesARunningTaskAlone) {
  addFilledInstance("notes", "deploy-1");
  auto job = manual("deploy-1");
  std::atomic<bool> release{false};
  eng->execute = [this, &release](core::Context c, const std::string& jobID) -> core::Error {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return eng->realExecute(c, jobID);
  };
  startRunner(2);
  ASSERT_TRUE(taskReaches(job.TaskID, "PRECHECKING"));
  for (int i = 0; i < 5; ++i) {
    // Half a lease at a time; each step waits for a heartbeat at the new
    // time before the next, so the lease never runs out.
    clock.advance(std::chrono::seconds(60));
    const core::Time at = clock.now();
    ASSERT_TRUE(eventually([&] {
      auto t = db->Task(ctx, kTenant, job.TaskID);
      return t && t->HeartbeatAt == at && t->LeaseExpiresAt == at.AddSeconds(120);
    })) << "step " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(task(job.TaskID).Status, "PRECHECKING");
  }
  release = true;
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  EXPECT_EQ(attempts(job.TaskID).size(), 1u);
}

// The wall clock jumps past the lease (an NTP step, a resumed machine) while
// a real run is inside the archive writer and its heartbeat has not yet
// caught up: the repeated pass of the other worker must not take the lease
// of a run that goes on in this process, or a second run of the same job
// would write beside it.
TEST_F(QueueWorkerTest, ClockJumpPastTheLeaseNeverRunsAJobTwice) {
  addFilledInstance("notes", "deploy-1");
  std::mutex mu;
  std::condition_variable cv;
  int inWriter = 0;
  bool releaseWriter = false, holdBeats = false;
  int heldBeats = 0;
  const backup::ArchiveWriter real = backup::ServiceTestPeer::writer(*engine);
  backup::ServiceTestPeer::setWriter(*engine, [&, real](core::Context c, const storage::Store& area,
                                                       const std::string& p, const std::string& a,
                                                       const std::string& w, const probe::ProbePlan& plan,
                                                       const backup::manifest& m) {
    {
      std::unique_lock lock(mu);
      ++inWriter;
      cv.notify_all();
      cv.wait(lock, [&] { return releaseWriter; });
    }
    return real(c, area, p, a, w, plan, m);
  });
  startRunner(2);
  ServiceTestPeer::of(*runner).beforeHeartbeat = [&](const std::string&) {
    std::unique_lock lock(mu);
    if (!holdBeats) return;
    ++heldBeats;
    cv.notify_all();
    cv.wait(lock, [&] { return !holdBeats; });
  };
  auto job = manual("deploy-1");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inWriter == 1; }));
    // No heartbeat write is under way once one waits here.
    holdBeats = true;
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return heldBeats > 0; }));
  }
  const std::string token = one("SELECT lease_token FROM backup_tasks WHERE id = '" + job.TaskID + "'");
  clock.advance(std::chrono::seconds(121));
  const core::Time jumped = clock.now();
  // The other worker's repeated pass runs at the new time.
  ASSERT_TRUE(eventually([&] {
    auto& q = ServiceTestPeer::of(*runner);
    std::lock_guard lock(q.mu);
    auto it = q.requeued.find(kTenant);
    return it != q.requeued.end() && it->second >= jumped;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(one("SELECT status || ' ' || attempt_count || ' ' || (lease_token = '" + token +
                "') FROM backup_tasks WHERE id = '" + job.TaskID + "'"),
            "PRECHECKING 1 1");
  EXPECT_EQ(one("SELECT status FROM backup_jobs WHERE id = '" + job.ID + "'"), "RUNNING");
  EXPECT_EQ(eng->runsOf(job.ID), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inWriter, 1);
    holdBeats = false;
    releaseWriter = true;
    cv.notify_all();
  }
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  EXPECT_EQ(eng->runsOf(job.ID), 1);
  EXPECT_EQ(attempts(job.TaskID).size(), 1u);
  EXPECT_EQ(db->BackupJob(ctx, kTenant, job.ID)->Status, "SUCCEEDED");
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 1u);
  // The clean-up after the run: nothing of it is left in the partial area.
  EXPECT_FALSE(fs::exists(partialOf(job.ID)));
}

// The heartbeat has ended before the task's finishing write: a heartbeat
// that was under way when the job returned is waited for.
TEST_F(QueueWorkerTest, HeartbeatEndsBeforeTheFinish) {
  addFilledInstance("notes", "deploy-1");
  std::mutex mu;
  std::condition_variable cv;
  bool beating = false, finished = false, late = false;
  onTask = [&](const domain::BackupTask& t) {
    if (t.Status != "SUCCEEDED") return;
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  };
  eng->execute = [&](core::Context c, const std::string& jobID) -> core::Error {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return beating; });
    }
    return eng->realExecute(c, jobID);
  };
  startRunner(1);
  ServiceTestPeer::of(*runner).beforeHeartbeat = [&](const std::string&) {
    std::unique_lock lock(mu);
    if (beating) return;
    beating = true;
    cv.notify_all();
    // Hold this heartbeat back until the task was finished, or a while.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return finished; });
    late = finished;
  };
  // Queued only now, so that the seam above is in place before any claim.
  auto job = manual("deploy-1");
  ASSERT_TRUE(taskReaches(job.TaskID, "SUCCEEDED"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return finished;
  }));
  std::lock_guard lock(mu);
  EXPECT_FALSE(late) << "a heartbeat ran after the finishing write";
  EXPECT_FALSE(task(job.TaskID).LeaseExpiresAt);
}

// Every task runs exactly once, and no instance ever has two runs at once,
// with one worker and with four.
TEST_F(QueueWorkerTest, ManyWorkersOverManyInstances) {
  // Real backups of one instance, one after the other, need distinct
  // snapshot folder names: the engine runs on the system clock here.
  backup::EngineConfig cfg = config();
  cfg.Clock = nullptr;
  requests.reset();
  engine.reset();
  startEngine(cfg);
  eng = std::make_shared<wrappedEngine>(engine.get());
  requests = makeQueue(baseOptions(1));
  requests->Stop();

  constexpr int kInstances = 20;
  for (int i = 0; i < kInstances; ++i) addFilledInstance("app" + std::to_string(i), "deploy-" + std::to_string(i));

  std::mutex mu;
  std::set<std::string> running;
  std::atomic<int> overlaps{0};
  eng->execute = [&](core::Context c, const std::string& jobID) -> core::Error {
    auto job = db->BackupJob(ctx, kTenant, jobID);
    const std::string deployID = job ? job->DeployID : jobID;
    {
      std::lock_guard lock(mu);
      if (!running.insert(deployID).second) ++overlaps;
    }
    core::Error err = eng->realExecute(c, jobID);
    std::lock_guard lock(mu);
    running.erase(deployID);
    return err;
  };

  for (int workers : {1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::vector<domain::BackupJob> jobs;
    for (int i = 0; i < kInstances; ++i) jobs.push_back(manual("deploy-" + std::to_string(i)));
    startRunner(workers, std::chrono::milliseconds(10));
    // While the first round runs, a second backup of every instance is asked
    // for until it is accepted: refused while the instance's job is open.
    for (int i = 0; i < kInstances; ++i) {
      ASSERT_TRUE(eventually([&] {
        auto job = requests->StartManual(ctx, "deploy-" + std::to_string(i), false, "subject-1", "ADMIN");
        if (job) jobs.push_back(*job);
        return job.has_value();
      }, std::chrono::milliseconds(60000), std::chrono::milliseconds(10)));
    }
    ASSERT_TRUE(eventually(
        [&] { return one("SELECT COUNT(*) FROM backup_tasks WHERE status = 'QUEUED' OR status = 'LEASED' OR "
                         "status = 'PRECHECKING'") == "0"; },
        std::chrono::milliseconds(60000), std::chrono::milliseconds(10)));
    for (const auto& job : jobs) {
      EXPECT_EQ(task(job.TaskID).Status, "SUCCEEDED") << job.DeployID;
      EXPECT_EQ(eng->runsOf(job.ID), 1) << job.ID;
    }
    runner.reset();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots"), std::to_string(4 * kInstances));
  EXPECT_EQ(one("SELECT COUNT(*) FROM backup_batches"), std::to_string(4 * kInstances))
      << "refused requests leave no batch";
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_attempts WHERE status <> 'SUCCEEDED'"), "0");
}

}  // namespace
}  // namespace queue
