// A task's life under its lease: the claim, phase and heartbeat updates, the
// three ways a leased task ends, the cancel of a queued task, the return of
// expired leases to the queue and the manual retry. Each keeps the task, its
// attempt, its job and its batch consistent in one transaction.
//
// The lease token proves ownership: every write made by the worker names its
// task by tenant, id and token, so a worker that lost its lease cannot
// overwrite the task. A cleared lease is stored as the empty text, so an empty
// token must never match (LEASE_GUARD).
#include <algorithm>
#include <string>
#include <vector>

#include "domain/stored.h"
#include "persistence/store.h"
#include "persistence/store_rows.h"

namespace persistence {

namespace {

// The guard of every lease-guarded write; its three parameters are the
// tenant, the task id and the token, in this order.
#define LEASE_GUARD "tenant_uid = ? AND id = ? AND lease_token = ? AND lease_token <> ''"

// Every way out of a lease clears all four lease columns.
#define CLEAR_LEASE "lease_token = '', worker_id = '', lease_expires_at = NULL, heartbeat_at = NULL"

constexpr std::string_view kActivePhases =
    "('LEASED', 'PRECHECKING', 'SCANNING', 'SQLITE_SNAPSHOT', 'ZIP_WRITING', 'VERIFYING', 'COMMITTING')";

struct TaskLinks {
  std::string batchID;
  std::string jobID;
};

core::Result<TaskLinks> taskLinks(Conn& conn, const std::string& tenant, const std::string& taskID) {
  TaskLinks links;
  core::Error err = conn.QueryRow("SELECT batch_id, backup_job_id FROM backup_tasks WHERE tenant_uid = ? AND id = ?",
                                  {tenant, taskID}, [&](const Row& row) {
                                    links.batchID = row.Text(0);
                                    links.jobID = row.Text(1);
                                  });
  if (err) return err;
  return links;
}

// Puts a FAILED job back to QUEUED for another run of its task; a job in any
// other status is left alone. keepStart keeps the start of the failed run.
// Another open job of the same instance makes reopening a conflict: the job
// stays as it is and the caller's transaction is rolled back.
core::Error reopenFailedJob(Conn& conn, const std::string& tenant, const std::string& jobID, bool keepStart) {
  bool failed = false;
  core::Error err = conn.Query("SELECT 1 FROM backup_jobs WHERE tenant_uid = ? AND id = ? AND status = 'FAILED'",
                               {tenant, jobID}, [&](const Row&) { failed = true; });
  if (err) return err;
  if (!failed) return core::Error();
  auto other = otherOpenJob(conn, tenant, jobID);
  if (!other) return other.error();
  if (*other) return ErrConflictingRecord;
  return conn
      .Exec(keepStart ? "UPDATE backup_jobs SET status = 'QUEUED', error_code = '', finished_at = NULL "
                        "WHERE tenant_uid = ? AND id = ? AND status = 'FAILED'"
                      : "UPDATE backup_jobs SET status = 'QUEUED', error_code = '', started_at = NULL, "
                        "finished_at = NULL WHERE tenant_uid = ? AND id = ? AND status = 'FAILED'",
            {tenant, jobID})
      .err();
}

// Ends the task's RUNNING attempts with status and code at the instant.
core::Error finishAttempts(Conn& conn, const std::string& tenant, const std::string& taskID, std::string_view status,
                           std::string_view code, core::Time at) {
  return conn
      .Exec(
          "UPDATE task_attempts SET status = ?, error_code = ?, finished_at = ? "
          "WHERE tenant_uid = ? AND task_id = ? AND status = 'RUNNING'",
          {status, code, at, tenant, taskID})
      .err();
}

// A task found with an expired lease.
struct expired {
  std::string id;
  std::string jobID;
  std::string batchID;
  int64_t attempts = 0;
  int64_t maxRetries = 0;
  int64_t backoffSeconds = 0;
};

}  // namespace

core::Result<domain::BackupTask> Store::ClaimNextTask(const core::Context& ctx, const std::string& tenant,
                                                      const std::string& worker, const std::string& leaseToken,
                                                      core::Time now, core::Time leaseExpiry) {
  return WithTx(ctx, [&](Conn& conn) -> core::Result<domain::BackupTask> {
    domain::BackupTask task;
    core::Error err =
        conn.QueryRow(selectFrom(kTaskColumns,
                                 "FROM backup_tasks WHERE tenant_uid = ? AND status = 'QUEUED' AND available_at <= ? "
                                 "ORDER BY priority DESC, available_at, created_at, id LIMIT 1"),
                      {tenant, now}, [&](const Row& row) { return scanTask(row, &task); });
    if (err) return err;
    // Guarded by the status, so that of two claims of the same task only one
    // changes the row. A task keeps the start of its first attempt.
    err = changedOne(conn.Exec(
        "UPDATE backup_tasks SET status = 'LEASED', attempt_count = attempt_count + 1, worker_id = ?, "
        "lease_token = ?, lease_expires_at = ?, heartbeat_at = ?, started_at = COALESCE(NULLIF(started_at, 0), ?) "
        "WHERE id = ? AND tenant_uid = ? AND status = 'QUEUED'",
        {worker, leaseToken, leaseExpiry, now, now, task.ID, tenant}));
    if (err) return err;
    const int64_t attempt = task.AttemptCount + 1;
    auto inserted = conn.Exec(
        "INSERT INTO task_attempts (id, tenant_uid, task_id, attempt, status, error_code, worker_id, started_at, "
        "finished_at) VALUES (?, ?, ?, ?, 'RUNNING', '', ?, ?, NULL)",
        {task.ID + "-" + std::to_string(attempt), tenant, task.ID, attempt, worker, now});
    if (!inserted) return inserted.error();
    if (core::Error e = refreshBatch(conn, tenant, task.BatchID, now)) return e;

    // The task as written, in whole seconds like every instant read back.
    const core::Time nowSecond = core::Time::Unix(unix(now));
    task.Status = domain::kTaskLeased;
    task.AttemptCount = attempt;
    task.LeaseExpiresAt = core::Time::Unix(unix(leaseExpiry));
    task.HeartbeatAt = nowSecond;
    if (!task.StartedAt) task.StartedAt = nowSecond;
    return task;
  });
}

core::Error Store::SetTaskStatus(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                 const std::string& leaseToken, const std::string& status) {
  const std::string sql =
      std::string("UPDATE backup_tasks SET status = ? WHERE " LEASE_GUARD " AND status IN ").append(kActivePhases);
  return WithConn(ctx, [&](Conn& conn) { return changedOne(conn.Exec(sql, {status, tenant, taskID, leaseToken})); });
}

core::Error Store::SetTaskScopeValidation(const core::Context& ctx, const std::string& tenant,
                                          const std::string& taskID, const std::string& leaseToken,
                                          const domain::PlanPauseReason& reason) {
  const std::string text = domain::EncodeStoredPauseReason(reason);
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec("UPDATE backup_tasks SET scope_validation_json = ? WHERE " LEASE_GUARD,
              {text, tenant, taskID, leaseToken})
        .err();
  });
}

