/*
 * Lists the JSON members of jobs, snapshots, snapshot files, snapshot pages and storage counters.
 * Each Members template serves both directions: a fields::Writer copies fields out, a
 * fields::Reader fills them in. DOMAIN_JSON then defines the record's to_json and from_json, and
 * has to follow its Members function, which must already be declared there. The order of calls is
 * the order of members in the text. Renaming a member changes reading too, so text that has the
 * old name would lose that value silently.
 */
#include "domain/jobs.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

// TenantUID, OIDCSubject and UserRole are never written, nor read.
template <class M>
void Members(M& m, Like<M, BackupJob>& v) {
  m.Always("id", v.ID);
  // Names are matched exactly: "appid" has no capital, unlike "deployId", and "appId" would be
  // ignored as unknown.
  m.Always("appid", v.AppID);
  m.Always("applicationName", v.ApplicationName);
  m.Omit("icon", v.Icon);
  m.Omit("applicationVersion", v.ApplicationVersion);
  m.Always("deployId", v.DeployID);
  m.Always("multiInstance", v.MultiInstance);
  m.Always("sharedRiskAccepted", v.SharedRiskAccepted);
  m.Always("status", v.Status);
  m.Omit("errorCode", v.ErrorCode);
  m.Omit("snapshotId", v.SnapshotID);
  m.Omit("planId", v.PlanID);
  m.Omit("batchId", v.BatchID);
  m.Omit("taskId", v.TaskID);
  m.Omit("triggerType", v.TriggerType);
  // Handled by the scope's own JSON functions; an error inside it is reported under "scope.".
  m.Always("scope", v.Scope);
  m.Omit("scheduledAt", v.ScheduledAt);
  m.Always("createdAt", v.CreatedAt);
  m.Omit("startedAt", v.StartedAt);
  m.Omit("finishedAt", v.FinishedAt);
}

DOMAIN_JSON(BackupJob)

template <class M>
void Members(M& m, Like<M, Snapshot>& v) {
  // TenantUID is not listed here either, so a decoded snapshot has it empty and the caller must
  // supply it.
  m.Always("id", v.ID);
  m.Always("jobId", v.JobID);
  m.Always("appid", v.AppID);
  m.Always("applicationName", v.ApplicationName);
  m.Omit("icon", v.Icon);
  m.Omit("applicationVersion", v.ApplicationVersion);
  m.Always("deployId", v.DeployID);
  m.Always("multiInstance", v.MultiInstance);
  m.Always("sharedInstanceWarning", v.SharedInstanceWarning);
  m.Always("status", v.Status);
  m.Always("storagePath", v.StoragePath);
  m.Omit("storageStatus", v.StorageStatus);
  m.Always("archiveName", v.ArchiveName);
  // Numbers and flags use Always, since Omit has no emptiness test for them; zero is written as 0.
  m.Always("archiveSize", v.ArchiveSize);
  m.Always("archiveSha256", v.ArchiveSHA256);
  m.Always("originalBytes", v.OriginalBytes);
  m.Always("fileCount", v.FileCount);
  m.Always("directoryCount", v.DirectoryCount);
  m.Always("sqliteCount", v.SQLiteCount);
  m.Always("skippedCount", v.SkippedCount);
  m.Always("warningCount", v.WarningCount);
  m.Always("capturedAt", v.CapturedAt);
  m.Always("finishedAt", v.FinishedAt);
  m.Always("verificationStatus", v.VerificationStatus);
  m.Omit("verifiedAt", v.VerifiedAt);
  m.Omit("planId", v.PlanID);
  m.Omit("batchId", v.BatchID);
  m.Omit("taskId", v.TaskID);
  m.Omit("triggerType", v.TriggerType);
  m.Always("retentionStatus", v.RetentionStatus);
  m.Always("scope", v.Scope);
  m.Omit("trashedAt", v.TrashedAt);
}

DOMAIN_JSON(Snapshot)

template <class M>
void Members(M& m, Like<M, SnapshotFile>& v) {
  m.Always("path", v.Path);
  m.Always("type", v.Type);
  m.Always("size", v.Size);
  m.Always("modified", v.Modified);
}

DOMAIN_JSON(SnapshotFile)

template <class M>
void Members(M& m, Like<M, SnapshotPage>& v) {
  // A list without a value is written as null, and reading null clears it again.
  fields::PageMembers(m, v);
}

DOMAIN_JSON(SnapshotPage)

template <class M>
void Members(M& m, Like<M, StorageSummary>& v) {
  m.Always("snapshotCount", v.SnapshotCount);
  m.Always("archiveBytes", v.ArchiveBytes);
  m.Always("availableBytes", v.AvailableBytes);
  m.Always("partialCount", v.PartialCount);
  m.Always("trashCount", v.TrashCount);
  m.Always("missingCount", v.MissingCount);
  // Left out while it has no value.
  m.Omit("lastVerifiedAt", v.LastVerifiedAt);
}

DOMAIN_JSON(StorageSummary)

}  // namespace domain
