// Batches, tasks and attempts, and the one rule that keeps a batch's status
// and counters in step with its tasks.
#include <string>
#include <vector>

#include "domain/stored.h"
#include "persistence/store.h"
#include "persistence/store_rows.h"

namespace persistence {

// Reads by position, so the indexes must keep to the order of kTaskColumns, which readTask and
// TasksPage both select. A column added in the middle of that list shifts every index after it.
core::Error scanTask(const Row& row, domain::BackupTask* t) {
  t->ID = row.Text(0);
  t->TenantUID = row.Text(1);
  t->BatchID = row.Text(2);
  t->PlanID = row.Text(3);
  t->BackupJobID = row.Text(4);
  t->AppID = row.Text(5);
  t->ApplicationName = row.Text(6);
  t->DeployID = row.Text(7);
  t->MultiInstance = row.Bool(8);
  t->SharedRiskAccepted = row.Bool(9);
  t->TriggerType = row.Text(10);
  t->Status = row.Text(11);
  t->Priority = row.Int(12);
  t->AttemptCount = row.Int(13);
  t->MaxRetries = row.Int(14);
  t->ErrorCode = row.Text(15);
  t->AvailableAt = row.Instant(16);
  t->ScheduledAt = row.Instant(17);
  t->CreatedAt = row.Instant(18);
  // The four optional times can be absent in the row. AddTask writes NULL for the start, the lease
  // expiry and the heartbeat, so a new task reads back without them.
  t->StartedAt = row.OptInstant(19);
  t->FinishedAt = row.OptInstant(20);
  t->LeaseExpiresAt = row.OptInstant(21);
  t->HeartbeatAt = row.OptInstant(22);
  t->SnapshotID = row.Text(23);
  t->RetryBackoffSeconds = row.Int(24);
  // Both decoders return a plain value, not a result to check, so scope text that cannot be parsed
  // does not fail the read of the whole task.
  t->Scope = domain::DecodeStoredScope(row.Text(25));
  t->ScopeValidation = domain::DecodeStoredPauseReason(row.Text(26));
  return core::Error();
}

// Same rule as scanTask, with kBatchColumns as the order to follow. The five counters are read as
// stored; refreshBatch is what computes them.
core::Error scanBatch(const Row& row, domain::BackupBatch* b) {
  b->ID = row.Text(0);
  b->TenantUID = row.Text(1);
  b->PlanID = row.Text(2);
  b->PlanName = row.Text(3);
  b->TriggerType = row.Text(4);
  b->Status = row.Text(5);
  b->ScheduledAt = row.Instant(6);
  b->CreatedAt = row.Instant(7);
  b->StartedAt = row.OptInstant(8);
  b->FinishedAt = row.OptInstant(9);
  b->TotalTasks = row.Int(10);
  b->Succeeded = row.Int(11);
  b->Failed = row.Int(12);
  b->Skipped = row.Int(13);
  b->Running = row.Int(14);
  b->Queued = row.Int(15);
  return core::Error();
}

// Takes an open connection instead of a context, so that it can run inside a caller's WithConn or
// transaction. The tenant is part of the lookup, which makes another tenant's task look the same
// as a missing one.
core::Result<domain::BackupTask> readTask(Conn& conn, const std::string& tenant, const std::string& taskID) {
  domain::BackupTask task;
  core::Error err = conn.QueryRow(selectFrom(kTaskColumns, "FROM backup_tasks WHERE tenant_uid = ? AND id = ?"),
                                  {tenant, taskID}, [&](const Row& row) { return scanTask(row, &task); });
  if (err) return err;
  return task;
}

// Counts all tasks of the batch afresh instead of adjusting the old counters, so it does not
// matter what changed or how often it runs. Call it on the connection that wrote the task, after
// the write, or the count misses that change. For a batch with nothing left to do, each call sets
// the finish time to now again.
core::Error refreshBatch(Conn& conn, const std::string& tenant, const std::string& batchID, core::Time now) {
  int64_t total = 0, succeeded = 0, failed = 0, skipped = 0, queued = 0;
  // Each comparison yields 1 or 0, so SUM counts the matching rows. SUM over no rows is NULL,
  // which COALESCE turns into 0 for a batch without tasks.
  core::Error err = conn.QueryRow(
      "SELECT COUNT(*), "
      "COALESCE(SUM(status IN ('SUCCEEDED', 'SUCCEEDED_WITH_WARNINGS')), 0), "
      "COALESCE(SUM(status IN ('FAILED', 'TIMED_OUT', 'INTERRUPTED', 'CANCELLED')), 0), "
      "COALESCE(SUM(status = 'SKIPPED'), 0), "
      "COALESCE(SUM(status = 'QUEUED'), 0) "
      "FROM backup_tasks WHERE tenant_uid = ? AND batch_id = ?",
      {tenant, batchID}, [&](const Row& row) {
        total = row.Int(0);
        succeeded = row.Int(1);
        failed = row.Int(2);
        skipped = row.Int(3);
        queued = row.Int(4);
      });
  if (err) return err;
  // Every status that is neither queued nor final counts as running, the
  // active phases and any text the store does not know alike.
  const int64_t running = total - succeeded - failed - skipped - queued;

  // A batch without tasks is not open: it falls through to the final branch and ends as skipped.
  const bool open = total != 0 && (queued != 0 || running != 0);
  std::string status;
  // Stays false for a batch that is not open, and the update then leaves started_at alone. Tasks
  // that were all added in a final status thus give a finished batch with no start.
  bool markStarted = false;
  std::optional<core::Time> finishedAt;
  if (open) {
    // The batch counts as queued only while every task is queued. With one skipped and one queued
    // task, total is 2, skipped 1, queued 1 and running 0, so the batch is already running.
    markStarted = running > 0 || succeeded > 0 || failed > 0 || skipped > 0;
    status = markStarted ? domain::kBatchRunning : domain::kBatchQueued;
  } else {
    // Set only here. For an open batch it stays empty, and the update then clears an earlier
    // finish time, which is how an ended batch opens again.
    finishedAt = now;
    // The order of the tests is the rule: one failure outweighs any success, and one success
    // outweighs any skip. One succeeded and one cancelled task give failed = 1, so the batch has
    // failed.
    status = failed > 0 ? domain::kBatchFailed : succeeded > 0 ? domain::kBatchSucceeded : domain::kBatchSkipped;
  }
  // A start already recorded stays: it is the first time a task left the queue.
  return conn
      .Exec(
          "UPDATE backup_batches SET status = ?, total_tasks = ?, succeeded_count = ?, failed_count = ?, "
          "skipped_count = ?, running_count = ?, queued_count = ?, "
          "started_at = CASE WHEN ? THEN COALESCE(NULLIF(started_at, 0), ?) ELSE started_at END, "
          "finished_at = ? WHERE tenant_uid = ? AND id = ?",
          {status, total, succeeded, failed, skipped, running, queued, markStarted, now, finishedAt, tenant, batchID})
      .err();
}

// The plan id may be empty, but the id, tenant and trigger type may not. Status and counters are
// stored as the caller gives them, until the first AddTask replaces them with counted values.
core::Error Store::CreateBatch(const core::Context& ctx, const domain::BackupBatch& b) {
  if (b.ID.empty() || b.TenantUID.empty() || b.TriggerType.empty()) return core::New("invalid backup batch");
  return WithConn(ctx, [&](Conn& conn) -> core::Error {
    auto r = conn.Exec(
        "INSERT INTO backup_batches (id, tenant_uid, plan_id, plan_name, trigger_type, status, scheduled_at, "
        "created_at, started_at, finished_at, total_tasks, succeeded_count, failed_count, skipped_count, "
        "running_count, queued_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {b.ID, b.TenantUID, b.PlanID, b.PlanName, b.TriggerType, b.Status, b.ScheduledAt, b.CreatedAt, b.StartedAt,
         b.FinishedAt, b.TotalTasks, b.Succeeded, b.Failed, b.Skipped, b.Running, b.Queued});
    // A broken uniqueness rule gets its own error, so that callers can tell a duplicate from other
    // database failures, which pass through unchanged.
    if (!r && IsUniqueViolation(r.error())) return ErrConflictingRecord;
    return r.err();
  });
}