core::Error Store::HeartbeatTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                 const std::string& leaseToken, core::Time at, core::Time leaseExpiry) {
  // A heartbeat for a task that has ended or lost its lease changes nothing
  // and is no error.
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec("UPDATE backup_tasks SET heartbeat_at = ?, lease_expires_at = ? WHERE " LEASE_GUARD
              " AND status NOT IN ('SUCCEEDED', 'FAILED', 'CANCELLED', 'TIMED_OUT', 'SKIPPED', 'INTERRUPTED')",
              {at, leaseExpiry, tenant, taskID, leaseToken})
        .err();
  });
}

core::Error Store::CompleteTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                const std::string& leaseToken, const std::string& snapshotID, core::Time finishedAt) {
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // The error code stays: a task that succeeds after a retry keeps the
    // code of its last failure. The job was already marked by the engine.
    core::Error err = changedOne(
        conn.Exec("UPDATE backup_tasks SET status = 'SUCCEEDED', snapshot_id = ?, finished_at = ?, " CLEAR_LEASE
                  " WHERE " LEASE_GUARD,
                  {snapshotID, finishedAt, tenant, taskID, leaseToken}));
    if (err) return err;
    if (core::Error e = finishAttempts(conn, tenant, taskID, domain::kAttemptSucceeded, "", finishedAt)) return e;
    auto links = taskLinks(conn, tenant, taskID);
    if (!links) return links.error();
    return refreshBatch(conn, tenant, links->batchID, finishedAt);
  });
}

