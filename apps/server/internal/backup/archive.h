// The snapshot archive: entry layout, file index, warnings, both manifest
// forms, and the writer that streams a probe plan into "snapshot.zip".
//
// Entries, in this order: "appvar/<dir>/" per directory, "appvar/<file>" per
// plain file (stored or deflated by extension), "appvar/<db>" per SQLite
// database (a consistent online copy, always deflated), then
// "_snapshot/file-index.jsonl", "_snapshot/warnings.json" and
// "_snapshot/manifest.json". Every error made here is a coded backup::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/sqlite_copy.h"
#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/scope.h"
#include "probe/plan.h"

namespace storage {
class Store;
}

namespace backup {

class ByteSink;
class ZipWriter;

// The snapshot's manifest, members in this order in both forms.
struct manifest {
  std::string FormatVersion = "1";
  std::string ProductVersion = "0.1.0";
  std::string Status = "completed";
  std::string TenantUID;
  std::string OIDCSubject;
  std::string UserRole;
  std::string AppID;
  std::string ApplicationName;
  std::string ApplicationVersion;
  std::string DeployID;
  bool MultiInstance = false;
  bool SharedInstanceWarning = false;
  std::string JobID;
  std::string TriggerType;
  core::Time ScheduledAt;
  core::Time StartedAt;
  core::Time CapturedAt;
  core::Time FinishedAt;
  std::string SourceProvider = "runtime-appvar";
  std::string SourceProviderVersion = "vrlos-runtime-appvar-v1";
  std::string SourceReadonlyMode;
  std::string StoragePath;  // left out when empty
  std::string ArchiveName = "snapshot.zip";
  int64_t ArchiveSize = 0;
  std::string ArchiveSHA256;
  int FileCount = 0;
  int DirectoryCount = 0;
  int SQLiteCount = 0;
  int SkippedCount = 0;
  int WarningCount = 0;
  int64_t OriginalBytes = 0;
  int64_t ZipBytes = 0;
  std::string Consistency;
  domain::BackupScope Scope;
};

// What the archive's own manifest says before the archive exists.
inline constexpr std::string_view kDigestPlaceholder = "calculated_after_close";

// The compact form (the internal manifest) or the form with two blanks per
// level and no final line feed ("manifest.json" beside the archive).
core::Result<std::string> encodeManifest(const manifest& m, bool indented);

struct ArchiveOptions {
  // For the online copies of the databases.
  SQLiteCopyOptions SQLite;
  // Threads that deflate one large entry; 0 takes the machine's share. Set
  // only by tests, to reach several threads on any machine.
  int DeflateThreads = 0;
};

// Writes the whole archive at archivePath (created through the store)
// from plan. The working folder receives "file-index.jsonl" and "sqlite/"
// copies, removed again on every way out. On failure the partial archive
// stays for the caller to discard. m is a copy: the internal manifest's
// placeholders do not reach the caller.
core::Error writeArchive(core::Context ctx, const storage::Store& store, const std::string& partialFolder,
                         const std::string& archivePath, const std::string& workingFolder,
                         const probe::ProbePlan& plan, manifest m, const ArchiveOptions& opts = {});

core::Error writeDirectory(ZipWriter& zw, const probe::Entry& entry);
// entry is one of plan's, whose root it lies below.
core::Error writeRegular(core::Context ctx, ZipWriter& zw, const probe::ProbePlan& plan, const probe::Entry& entry);
core::Error writeSQLite(core::Context ctx, ZipWriter& zw, const probe::ProbePlan& plan, const probe::Entry& entry,
                        const std::string& copyPath, const SQLiteCopyOptions& opts = {});
core::Error writeBytes(ZipWriter& zw, const std::string& name, std::string_view bytes);
core::Error writeInternalFile(core::Context ctx, ZipWriter& zw, const std::string& name, const std::string& path);

// Streams source into destination through one 64 KiB buffer, checking the
// context before every read; the context's own error comes back unwrapped.
core::Error copyContext(core::Context ctx, ByteSink& destination, int source);
// Copies the file at path and fails with SOURCE_FILE_CHANGED unless the file
// after the read is the same one, with the same size and time, as when it
// was opened.
core::Error copyStable(core::Context ctx, const std::string& path, ByteSink& destination);

core::Result<std::string> zipName(const std::string& relative, bool isDirectory);
bool safeInternalZipName(const std::string& name);
// 0 (store) for already-compressed extensions, else 8 (deflate).
uint16_t compressionMethod(const std::string& relative);
// Sizes of the plan's plain files and databases.
int64_t archiveSourceBytes(const probe::ProbePlan& plan);

}  // namespace backup
