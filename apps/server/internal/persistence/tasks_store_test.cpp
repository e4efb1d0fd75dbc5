/*
 * Checks how batches and tasks are stored, counted and paged, by calling the store's public
 * methods and reading back what they saved. Raw SQL is used for states those methods do not
 * produce, such as attempts, a recorded start or damaged scope text. Each test creates a batch
 * before adding tasks to it, because AddTask recounts the batch it names. The paging tests add a
 * fixed set of seven tasks and a helper that follows the cursors until they run out.
 */
#include <gtest/gtest.h>

#include <set>

#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::Got;
using testing::SampleBatch;
using testing::SampleTask;

// BatchOf returns the batch as read back from the store, so the tests see what AddTask left there
// and not the sample they passed in.
class TasksStoreTest : public testing::StoreTest {
 protected:
  // A batch with one task per status, added in order.
  domain::BackupBatch BatchOf(const std::string& id, const std::vector<std::string>& statuses) {
    // EXPECT and not ASSERT throughout this helper, because the fatal macros work only in
    // functions that return void.
    EXPECT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", id)));
    for (size_t i = 0; i < statuses.size(); ++i) {
      // Every task gets its own deploy id, since a batch refuses a second task for the same one.
      auto t = SampleTask("alice", id, id + "-task-" + std::to_string(i), "deploy-" + std::to_string(i));
      t.Status = statuses[i];
      // Active statuses get a finish time as well. That does not disturb the cases, as the batch
      // is computed from the status text alone.
      if (statuses[i] != "QUEUED") t.FinishedAt = At(5);
      EXPECT_FALSE(store().AddTask(ctx, t)) << statuses[i];
    }
    auto b = store().Batch(ctx, "alice", id);
    EXPECT_TRUE(b) << ErrText(b.err());
    // On a failed read an empty batch is returned, so the caller's checks fail instead of
    // dereferencing an error.
    return b ? *b : domain::BackupBatch{};
  }
};

