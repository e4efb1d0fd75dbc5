/*
 * Describes the JSON form of plans and of the records nested in them. The order of the calls is
 * the order of the members in the text, so moving a line changes the output. A plan and its input
 * take their common fields from InputMembers, so a writable field is added there once for both.
 */
#include "domain/plans.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

template <class M>
void Members(M& m, Like<M, RetryPolicy>& v) {
  m.Always("maxRetries", v.MaxRetries);
  m.Always("backoffSeconds", v.BackoffSeconds);
}

DOMAIN_JSON(RetryPolicy)

template <class M>
void Members(M& m, Like<M, RetentionPolicy>& v) {
  m.Always("keepLast", v.KeepLast);
  m.Always("keepDaily", v.KeepDaily);
  m.Always("keepWeekly", v.KeepWeekly);
  m.Always("keepMonthly", v.KeepMonthly);
  m.Always("trashGraceHours", v.TrashGraceHours);
}

DOMAIN_JSON(RetentionPolicy)

template <class M>
void Members(M& m, Like<M, PlanPauseReason>& v) {
  m.Always("code", v.Code);
  m.Always("deployId", v.DeployID);
  // Either may be empty, and is then left out.
  m.Omit("path", v.Path);
  m.Omit("expected", v.Expected);
  m.Always("detectedAt", v.DetectedAt);
  m.Always("scopeRevision", v.ScopeRevision);
}

DOMAIN_JSON(PlanPauseReason)

template <class M>
void Members(M& m, Like<M, PlanTarget>& v) {
  m.Always("deployId", v.DeployID);
  // These three are dropped when empty, as in a target that holds only its instance, risk flag and
  // scope.
  m.Omit("appid", v.AppID);
  m.Omit("applicationName", v.ApplicationName);
  m.Omit("icon", v.Icon);
  m.Always("sharedRiskAccepted", v.SharedRiskAccepted);
  m.Always("scope", v.Scope);
}

DOMAIN_JSON(PlanTarget)

// The writable fields, shared by a plan and its input in the same order.
template <class M, class P>
void InputMembers(M& m, P& v) {
  m.Always("name", v.Name);
  m.Always("targetKind", v.TargetKind);
  // Written as null when unset and as [] when empty, never left out.
  m.Always("targets", v.Targets);
  m.Always("sharedRiskAccepted", v.SharedRiskAccepted);
  m.Always("scheduleType", v.ScheduleType);
  m.Always("executionTime", v.ExecutionTime);
  // Absent when the expression is empty, whatever the schedule type says.
  m.Omit("cronExpression", v.CronExpression);
  m.Always("timezone", v.Timezone);
  m.Always("enabled", v.Enabled);
  m.Always("catchUp", v.CatchUp);
  m.Always("maxCatchUpSeconds", v.MaxCatchUpSeconds);
  m.Always("retry", v.Retry);
  m.Always("retention", v.Retention);
}

// TenantUID and CreatedBySubject are never written, nor read.
template <class M>
void Members(M& m, Like<M, BackupPlan>& v) {
  m.Always("id", v.ID);
  // The shared fields must come between id and the timestamps.
  InputMembers(m, v);
  m.Always("createdAt", v.CreatedAt);
  m.Always("updatedAt", v.UpdatedAt);
  m.Omit("lastScheduledAt", v.LastScheduledAt);
  m.Omit("nextRunAt", v.NextRunAt);
  m.Omit("pauseReason", v.PauseReason);
}

DOMAIN_JSON(BackupPlan)

template <class M>
void Members(M& m, Like<M, PlanInput>& v) {
  InputMembers(m, v);
}

DOMAIN_JSON(PlanInput)

}  // namespace domain
