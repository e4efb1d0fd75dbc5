// The operations service: the one writer of the operator's records. It
// validates and saves the tenant's settings, creates alerts and carries out
// the alert actions, appends audit entries and events (every audit entry and
// every new alert also appends an event, so that the browser learns of
// both), composes the dashboard overview, and turns the queue's task and
// batch changes into events, audit entries, alerts and notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/operations.h"
#include "domain/queue.h"
#include "operations/notifier.h"

namespace persistence {
class Store;
}

namespace operations {

// The event types of the event log.
inline constexpr std::string_view kEventTaskUpdated = "task.updated";
inline constexpr std::string_view kEventBatchUpdated = "batch.updated";
inline constexpr std::string_view kEventAuditCreated = "audit.created";
inline constexpr std::string_view kEventAlertCreated = "alert.created";
inline constexpr std::string_view kEventStorageUpdated = "storage.updated";
inline constexpr std::string_view kEventSnapshotUpdated = "snapshot.updated";

// Validation codes of settings and alert actions.
inline constexpr std::string_view kInvalidLocale = "INVALID_LOCALE";
inline constexpr std::string_view kInvalidTimezone = "INVALID_TIMEZONE";
inline constexpr std::string_view kInvalidCatchUpWindow = "INVALID_CATCH_UP_WINDOW";
inline constexpr std::string_view kInvalidRetryPolicy = "INVALID_RETRY_POLICY";
inline constexpr std::string_view kInvalidRetentionPolicy = "INVALID_RETENTION_POLICY";
inline constexpr std::string_view kInvalidMuteDuration = "INVALID_MUTE_DURATION";

// A refused input; the text is the code itself. Tell it from other errors
// with core::As<operations::ValidationError>(err).
class ValidationError : public core::ErrorValue {
 public:
  explicit ValidationError(std::string code) : Code(std::move(code)) {}
  std::string Text() const override { return Code; }

  std::string Code;
};

// The longest mute.
inline constexpr std::chrono::seconds kMaxMuteDuration{30 * 24 * 3600};

// A mute of the given whole minutes. Minutes beyond what a duration holds
// saturate instead of wrapping, so a huge count can never turn into a short,
// valid mute.
std::chrono::nanoseconds MuteMinutes(int64_t minutes);

// The values of a new alert.
struct AlertRequest {
  std::string Level;  // domain::kAlertWarning for every alert of the system
  std::string Type;
  std::string Code;
  std::string Title;
  std::string Message;
  std::string ReferenceType;
  std::string ReferenceID;
};

// Who did what to which entity, for the audit trail. Subject is empty for
// the system's own actions.
struct AuditRecord {
  std::string Action;  // dotted lower case, such as "plan.created"
  std::string Subject;
  std::string EntityType;
  std::string EntityID;
};

// How a service is built. Store is required and must outlive every copy.
struct Options {
  persistence::Store* Store = nullptr;
  // The tenant whose rows every operation reads and writes.
  std::string TenantUID;
  // The platform notifier; without one no notification is sent.
  std::shared_ptr<operations::Notifier> Notifier;
  // "now"; the system clock when empty.
  core::Clock Clock;
};

// A plain value without state of its own: build it once, copy it freely.
// Copies share the store, the notifier and the clock and never change, so
// any thread may use any copy at the same time. Every operation works for the
// copy's tenant; instants are stored, and returned, in whole seconds.
class Service {
 public:
  Service() = default;
  explicit Service(Options options);

  // A copy bound to another tenant: the same store, notifier and clock.
  Service ForTenant(const std::string& tenantUID) const;
  const std::string& TenantUID() const { return tenantUID_; }

  // ---- Settings.
  // The stored settings, or the built-in ones when the tenant saved none.
  core::Result<domain::Settings> Settings(core::Context ctx) const;
  // Validates the whole record (a ValidationError stores nothing), saves it
  // with UpdatedAt = now and records "settings.updated" for subject. Once
  // saved the call succeeds: a failed audit entry is only logged.
  core::Result<domain::Settings> UpdateSettings(core::Context ctx, const std::string& subject,
                                                domain::Settings settings) const;

