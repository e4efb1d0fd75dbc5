// The engine's coded errors and the job error code of any failure.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace backup {

// Job error codes raised by the engine, its run and its archive writer.
inline constexpr std::string_view kCodeInstanceNotBackupable = "INSTANCE_NOT_BACKUPABLE";
inline constexpr std::string_view kCodeQueueFull = "BACKUP_QUEUE_FULL";
inline constexpr std::string_view kCodeStorageRootUnavailable = "STORAGE_ROOT_UNAVAILABLE";
inline constexpr std::string_view kCodePrecheckFailed = "BACKUP_PRECHECK_FAILED";
inline constexpr std::string_view kCodeScopePathMissing = "BACKUP_SCOPE_PATH_MISSING";
inline constexpr std::string_view kCodeNoApplicationData = "NO_APPLICATION_DATA";
inline constexpr std::string_view kCodeUnsupportedDatabase = "UNSUPPORTED_DATABASE";
inline constexpr std::string_view kCodeStorageWriteFailed = "STORAGE_WRITE_FAILED";
inline constexpr std::string_view kCodeCacheUnavailable = "BACKUP_CACHE_UNAVAILABLE";
inline constexpr std::string_view kCodeArchiveWriteFailed = "ARCHIVE_WRITE_FAILED";
inline constexpr std::string_view kCodeArchivePathUnsafe = "ARCHIVE_PATH_UNSAFE";
inline constexpr std::string_view kCodeSourceFileChanged = "SOURCE_FILE_CHANGED";
inline constexpr std::string_view kCodeSourceReadFailed = "SOURCE_READ_FAILED";
inline constexpr std::string_view kCodeSQLiteSourceLocked = "SQLITE_SOURCE_LOCKED";
inline constexpr std::string_view kCodeSQLiteSnapshotFailed = "SQLITE_SNAPSHOT_FAILED";
inline constexpr std::string_view kCodeArchiveDigestFailed = "ARCHIVE_DIGEST_FAILED";
inline constexpr std::string_view kCodeSettingsLookupFailed = "SETTINGS_LOOKUP_FAILED";
inline constexpr std::string_view kCodeStorageCommitFailed = "STORAGE_COMMIT_FAILED";
inline constexpr std::string_view kCodeManifestWriteFailed = "MANIFEST_WRITE_FAILED";
inline constexpr std::string_view kCodeSnapshotVerificationFailed = "SNAPSHOT_VERIFICATION_FAILED";
inline constexpr std::string_view kCodeControlDatabaseWriteFailed = "CONTROL_DATABASE_WRITE_FAILED";
inline constexpr std::string_view kCodeTimedOut = "BACKUP_TIMED_OUT";
inline constexpr std::string_view kCodeCancelled = "BACKUP_CANCELLED";
inline constexpr std::string_view kCodeFailed = "BACKUP_FAILED";

// A failure with a job error code. Its text is "<Code>: <cause text>"; it
// unwraps to the cause, which is never empty.
class Error : public core::CodedError {
 public:
  using core::CodedError::CodedError;
};

// An Error with the code around cause. A missing cause becomes one that names
// the code, so that the cause is never empty.
core::Error Fail(std::string_view code, core::Error cause);
// The same with a cause made of the text.
core::Error Fail(std::string_view code, std::string text);

// The job error code of err: the outermost engine Error's code, else a source
// Error's code, else BACKUP_TIMED_OUT for an expired deadline, else
// BACKUP_CANCELLED for a cancellation, else BACKUP_FAILED.
std::string Code(const core::Error& err);

}  // namespace backup
