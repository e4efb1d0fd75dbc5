// Backups: the scope browser, manual backup starts, jobs, snapshots and
// their verification.
#include <nlohmann/json.hpp>

#include "backup/service.h"
#include "core/log.h"
#include "domain/operations.h"
#include "httpapi/api_body.h"
#include "httpapi/api_helpers.h"
#include "persistence/conventions.h"
#include "queue/service.h"
#include "storage/store.h"

namespace httpapi {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

// Each early return follows a call that was given the response, so a handler must not write a
// second one after it. An empty limit therefore ends the request without a further reply.
void Server::backupScope(Response& w, const Request& r) {
  if (!backups_) return phase4Unavailable(w, r);
  std::optional<int> limit = pageLimit(w, r, 200);
  if (!limit) return;
  core::Result<domain::BackupScopeCatalog> page =
      backups_->ScopeCatalog(r.ctx, r.Param("deployID"), r.Query("q"), r.Query("cursor"), *limit);
  if (!page) return phase4Error(w, r, page.error());
  writeJSON(w, 200, Json(*page));
}

void Server::startBackup(Response& w, const Request& r) {
  if (!backups_) return engineUnavailable(w, r);
  manualBackupRequest body;
  // A body that cannot be read and one that cannot be decoded get the same 400. The check comes
  // before any start, so a bad request queues nothing.
  if (auto text = requestBody(r); !text || !decodeBackupBody(*text, body)) return errorJSON(w, r, 400, "INVALID_BACKUP_REQUEST", "备份请求无效");

  // A client that goes away must not abort the queuing half-way.
  core::Context ctx = core::WithoutCancel(r.ctx);
  const std::string deployID = r.Param("deployID");
  const std::string subject = sessionSubject(r);
  // Without a session the role is the empty text, not kRoleNormal; it is passed on as it is.
  const domain::Role role = r.session ? r.session->Role : domain::Role();
  // With a queue the start goes through it, otherwise straight to the backup service. Both take
  // the same arguments and return a job, so the steps below need not know which one ran.
  core::Result<domain::BackupJob> job =
      queue_ ? queue_->StartManual(ctx, deployID, body.SharedRiskAccepted, subject, role)
             : backups_->StartManual(ctx, deployID, body.SharedRiskAccepted, subject, role);
  if (!job) return backupError(w, r, job.error());

  // Placed after the error return, so a refused start is not recorded as queued.
  auditRequest(operations_, r, "backup.manual_queued", "backup_job", job->ID);
  Json out = Json::object();
  out["accepted"] = true;
  out["job"] = Json(*job);
  // 202 rather than 200: the job has been accepted, not finished. Its id can be passed to
  // backupJob to read its state later.
  writeJSON(w, 202, out);
}

void Server::backupJob(Response& w, const Request& r) {
  if (!backups_) return engineUnavailable(w, r);
  core::Result<domain::BackupJob> job = backups_->Job(r.ctx, r.Param("jobID"));
  if (!job) return backupError(w, r, job.error());
  writeJSON(w, 200, Json(*job));
}

void Server::listBackups(Response& w, const Request& r) {
  if (!backups_) return engineUnavailable(w, r);
  std::optional<int> limit = pageLimit(w, r, 50);
  if (!limit) return;
  core::Result<domain::SnapshotPage> page = backups_->SnapshotsPage(r.ctx, r.Query("cursor"), *limit);
  if (!page) {
    // A bad cursor is the caller's mistake and gets a 400; any other failure is a 500 with a fixed
    // text.
    if (core::Is(page.error(), persistence::ErrInvalidCursor)) {
      return errorJSON(w, r, 400, "INVALID_CURSOR", "分页游标无效");
    }
    return errorJSON(w, r, 500, "BACKUP_LIST_UNAVAILABLE", "无法读取备份快照");
  }
  // Items may be absent, which differs from an empty list, so it is tested before being
  // dereferenced. The snapshots are changed in place and so must be decorated before the page is
  // written.
  if (page->Items) {
    InstanceMemo instances(catalog_, r);
    for (domain::Snapshot& snapshot : *page->Items) decorateSnapshot(instances, snapshot);
  }
  writeJSON(w, 200, Json(*page));
}

void Server::snapshot(Response& w, const Request& r) {
  if (!backups_) return engineUnavailable(w, r);
  core::Result<domain::Snapshot> snapshot = backups_->Snapshot(r.ctx, r.Param("snapshotID"));
  if (!snapshot) return backupError(w, r, snapshot.error());
  InstanceMemo instances(catalog_, r);
  decorateSnapshot(instances, *snapshot);
  writeJSON(w, 200, Json(*snapshot));
}

// Without the snapshot service the backup service verifies instead. That path returns early: it
// does not look at the mode and makes no alert, audit entry or event here.
void Server::verifySnapshot(Response& w, const Request& r) {
  const std::string snapshotID = r.Param("snapshotID");
  if (!snapshots_) {
    if (!backups_) return engineUnavailable(w, r);
    core::Result<domain::Snapshot> verified = backups_->Verify(r.ctx, snapshotID);
    if (!verified) return backupError(w, r, verified.error());
    return writeJSON(w, 200, Json(*verified));
  }

  // Only the exact text "full" asks for a full verification; a missing mode or "FULL" gives false.
  const bool full = r.Query("mode") == "full";
  core::Result<domain::Snapshot> verified = snapshotsFor(*snapshots_, r).Verify(r.ctx, snapshotID, full);
  if (!verified) {
    // A verification that could not use its own working space, or ran out
    // of handles or memory, judged nothing: no alert tells the operator the
    // snapshot is damaged, but the failure is logged for whoever looks
    // after the storage folder or the service.
    const bool noVerdict = storage::NoVerdict(verified.error());
    if (noVerdict) logNoVerdict(r, "snapshot verification", snapshotID, verified.error());
    // An id the tenant does not have is no failed verification: there is
    // no snapshot for the operator to look after.
    if (operations_ && !noVerdict && !core::Is(verified.error(), persistence::ErrRecordNotFound)) {
      // The alert comes on top of the error reply below. Its result is dropped, so failing to
      // store it does not change what the client is told.
      operations::AlertRequest alert;
      alert.Level = std::string(domain::kAlertWarning);
      alert.Type = std::string(domain::kAlertSnapshotVerification);
      alert.Code = "SNAPSHOT_VERIFICATION_FAILED";
      alert.Title = "快照校验未通过";
      alert.Message = "快照校验未完成，请检查网盘状态。";
      alert.ReferenceType = std::string(domain::kReferenceSnapshot);
      alert.ReferenceID = snapshotID;
      (void)operationsFor(*operations_, r).CreateAlert(r.ctx, alert);
    }
    return phase4Error(w, r, verified.error());
  }

  // Reached only when Verify returned a snapshot; a failed one is neither audited nor published as
  // updated.
  auditRequest(operations_, r, "snapshot.verified", "snapshot", verified->ID);
  if (operations_) {
    // The event carries just the id and the status, while the reply carries the whole snapshot.
    // The result of publishing is ignored, so the client still gets its 200.
    nlohmann::json data = {{"snapshotId", verified->ID}, {"verificationStatus", verified->VerificationStatus}};
    (void)operationsFor(*operations_, r).Publish(r.ctx, operations::kEventSnapshotUpdated, data);
  }
  writeJSON(w, 200, Json(*verified));
}

}  // namespace httpapi