// Each row lists the task statuses, then the batch status, whether a start and a finish are
// recorded, and the five counters.
TEST_F(TasksStoreTest, BatchStatusAndCountersFollowItsTasks) {
  struct Case {
    std::vector<std::string> statuses;
    std::string status;
    bool started, finished;
    int64_t succeeded, failed, skipped, running, queued;
  };
  // The ended batches expect no start: their tasks were final when added, so no recount found the
  // batch open. In the row with three tasks, 1 succeeded and 2 failed leave 3 - 1 - 2 = 0 running,
  // so the batch is over and has failed. The unknown status in the last row is in no counted group
  // and therefore shows up as running.
  const std::vector<Case> cases = {
      {{"QUEUED", "QUEUED"}, "QUEUED", false, false, 0, 0, 0, 0, 2},
      {{"SKIPPED", "QUEUED"}, "RUNNING", true, false, 0, 0, 1, 0, 1},
      {{"SKIPPED", "SKIPPED"}, "SKIPPED", false, true, 0, 0, 2, 0, 0},
      {{"SUCCEEDED", "SKIPPED"}, "SUCCEEDED", false, true, 1, 0, 1, 0, 0},
      {{"SUCCEEDED", "CANCELLED"}, "FAILED", false, true, 1, 1, 0, 0, 0},
      {{"SUCCEEDED_WITH_WARNINGS", "TIMED_OUT", "INTERRUPTED"}, "FAILED", false, true, 1, 2, 0, 0, 0},
      {{"PRECHECKING", "QUEUED"}, "RUNNING", true, false, 0, 0, 0, 1, 1},
      {{"SOMETHING_NEW"}, "RUNNING", true, false, 0, 0, 0, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "batch-" + std::to_string(n++);
    auto b = BatchOf(id, c.statuses);
    // Names the batch in the failures of the checks below, which would otherwise look alike for
    // every row.
    SCOPED_TRACE(id);
    EXPECT_EQ(b.Status, c.status);
    EXPECT_EQ(b.StartedAt.has_value(), c.started);
    EXPECT_EQ(b.FinishedAt.has_value(), c.finished);
    EXPECT_EQ(b.TotalTasks, static_cast<int64_t>(c.statuses.size()));
    EXPECT_EQ(b.Succeeded, c.succeeded);
    EXPECT_EQ(b.Failed, c.failed);
    EXPECT_EQ(b.Skipped, c.skipped);
    EXPECT_EQ(b.Running, c.running);
    EXPECT_EQ(b.Queued, c.queued);
    // Running is computed as the remainder, so the five counters must add up to the total for any
    // mix of statuses.
    EXPECT_EQ(b.TotalTasks, b.Succeeded + b.Failed + b.Skipped + b.Running + b.Queued);
  }
}

TEST_F(TasksStoreTest, EndedBatchOpensAgainWhenATaskIsQueued) {
  auto b = BatchOf("batch-x", {"SUCCEEDED"});
  ASSERT_EQ(b.Status, "SUCCEEDED");
  ASSERT_TRUE(b.FinishedAt);
  // The start is set by hand because adding an already succeeded task records none. Its value lets
  // the last check tell a kept start from one newly written.
  Exec("UPDATE backup_batches SET started_at = ? WHERE id = 'batch-x'", {At(1)});
  ASSERT_FALSE(store().AddTask(ctx, SampleTask("alice", "batch-x", "task-late", "deploy-late")));
  auto again = store().Batch(ctx, "alice", "batch-x");
  ASSERT_TRUE(again);
  // The batch is running and not queued, although nothing runs: one task succeeded and one is
  // queued, so the work has begun.
  EXPECT_EQ(again->Status, "RUNNING");
  EXPECT_FALSE(again->FinishedAt);
  // The recount asks for a start to be recorded, but a value that is already there must win.
  EXPECT_EQ(again->StartedAt, At(1));
}

TEST_F(TasksStoreTest, UniquenessRulesAreConflicts) {
  auto scheduled = SampleBatch("alice", "batch-1");
  scheduled.PlanID = "plan-1";
  ASSERT_FALSE(store().CreateBatch(ctx, scheduled));

  // Has its own id, so only the plan and the scheduled time repeat those of the first batch.
  auto samePlanInstant = SampleBatch("alice", "batch-2");
  samePlanInstant.PlanID = "plan-1";
  // Two batches with an empty plan id must both be accepted: the rule on plan and time does not
  // apply to them.
  auto manualA = SampleBatch("alice", "batch-3");
  manualA.PlanID = "";
  auto manualB = SampleBatch("alice", "batch-4");
  manualB.PlanID = "";
  EXPECT_TRUE(core::Is(store().CreateBatch(ctx, samePlanInstant), ErrConflictingRecord));
  EXPECT_TRUE(core::Is(store().CreateBatch(ctx, scheduled), ErrConflictingRecord)) << "repeated id";
  EXPECT_FALSE(store().CreateBatch(ctx, manualA));
  EXPECT_FALSE(store().CreateBatch(ctx, manualB)) << "batches without a plan are not limited";

  ASSERT_FALSE(store().AddTask(ctx, SampleTask("alice", "batch-1", "task-1", "deploy-1")));
  // Taken after the one accepted task, so any trace of the three refused ones shows up in the
  // comparison at the end.
  auto before = QueueState();
  // Each of the three candidates repeats one thing of task-1: its deploy id, its backup job or its
  // own id. The other two values are new, so that a single rule is behind each refusal.
  auto sameDeploy = SampleTask("alice", "batch-1", "task-2", "deploy-1");
  auto sameJob = SampleTask("alice", "batch-1", "task-3", "deploy-3");
  // This is the job id that SampleTask gives task-1.
  sameJob.BackupJobID = "job-task-1";
  auto sameID = SampleTask("alice", "batch-1", "task-1", "deploy-4");
  sameID.BackupJobID = "job-other";
  for (const auto& t : {sameDeploy, sameJob, sameID}) {
    core::Error err = store().AddTask(ctx, t);
    EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << t.ID << ": " << ErrText(err);
  }
  EXPECT_EQ(QueueState(), before) << "a refused task leaves the batch as it was";
}

TEST_F(TasksStoreTest, RequiredFieldsAreChecked) {
  auto b = SampleBatch("alice", "batch-1");
  for (auto mutate : std::vector<void (*)(domain::BackupBatch&)>{
           [](domain::BackupBatch& x) { x.ID.clear(); }, [](domain::BackupBatch& x) { x.TenantUID.clear(); },
           [](domain::BackupBatch& x) { x.TriggerType.clear(); }}) {
    // Works on a fresh copy, so that just one field is empty at a time and each check is tested by
    // itself.
    auto bad = b;
    mutate(bad);
    EXPECT_EQ(ErrText(store().CreateBatch(ctx, bad)), "invalid backup batch");
  }
  // The batch exists before the task cases run, so a refusal comes from the empty field and not
  // from an absent batch.
  ASSERT_FALSE(store().CreateBatch(ctx, b));
  auto t = SampleTask("alice", "batch-1", "task-1", "deploy-1");
  for (auto mutate : std::vector<void (*)(domain::BackupTask&)>{
           [](domain::BackupTask& x) { x.ID.clear(); }, [](domain::BackupTask& x) { x.TenantUID.clear(); },
           [](domain::BackupTask& x) { x.BatchID.clear(); }, [](domain::BackupTask& x) { x.BackupJobID.clear(); },
           [](domain::BackupTask& x) { x.DeployID.clear(); }}) {
    auto bad = t;
    mutate(bad);
    EXPECT_EQ(ErrText(store().AddTask(ctx, bad)), "invalid backup task");
  }
  // The checks come before the insert, so no row may be left behind.
  EXPECT_EQ(One("SELECT COUNT(*) FROM backup_tasks"), "0");
}

TEST_F(TasksStoreTest, TaskReadsBackWithItsFieldsAndTolerantScopes) {
  ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "batch-1")));
  auto skipped = SampleTask("alice", "batch-1", "task-skipped", "deploy-1");
  skipped.Status = "SKIPPED";
  skipped.ErrorCode = "INSTANCE_ALREADY_QUEUED";
  skipped.FinishedAt = At(7);
  skipped.Priority = 10;
  skipped.MaxRetries = 3;
  skipped.Scope.Mode = "CUSTOM";
  skipped.Scope.Directories = {"db"};
  skipped.Scope.Revision = 2;
  // An optional value with all its parts filled in, to show that it survives being encoded to text
  // and decoded again.
  skipped.ScopeValidation =
      domain::PlanPauseReason{"BACKUP_SCOPE_PATH_MISSING", "deploy-1", "db", "directory", At(3), 2};
  ASSERT_FALSE(store().AddTask(ctx, skipped));
  ASSERT_FALSE(store().AddTask(ctx, SampleTask("alice", "batch-1", "task-queued", "deploy-2")));

  auto got = store().Task(ctx, "alice", "task-skipped");
  ASSERT_TRUE(got) << ErrText(got.err());
  EXPECT_EQ(got->Status, "SKIPPED");
  EXPECT_EQ(got->ErrorCode, "INSTANCE_ALREADY_QUEUED");
  EXPECT_EQ(got->FinishedAt, At(7));
  // AddTask leaves the start empty even for a task that is stored as finished.
  EXPECT_FALSE(got->StartedAt);
  EXPECT_EQ(got->Priority, 10);
  EXPECT_EQ(got->MaxRetries, 3);
  // Not set in this test: the value comes from SampleTask.
  EXPECT_EQ(got->RetryBackoffSeconds, 60);
  EXPECT_EQ(got->Scope, skipped.Scope);
  EXPECT_EQ(got->ScopeValidation, skipped.ScopeValidation);
  // scanTask fills no icon, so the field keeps its initial value.
  EXPECT_EQ(got->Icon, "");

  auto queued = store().Task(ctx, "alice", "task-queued");
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->StartedAt);
  EXPECT_FALSE(queued->FinishedAt);
  EXPECT_FALSE(queued->ScopeValidation);

  // Empty text, text that is not JSON, and JSON that lacks most fields. All three must read as the
  // default scope, and the task itself must still load.
  for (const char* text : {"", "not json", "{\"revision\":4}"}) {
    Exec("UPDATE backup_tasks SET scope_json = ?, scope_validation_json = ? WHERE id = 'task-skipped'", {text, text});
    auto t = store().Task(ctx, "alice", "task-skipped");
    ASSERT_TRUE(t) << text << ": " << ErrText(t.err());
    EXPECT_EQ(t->Scope, domain::DefaultScope()) << text;
    // For the incomplete object the test leaves open what the pause reason becomes; for the other
    // two it must be absent.
    if (std::string(text) != "{\"revision\":4}") {
      EXPECT_FALSE(t->ScopeValidation) << text;
    }
  }

  // Another tenant gets the same error as for a record that does not exist, so the answer does not
  // reveal that it does.
  EXPECT_TRUE(core::Is(store().Task(ctx, "bob", "task-skipped").err(), ErrRecordNotFound));
  EXPECT_TRUE(core::Is(store().Batch(ctx, "bob", "batch-1").err(), ErrRecordNotFound));
}

