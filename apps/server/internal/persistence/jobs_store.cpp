// Backup jobs and snapshots: one open job per instance, the job's status
// moves, and the commit of a snapshot together with its job's success.
#include <string>
#include <vector>

#include "domain/stored.h"
#include "persistence/store.h"
#include "persistence/store_rows.h"

namespace persistence {

namespace {

// The order is a contract with scanJob, which reads these 22 columns by position from 0 to 21. A
// column put in the middle shifts each index after it, so both must change together.
constexpr std::string_view kJobColumns =
    "id, tenant_uid, oidc_subject, user_role, appid, application_name, application_version, deploy_id, "
    "multi_instance, shared_risk_accepted, status, error_code, snapshot_id, created_at, started_at, finished_at, "
    "plan_id, batch_id, task_id, trigger_type, scheduled_at, scope_json";

// All 31 columns of a snapshot row, in table order.
constexpr std::string_view kSnapshotColumns =
    "id, tenant_uid, job_id, appid, application_name, application_version, deploy_id, multi_instance, "
    "shared_instance_warning, status, storage_path, archive_name, archive_size, archive_sha256, original_bytes, "
    "file_count, directory_count, sqlite_count, skipped_count, warning_count, captured_at, finished_at, "
    "verification_status, verified_at, plan_id, batch_id, task_id, trigger_type, retention_status, trashed_at, "
    "scope_json";

// Fills a job from a row selected with kJobColumns. It has no failure of its own and returns an
// empty error so that it can serve as the result of a row callback.
core::Error scanJob(const Row& row, domain::BackupJob* j) {
  j->ID = row.Text(0);
  j->TenantUID = row.Text(1);
  j->OIDCSubject = row.Text(2);
  j->UserRole = row.Text(3);
  j->AppID = row.Text(4);
  j->ApplicationName = row.Text(5);
  j->ApplicationVersion = row.Text(6);
  j->DeployID = row.Text(7);
  j->MultiInstance = row.Bool(8);
  j->SharedRiskAccepted = row.Bool(9);
  j->Status = row.Text(10);
  j->ErrorCode = row.Text(11);
  j->SnapshotID = row.Text(12);
  j->CreatedAt = row.Instant(13);
  // CreateBackupJob inserts NULL for the start and the finish, so both are read as optional
  // instants. A job that fails while still queued keeps its start empty for good.
  j->StartedAt = row.OptInstant(14);
  j->FinishedAt = row.OptInstant(15);
  j->PlanID = row.Text(16);
  j->BatchID = row.Text(17);
  j->TaskID = row.Text(18);
  j->TriggerType = row.Text(19);
  j->ScheduledAt = row.OptInstant(20);
  // Decoding yields a scope and not a result, so a damaged stored text does not make the job
  // unreadable. An empty text or "][" comes back as the default scope.
  j->Scope = domain::DecodeStoredScope(row.Text(21));
  return core::Error();
}

// Positions 0 to 30 follow kSnapshotColumns. The paged list, the full list and the read by id all
// go through this function, so a changed index affects all three.
core::Error scanSnapshot(const Row& row, domain::Snapshot* s) {
  s->ID = row.Text(0);
  s->TenantUID = row.Text(1);
  s->JobID = row.Text(2);
  s->AppID = row.Text(3);
  s->ApplicationName = row.Text(4);
  s->ApplicationVersion = row.Text(5);
  s->DeployID = row.Text(6);
  s->MultiInstance = row.Bool(7);
  s->SharedInstanceWarning = row.Bool(8);
  s->Status = row.Text(9);
  s->StoragePath = row.Text(10);
  s->ArchiveName = row.Text(11);
  s->ArchiveSize = row.Int(12);
  s->ArchiveSHA256 = row.Text(13);
  s->OriginalBytes = row.Int(14);
  s->FileCount = row.Int(15);
  s->DirectoryCount = row.Int(16);
  s->SQLiteCount = row.Int(17);
  s->SkippedCount = row.Int(18);
  s->WarningCount = row.Int(19);
  s->CapturedAt = row.Instant(20);
  s->FinishedAt = row.Instant(21);
  s->VerificationStatus = row.Text(22);
  s->VerifiedAt = row.OptInstant(23);
  s->PlanID = row.Text(24);
  s->BatchID = row.Text(25);
  s->TaskID = row.Text(26);
  s->TriggerType = row.Text(27);
  s->RetentionStatus = row.Text(28);
  s->TrashedAt = row.OptInstant(29);
  s->Scope = domain::DecodeStoredScope(row.Text(30));
  return core::Error();
}

}  // namespace

// Row j is the named job and row o is a different open job of the same tenant and instance. The
// status of j itself is not looked at, and an unknown job id gives false because there is no j to
// join. Taking a Conn lets a caller run the check on a connection it already holds.
core::Result<bool> otherOpenJob(Conn& conn, const std::string& tenant, const std::string& jobID) {
  bool found = false;
  core::Error err = conn.Query(
      "SELECT 1 FROM backup_jobs o JOIN backup_jobs j ON o.tenant_uid = j.tenant_uid AND o.deploy_id = j.deploy_id "
      "WHERE j.tenant_uid = ? AND j.id = ? AND o.id <> j.id AND o.status IN ('QUEUED', 'RUNNING') LIMIT 1",
      {tenant, jobID}, [&](const Row&) { found = true; });
  if (err) return err;
  return found;
}

// Refuses an incomplete job before a transaction is opened, and returns ErrConflictingRecord when
// the instance already has an open job. The check and the insert share one transaction.
core::Error Store::CreateBackupJob(const core::Context& ctx, const domain::BackupJob& job) {
  // The status must already be the queued one even though the insert writes it as a literal. A job
  // handed in as RUNNING is therefore refused and not silently stored as queued.
  if (job.ID.empty() || job.TenantUID.empty() || job.AppID.empty() || job.DeployID.empty() ||
      job.Status != domain::kJobQueued) {
    return core::New("invalid backup job");
  }
  const std::string scope = domain::EncodeStoredScope(job.Scope);
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // One open job per instance. The partial unique index guards the same
    // rule; checking first turns it into the store's conflict condition.
    bool open = false;
    // For example, while backup-1 of a tenant is QUEUED or RUNNING on deploy-1, a second job there
    // is a conflict. Once backup-1 is FAILED or SUCCEEDED the query finds nothing and the new job
    // goes in. Another tenant's job on the same deploy id does not count.
    core::Error err = conn.Query(
        "SELECT id FROM backup_jobs WHERE tenant_uid = ? AND deploy_id = ? AND status IN ('QUEUED', 'RUNNING') "
        "LIMIT 1",
        {job.TenantUID, job.DeployID}, [&](const Row&) { open = true; });
    if (err) return err;
    if (open) return ErrConflictingRecord;
    // The job's own error code, snapshot, start and finish are not taken.
    return conn
        .Exec(
            "INSERT INTO backup_jobs (id, tenant_uid, oidc_subject, user_role, appid, application_name, "
            "application_version, deploy_id, multi_instance, shared_risk_accepted, status, error_code, snapshot_id, "
            "created_at, started_at, finished_at, plan_id, batch_id, task_id, trigger_type, scheduled_at, scope_json) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'QUEUED', '', '', ?, NULL, NULL, ?, ?, ?, ?, ?, ?)",
            {job.ID, job.TenantUID, job.OIDCSubject, job.UserRole, job.AppID, job.ApplicationName,
             job.ApplicationVersion, job.DeployID, job.MultiInstance, job.SharedRiskAccepted, job.CreatedAt, job.PlanID,
             job.BatchID, job.TaskID, job.TriggerType, job.ScheduledAt, scope})
        .err();
  });
}

