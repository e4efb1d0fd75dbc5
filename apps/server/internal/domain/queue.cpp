/*
 * Lists the JSON members of the queue records. Each record has a Members template that pairs
 * member names with fields, and the DOMAIN_JSON line after it names the same record. Always marks
 * a member that is written whatever its value, Omit one that is left out when empty. The lines
 * also set the order of the members in the text.
 */
#include "domain/queue.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

template <class M>
void Members(M& m, Like<M, BackupBatch>& v) {
  // TenantUID has no line here, so the tenant of a batch does not show in its JSON.
  m.Always("id", v.ID);
  m.Omit("planId", v.PlanID);
  m.Omit("planName", v.PlanName);
  m.Always("triggerType", v.TriggerType);
  m.Always("status", v.Status);
  m.Always("scheduledAt", v.ScheduledAt);
  m.Always("createdAt", v.CreatedAt);
  m.Omit("startedAt", v.StartedAt);
  m.Omit("finishedAt", v.FinishedAt);
  // The counts are written even at zero: a batch without failures still carries "failed":0.
  m.Always("totalTasks", v.TotalTasks);
  m.Always("succeeded", v.Succeeded);
  m.Always("failed", v.Failed);
  m.Always("skipped", v.Skipped);
  m.Always("running", v.Running);
  m.Always("queued", v.Queued);
}

DOMAIN_JSON(BackupBatch)

template <class M>
void Members(M& m, Like<M, BackupTask>& v) {
  // TenantUID is left out here too.
  m.Always("id", v.ID);
  m.Always("batchId", v.BatchID);
  m.Omit("planId", v.PlanID);
  m.Always("backupJobId", v.BackupJobID);
  m.Always("appid", v.AppID);
  m.Always("applicationName", v.ApplicationName);
  m.Omit("icon", v.Icon);
  m.Always("deployId", v.DeployID);
  m.Always("multiInstance", v.MultiInstance);
  m.Always("sharedRiskAccepted", v.SharedRiskAccepted);
  m.Always("triggerType", v.TriggerType);
  m.Always("status", v.Status);
  m.Always("priority", v.Priority);
  m.Always("attemptCount", v.AttemptCount);
  m.Always("maxRetries", v.MaxRetries);
  m.Always("retryBackoffSeconds", v.RetryBackoffSeconds);
  m.Omit("errorCode", v.ErrorCode);
  m.Always("availableAt", v.AvailableAt);
  m.Always("scheduledAt", v.ScheduledAt);
  m.Always("createdAt", v.CreatedAt);
  m.Omit("startedAt", v.StartedAt);
  m.Omit("finishedAt", v.FinishedAt);
  m.Omit("leaseExpiresAt", v.LeaseExpiresAt);
  m.Omit("heartbeatAt", v.HeartbeatAt);
  m.Omit("snapshotId", v.SnapshotID);
  m.Always("scope", v.Scope);
  m.Omit("scopeValidation", v.ScopeValidation);
}

DOMAIN_JSON(BackupTask)

template <class M>
void Members(M& m, Like<M, TaskAttempt>& v) {
  m.Always("id", v.ID);
  m.Always("taskId", v.TaskID);
  m.Always("attempt", v.Attempt);
  m.Always("status", v.Status);
  m.Omit("errorCode", v.ErrorCode);
  m.Always("startedAt", v.StartedAt);
  m.Omit("finishedAt", v.FinishedAt);
}

DOMAIN_JSON(TaskAttempt)

template <class M>
void Members(M& m, Like<M, BatchPage>& v) {
  // Both page records have the same two fields, Items and NextCursor, so one shared helper lists
  // them.
  fields::PageMembers(m, v);
}

DOMAIN_JSON(BatchPage)

template <class M>
void Members(M& m, Like<M, TaskPage>& v) {
  fields::PageMembers(m, v);
}

DOMAIN_JSON(TaskPage)

}  // namespace domain