TEST_F(TasksStoreTest, TaskAttemptsHighestFirstAndEmptyForUnknownTask) {
  ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "batch-1")));
  ASSERT_FALSE(store().AddTask(ctx, SampleTask("alice", "batch-1", "task-1", "deploy-1")));
  for (int n = 1; n <= 3; ++n) {
    // The attempts are written straight to the table, lowest first, so the reversed order in the
    // result must come from the query.
    Exec(
        "INSERT INTO task_attempts (id, tenant_uid, task_id, attempt, status, error_code, worker_id, started_at, "
        "finished_at) VALUES (?, 'alice', 'task-1', ?, 'FAILED', 'X', 'w', ?, ?)",
        {"task-1-" + std::to_string(n), n, At(n), At(n + 1)});
  }
  auto got = store().TaskAttempts(ctx, "alice", "task-1");
  ASSERT_TRUE(got) << ErrText(got.err());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "task-1-3");
  EXPECT_EQ((*got)[0].Attempt, 3);
  // Attempt 3 starts at 3 and ends at 4, so a mix-up of the two time columns would show.
  EXPECT_EQ((*got)[0].StartedAt, At(3));
  EXPECT_EQ((*got)[0].FinishedAt, At(4));
  EXPECT_EQ((*got)[2].Attempt, 1);

  // An unknown task and a real task asked for by the wrong tenant both give a successful, empty
  // list.
  for (const auto& [tenant, task] : {std::pair{"alice", "task-none"}, std::pair{"bob", "task-1"}}) {
    auto none = store().TaskAttempts(ctx, tenant, task);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

class TaskPagingTest : public TasksStoreTest {
 protected:
  // 7 tasks over two batches; tasks 3 and 4 and 5 share one second.
  void SetUp() override {
    // The base class must run first, since the calls below already need its store.
    TasksStoreTest::SetUp();
    ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "batch-a")));
    ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "batch-b")));
    // Indexes 2, 3 and 4 get the same second, so the order among these tasks rests on their ids
    // alone.
    const int64_t created[] = {1, 2, 3, 3, 3, 4, 5};
    for (int i = 0; i < 7; ++i) {
      // Even numbers go to batch-a and odd ones to batch-b: 0, 2, 4, 6 and 1, 3, 5.
      auto t = SampleTask("alice", i % 2 ? "batch-b" : "batch-a", "task-" + std::to_string(i),
                          "deploy-" + std::to_string(i));
      t.CreatedAt = At(created[i]);
      if (i == 2) t.Status = "SKIPPED";
      ASSERT_FALSE(store().AddTask(ctx, t));
    }
  }

  // Every id of the list, page by page.
  std::vector<std::string> All(TaskFilter filter, std::vector<size_t>* sizes = nullptr) {
    std::vector<std::string> ids;
    // The bound ends the loop if the cursors never run out. Seven tasks need at most seven pages,
    // even with one row each.
    for (int guard = 0; guard < 20; ++guard) {
      auto page = store().TasksPage(ctx, "alice", filter);
      EXPECT_TRUE(page) << ErrText(page.err());
      if (!page) break;
      // The list must be present even when it has no rows.
      EXPECT_TRUE(page->Items.has_value());
      if (!page->Items) break;
      if (sizes) sizes->push_back(page->Items->size());
      for (auto& t : *page->Items) ids.push_back(t.ID);
      if (page->NextCursor.empty()) break;
      // Only the cursor changes between pages; the filter values must stay the same or the cursor
      // is refused. The filter is a copy, so the caller's own is untouched.
      filter.Cursor = page->NextCursor;
    }
    return ids;
  }
};

