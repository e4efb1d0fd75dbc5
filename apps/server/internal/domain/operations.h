// Records of operations: settings, alerts, audit, events, the dashboard and
// notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "domain/jobs.h"
#include "domain/plans.h"
#include "domain/types.h"

namespace domain {

// Settings::Locale.
inline constexpr std::string_view kLocaleZhCN = "zh-CN";
inline constexpr std::string_view kLocaleEnUS = "en-US";

// Alert::Level.
inline constexpr std::string_view kAlertWarning = "WARNING";

// Alert::Type.
inline constexpr std::string_view kAlertTaskFailure = "TASK_FAILURE";
inline constexpr std::string_view kAlertPlanScopeInvalid = "PLAN_SCOPE_INVALID";
inline constexpr std::string_view kAlertSnapshotVerification = "SNAPSHOT_VERIFICATION";

// Alert::ReferenceType.
inline constexpr std::string_view kReferenceTask = "task";
inline constexpr std::string_view kReferenceApplication = "application";
inline constexpr std::string_view kReferenceSnapshot = "snapshot";

// Alert::Status.
inline constexpr std::string_view kAlertOpen = "OPEN";
inline constexpr std::string_view kAlertMuted = "MUTED";
inline constexpr std::string_view kAlertResolved = "RESOLVED";

// Per-tenant settings. The backup run reads Timezone and the notifications
// read the two switches; the rest is stored and served to the web client.
struct Settings {
  std::string Locale;
  std::string Timezone;  // snapshot locations are stamped in it
  bool CatchUp = false;
  int64_t MaxCatchUpSeconds = 0;
  RetryPolicy Retry;
  RetentionPolicy Retention;
  bool NotifyFirstFailure = false;
  bool NotifySuccess = false;
  core::Time UpdatedAt;  // last save; the reading instant for defaults
};

// What a tenant that never saved settings reads at now.
Settings DefaultSettings(core::Time now);

// An operator alert.
struct Alert {
  std::string ID;  // "alert-" and 24 lower-case hexadecimal digits
  std::string TenantUID;
  std::string Level;
  std::string Type;
  std::string Code;     // the error code behind the alert
  std::string Title;    // short Chinese title
  std::string Message;  // Chinese explanation
  std::string ReferenceType;
  std::string ReferenceID;
  std::string Status;
  std::optional<core::Time> ReadAt;  // first time it was marked read
  std::optional<core::Time> ResolvedAt;
  std::optional<core::Time> MutedUntil;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

// One audit trail entry.
struct AuditEntry {
  std::string ID;  // "audit-" and 24 lower-case hexadecimal digits
  std::string TenantUID;
  std::string Action;  // dotted lower case, such as "plan.created"
  std::string Subject;  // who acted
  std::string EntityType;
  std::string EntityID;
  std::string Metadata;  // a compact JSON text, carried as a string
  core::Time CreatedAt;
};

// One event-log record, streamed to the browser.
struct Event {
  int64_t ID = 0;  // increasing per database, assigned on insert
  std::string TenantUID;
  std::string Type;  // dotted lower case, such as "task.updated"
  std::string Data;  // a compact JSON text, carried as a string
  core::Time CreatedAt;
};

// The dashboard counters.
struct Overview {
  int64_t ApplicationCount = 0;  // active instances
  int64_t BackupableCount = 0;
  int64_t ProtectedCount = 0;
  int64_t UnprotectedCount = 0;
  int64_t UnsupportedCount = 0;
  int64_t NoDataCount = 0;
  int64_t QueuedTasks = 0;
  int64_t RunningTasks = 0;
  int64_t Succeeded24h = 0;
  int64_t Failed24h = 0;
  int64_t TaskCount = 0;
  int64_t UnreadAlerts = 0;
  int64_t AlertCount = 0;
  StorageSummary Storage;
  NullableList<BackupPlan> NextPlans;       // up to 5 enabled plans with a next run
  NullableList<AuditEntry> RecentActivity;  // the 12 newest audit entries
};

// A message for the platform's message service; no JSON form of its own.
struct Notification {
  std::string Title;
  std::string Content;
  std::string Meta;  // a compact JSON text of details
};

struct AlertPage {
  NullableList<Alert> Items;
  std::string NextCursor;
};

struct AuditPage {
  NullableList<AuditEntry> Items;
  std::string NextCursor;
};

void to_json(nlohmann::ordered_json& j, const Settings& v);
void from_json(const nlohmann::ordered_json& j, Settings& v);
void to_json(nlohmann::ordered_json& j, const Alert& v);
void from_json(const nlohmann::ordered_json& j, Alert& v);
void to_json(nlohmann::ordered_json& j, const AuditEntry& v);
void from_json(const nlohmann::ordered_json& j, AuditEntry& v);
void to_json(nlohmann::ordered_json& j, const Event& v);
void from_json(const nlohmann::ordered_json& j, Event& v);
void to_json(nlohmann::ordered_json& j, const Overview& v);
void from_json(const nlohmann::ordered_json& j, Overview& v);
void to_json(nlohmann::ordered_json& j, const AlertPage& v);
void from_json(const nlohmann::ordered_json& j, AlertPage& v);
void to_json(nlohmann::ordered_json& j, const AuditPage& v);
void from_json(const nlohmann::ordered_json& j, AuditPage& v);

}  // namespace domain