  // ---- Alerts.
  // The new OPEN alert, announced with "alert.created" (best effort).
  core::Result<domain::Alert> CreateAlert(core::Context ctx, const AlertRequest& request) const;
  // The alert as stored afterwards. ErrRecordNotFound for an alert the
  // tenant does not have (and, for resolve and mute, one already resolved);
  // then no audit entry is written. The audit entry is best effort.
  core::Result<domain::Alert> MarkAlertRead(core::Context ctx, const std::string& alertID,
                                            const std::string& subject) const;
  core::Result<domain::Alert> ResolveAlert(core::Context ctx, const std::string& alertID,
                                           const std::string& subject) const;
  // duration must be more than zero and at most kMaxMuteDuration, else
  // ValidationError "INVALID_MUTE_DURATION" and nothing is touched.
  core::Result<domain::Alert> MuteAlert(core::Context ctx, const std::string& alertID, const std::string& subject,
                                        std::chrono::nanoseconds duration) const;
  // status empty or "ALL" lists every status. ErrInvalidCursor for a cursor
  // of another list or filter.
  core::Result<domain::AlertPage> AlertsPage(core::Context ctx, const std::string& cursor, int limit,
                                             const std::string& status) const;

  // ---- Audit trail and event log.
  // Appends the audit entry, then its "audit.created" event. Once the entry
  // is stored the call succeeds: a failed event is only logged. Metadata is
  // stored as its compact JSON text (empty without metadata).
  core::Error Record(core::Context ctx, const AuditRecord& entry) const;
  core::Error Record(core::Context ctx, const AuditRecord& entry, const nlohmann::json& metadata) const;
  core::Error Record(core::Context ctx, const AuditRecord& entry, const nlohmann::ordered_json& metadata) const;
  core::Result<domain::AuditPage> AuditsPage(core::Context ctx, const std::string& cursor, int limit) const;
  // Appends one event with data as compact JSON (nlohmann::json writes its
  // members in ascending byte order of their names).
  core::Error Publish(core::Context ctx, std::string_view eventType, const nlohmann::json& data) const;
  // Oldest first, ids above afterID; a limit outside 1..100 becomes 100.
  core::Result<std::vector<domain::Event>> EventsAfter(core::Context ctx, int64_t afterID, int limit) const;
  // The tenant's largest event id, 0 without events.
  core::Result<int64_t> LatestEventID(core::Context ctx) const;

  // ---- Dashboard.
  // The counters of the last 24 hours, the first five enabled plans with a
  // next run (newest created first) and the 12 newest audit entries.
  core::Result<domain::Overview> Overview(core::Context ctx) const;

  // ---- Reactions to the queue's changes. They return nothing: whatever
  // fails is logged or ignored and never reaches the queue. A record of
  // another tenant is handled for its own tenant. They block while a
  // notification is sent.
  void TaskUpdated(core::Context ctx, const domain::BackupTask& task) const;
  void BatchUpdated(core::Context ctx, const domain::BackupBatch& batch) const;

 private:
  core::Time now() const;
  Service boundTo(const std::string& recordTenant) const;
  struct Recorded {
    core::Error entry;  // the audit entry was not stored
    core::Error event;  // the entry is stored, its event is not
  };
  Recorded recordEntry(core::Context ctx, const AuditRecord& entry, std::string metadata) const;
  core::Error recordLogged(core::Context ctx, const AuditRecord& entry, std::string metadata) const;
  void notifyTask(core::Context ctx, bool success, const domain::BackupTask& task) const;

  persistence::Store* store_ = nullptr;
  std::string tenantUID_;
  std::shared_ptr<Notifier> notifier_;
  core::Clock clock_;
};

}  // namespace operations