// Moves a job from QUEUED to RUNNING. The old status is part of the WHERE clause, so the test and
// the change are one statement and two starts of the same job cannot both succeed.
core::Error Store::StartBackupJob(const core::Context& ctx, const std::string& tenant, const std::string& jobID,
                                  core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    // A statement that changes no row comes back as ErrRecordNotFound. An unknown id, another
    // tenant's job and a job that has already started look the same to the caller.
    return changedOne(
        conn.Exec("UPDATE backup_jobs SET status = 'RUNNING', started_at = ? WHERE tenant_uid = ? AND id = ? AND "
                  "status = 'QUEUED'",
                  {at, tenant, jobID}));
  });
}

// Accepts a queued job as well as a running one, so a job can fail before it was ever started. A
// finished job keeps its outcome: a failure reported after CommitSnapshot matches no row and
// yields ErrRecordNotFound.
core::Error Store::FailBackupJob(const core::Context& ctx, const std::string& tenant, const std::string& jobID,
                                 const std::string& errorCode, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return changedOne(
        conn.Exec("UPDATE backup_jobs SET status = 'FAILED', error_code = ?, finished_at = ? "
                  "WHERE tenant_uid = ? AND id = ? AND status IN ('QUEUED', 'RUNNING')",
                  {errorCode, at, tenant, jobID}));
  });
}

