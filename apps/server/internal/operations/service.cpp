/*
 * Carries out one tenant's operations by putting tenantUID_ into each store call or the row it
 * writes. A change is stored first and its trail follows: settings and alert actions go through
 * Record, which appends an audit entry and then its event through Publish, while a new alert
 * publishes directly. A failed main write is returned to the caller, but a failure in the trail of
 * a stored change is logged or dropped. The methods are const and keep nothing between calls, so
 * lasting state lives in the store.
 */
#include "operations/service.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "operations/internal.h"
#include "persistence/store.h"

namespace operations {
namespace {

using nlohmann::json;

// Counts the plans kept after filtering, not the plans read: Overview loads the tenant's whole
// list first.
constexpr int kNextPlansLimit = 5;
constexpr int kRecentActivityLimit = 12;

}  // namespace

Service::Service(Options options)
    : store_(options.Store),
      tenantUID_(std::move(options.TenantUID)),
      notifier_(std::move(options.Notifier)),
      clock_(options.Clock ? std::move(options.Clock) : core::SystemClock()) {}

// Only the copy is rebound; the receiver keeps its tenant, so a service in use elsewhere is not
// affected.
Service Service::ForTenant(const std::string& tenantUID) const {
  Service copy = *this;
  copy.tenantUID_ = tenantUID;
  return copy;
}

// The control database keeps whole seconds; what is returned matches what is
// stored.
core::Time Service::now() const { return (clock_ ? clock_() : core::Now()).TruncateToSecond(); }

core::Result<domain::Settings> Service::Settings(core::Context ctx) const { return store_->Settings(ctx, tenantUID_); }

core::Result<domain::Settings> Service::UpdateSettings(core::Context ctx, const std::string& subject,
                                                       domain::Settings settings) const {
  // Validation comes before the timestamp and the write, so a refused record leaves the stored
  // settings as they were.
  if (core::Error err = validateSettings(settings)) return err;
  settings.UpdatedAt = now();
  if (core::Error err = store_->SaveSettings(ctx, tenantUID_, settings)) return err;
  // The settings are saved: reporting a failure now would make the caller
  // retry a change that already took effect.
  json metadata = {{"locale", settings.Locale}, {"timezone", settings.Timezone}};
  // The braces fill AuditRecord by position: action, subject, entity type, entity id. The id is
  // the fixed word "current" because settings are saved per tenant and have no id of their own.
  if (core::Error err = Record(ctx, {"settings.updated", subject, "settings", "current"}, metadata)) {
    core::log::Warn("record settings audit entry", {{"error", err.Text()}});
  }
  return settings;
}

core::Result<domain::Alert> Service::CreateAlert(core::Context ctx, const AlertRequest& request) const {
  // Read once so that CreatedAt and UpdatedAt are equal on a new alert; two reads could fall on
  // either side of a second.
  core::Time at = now();
  auto id = randomID("alert");
  if (!id) return id.error();
  domain::Alert alert;
  alert.ID = *id;
  alert.TenantUID = tenantUID_;
  alert.Level = request.Level;
  alert.Type = request.Type;
  alert.Code = request.Code;
  alert.Title = request.Title;
  alert.Message = request.Message;
  alert.ReferenceType = request.ReferenceType;
  alert.ReferenceID = request.ReferenceID;
  alert.Status = std::string(domain::kAlertOpen);
  alert.CreatedAt = at;
  alert.UpdatedAt = at;
  // The row is written before the event, so whoever reacts to the event can already load the alert
  // by its id.
  if (core::Error err = store_->CreateAlert(ctx, alert)) return err;
  (void)Publish(ctx, kEventAlertCreated, json{{"alertId", alert.ID}, {"code", alert.Code}, {"level", alert.Level}});
  return alert;
}

core::Result<domain::Alert> Service::MarkAlertRead(core::Context ctx, const std::string& alertID,
                                                   const std::string& subject) const {
  // The store's error is returned before Record, so the trail holds no read that did not happen.
  auto alert = store_->MarkAlertRead(ctx, tenantUID_, alertID, now());
  if (!alert) return alert;
  (void)Record(ctx, {"alert.read", subject, "alert", alertID});
  return alert;
}

core::Result<domain::Alert> Service::ResolveAlert(core::Context ctx, const std::string& alertID,
                                                  const std::string& subject) const {
  auto alert = store_->ResolveAlert(ctx, tenantUID_, alertID, now());
  if (!alert) return alert;
  (void)Record(ctx, {"alert.resolved", subject, "alert", alertID});
  return alert;
}

core::Result<domain::Alert> Service::MuteAlert(core::Context ctx, const std::string& alertID,
                                               const std::string& subject, std::chrono::nanoseconds duration) const {
  // Checked before any arithmetic: within the bound, now + duration cannot
  // overflow.
  if (duration <= std::chrono::nanoseconds::zero() || duration > kMaxMuteDuration) {
    return core::Make<ValidationError>(std::string(kInvalidMuteDuration));
  }
  // The end is counted from the truncated second: at 10.25 s a mute of 60 s ends at 70 s, not
  // 70.25 s.
  auto alert = store_->MuteAlert(ctx, tenantUID_, alertID, now().Add(duration));
  if (!alert) return alert;
  // Rounds down for the audit entry only: 90 s is recorded as 1 minute and 30 s as 0, while the
  // mute itself keeps its full length. The 30-day limit gives 43200.
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  (void)Record(ctx, {"alert.muted", subject, "alert", alertID}, json{{"minutes", minutes}});
  return alert;
}

core::Result<domain::AlertPage> Service::AlertsPage(core::Context ctx, const std::string& cursor, int limit,
                                                    const std::string& status) const {
  return store_->AlertsPage(ctx, tenantUID_, cursor, limit, status);
}

// Reports the two writes separately so that the caller can tell them apart. A failed id or append
// lands in entry and no event is published; if the append succeeds, entry is empty and event holds
// the result of Publish.
Service::Recorded Service::recordEntry(core::Context ctx, const AuditRecord& entry, std::string metadata) const {
  auto id = randomID("audit");
  if (!id) return {id.error(), {}};
  domain::AuditEntry row;
  row.ID = *id;
  row.TenantUID = tenantUID_;
  row.Action = entry.Action;
  row.Subject = entry.Subject;
  row.EntityType = entry.EntityType;
  row.EntityID = entry.EntityID;
  row.Metadata = std::move(metadata);
  row.CreatedAt = now();
  if (core::Error err = store_->AppendAudit(ctx, row)) return {err, {}};
  // The event names the action and the entity but leaves out the subject and the metadata; those
  // are only in the audit row.
  json data = {{"action", entry.Action}, {"entityId", entry.EntityID}, {"entityType", entry.EntityType}};
  return {{}, Publish(ctx, kEventAuditCreated, data)};
}

// Turns the two results into one: a failed entry is returned, a failed event becomes a warning and
// the call still succeeds.
core::Error Service::recordLogged(core::Context ctx, const AuditRecord& entry, std::string metadata) const {
  Recorded r = recordEntry(ctx, entry, std::move(metadata));
  if (r.entry) return r.entry;
  // The entry is stored; a retry by the caller would only write it twice.
  if (r.event) core::log::Warn("publish audit event", {{"action", entry.Action}, {"error", r.event.Text()}});
  return core::Error();
}

core::Error Service::Record(core::Context ctx, const AuditRecord& entry) const {
  return recordLogged(ctx, entry, std::string());
}

core::Error Service::Record(core::Context ctx, const AuditRecord& entry, const nlohmann::json& metadata) const {
  return recordLogged(ctx, entry, core::EncodeJSON(metadata));
}

// ordered_json keeps insertion order where json sorts by key, so with this overload the caller
// decides the member order of the stored text.
core::Error Service::Record(core::Context ctx, const AuditRecord& entry, const nlohmann::ordered_json& metadata) const {
  return recordLogged(ctx, entry, core::EncodeJSON(metadata));
}

core::Result<domain::AuditPage> Service::AuditsPage(core::Context ctx, const std::string& cursor, int limit) const {
  return store_->AuditsPage(ctx, tenantUID_, cursor, limit);
}

// Takes its own reading of the clock, so an event can be stamped a second later than the audit row
// or alert it announces. Only the error of the append is passed on.
core::Error Service::Publish(core::Context ctx, std::string_view eventType, const nlohmann::json& data) const {
  return store_->AppendEvent(ctx, tenantUID_, std::string(eventType), core::EncodeJSON(data), now()).err();
}

core::Result<std::vector<domain::Event>> Service::EventsAfter(core::Context ctx, int64_t afterID, int limit) const {
  return store_->EventsAfter(ctx, tenantUID_, afterID, limit);
}

core::Result<int64_t> Service::LatestEventID(core::Context ctx) const { return store_->LatestEventID(ctx, tenantUID_); }

// Built from three separate store reads, so a write between them can show in one part and not in
// another. The first read that fails ends the call; no partial overview is returned.
core::Result<domain::Overview> Service::Overview(core::Context ctx) const {
  // The window starts 86400 s before the current second: 1700000000 gives 1699913600.
  core::Time since = now().AddSeconds(-24 * 3600);
  auto overview = store_->Overview(ctx, tenantUID_, since);
  if (!overview) return overview.error();
  auto plans = store_->Plans(ctx, tenantUID_);
  if (!plans) return plans.error();
  // In the store's order (newest created first), not by next run; absent,
  // not empty, when no plan qualifies.
  overview->NextPlans.reset();
  for (domain::BackupPlan& plan : *plans) {
    // Skipped plans do not count towards the limit. With seven plans of which only the second is
    // disabled and all have a next run, the result holds plans 1, 3, 4, 5 and 6.
    if (!plan.Enabled || !plan.NextRunAt) continue;
    if (!overview->NextPlans) overview->NextPlans.emplace();
    overview->NextPlans->push_back(std::move(plan));
    // Checked after the push, so the list stops at exactly five.
    if (overview->NextPlans->size() == kNextPlansLimit) break;
  }
  auto recent = store_->AuditsPage(ctx, tenantUID_, "", kRecentActivityLimit);
  if (!recent) return recent.error();
  // Unlike NextPlans, this list is always set: a page without items becomes an empty vector.
  overview->RecentActivity = recent->Items ? std::move(recent->Items) : std::vector<domain::AuditEntry>{};
  return overview;
}

}  // namespace operations