core::Error Store::RetryTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                             const std::string& leaseToken, const std::string& errorCode, core::Time availableAt,
                             core::Time finishedAt) {
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // Start and finish times and the attempt count stay.
    core::Error err =
        changedOne(conn.Exec("UPDATE backup_tasks SET status = 'QUEUED', error_code = ?, available_at = ?, " CLEAR_LEASE
                             " WHERE " LEASE_GUARD,
                             {errorCode, availableAt, tenant, taskID, leaseToken}));
    if (err) return err;
    if (core::Error e = finishAttempts(conn, tenant, taskID, domain::kAttemptFailed, errorCode, finishedAt)) return e;
    auto links = taskLinks(conn, tenant, taskID);
    if (!links) return links.error();
    if (core::Error e = reopenFailedJob(conn, tenant, links->jobID, /*keepStart=*/true)) return e;
    return refreshBatch(conn, tenant, links->batchID, finishedAt);
  });
}

core::Error Store::FinishTaskFailure(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                     const std::string& leaseToken, const std::string& status,
                                     const std::string& errorCode, core::Time finishedAt) {
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    core::Error err = changedOne(conn.Exec(
        "UPDATE backup_tasks SET status = ?, error_code = ?, finished_at = ?, " CLEAR_LEASE " WHERE " LEASE_GUARD,
        {status, errorCode, finishedAt, tenant, taskID, leaseToken}));
    if (err) return err;
    if (core::Error e = finishAttempts(conn, tenant, taskID, status, errorCode, finishedAt)) return e;
    auto links = taskLinks(conn, tenant, taskID);
    if (!links) return links.error();
    // A run normally leaves its job FAILED with its code. A job still open
    // here was never run (the task was cancelled, or failed, before the
    // engine took the job up) or could not record its end; left open, it
    // would hold the instance's one open-job slot for good.
    auto ended = conn.Exec(
        "UPDATE backup_jobs SET status = 'FAILED', error_code = CASE status WHEN 'QUEUED' THEN 'BACKUP_CANCELLED' "
        "ELSE ? END, finished_at = ? WHERE tenant_uid = ? AND id = ? AND status IN ('QUEUED', 'RUNNING')",
        {errorCode, finishedAt, tenant, links->jobID});
    if (!ended) return ended.error();
    return refreshBatch(conn, tenant, links->batchID, finishedAt);
  });
}