TEST_F(TaskPagingTest, PagesContinueExactlyAcrossSharedSeconds) {
  // Newest first, and within the shared second the higher id first: task-4, task-3, task-2.
  const std::vector<std::string> order = {"task-6", "task-5", "task-4", "task-3", "task-2", "task-1", "task-0"};
  // Limits 2 and 3 put a page border inside the shared second, between task-3 and task-2 and
  // between task-4 and task-3. Limits 1 and 7 make the rows run out exactly at the end of a page.
  for (int limit : {1, 2, 3, 6, 7}) {
    std::vector<size_t> sizes;
    TaskFilter f;
    f.Limit = limit;
    EXPECT_EQ(All(f, &sizes), order) << "limit " << limit;
    // limit rows per page, and no empty last page when the rows run out
    // exactly at the end of one.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], static_cast<size_t>(limit));
    // Limit 3 gives pages of 3, 3 and 1 rows, and limit 7 gives a single page of 7.
    EXPECT_GT(sizes.back(), 0u);
  }
  TaskFilter f;
  // One less than the number of tasks, so the second page holds a single row and must not offer a
  // further one.
  f.Limit = 6;
  auto first = store().TasksPage(ctx, "alice", f);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->NextCursor.empty());
  f.Cursor = first->NextCursor;
  auto last = store().TasksPage(ctx, "alice", f);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Items->size(), 1u);
  EXPECT_TRUE(last->NextCursor.empty());
}

