/*
 * Exercises the plan methods of the store against a database: create and read, whole replacement
 * of targets, pausing, advancing, due lists, and what stored texts that cannot be decoded do to a
 * read. Tests about queued work first build batches, tasks and jobs that carry the plan's id, then
 * change the plan and look at what became of them. Results are read partly through the store and
 * partly with plain SQL, which shows rows and columns as they are stored. Instants are written as
 * At(n), so an expected value can be matched to the call that set it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "domain/codec.h"
#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::Got;
using testing::SampleBatch;
using testing::SampleJob;
using testing::SampleTask;

// Shared risk is accepted for "d-shared" alone, so a round trip that mixes up the flags of two
// targets shows.
domain::PlanTarget Target(const std::string& deployID, int64_t revision = 1) {
  domain::PlanTarget t;
  t.DeployID = deployID;
  t.SharedRiskAccepted = deployID == "d-shared";
  t.Scope = domain::BackupScope{"CUSTOM", {"db"}, {}, revision, "db only"};
  return t;
}

// The default targets are given as d2, d1, the reverse of the order in which the store returns
// them. Passing {} gives a plan whose list is present but empty.
domain::BackupPlan SamplePlan(const std::string& id,
                              std::vector<domain::PlanTarget> targets = {Target("d2"), Target("d1")}) {
  domain::BackupPlan p;
  p.ID = id;
  p.TenantUID = "alice";
  p.Name = "Nightly";
  p.TargetKind = "EXPLICIT";
  p.Targets = std::move(targets);
  p.ScheduleType = "DAILY";
  p.ExecutionTime = "02:00";
  p.Timezone = "Asia/Shanghai";
  p.Enabled = true;
  p.CatchUp = true;
  p.MaxCatchUpSeconds = 3600;
  p.Retry = {2, 60};
  p.Retention = {7, 7, 4, 3, 168};
  p.CreatedBySubject = "creator";
  p.CreatedAt = At(0);
  p.UpdatedAt = At(0);
  p.NextRunAt = At(100);
  return p;
}

class PlansStoreTest : public testing::StoreTest {
 protected:
  // A failed read is recorded as a test failure and gives an empty list, so a test that expects no
  // plans cannot pass because of an error.
  std::vector<std::string> Ids(const core::Result<std::vector<domain::BackupPlan>>& plans) {
    std::vector<std::string> ids;
    EXPECT_TRUE(plans) << ErrText(plans.err());
    if (plans) {
      for (auto& p : *plans) ids.push_back(p.ID);
    }
    return ids;
  }

  // Queued work of plan-1 in batch-1: a queued task with its queued job,
  // and a leased task with its running job.
  void QueuedWork() {
    // No plan row is created here: the work merely carries the id, so a test may use it with or
    // without a plan.
    auto batch = SampleBatch("alice", "batch-1");
    batch.PlanID = "plan-1";
    ASSERT_FALSE(store().CreateBatch(ctx, batch));
    for (const char* id : {"task-q", "task-r"}) {
      auto job = SampleJob("alice", std::string("job-") + id, std::string("d-") + id);
      job.PlanID = "plan-1";
      ASSERT_FALSE(store().CreateBackupJob(ctx, job));
      auto t = SampleTask("alice", "batch-1", id, std::string("d-") + id);
      t.PlanID = "plan-1";
      // The higher priority makes the claim below take task-r although task-q was added first; the
      // check on the claimed id holds this fixed.
      t.Priority = std::string(id) == "task-r" ? 10 : 0;
      ASSERT_FALSE(store().AddTask(ctx, t));
    }
    auto claimed = store().ClaimNextTask(ctx, "alice", "w", "lease", At(1), At(100));
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->ID, "task-r");
    // The claim leases the task; its job is started by this separate call. Without it both jobs
    // would still be queued, and a plan change would end both.
    ASSERT_FALSE(store().StartBackupJob(ctx, "alice", "job-task-r", At(1)));
  }
};

TEST_F(PlansStoreTest, PlanRoundTripsWithTargetsOrderedByDeployID) {
  auto plan = SamplePlan("plan-1", {Target("d2"), Target("d-shared"), Target("d1")});
  plan.CronExpression = "0 2 * * *";
  plan.LastScheduledAt = At(50);
  ASSERT_FALSE(store().CreatePlan(ctx, plan));
  auto got = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(got) << ErrText(got.err());
  auto want = plan;
  // Deploy ids sort by their bytes: '-' comes before '1', so "d-shared" stands ahead of "d1".
  want.Targets = std::vector<domain::PlanTarget>{Target("d-shared"), Target("d1"), Target("d2")};
  EXPECT_EQ(domain::Encode(*got), domain::Encode(want));
  EXPECT_EQ(got->CreatedBySubject, "creator");
  EXPECT_EQ(got->TenantUID, "alice");
  EXPECT_FALSE(got->PauseReason);
  // To another tenant the plan looks as if it did not exist.
  EXPECT_TRUE(core::Is(store().Plan(ctx, "bob", "plan-1").err(), ErrRecordNotFound));

  // A plan without targets is valid, and its list reads as empty rather than as an error.
  auto none = SamplePlan("plan-2", {});
  ASSERT_FALSE(store().CreatePlan(ctx, none));
  auto empty = store().PlanTargets(ctx, "alice", "plan-2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PlansStoreTest, IdentityChecksRefuseBeforeWriting) {
  auto noID = SamplePlan("");
  auto noTenant = SamplePlan("plan-1");
  noTenant.TenantUID = "";
  auto blankName = SamplePlan("plan-1");
  // A space, a tab and the ideographic space U+3000: trimming has to know more than ASCII blanks
  // for this name to count as empty.
  blankName.Name = " \t\u3000";
  for (const auto& p : {noID, noTenant, blankName}) {
    EXPECT_EQ(ErrText(store().CreatePlan(ctx, p)), "invalid backup plan");
  }
  // This plan and the next pass the identity check and fail inside the transaction, after the plan
  // row and target d1 have been inserted. The zero counts below therefore test the rollback, not
  // just the early check.
  auto emptyTarget = SamplePlan("plan-1", {Target("d1"), Target("")});
  EXPECT_EQ(ErrText(store().CreatePlan(ctx, emptyTarget)), "plan target is required");
  auto duplicate = SamplePlan("plan-1", {Target("d1"), Target("d1")});
  EXPECT_TRUE(IsUniqueViolation(store().CreatePlan(ctx, duplicate)));
  EXPECT_EQ(One("SELECT COUNT(*) FROM backup_plans"), "0") << "a failed create leaves no partial plan";
  EXPECT_EQ(One("SELECT COUNT(*) FROM plan_targets"), "0");

  ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
  // The id is valid, but the plan belongs to bob while the update is made for alice.
  auto other = SamplePlan("plan-1");
  other.TenantUID = "bob";
  for (const auto& [tenant, p] :
       {std::pair{std::string(""), SamplePlan("plan-1")}, std::pair{std::string("alice"), SamplePlan("")},
        std::pair{std::string("alice"), other}}) {
    EXPECT_EQ(ErrText(store().UpdatePlan(ctx, tenant, false, p)), "invalid backup plan update");
  }
}

TEST_F(PlansStoreTest, UpdateReplacesTargetsWholeAndClearsThePause) {
  ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
  ASSERT_FALSE(store().PausePlanForScope(
      ctx, "alice", "plan-1", domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "d1", "db", "directory", At(7), 1}));
  // Gives the paused plan a last scheduled instant, At(200), which the update below has to leave
  // alone, and a next run, which it has to clear.
  ASSERT_FALSE(store().AdvancePlan(ctx, "alice", "plan-1", At(300), At(200), At(8)));

  auto update = SamplePlan("plan-1", {Target("d3", 2)});
  update.Name = "Weekly";
  // The creator and the creation instant differ from the stored ones on purpose: the update must
  // ignore both.
  update.CreatedBySubject = "someone else";
  update.CreatedAt = At(99);
  update.UpdatedAt = At(10);
  update.NextRunAt = std::nullopt;
  ASSERT_FALSE(store().UpdatePlan(ctx, "alice", false, update));
  auto got = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Weekly");
  ASSERT_EQ(got->Targets->size(), 1u);
  EXPECT_EQ((*got->Targets)[0].DeployID, "d3");
  EXPECT_EQ((*got->Targets)[0].Scope.Revision, 2);
  EXPECT_FALSE(got->PauseReason);
  EXPECT_FALSE(got->NextRunAt);
  EXPECT_EQ(got->UpdatedAt, At(10));
  EXPECT_EQ(got->CreatedBySubject, "creator");
  EXPECT_EQ(got->CreatedAt, At(0));
  EXPECT_EQ(got->LastScheduledAt, At(200));

  // Neither the target d9 nor any other may be written when the plan has no row, even with
  // supersession asked for.
  auto missing = SamplePlan("plan-none", {Target("d9")});
  EXPECT_TRUE(core::Is(store().UpdatePlan(ctx, "alice", true, missing), ErrRecordNotFound));
  EXPECT_EQ(One("SELECT COUNT(*) FROM plan_targets WHERE plan_id = 'plan-none'"), "0");
}

TEST_F(PlansStoreTest, SupersessionEndsOnlyQueuedWorkAndRecomputesItsBatch) {
  ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
  QueuedWork();
  auto update = SamplePlan("plan-1");
  update.UpdatedAt = At(20);

  // Without the flag nothing but the plan changes.
  const auto before = QueueState();
  // The queue is compared as a whole before and after, so a stray change to the work would show up
  // here.
  ASSERT_FALSE(store().UpdatePlan(ctx, "alice", false, update));
  EXPECT_EQ(QueueState(), before);

  ASSERT_FALSE(store().UpdatePlan(ctx, "alice", true, update));
  const std::string at = std::to_string(unix(At(20)));
  // The queued task ends at the update's instant, At(20), while the leased one keeps its status,
  // an empty error code and no finishing instant.
  EXPECT_EQ(Dump("SELECT id, status, error_code, coalesce(finished_at, 'NULL') FROM backup_tasks ORDER BY id"),
            (std::vector<std::string>{"task-q|CANCELLED|SCOPE_REVISION_SUPERSEDED|" + at, "task-r|LEASED||NULL"}));
  EXPECT_EQ(Dump("SELECT id, status, error_code FROM backup_jobs ORDER BY id"),
            (std::vector<std::string>{"job-task-q|FAILED|SCOPE_REVISION_SUPERSEDED", "job-task-r|RUNNING|"}));
  // The recount files the cancelled task under Failed and the leased one under Running. One task
  // is still open, so the batch is RUNNING and not finished.
  auto batch = store().Batch(ctx, "alice", "batch-1");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Status, "RUNNING");
  EXPECT_EQ(batch->Failed, 1);
  EXPECT_EQ(batch->Queued, 0);
  EXPECT_EQ(batch->Running, 1);
}

TEST_F(PlansStoreTest, PlanChangesEndOnlyTheirTenantsWork) {
  // bob's queued work carries the same plan id: the plan is alice's, and so
  // is what its change ends.
  struct Case {
    const char* name;
    std::function<core::Error(Store&)> run;
  };
  const std::vector<Case> cases = {
      {"supersession",
       [&](Store& s) {
         auto update = SamplePlan("plan-1");
         update.UpdatedAt = At(20);
         return s.UpdatePlan(ctx, "alice", true, update);
       }},
      {"scope pause",
       [&](Store& s) {
         return s.PausePlanForScope(ctx, "alice", "plan-1",
                                    domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "d1", "", "", At(20), 1});
       }},
  };
  for (const auto& c : cases) {
    // Each case needs its own start: the work ended by the first would leave the second nothing to
    // end.
    SetUp();
    ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
    QueuedWork();
    auto batch = SampleBatch("bob", "batch-b");
    batch.PlanID = "plan-1";
    ASSERT_FALSE(store().CreateBatch(ctx, batch));
    auto job = SampleJob("bob", "job-task-b", "d-task-b");
    job.PlanID = "plan-1";
    ASSERT_FALSE(store().CreateBackupJob(ctx, job));
    auto t = SampleTask("bob", "batch-b", "task-b", "d-task-b");
    t.PlanID = "plan-1";
    ASSERT_FALSE(store().AddTask(ctx, t));
    // Whole rows are compared, so a change to any column of bob's task, job or batch fails the
    // test, not just a change of status.
    const char* const bobsRows[] = {"SELECT * FROM backup_tasks WHERE tenant_uid = 'bob'",
                                    "SELECT * FROM backup_jobs WHERE tenant_uid = 'bob'",
                                    "SELECT * FROM backup_batches WHERE tenant_uid = 'bob'"};
    std::vector<std::vector<std::string>> before;
    for (const char* sql : bobsRows) before.push_back(Dump(sql));

    ASSERT_FALSE(c.run(store())) << c.name;
    // Makes sure the change did end alice's queued task; otherwise bob's untouched rows would
    // prove nothing.
    EXPECT_NE(One("SELECT status FROM backup_tasks WHERE id = 'task-q'"), "QUEUED") << c.name;
    for (size_t i = 0; i < std::size(bobsRows); ++i) EXPECT_EQ(Dump(bobsRows[i]), before[i]) << c.name;
  }
}

// With no task left open, the recount must close the batch. Two CANCELLED tasks make it FAILED,
// two SKIPPED ones make it SKIPPED, and it finishes at the instant of the plan change, At(20).
TEST_F(PlansStoreTest, BatchWhoseTasksAllEndByPlanChangesIsFinished) {
  struct Case {
    const char* name;
    std::function<core::Error(Store&)> run;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"supersession",
       [&](Store& s) {
         auto update = SamplePlan("plan-1");
         update.UpdatedAt = At(20);
         return s.UpdatePlan(ctx, "alice", true, update);
       },
       "FAILED"},
      {"scope pause",
       [&](Store& s) {
         return s.PausePlanForScope(ctx, "alice", "plan-1",
                                    domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "d1", "", "", At(20), 1});
       },
       "SKIPPED"},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
    auto batch = SampleBatch("alice", "batch-1");
    batch.PlanID = "plan-1";
    ASSERT_FALSE(store().CreateBatch(ctx, batch));
    // Nothing claims these tasks, so both are still QUEUED when the plan changes. They have no
    // jobs, which must not disturb the ending of the tasks.
    for (const char* deploy : {"d1", "d2"}) {
      auto t = SampleTask("alice", "batch-1", std::string("task-") + deploy, deploy);
      t.PlanID = "plan-1";
      ASSERT_FALSE(store().AddTask(ctx, t));
    }
    ASSERT_FALSE(c.run(store())) << c.name;
    auto b = store().Batch(ctx, "alice", "batch-1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Status, c.status) << c.name << ": the batch must not stay QUEUED";
    EXPECT_EQ(b->FinishedAt, At(20)) << c.name;
    EXPECT_EQ(b->Queued, 0) << c.name;
    EXPECT_EQ(b->TotalTasks, 2) << c.name;
  }
}

TEST_F(PlansStoreTest, PauseDisablesThePlanAndSkipsItsQueuedWork) {
  ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
  QueuedWork();
  // The same value is expected back from the plan and from the skipped task, since the store
  // writes one encoded text to both.
  const domain::PlanPauseReason reason{"BACKUP_SCOPE_PATH_MISSING", "d-task-q", "db", "directory", At(30), 1};
  ASSERT_FALSE(store().PausePlanForScope(ctx, "alice", "plan-1", reason));
  auto plan = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Enabled);
  EXPECT_FALSE(plan->NextRunAt);
  EXPECT_EQ(plan->PauseReason, reason);
  EXPECT_EQ(plan->UpdatedAt, At(30));
  auto skipped = store().Task(ctx, "alice", "task-q");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Status, "SKIPPED");
  EXPECT_EQ(skipped->ErrorCode, "PLAN_PAUSED_SCOPE_INVALID");
  EXPECT_EQ(skipped->ScopeValidation, reason);
  EXPECT_EQ(skipped->FinishedAt, At(30));
  // Work that a worker already holds is not called back by the pause.
  EXPECT_EQ(Got(store().Task(ctx, "alice", "task-r")).Status, "LEASED");
  EXPECT_EQ(Dump("SELECT id, status, error_code FROM backup_jobs ORDER BY id"),
            (std::vector<std::string>{"job-task-q|FAILED|PLAN_PAUSED_SCOPE_INVALID", "job-task-r|RUNNING|"}));
  EXPECT_EQ(Got(store().Batch(ctx, "alice", "batch-1")).Skipped, 1);

  // Enabling keeps the reason; only an update clears it.
  ASSERT_FALSE(store().SetPlanEnabled(ctx, "alice", "plan-1", true, At(400), At(31)));
  plan = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(plan) << ErrText(plan.err());
  EXPECT_TRUE(plan->Enabled);
  EXPECT_EQ(plan->NextRunAt, At(400));
  EXPECT_EQ(plan->PauseReason, reason);
  // An unknown plan and a plan of another tenant are both reported as not found.
  EXPECT_TRUE(
      core::Is(store().SetPlanEnabled(ctx, "alice", "plan-none", true, std::nullopt, At(31)), ErrRecordNotFound));
  EXPECT_TRUE(core::Is(store().SetPlanEnabled(ctx, "bob", "plan-1", true, std::nullopt, At(31)), ErrRecordNotFound));
}

// The plan update changes zero rows here, and the call must still go on to the task and its job.
TEST_F(PlansStoreTest, PauseOfAPlanWithoutARowStillEndsItsQueuedWork) {
  QueuedWork();
  ASSERT_FALSE(store().PausePlanForScope(ctx, "alice", "plan-1",
                                         domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "d", "", "", At(30), 1}));
  EXPECT_EQ(Got(store().Task(ctx, "alice", "task-q")).Status, "SKIPPED");
  EXPECT_EQ(One("SELECT status FROM backup_jobs WHERE id = 'job-task-q'"), "FAILED");
}

TEST_F(PlansStoreTest, DuePlansAndOrder) {
  struct Row {
    std::string id;
    bool enabled;
    std::optional<int64_t> next;
  };
  // Measured against now = 100: plan-late sits exactly on the bound, plan-future one second past
  // it. plan-a and plan-b share an instant, and b is created first so that the tie must be settled
  // by id. plan-off is overdue but disabled, and plan-never has no next run.
  const std::vector<Row> rows = {{"plan-late", true, 100}, {"plan-b", true, 50},     {"plan-a", true, 50},
                                 {"plan-off", false, 10},  {"plan-never", true, {}}, {"plan-future", true, 101}};
  for (const auto& r : rows) {
    auto p = SamplePlan(r.id);
    p.Enabled = r.enabled;
    p.NextRunAt = r.next ? std::optional<core::Time>(At(*r.next)) : std::nullopt;
    ASSERT_FALSE(store().CreatePlan(ctx, p));
  }
  EXPECT_EQ(Ids(store().DuePlans(ctx, "alice", At(100))), (std::vector<std::string>{"plan-a", "plan-b", "plan-late"}));
  auto due = store().DuePlans(ctx, "alice", At(100));
  ASSERT_TRUE(due);
  EXPECT_EQ((*due)[0].Targets->size(), 2u) << "targets are attached";
  EXPECT_TRUE(Ids(store().DuePlans(ctx, "bob", At(100))).empty());

  // Without a next run plan-a drops out of the due list although it stays enabled.
  ASSERT_FALSE(store().AdvancePlan(ctx, "alice", "plan-a", std::nullopt, At(50), At(60)));
  ASSERT_FALSE(store().AdvancePlan(ctx, "alice", "plan-none", At(1), At(1), At(1))) << "no row is no error";
  auto advanced = store().Plan(ctx, "alice", "plan-a");
  ASSERT_TRUE(advanced);
  EXPECT_FALSE(advanced->NextRunAt);
  EXPECT_EQ(advanced->LastScheduledAt, At(50));
  EXPECT_TRUE(advanced->Enabled);
  EXPECT_EQ(Ids(store().DuePlans(ctx, "alice", At(100))), (std::vector<std::string>{"plan-b", "plan-late"}));
}

TEST_F(PlansStoreTest, PlansNewestFirst) {
  // plan-c and plan-b share the instant 9, so the descending id puts c first; plan-a, created at
  // 5, comes last.
  for (const auto& [id, created] : {std::pair{"plan-a", 5}, std::pair{"plan-c", 9}, std::pair{"plan-b", 9}}) {
    auto p = SamplePlan(id);
    p.CreatedAt = At(created);
    ASSERT_FALSE(store().CreatePlan(ctx, p));
  }
  EXPECT_EQ(Ids(store().Plans(ctx, "alice")), (std::vector<std::string>{"plan-c", "plan-b", "plan-a"}));
  EXPECT_TRUE(Ids(store().Plans(ctx, "bob")).empty());
}

TEST_F(PlansStoreTest, StoredTextsThatCannotBeRead) {
  ASSERT_FALSE(store().CreatePlan(ctx, SamplePlan("plan-1")));
  // The target d1 is changed because it sorts before d2 and so is the first in the list checked
  // below.
  Exec("UPDATE plan_targets SET scope_json = '{}' WHERE deploy_id = 'd1'");
  auto plan = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan->Targets)[0].Scope, domain::DefaultScope()) << "an empty object reads as the full scope";

  // A damaged pause reason is tolerated: the plan reads as if it had none.
  Exec("UPDATE backup_plans SET pause_reason_json = 'garbage'");
  plan = store().Plan(ctx, "alice", "plan-1");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->PauseReason);

  // One unreadable scope is enough to fail each read that includes the plan, the lists as well,
  // though the scope of d2 is still good.
  Exec("UPDATE plan_targets SET scope_json = 'not json' WHERE deploy_id = 'd1'");
  EXPECT_FALSE(store().Plan(ctx, "alice", "plan-1"));
  EXPECT_FALSE(store().Plans(ctx, "alice"));
  EXPECT_FALSE(store().DuePlans(ctx, "alice", At(1000)));
  EXPECT_FALSE(store().PlanTargets(ctx, "alice", "plan-1"));

  // The scopes are made readable again, so the failures below can come from the retention alone;
  // the damaged pause reason still in the row does not fail a read.
  Exec("UPDATE plan_targets SET scope_json = '{}'");
  Exec("UPDATE backup_plans SET retention_json = 'garbage'");
  EXPECT_FALSE(store().Plan(ctx, "alice", "plan-1"));
  EXPECT_FALSE(store().Plans(ctx, "alice"));
}

}  // namespace
}  // namespace persistence