core::Result<domain::BackupTask> Store::CancelTask(const core::Context& ctx, const std::string& tenant,
                                                   const std::string& taskID, core::Time now) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::BackupTask> {
    auto task = readTask(conn, tenant, taskID);
    if (!task) return task.error();
    if (task->Status == domain::kTaskQueued) {
      Tx tx(conn);
      if (core::Error err = tx.Begin()) return err;
      auto changed = conn.Exec(
          "UPDATE backup_tasks SET status = 'CANCELLED', finished_at = ?, error_code = 'TASK_CANCELLED' "
          "WHERE tenant_uid = ? AND id = ? AND status = 'QUEUED'",
          {now, tenant, taskID});
      if (!changed) return changed.error();
      if (*changed == 1) {
        // A cancelled task whose job stayed QUEUED would block the instance
        // for good, so a failure here undoes the whole cancel.
        auto job = conn.Exec(
            "UPDATE backup_jobs SET status = 'FAILED', error_code = 'BACKUP_CANCELLED', finished_at = ? "
            "WHERE tenant_uid = ? AND id = ? AND status = 'QUEUED'",
            {now, tenant, task->BackupJobID});
        if (!job) return job.error();
      }
      if (core::Error err = refreshBatch(conn, tenant, task->BatchID, now)) return err;
      if (core::Error err = tx.Commit()) return err;
      return readTask(conn, tenant, taskID);
    }
    // The running work of an active task is stopped by the queue, not here.
    const std::string_view s = task->Status;
    if (s == domain::kTaskLeased || s == domain::kTaskPrechecking || s == domain::kTaskScanning ||
        s == domain::kTaskSQLiteSnapshot || s == domain::kTaskZipWriting || s == domain::kTaskVerifying ||
        s == domain::kTaskCommitting) {
      return task;
    }
    return ErrConflictingRecord;
  });
}

