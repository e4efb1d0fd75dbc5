// Records of the application catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"

namespace domain {

// ApplicationInstance::CapabilityStatus. The first four come from a probe, the
// last three mean no probe ran. A filter value kCapabilityBackupable matches
// both backupable values.
inline constexpr std::string_view kCapabilityBackupable = "BACKUPABLE";
inline constexpr std::string_view kCapabilityBackupableSharedWarning = "BACKUPABLE_SHARED_WARNING";
inline constexpr std::string_view kCapabilityNoData = "NO_DATA";
inline constexpr std::string_view kCapabilityUnsupportedDatabase = "UNSUPPORTED_DATABASE";
inline constexpr std::string_view kCapabilitySourceMappingAmbiguous = "SOURCE_MAPPING_AMBIGUOUS";
inline constexpr std::string_view kCapabilitySystemUnsupported = "SYSTEM_UNSUPPORTED";
inline constexpr std::string_view kCapabilityProbeFailed = "PROBE_FAILED";

// ApplicationInstance::ProtectionStatus.
inline constexpr std::string_view kProtectionProtected = "PROTECTED";
inline constexpr std::string_view kProtectionUnprotected = "UNPROTECTED";

// SyncStatus::State.
inline constexpr std::string_view kSyncIdle = "IDLE";
inline constexpr std::string_view kSyncRunning = "RUNNING";
inline constexpr std::string_view kSyncSucceeded = "SUCCEEDED";
inline constexpr std::string_view kSyncFailed = "FAILED";

// A database file found in an instance's data by the data probe.
struct DatabaseFinding {
  std::string Type;  // "sqlite" for a file with the SQLite header, else the engine recognised
  std::string Path;  // relative to the instance's data root
  bool Supported = false;  // only SQLite files, which a backup copies online
  std::string Reason;      // evidence, such as "SQLite format 3 header"
};

// One deployed instance of an installed application.
struct ApplicationInstance {
  std::string TenantUID;
  std::string AppID;
  std::string Name;
  std::string Version;
  std::string Icon;
  std::string DeployID;
  bool MultiInstance = false;  // false marks a shared instance
  std::string CapabilityStatus;
  std::string ProtectionStatus;  // computed when read, never stored
  std::string ReadOnlyMode;      // "service-enforced", or empty when the source was not resolved
  int64_t TotalBytes = 0;
  int64_t FileCount = 0;
  int64_t SQLiteCount = 0;
  int64_t SkippedCount = 0;
  std::vector<DatabaseFinding> DatabaseFindings;  // ordered by path when read
  std::optional<core::Time> LastProbedAt;         // absent when the probe failed or did not run
  core::Time LastSyncedAt;
  std::optional<core::Time> LastBackupAt;  // computed when read, never stored
  std::string ProbeErrorCode;
};

// The state of the tenant's catalog refresh.
struct SyncStatus {
  std::string State;
  std::optional<core::Time> StartedAt;
  std::optional<core::Time> FinishedAt;  // absent while a refresh runs
  std::string ErrorCode;
};

void to_json(nlohmann::ordered_json& j, const DatabaseFinding& v);
void from_json(const nlohmann::ordered_json& j, DatabaseFinding& v);
void to_json(nlohmann::ordered_json& j, const ApplicationInstance& v);
void from_json(const nlohmann::ordered_json& j, ApplicationInstance& v);
void to_json(nlohmann::ordered_json& j, const SyncStatus& v);
void from_json(const nlohmann::ordered_json& j, SyncStatus& v);

}  // namespace domain