TEST_F(TaskPagingTest, FiltersAndTheirCursors) {
  TaskFilter byBatch;
  byBatch.BatchID = "batch-b";
  EXPECT_EQ(All(byBatch), (std::vector<std::string>{"task-5", "task-3", "task-1"}));
  TaskFilter byStatus;
  byStatus.Status = "SKIPPED";
  EXPECT_EQ(All(byStatus), (std::vector<std::string>{"task-2"}));
  TaskFilter byDeploy;
  byDeploy.DeployID = "deploy-4";
  EXPECT_EQ(All(byDeploy), (std::vector<std::string>{"task-4"}));
  // Two filters at once with one row per page, so every page after the first depends on a cursor
  // made under both. The skipped task-2 is the one of batch-a that must be missing.
  TaskFilter queuedA;
  queuedA.Status = "QUEUED";
  queuedA.BatchID = "batch-a";
  queuedA.Limit = 1;
  EXPECT_EQ(All(queuedA), (std::vector<std::string>{"task-6", "task-4", "task-0"}));
}

TEST_F(TaskPagingTest, CursorOfAnotherListTenantOrFilterIsRefused) {
  TaskFilter queued;
  queued.Status = "QUEUED";
  queued.Limit = 1;
  auto page = store().TasksPage(ctx, "alice", queued);
  ASSERT_TRUE(page);
  // Valid for alice, status QUEUED and no other filter. The cases below depart from that in one
  // respect each.
  const std::string taskCursor = page->NextCursor;
  auto batches = store().BatchesPage(ctx, "alice", "", 1);
  ASSERT_TRUE(batches);
  ASSERT_FALSE(batches->NextCursor.empty());

  struct Case {
    const char* name;
    std::string tenant;
    TaskFilter filter;
  };
  auto with = [](std::string cursor, std::string status, std::string batch) {
    TaskFilter f;
    f.Cursor = std::move(cursor);
    f.Status = std::move(status);
    f.BatchID = std::move(batch);
    return f;
  };
  // The last case keeps the right tenant and filter and only appends a padding character, so the
  // form of the cursor alone must cause the refusal.
  const std::vector<Case> cases = {
      {"filter removed", "alice", with(taskCursor, "", "")},
      {"other status", "alice", with(taskCursor, "SKIPPED", "")},
      {"filter added", "alice", with(taskCursor, "QUEUED", "batch-a")},
      {"other tenant", "bob", with(taskCursor, "QUEUED", "")},
      {"batch list cursor", "alice", with(batches->NextCursor, "", "")},
      {"not base64url", "alice", with("***", "", "")},
      {"padding", "alice", with(taskCursor + "=", "QUEUED", "")},
  };
  for (const auto& c : cases) {
    auto r = store().TasksPage(ctx, c.tenant, c.filter);
    EXPECT_TRUE(core::Is(r.err(), ErrInvalidCursor)) << c.name << ": " << ErrText(r.err());
  }
  // The reverse direction: a cursor of the task list does not open the batch list.
  EXPECT_TRUE(core::Is(store().BatchesPage(ctx, "alice", taskCursor, 10).err(), ErrInvalidCursor));
  // The limit is not part of the scope.
  EXPECT_TRUE(store().TasksPage(ctx, "alice", with(taskCursor, "QUEUED", "")));
}

