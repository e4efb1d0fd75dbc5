// Batches, tasks and attempts of the task queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "domain/plans.h"
#include "domain/scope.h"
#include "domain/types.h"

namespace domain {

// BackupBatch::Status, derived from its tasks.
inline constexpr std::string_view kBatchQueued = "QUEUED";
inline constexpr std::string_view kBatchRunning = "RUNNING";
inline constexpr std::string_view kBatchSucceeded = "SUCCEEDED";
inline constexpr std::string_view kBatchFailed = "FAILED";
inline constexpr std::string_view kBatchSkipped = "SKIPPED";

// BackupTask::Status: waiting, then the active phases, then the final ones.
inline constexpr std::string_view kTaskQueued = "QUEUED";
inline constexpr std::string_view kTaskLeased = "LEASED";
inline constexpr std::string_view kTaskPrechecking = "PRECHECKING";
inline constexpr std::string_view kTaskScanning = "SCANNING";
inline constexpr std::string_view kTaskSQLiteSnapshot = "SQLITE_SNAPSHOT";
inline constexpr std::string_view kTaskZipWriting = "ZIP_WRITING";
inline constexpr std::string_view kTaskVerifying = "VERIFYING";
inline constexpr std::string_view kTaskCommitting = "COMMITTING";
inline constexpr std::string_view kTaskSucceeded = "SUCCEEDED";
inline constexpr std::string_view kTaskSucceededWithWarnings = "SUCCEEDED_WITH_WARNINGS";
inline constexpr std::string_view kTaskFailed = "FAILED";
inline constexpr std::string_view kTaskCancelled = "CANCELLED";
inline constexpr std::string_view kTaskTimedOut = "TIMED_OUT";
inline constexpr std::string_view kTaskSkipped = "SKIPPED";
inline constexpr std::string_view kTaskInterrupted = "INTERRUPTED";

// TaskAttempt::Status.
inline constexpr std::string_view kAttemptRunning = "RUNNING";
inline constexpr std::string_view kAttemptSucceeded = "SUCCEEDED";
inline constexpr std::string_view kAttemptFailed = "FAILED";
inline constexpr std::string_view kAttemptTimedOut = "TIMED_OUT";
inline constexpr std::string_view kAttemptCancelled = "CANCELLED";
inline constexpr std::string_view kAttemptInterrupted = "INTERRUPTED";

// The tasks created by one trigger.
struct BackupBatch {
  std::string ID;  // "batch-" and 24 lower-case hexadecimal digits
  std::string TenantUID;
  std::string PlanID;    // "manual-" and the batch id for a manual backup
  std::string PlanName;  // the plan's name when the batch was made
  std::string TriggerType;
  std::string Status;
  core::Time ScheduledAt;  // the due instant; the creation instant of a manual batch
  core::Time CreatedAt;
  std::optional<core::Time> StartedAt;   // a first task left the queue
  std::optional<core::Time> FinishedAt;  // the last task finished
  int64_t TotalTasks = 0;
  int64_t Succeeded = 0;  // SUCCEEDED or SUCCEEDED_WITH_WARNINGS
  int64_t Failed = 0;     // FAILED, TIMED_OUT, INTERRUPTED or CANCELLED
  int64_t Skipped = 0;
  int64_t Running = 0;  // any other status but QUEUED
  int64_t Queued = 0;
};

// One queued backup of one instance. The lease token and worker id live only
// in the task's row.
struct BackupTask {
  std::string ID;  // "task-" and 24 lower-case hexadecimal digits
  std::string TenantUID;
  std::string BatchID;
  std::string PlanID;
  std::string BackupJobID;  // "skipped-" and the task id for a task skipped without a job
  std::string AppID;
  std::string ApplicationName;
  std::string Icon;  // not stored; the web front fills it
  std::string DeployID;
  bool MultiInstance = false;
  bool SharedRiskAccepted = false;
  std::string TriggerType;
  std::string Status;
  int64_t Priority = 0;  // higher is claimed first: 0 manual, 10 planned
  int64_t AttemptCount = 0;
  int64_t MaxRetries = 0;
  int64_t RetryBackoffSeconds = 0;
  std::string ErrorCode;  // of the last failure, skip or requeue
  core::Time AvailableAt;  // not claimed before this instant
  core::Time ScheduledAt;
  core::Time CreatedAt;
  std::optional<core::Time> StartedAt;  // first claim
  std::optional<core::Time> FinishedAt;
  std::optional<core::Time> LeaseExpiresAt;
  std::optional<core::Time> HeartbeatAt;
  std::string SnapshotID;
  BackupScope Scope;
  std::optional<PlanPauseReason> ScopeValidation;
};

// One attempt of a task; its worker id lives only in its row.
struct TaskAttempt {
  std::string ID;  // the task id, "-" and the attempt number
  std::string TaskID;
  int64_t Attempt = 0;  // from 1
  std::string Status;
  std::string ErrorCode;
  core::Time StartedAt;
  std::optional<core::Time> FinishedAt;
};

struct BatchPage {
  NullableList<BackupBatch> Items;
  std::string NextCursor;
};

struct TaskPage {
  NullableList<BackupTask> Items;
  std::string NextCursor;
};

void to_json(nlohmann::ordered_json& j, const BackupBatch& v);
void from_json(const nlohmann::ordered_json& j, BackupBatch& v);
void to_json(nlohmann::ordered_json& j, const BackupTask& v);
void from_json(const nlohmann::ordered_json& j, BackupTask& v);
void to_json(nlohmann::ordered_json& j, const TaskAttempt& v);
void from_json(const nlohmann::ordered_json& j, TaskAttempt& v);
void to_json(nlohmann::ordered_json& j, const BatchPage& v);
void from_json(const nlohmann::ordered_json& j, BatchPage& v);
void to_json(nlohmann::ordered_json& j, const TaskPage& v);
void from_json(const nlohmann::ordered_json& j, TaskPage& v);

}  // namespace domain