core::Result<std::vector<ExpiredTask>> Store::RequeueExpiredTasks(const core::Context& ctx, const std::string& tenant,
                                                                  const ExpiredLeasePass& pass) {
  const core::Time now = pass.Now;
  return WithTx(ctx, [&](Conn& conn) -> core::Result<std::vector<ExpiredTask>> {
    std::vector<expired> found;
    core::Error err = conn.Query(
        "SELECT id, backup_job_id, batch_id, lease_token, attempt_count, max_retries, retry_backoff_seconds "
        "FROM backup_tasks WHERE tenant_uid = ? AND status NOT IN "
        "('QUEUED', 'SUCCEEDED', 'FAILED', 'CANCELLED', 'TIMED_OUT', 'SKIPPED', 'INTERRUPTED') "
        "AND lease_expires_at IS NOT NULL AND lease_expires_at <= ? ORDER BY id",
        {tenant, now}, [&](const Row& row) {
          const std::string token = row.Text(3);
          // A run of this process is alive whatever its stored expiry says:
          // the wall clock may have jumped past it.
          if (std::find(pass.LiveTokens.begin(), pass.LiveTokens.end(), token) != pass.LiveTokens.end()) return;
          found.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(4), row.Int(5), row.Int(6)});
        });
    if (err) return err;
    std::vector<ExpiredTask> changed;
    for (const expired& e : found) {
      std::string jobStatus, jobCode, snapshotID;
      err = conn.Query("SELECT status, error_code, snapshot_id FROM backup_jobs WHERE tenant_uid = ? AND id = ?",
                       {tenant, e.jobID}, [&](const Row& row) {
                         jobStatus = row.Text(0);
                         jobCode = row.Text(1);
                         snapshotID = row.Text(2);
                       });
      if (err) return err;
      ExpiredTask out{e.id, e.batchID, e.jobID, "", ""};
      if (jobStatus == domain::kJobSucceeded && !snapshotID.empty()) {
        // The process died after the snapshot was committed and before the
        // task was finished: the backup exists, so the task succeeded.
        auto r =
            conn.Exec("UPDATE backup_tasks SET status = 'SUCCEEDED', snapshot_id = ?, finished_at = ?, " CLEAR_LEASE
                      " WHERE tenant_uid = ? AND id = ?",
                      {snapshotID, now, tenant, e.id});
        if (!r) return r.error();
        if (core::Error x = finishAttempts(conn, tenant, e.id, domain::kAttemptSucceeded, "", now)) return x;
        out.Status = domain::kTaskSucceeded;
      } else if (jobStatus == domain::kJobFailed) {
        // The run ended and recorded its failure, and the process died
        // before the task was finished: running the ended job again would
        // fail at once, so the task ends as its worker would have ended it.
        RunOutcome next{std::string(domain::kTaskFailed), now};
        if (pass.AfterFailedJob) next = pass.AfterFailedJob({jobCode, e.attempts, e.maxRetries, e.backoffSeconds});
        if (next.Status == domain::kTaskQueued) {
          core::Error reopened = reopenFailedJob(conn, tenant, e.jobID, /*keepStart=*/true);
          // Another job of the instance opened meanwhile: the task ends.
          if (core::Is(reopened, ErrConflictingRecord)) {
            next.Status = domain::kTaskFailed;
          } else if (reopened) {
            return reopened;
          }
        }
        if (next.Status == domain::kTaskQueued) {
          auto r = conn.Exec("UPDATE backup_tasks SET status = 'QUEUED', error_code = ?, available_at = ?, " CLEAR_LEASE
                             " WHERE tenant_uid = ? AND id = ?",
                             {jobCode, next.AvailableAt, tenant, e.id});
          if (!r) return r.error();
          if (core::Error x = finishAttempts(conn, tenant, e.id, domain::kAttemptFailed, jobCode, now)) return x;
        } else {
          auto r = conn.Exec("UPDATE backup_tasks SET status = ?, error_code = ?, finished_at = ?, " CLEAR_LEASE
                             " WHERE tenant_uid = ? AND id = ?",
                             {next.Status, jobCode, now, tenant, e.id});
          if (!r) return r.error();
          if (core::Error x = finishAttempts(conn, tenant, e.id, next.Status, jobCode, now)) return x;
        }
        out.Status = next.Status;
        out.ErrorCode = jobCode;
      } else {
        auto r = conn.Exec(
            "UPDATE backup_tasks SET status = 'QUEUED', error_code = 'WORKER_INTERRUPTED', "
            "available_at = ?, " CLEAR_LEASE " WHERE tenant_uid = ? AND id = ?",
            {now, tenant, e.id});
        if (!r) return r.error();
        r = conn.Exec(
            "UPDATE backup_jobs SET status = 'QUEUED', error_code = '', started_at = NULL, finished_at = NULL "
            "WHERE tenant_uid = ? AND id = ? AND status = 'RUNNING'",
            {tenant, e.jobID});
        if (!r) return r.error();
        if (core::Error x =
                finishAttempts(conn, tenant, e.id, domain::kAttemptInterrupted, "WORKER_INTERRUPTED", now)) {
          return x;
        }
        out.Status = domain::kTaskQueued;
        out.ErrorCode = "WORKER_INTERRUPTED";
      }
      if (core::Error x = refreshBatch(conn, tenant, e.batchID, now)) return x;
      changed.push_back(std::move(out));
    }
    return changed;
  });
}

core::Error Store::ResetTaskForManualRetry(const core::Context& ctx, const std::string& tenant,
                                           const std::string& taskID, core::Time now) {
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // A missing task and a task in another status are the same conflict. The
    // attempt count and the start time stay.
    auto changed = conn.Exec(
        "UPDATE backup_tasks SET status = 'QUEUED', error_code = 'MANUAL_RETRY', available_at = ?, "
        "finished_at = NULL, " CLEAR_LEASE
        " WHERE tenant_uid = ? AND id = ? AND status IN ('FAILED', 'TIMED_OUT', 'INTERRUPTED', 'CANCELLED')",
        {now, tenant, taskID});
    if (!changed) return changed.error();
    if (*changed != 1) return ErrConflictingRecord;
    auto links = taskLinks(conn, tenant, taskID);
    if (!links) return links.error();
    if (core::Error e = reopenFailedJob(conn, tenant, links->jobID, /*keepStart=*/false)) return e;
    return refreshBatch(conn, tenant, links->batchID, now);
  });
}

}  // namespace persistence