// Ends all open jobs of one tenant with the same error code and finish time. Jobs that have
// already finished keep their own code and time, and the instances concerned can take a new job
// again.
core::Error Store::InterruptOpenBackupJobs(const core::Context& ctx, const std::string& tenant, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    // Only the statement's own error counts here, without changedOne, because changing no row or
    // many rows is a normal outcome.
    return conn
        .Exec(
            "UPDATE backup_jobs SET status = 'FAILED', error_code = 'BACKUP_INTERRUPTED', finished_at = ? "
            "WHERE tenant_uid = ? AND status IN ('QUEUED', 'RUNNING')",
            {at, tenant})
        .err();
  });
}

// The tenant is part of the lookup, so asking for another tenant's job gives the same
// ErrRecordNotFound as asking for an id that does not exist.
core::Result<domain::BackupJob> Store::BackupJob(const core::Context& ctx, const std::string& tenant,
                                                 const std::string& jobID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::BackupJob> {
    domain::BackupJob job;
    core::Error err = conn.QueryRow(selectFrom(kJobColumns, "FROM backup_jobs WHERE tenant_uid = ? AND id = ?"),
                                    {tenant, jobID}, [&](const Row& row) { return scanJob(row, &job); });
    if (err) return err;
    return job;
  });
}

// Stores a snapshot and marks its job SUCCEEDED in one transaction, so neither is visible without
// the other. The job must have been moved to RUNNING by StartBackupJob beforehand. Its finish time
// is taken from the snapshot, not from the moment of the commit.
core::Error Store::CommitSnapshot(const core::Context& ctx, const domain::Snapshot& s) {
  // Only these five fields are required. The sizes, counts, instants and status are bound as the
  // caller set them.
  if (s.ID.empty() || s.TenantUID.empty() || s.JobID.empty() || s.StoragePath.empty() || s.ArchiveSHA256.empty()) {
    return core::New("invalid snapshot");
  }
  const std::string scope = domain::EncodeStoredScope(s.Scope);
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // Values bind by position, so this list must keep the order of kSnapshotColumns, with one
    // placeholder for each of the 31 columns. Two text fields in the wrong order could be stored
    // without an error.
    auto inserted = conn.Exec(std::string("INSERT INTO snapshots (")
                                  .append(kSnapshotColumns)
                                  .append(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                          "?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                              {s.ID,
                               s.TenantUID,
                               s.JobID,
                               s.AppID,
                               s.ApplicationName,
                               s.ApplicationVersion,
                               s.DeployID,
                               s.MultiInstance,
                               s.SharedInstanceWarning,
                               s.Status,
                               s.StoragePath,
                               s.ArchiveName,
                               s.ArchiveSize,
                               s.ArchiveSHA256,
                               s.OriginalBytes,
                               s.FileCount,
                               s.DirectoryCount,
                               s.SQLiteCount,
                               s.SkippedCount,
                               s.WarningCount,
                               s.CapturedAt,
                               s.FinishedAt,
                               s.VerificationStatus,
                               s.VerifiedAt,
                               s.PlanID,
                               s.BatchID,
                               s.TaskID,
                               s.TriggerType,
                               s.RetentionStatus,
                               s.TrashedAt,
                               scope});
    // A second snapshot for the same job or a job id that does not exist ends here on a
    // constraint, before the job row is touched.
    if (!inserted) return inserted.error();
    // The snapshot is kept only when exactly its RUNNING job of the same
    // tenant succeeds with it; anything else rolls the insert back.
    return changedOne(
        conn.Exec("UPDATE backup_jobs SET status = 'SUCCEEDED', error_code = '', snapshot_id = ?, finished_at = ? "
                  "WHERE id = ? AND tenant_uid = ? AND status = 'RUNNING'",
                  {s.ID, s.FinishedAt, s.JobID, s.TenantUID}));
  });
}