// The insert and the recount share one transaction, so that no task is committed without its
// batch's counters.
core::Error Store::AddTask(const core::Context& ctx, const domain::BackupTask& t) {
  if (t.ID.empty() || t.TenantUID.empty() || t.BatchID.empty() || t.BackupJobID.empty() || t.DeployID.empty()) {
    return core::New("invalid backup task");
  }
  // Encoding and the clock reading come before the transaction, so that only database work runs
  // inside it.
  const std::string scope = domain::EncodeStoredScope(t.Scope);
  const std::string validation = domain::EncodeStoredPauseReason(t.ScopeValidation);
  const core::Time now = core::Now();
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // 23 of the 29 columns are bound. The other six are fixed in the text: a new task has no
    // start, lease token, worker, lease expiry, heartbeat or snapshot, whatever t holds in those
    // fields. The placeholders go by position, so a new column needs its value at the same place
    // in the list.
    auto r = conn.Exec(
        "INSERT INTO backup_tasks (id, tenant_uid, batch_id, plan_id, backup_job_id, appid, application_name, "
        "deploy_id, multi_instance, shared_risk_accepted, trigger_type, status, priority, attempt_count, "
        "max_retries, error_code, available_at, scheduled_at, created_at, started_at, finished_at, lease_token, "
        "worker_id, lease_expires_at, heartbeat_at, snapshot_id, retry_backoff_seconds, scope_json, "
        "scope_validation_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, '', '', "
        "NULL, NULL, '', ?, ?, ?)",
        {t.ID,
         t.TenantUID,
         t.BatchID,
         t.PlanID,
         t.BackupJobID,
         t.AppID,
         t.ApplicationName,
         t.DeployID,
         t.MultiInstance,
         t.SharedRiskAccepted,
         t.TriggerType,
         t.Status,
         t.Priority,
         t.AttemptCount,
         t.MaxRetries,
         t.ErrorCode,
         t.AvailableAt,
         t.ScheduledAt,
         t.CreatedAt,
         t.FinishedAt,
         t.RetryBackoffSeconds,
         scope,
         validation});
    // Returns before the recount, so a refused task does not touch the batch row.
    if (!r) return IsUniqueViolation(r.error()) ? ErrConflictingRecord : r.error();
    return refreshBatch(conn, t.TenantUID, t.BatchID, now);
  });
}

