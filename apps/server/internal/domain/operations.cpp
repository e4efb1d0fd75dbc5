/*
 * Supplies the default settings and describes the JSON form of the operations records. For each
 * record a Members template names the members in the order in which they are written, and
 * DOMAIN_JSON follows it for the same type. Always keeps a member even when it is empty, zero or
 * null, while Omit drops an empty string or an unset instant. Fields not named there, such as
 * TenantUID, never reach the JSON.
 */
#include "domain/operations.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

Settings DefaultSettings(core::Time now) {
  Settings s;
  s.Locale = kLocaleZhCN;
  s.Timezone = "Asia/Shanghai";
  s.CatchUp = true;
  // This is 24 hours in seconds.
  s.MaxCatchUpSeconds = 86400;
  s.Retry = RetryPolicy{.MaxRetries = 2, .BackoffSeconds = 60};
  s.Retention = RetentionPolicy{.KeepLast = 7, .KeepDaily = 7, .KeepWeekly = 4, .KeepMonthly = 3, .TrashGraceHours = 168};
  s.NotifyFirstFailure = true;
  s.NotifySuccess = false;
  // The caller supplies the instant, so the result depends on no clock and tests can compare it
  // exactly.
  s.UpdatedAt = now;
  return s;
}

template <class M>
void Members(M& m, Like<M, Settings>& v) {
  m.Always("locale", v.Locale);
  m.Always("timezone", v.Timezone);
  m.Always("catchUp", v.CatchUp);
  m.Always("maxCatchUpSeconds", v.MaxCatchUpSeconds);
  m.Always("retry", v.Retry);
  m.Always("retention", v.Retention);
  m.Always("notifyFirstFailure", v.NotifyFirstFailure);
  m.Always("notifySuccess", v.NotifySuccess);
  m.Always("updatedAt", v.UpdatedAt);
}

DOMAIN_JSON(Settings)

template <class M>
void Members(M& m, Like<M, Alert>& v) {
  m.Always("id", v.ID);
  m.Always("level", v.Level);
  m.Always("type", v.Type);
  m.Always("code", v.Code);
  m.Always("title", v.Title);
  m.Always("message", v.Message);
  // The reference is optional, so an alert tied to no record carries neither of these two members.
  m.Omit("referenceType", v.ReferenceType);
  m.Omit("referenceId", v.ReferenceID);
  m.Always("status", v.Status);
  m.Omit("readAt", v.ReadAt);
  m.Omit("resolvedAt", v.ResolvedAt);
  m.Omit("mutedUntil", v.MutedUntil);
  m.Always("createdAt", v.CreatedAt);
  m.Always("updatedAt", v.UpdatedAt);
}

DOMAIN_JSON(Alert)

template <class M>
void Members(M& m, Like<M, AuditEntry>& v) {
  m.Always("id", v.ID);
  m.Always("action", v.Action);
  m.Omit("subject", v.Subject);
  m.Omit("entityType", v.EntityType);
  m.Omit("entityId", v.EntityID);
  // Carried as a string, so the JSON inside it is escaped and not nested.
  m.Omit("metadata", v.Metadata);
  m.Always("createdAt", v.CreatedAt);
}

DOMAIN_JSON(AuditEntry)

template <class M>
void Members(M& m, Like<M, Event>& v) {
  m.Always("id", v.ID);
  m.Always("type", v.Type);
  m.Always("data", v.Data);
  m.Always("createdAt", v.CreatedAt);
}

DOMAIN_JSON(Event)

template <class M>
void Members(M& m, Like<M, Overview>& v) {
  m.Always("applicationCount", v.ApplicationCount);
  m.Always("backupableCount", v.BackupableCount);
  m.Always("protectedCount", v.ProtectedCount);
  m.Always("unprotectedCount", v.UnprotectedCount);
  m.Always("unsupportedCount", v.UnsupportedCount);
  m.Always("noDataCount", v.NoDataCount);
  m.Always("queuedTasks", v.QueuedTasks);
  m.Always("runningTasks", v.RunningTasks);
  m.Always("succeeded24h", v.Succeeded24h);
  m.Always("failed24h", v.Failed24h);
  m.Always("taskCount", v.TaskCount);
  m.Always("unreadAlerts", v.UnreadAlerts);
  m.Always("alertCount", v.AlertCount);
  m.Always("storage", v.Storage);
  // A list never set is written as null, so it must be set, even if empty, to give [].
  m.Always("nextPlans", v.NextPlans);
  m.Always("recentActivity", v.RecentActivity);
}

DOMAIN_JSON(Overview)

template <class M>
void Members(M& m, Like<M, AlertPage>& v) {
  // Both page types here share one helper, which keeps their items and cursor members alike.
  fields::PageMembers(m, v);
}

DOMAIN_JSON(AlertPage)

template <class M>
void Members(M& m, Like<M, AuditPage>& v) {
  fields::PageMembers(m, v);
}

DOMAIN_JSON(AuditPage)

}  // namespace domain
