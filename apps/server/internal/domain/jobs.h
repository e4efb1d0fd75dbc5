// Backup jobs, snapshots and the storage counters.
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

// BackupJob::Status. QUEUED -> RUNNING -> SUCCEEDED; QUEUED or RUNNING ->
// FAILED; FAILED or RUNNING -> QUEUED when the queue retries or requeues its
// task. At most one job per instance and tenant is QUEUED or RUNNING.
inline constexpr std::string_view kJobQueued = "QUEUED";
inline constexpr std::string_view kJobRunning = "RUNNING";
inline constexpr std::string_view kJobSucceeded = "SUCCEEDED";
inline constexpr std::string_view kJobFailed = "FAILED";

// TriggerType of jobs, snapshots, batches and tasks.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerScheduled = "scheduled";

// Snapshot::Status.
inline constexpr std::string_view kSnapshotCompleted = "COMPLETED";

// Snapshot::VerificationStatus.
inline constexpr std::string_view kVerificationVerified = "VERIFIED";
inline constexpr std::string_view kVerificationFailed = "FAILED";

// Snapshot::RetentionStatus. Pages, counters and the snapshot library leave
// trashed snapshots out.
inline constexpr std::string_view kRetentionActive = "ACTIVE";
inline constexpr std::string_view kRetentionTrashed = "TRASHED";

// Snapshot::StorageStatus, computed when read.
inline constexpr std::string_view kStorageAvailable = "AVAILABLE";
inline constexpr std::string_view kStorageMissing = "MISSING";
inline constexpr std::string_view kStorageInaccessible = "INACCESSIBLE";

// SnapshotFile::Type.
inline constexpr std::string_view kSnapshotFileFile = "file";
inline constexpr std::string_view kSnapshotFileSQLite = "sqlite";

// One backup run of one instance.
struct BackupJob {
  std::string ID;  // "backup-" and 32 lower-case hexadecimal digits
  std::string TenantUID;
  std::string OIDCSubject;  // who asked for it (a plan's creator for planned runs)
  Role UserRole;
  std::string AppID;
  std::string ApplicationName;
  std::string Icon;  // not stored
  std::string ApplicationVersion;
  std::string DeployID;
  bool MultiInstance = false;
  bool SharedRiskAccepted = false;
  std::string Status;
  std::string ErrorCode;  // cleared on success
  std::string SnapshotID;
  std::string PlanID;
  std::string BatchID;
  std::string TaskID;
  std::string TriggerType;
  BackupScope Scope;
  std::optional<core::Time> ScheduledAt;
  core::Time CreatedAt;
  std::optional<core::Time> StartedAt;
  std::optional<core::Time> FinishedAt;
};

// A stored backup.
struct Snapshot {
  std::string ID;  // "snapshot-" and the job id without "backup-"
  std::string TenantUID;
  std::string JobID;
  std::string AppID;
  std::string ApplicationName;
  std::string Icon;  // not stored
  std::string ApplicationVersion;
  std::string DeployID;
  bool MultiInstance = false;
  bool SharedInstanceWarning = false;  // !MultiInstance
  std::string Status;
  std::string StoragePath;
  std::string StorageStatus;  // computed when read, never stored
  std::string ArchiveName;    // "snapshot.zip"
  int64_t ArchiveSize = 0;
  std::string ArchiveSHA256;  // lower-case hexadecimal
  int64_t OriginalBytes = 0;
  int64_t FileCount = 0;
  int64_t DirectoryCount = 0;
  int64_t SQLiteCount = 0;
  int64_t SkippedCount = 0;
  int64_t WarningCount = 0;
  core::Time CapturedAt;
  core::Time FinishedAt;  // the order key of snapshot pages
  std::string VerificationStatus;
  std::optional<core::Time> VerifiedAt;
  std::string PlanID;
  std::string BatchID;
  std::string TaskID;
  std::string TriggerType;
  std::string RetentionStatus;
  BackupScope Scope;
  std::optional<core::Time> TrashedAt;
};

// One file listed from a snapshot's file index.
struct SnapshotFile {
  std::string Path;  // inside the backed-up data, "/"-separated
  std::string Type;
  int64_t Size = 0;
  core::Time Modified;
};

struct SnapshotPage {
  NullableList<Snapshot> Items;
  std::string NextCursor;
};

// The storage counters of the dashboard.
struct StorageSummary {
  int64_t SnapshotCount = 0;  // not in the trash
  int64_t ArchiveBytes = 0;
  int64_t AvailableBytes = 0;
  int64_t PartialCount = 0;
  int64_t TrashCount = 0;
  int64_t MissingCount = 0;
  std::optional<core::Time> LastVerifiedAt;
};

void to_json(nlohmann::ordered_json& j, const BackupJob& v);
void from_json(const nlohmann::ordered_json& j, BackupJob& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);
void from_json(const nlohmann::ordered_json& j, Snapshot& v);
void to_json(nlohmann::ordered_json& j, const SnapshotFile& v);
void from_json(const nlohmann::ordered_json& j, SnapshotFile& v);
void to_json(nlohmann::ordered_json& j, const SnapshotPage& v);
void from_json(const nlohmann::ordered_json& j, SnapshotPage& v);
void to_json(nlohmann::ordered_json& j, const StorageSummary& v);
void from_json(const nlohmann::ordered_json& j, StorageSummary& v);

}  // namespace domain