// A batch that has tasks, one that does not exist and one of another tenant all match no row, so
// changedOne cannot tell them apart.
core::Error Store::DeleteEmptyBatch(const core::Context& ctx, const std::string& tenant, const std::string& batchID) {
  // One statement, so that a task added meanwhile keeps its batch.
  return WithConn(ctx, [&](Conn& conn) {
    return changedOne(conn.Exec(
        "DELETE FROM backup_batches WHERE tenant_uid = ? AND id = ? AND NOT EXISTS "
        "(SELECT 1 FROM backup_tasks WHERE tenant_uid = ? AND batch_id = ?)",
        {tenant, batchID, tenant, batchID}));
  });
}

// Gives a batch that received no tasks the end refreshBatch would choose for a total of 0; AddTask
// never gets to recount such a batch. The finish time comes from the caller, and the counters stay
// as they are.
core::Error Store::SkipEmptyBatch(const core::Context& ctx, const std::string& tenant, const std::string& batchID,
                                  core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return changedOne(conn.Exec(
        "UPDATE backup_batches SET status = 'SKIPPED', finished_at = ? WHERE tenant_uid = ? AND id = ? AND NOT EXISTS "
        "(SELECT 1 FROM backup_tasks WHERE tenant_uid = ? AND batch_id = ?)",
        {at, tenant, batchID, tenant, batchID}));
  });
}