// Lists the snapshots that are not in the trash, newest finish first, and continues after the
// position held in the cursor. An empty cursor starts at the first page.
core::Result<domain::SnapshotPage> Store::ListSnapshotsPage(const core::Context& ctx, const std::string& tenant,
                                                            const std::string& cursor, int limit) {
  // The cursor is bound to the list name and the tenant. One issued to another tenant or by
  // another list is refused with ErrInvalidCursor.
  auto page = startTimePage({"snapshots", tenant}, cursor, limit);
  if (!page) return page.error();
  // The numbered placeholders are the tenant, the cursor's seconds, its id and the row limit, and
  // keyset is told to use numbers 2 and 3. The id breaks ties between equal finish times: if b and
  // c both finished at second 20 and a page ends with c, the next one starts with b. Without it a
  // page break inside one second could skip or repeat rows.
  const std::string sql =
      selectFrom(kSnapshotColumns, "FROM snapshots WHERE tenant_uid = ?1 AND retention_status <> 'TRASHED'") +
      page->keyset("finished_at", 2, 3) + " ORDER BY finished_at DESC, id DESC LIMIT ?4";
  // The last argument gives the position of a row for the next cursor. It must return the same two
  // values that the query orders by, or the next page would start in the wrong place.
  return readTimePage<domain::SnapshotPage>(
      *this, ctx, *page, sql, {tenant, page->seconds(), page->id(), page->fetch()}, scanSnapshot,
      [](const domain::Snapshot& s) { return std::pair<int64_t, std::string>(unix(s.FinishedAt), s.ID); });
}

// Does not filter on the retention status, so a trashed snapshot that the paged list leaves out
// can still be read by its id.
core::Result<domain::Snapshot> Store::Snapshot(const core::Context& ctx, const std::string& tenant,
                                               const std::string& snapshotID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::Snapshot> {
    domain::Snapshot snapshot;
    core::Error err = conn.QueryRow(selectFrom(kSnapshotColumns, "FROM snapshots WHERE tenant_uid = ? AND id = ?"),
                                    {tenant, snapshotID}, [&](const Row& row) { return scanSnapshot(row, &snapshot); });
    if (err) return err;
    return snapshot;
  });
}

// Replaces the previous verification result and its time, whatever they were. The status text is
// stored as given, and snapshotTotals counts exactly the value 'FAILED'.
core::Error Store::SetSnapshotVerification(const core::Context& ctx, const std::string& tenant,
                                           const std::string& snapshotID, const std::string& status, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return changedOne(
        conn.Exec("UPDATE snapshots SET verification_status = ?, verified_at = ? WHERE tenant_uid = ? AND id = ?",
                  {status, at, tenant, snapshotID}));
  });
}

// Reads the whole list at once, trashed snapshots included. It is ordered by capture time, whereas
// the paged list uses the finish time. A tenant without snapshots gets an empty vector and no
// error.
core::Result<std::vector<domain::Snapshot>> Store::AllSnapshots(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<std::vector<domain::Snapshot>> {
    std::vector<domain::Snapshot> all;
    core::Error err = conn.Query(
        selectFrom(kSnapshotColumns, "FROM snapshots WHERE tenant_uid = ? ORDER BY captured_at DESC, id DESC"),
        {tenant}, [&](const Row& row) -> core::Error {
          domain::Snapshot s;
          // A scan error is handed back through the callback, so a half-filled snapshot is not
          // added to the list.
          if (core::Error e = scanSnapshot(row, &s)) return e;
          all.push_back(std::move(s));
          return core::Error();
        });
    if (err) return err;
    return all;
  });
}

// An aggregate without GROUP BY yields one row even when nothing matches, so a tenant with no
// snapshots is not an error. SUM over no rows is NULL, hence the COALESCE to 0. The comparison
// with 'FAILED' is 1 or 0 for each row, so its sum is a count.
core::Result<SnapshotTotals> snapshotTotals(Conn& conn, const std::string& tenant) {
  SnapshotTotals totals;
  core::Error err = conn.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(archive_size), 0), COALESCE(SUM(verification_status = 'FAILED'), 0), "
      "MAX(verified_at) FROM snapshots WHERE tenant_uid = ? AND retention_status = 'ACTIVE'",
      {tenant}, [&](const Row& row) {
        totals.Count = row.Int(0);
        totals.ArchiveBytes = row.Int(1);
        totals.FailedVerifications = row.Int(2);
        // MAX is left without a COALESCE: NULL means that no active snapshot has been verified,
        // and it is read as an empty instant.
        totals.LastVerifiedAt = row.OptInstant(3);
      });
  if (err) return err;
  return totals;
}

// Opens a connection for snapshotTotals, which takes a Conn so that code already holding one can
// call it directly.
core::Result<SnapshotTotals> Store::SnapshotSummary(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) { return snapshotTotals(conn, tenant); });
}

}  // namespace persistence
