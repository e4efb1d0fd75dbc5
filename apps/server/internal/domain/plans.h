// Backup plans with their targets, input, pause reason and policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "domain/scope.h"
#include "domain/types.h"

namespace domain {

// BackupPlan::TargetKind: the plan backs up the instances listed in Targets.
inline constexpr std::string_view kTargetExplicit = "EXPLICIT";

// BackupPlan::ScheduleType.
inline constexpr std::string_view kScheduleManual = "MANUAL";
inline constexpr std::string_view kScheduleHourly = "HOURLY";
inline constexpr std::string_view kScheduleDaily = "DAILY";
inline constexpr std::string_view kScheduleWeekly = "WEEKLY";
inline constexpr std::string_view kScheduleCron = "CRON";

struct RetryPolicy {
  int64_t MaxRetries = 0;      // automatic retries after the first attempt
  int64_t BackoffSeconds = 0;  // base wait before a retry, doubled per attempt

  bool operator==(const RetryPolicy&) const = default;
};

// Counts of snapshots to keep; stored, never applied.
struct RetentionPolicy {
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t TrashGraceHours = 0;  // hours a trashed snapshot stays in the trash

  bool operator==(const RetentionPolicy&) const = default;
};

// Why a plan was stopped for an invalid scope; also a task's scope validation
// result.
struct PlanPauseReason {
  std::string Code;      // the job error code, such as "BACKUP_SCOPE_PATH_MISSING"
  std::string DeployID;  // the instance whose scope no longer fits
  std::string Path;      // the chosen path that is missing or changed type
  std::string Expected;  // the entry type the scope expects there
  core::Time DetectedAt;
  int64_t ScopeRevision = 0;  // revision of the target's scope that failed

  bool operator==(const PlanPauseReason&) const = default;
};

// One instance of a plan with its scope.
struct PlanTarget {
  std::string DeployID;  // unique within a plan
  // Not stored: the web front fills these from the active instance.
  std::string AppID;
  std::string ApplicationName;
  std::string Icon;
  bool SharedRiskAccepted = false;
  BackupScope Scope;
};

// Scheduled backups of chosen instances.
struct BackupPlan {
  std::string ID;  // "plan-" and 24 lower-case hexadecimal digits
  std::string TenantUID;
  std::string Name;
  std::string TargetKind;
  NullableList<PlanTarget> Targets;  // ordered by deploy id when read
  bool SharedRiskAccepted = false;   // for every target
  std::string ScheduleType;
  std::string ExecutionTime;  // "H:MM" or "HH:MM"
  std::string CronExpression;
  std::string Timezone;
  bool Enabled = false;
  bool CatchUp = false;
  int64_t MaxCatchUpSeconds = 0;
  RetryPolicy Retry;
  RetentionPolicy Retention;
  std::string CreatedBySubject;  // planned jobs run under it
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<core::Time> LastScheduledAt;  // the last due instant the scheduler handled
  std::optional<core::Time> NextRunAt;        // absent while the plan does not run on a schedule
  std::optional<PlanPauseReason> PauseReason;  // cleared when the plan is updated
};

// The writable fields of a plan: the body of a create or update request.
struct PlanInput {
  std::string Name;
  std::string TargetKind;
  NullableList<PlanTarget> Targets;
  bool SharedRiskAccepted = false;
  std::string ScheduleType;
  std::string ExecutionTime;
  std::string CronExpression;
  std::string Timezone;
  bool Enabled = false;
  bool CatchUp = false;
  int64_t MaxCatchUpSeconds = 0;
  RetryPolicy Retry;
  RetentionPolicy Retention;
};

void to_json(nlohmann::ordered_json& j, const RetryPolicy& v);
void from_json(const nlohmann::ordered_json& j, RetryPolicy& v);
void to_json(nlohmann::ordered_json& j, const RetentionPolicy& v);
void from_json(const nlohmann::ordered_json& j, RetentionPolicy& v);
void to_json(nlohmann::ordered_json& j, const PlanPauseReason& v);
void from_json(const nlohmann::ordered_json& j, PlanPauseReason& v);
void to_json(nlohmann::ordered_json& j, const PlanTarget& v);
void from_json(const nlohmann::ordered_json& j, PlanTarget& v);
void to_json(nlohmann::ordered_json& j, const BackupPlan& v);
void from_json(const nlohmann::ordered_json& j, BackupPlan& v);
void to_json(nlohmann::ordered_json& j, const PlanInput& v);
void from_json(const nlohmann::ordered_json& j, PlanInput& v);

}  // namespace domain