TEST_F(TasksStoreTest, PageLimitsOutsideTheRangeBecomeFifty) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(store().CreateBatch(ctx, SampleBatch("alice", "b" + std::to_string(i))));
  }
  // 205 tasks are more than the largest accepted limit of 200, so every case below has a next
  // page.
  for (int i = 0; i < 205; ++i) {
    auto t =
        SampleTask("alice", "b" + std::to_string(i % 3), "task-" + std::to_string(1000 + i), "d" + std::to_string(i));
    ASSERT_FALSE(store().AddTask(ctx, t));
  }
  struct Case {
    int limit;
    size_t want;
  };
  // The accepted range is 1 to 200. A limit of 201 falls back to 50 and is not cut down to 200.
  for (const Case& c : {Case{0, 50}, Case{-1, 50}, Case{201, 50}, Case{200, 200}, Case{1, 1}}) {
    TaskFilter f;
    f.Limit = c.limit;
    auto page = store().TasksPage(ctx, "alice", f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Items->size(), c.want) << c.limit;
    EXPECT_FALSE(page->NextCursor.empty());
  }
  auto batches = store().BatchesPage(ctx, "alice", "", 2);
  ASSERT_TRUE(batches);
  EXPECT_EQ(batches->Items->size(), 2u);
  auto rest = store().BatchesPage(ctx, "alice", batches->NextCursor, 2);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Items->size(), 1u);
  EXPECT_TRUE(rest->NextCursor.empty());
  // Pages of 2 and 1 rows that together hold three different ids mean that none was repeated or
  // left out.
  std::set<std::string> seen;
  for (auto* p : {&*batches, &*rest}) {
    for (auto& b : *p->Items) seen.insert(b.ID);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"b0", "b1", "b2"}));
  // A tenant without batches gets a present but empty list, not an error.
  auto empty = store().BatchesPage(ctx, "bob", "", 10);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Items.has_value());
  EXPECT_TRUE(empty->Items->empty());
}

}  // namespace
}  // namespace persistence