core::Result<domain::BatchPage> Store::BatchesPage(const core::Context& ctx, const std::string& tenant,
                                                   const std::string& cursor, int limit) {
  // The list name and the tenant are the scope of the cursor: one issued for another list or
  // tenant is refused here, before any query runs.
  auto page = startTimePage({"batches", tenant}, cursor, limit);
  if (!page) return page.error();
  // The numbers given to keyset are those of the parameters for the last row's second and id, and
  // must agree with the order of the value list below. The id breaks ties between batches created
  // in the same second; without it a page border there could repeat or lose rows.
  const std::string sql = selectFrom(kBatchColumns, "FROM backup_batches WHERE tenant_uid = ?1") +
                          page->keyset("created_at", 2, 3) + " ORDER BY created_at DESC, id DESC LIMIT ?4";
  return readTimePage<domain::BatchPage>(*this, ctx, *page, sql, {tenant, page->seconds(), page->id(), page->fetch()},
                                         scanBatch, byCreation<domain::BackupBatch>);
}

core::Result<domain::BackupBatch> Store::Batch(const core::Context& ctx, const std::string& tenant,
                                               const std::string& batchID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::BackupBatch> {
    domain::BackupBatch batch;
    core::Error err = conn.QueryRow(selectFrom(kBatchColumns, "FROM backup_batches WHERE tenant_uid = ? AND id = ?"),
                                    {tenant, batchID}, [&](const Row& row) { return scanBatch(row, &batch); });
    if (err) return err;
    return batch;
  });
}

core::Result<domain::TaskPage> Store::TasksPage(const core::Context& ctx, const std::string& tenant,
                                                const TaskFilter& filter) {
  // A cursor is valid only for the same three filter values.
  auto page =
      startTimePage({"tasks", tenant, filter.Status, filter.BatchID, filter.DeployID}, filter.Cursor, filter.Limit);
  if (!page) return page.error();
  // Fixed fragments only; every value is a numbered parameter, bound whether
  // its fragment is used or not.
  std::string sql = selectFrom(kTaskColumns, "FROM backup_tasks WHERE tenant_uid = ?1");
  // Each fragment keeps its own number, so leaving one out does not shift the others. Status and
  // batch without a deploy id give "AND status = ?2 AND batch_id = ?3", and ?4 is not mentioned.
  if (!filter.Status.empty()) sql += " AND status = ?2";
  if (!filter.BatchID.empty()) sql += " AND batch_id = ?3";
  if (!filter.DeployID.empty()) sql += " AND deploy_id = ?4";
  sql += page->keyset("created_at", 5, 6) + " ORDER BY created_at DESC, id DESC LIMIT ?7";
  return readTimePage<domain::TaskPage>(
      *this, ctx, *page, sql,
      {tenant, filter.Status, filter.BatchID, filter.DeployID, page->seconds(), page->id(), page->fetch()}, scanTask,
      byCreation<domain::BackupTask>);
}

core::Result<domain::BackupTask> Store::Task(const core::Context& ctx, const std::string& tenant,
                                             const std::string& taskID) {
  return WithConn(ctx, [&](Conn& conn) { return readTask(conn, tenant, taskID); });
}

// An unknown task, or one of another tenant, gives an empty list and not an error, unlike Task.
core::Result<std::vector<domain::TaskAttempt>> Store::TaskAttempts(const core::Context& ctx, const std::string& tenant,
                                                                   const std::string& taskID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<std::vector<domain::TaskAttempt>> {
    std::vector<domain::TaskAttempt> attempts;
    // The columns are spelled out here and not shared, so the indexes in the callback follow this
    // list alone.
    core::Error err = conn.Query(
        "SELECT id, task_id, attempt, status, error_code, started_at, finished_at FROM task_attempts "
        "WHERE tenant_uid = ? AND task_id = ? ORDER BY attempt DESC",
        {tenant, taskID}, [&](const Row& row) {
          domain::TaskAttempt a;
          a.ID = row.Text(0);
          a.TaskID = row.Text(1);
          a.Attempt = row.Int(2);
          a.Status = row.Text(3);
          a.ErrorCode = row.Text(4);
          a.StartedAt = row.Instant(5);
          a.FinishedAt = row.OptInstant(6);
          attempts.push_back(std::move(a));
        });
    if (err) return err;
    return attempts;
  });
}

}  // namespace persistence
