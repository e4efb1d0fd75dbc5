// The snapshot storage area inside the tenant's documents folder.
//
// The documents folder belongs to the user, who can put anything there and
// change it while we work. So every path is checked to stay inside the
// storage folder with no symbolic link on the way, and every read and write
// goes through directory handles opened with O_NOFOLLOW from the resolved
// documents folder down: a folder swapped for a link between the check and
// the use cannot redirect us.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "core/time.h"

namespace storage {

class ZipReader;

// The storage folder's name inside the documents folder (spelled so).
inline constexpr const char* kStorageFolder = "ZuzoAppBakcup";

// Beside the running backups' job folders, _partial holds the working
// folders of running exports (named by their export name, which begins
// so) and the scratch folders of running full verifications.
inline constexpr std::string_view kExportPrefix = "export-";
inline constexpr std::string_view kVerifyPrefix = "verify-";

// One line of a snapshot's file index.
struct FileIndexEntry {
  std::string Path;  // relative to "appvar/"
  std::string Type;  // "file" or "sqlite"
  int64_t Size = 0;
  core::Time Modified;
};

struct Usage {
  int64_t ArchiveBytes = 0;
  int64_t AvailableBytes = 0;
  int PartialCount = 0;
  int TrashCount = 0;
};

// A relative folder and the absolute path of the archive in it.
struct ArchiveLocation {
  std::string Folder;
  std::string Archive;
};

// Which folder a handle was open on: a folder renamed or replaced under
// its name is another one.
struct FolderIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A snapshot folder that no record holds, as its manifest describes it:
// "manifest.json" beside the archive, or, in a folder without one, the
// archive's own manifest (which has no storage path).
struct JobFolder {
  std::string Folder;       // {deploy id}/{name}, relative to the storage folder
  std::string JobID;        // the manifest's "job_id", never empty
  std::string DeployID;     // the manifest's "deploy_id"
  std::string StoragePath;  // "storage_path" of manifest.json; empty when absent
  std::optional<core::Time> CapturedAt;
  bool ArchiveManifestOnly = false;  // no manifest.json beside the archive
  // A regular "snapshot.zip" and nothing but the files a run writes beside
  // it ("manifest.json", ".manifest.json.tmp").
  bool RunFilesOnly = false;
  FolderIdentity Identity;  // of the folder whose manifest was read
};

struct DigestResult {
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits
};

// An unbound store (from New) only makes bound copies (ForTenant); a bound
// store never changes and may be shared by any number of threads. "Absolute
// path" arguments are paths an earlier call of this store returned.
class Store {
 public:
  Store() = default;

  // The unbound store over the tenant's documents folder, which must be a
  // real directory; links in its parents are resolved once, here.
  static core::Result<Store> New(const std::string& documentsFolder);
  // A bound copy; the tenant id is validated but never put into a path.
  core::Result<Store> ForTenant(const std::string& tenantID) const;

  // _partial/{job id} and the path of its "snapshot.zip" (not created yet).
  core::Result<ArchiveLocation> CreatePartial(const std::string& jobID) const;
  // Creates the archive write-only, exclusively, mode 0600.
  core::Result<core::UniqueFd> CreateArchive(const std::string& archivePath) const;
  // Removes a partial archive; one already gone is no error.
  core::Error DiscardArchive(const std::string& archivePath) const;
  core::Error SyncArchive(const std::string& archivePath) const;
  core::Result<DigestResult> Digest(const std::string& path) const;
  // Moves the archive into {deploy id}/{stamp}, or {deploy id}/{stamp}-{suffix}
  // when the first is taken. Never replaces anything: when both folders
  // exist the commit fails. The folders are flushed so the snapshot survives
  // a power loss.
  core::Result<ArchiveLocation> CommitArchive(const std::string& partialArchive, const std::string& stamp,
                                              const std::string& deployID, const std::string& suffix) const;
  // Writes "manifest.json" into folder durably: readers see no manifest, the
  // old one or the whole new one.
  core::Error WriteManifest(const std::string& folder, const std::string& archivePath, std::string_view bytes) const;
  core::Error RemoveDirectory(const std::string& relative) const;
  // Takes the snapshot folder ({deploy id}/{name}) out of the snapshot
  // tree in one rename, to _partial/{job id}/removed-{name}@{device}-{inode}
  // (the identity of the folder judged: expected, else the one found under
  // the name), then removes it there: a kill in between leaves nothing
  // where snapshots are looked for, and the removal of the job's partial
  // folder (RemovePartial, at the end of its next run, or once the job has
  // ended) finishes the work. A folder that is gone is no error. Once
  // moved, the folder is looked at again and goes only if it holds a run's
  // files and nothing else (else ErrFolderChanged) and, with expected, if
  // it is the one whose identity the caller judged (else ErrFolderReplaced:
  // replaced under its name). Such a folder is put back; one that cannot be
  // (its name taken again meanwhile) is kept at _partial/{job id}/kept-{name},
  // which no removal takes, and the error's text says where. The folder is
  // never removed whole: the run's files go by their names, then the folder
  // if that left it empty; one that something was written into after the
  // look (by a program that has it open) is kept aside so, told in the log.
  core::Error DiscardSnapshotFolder(const std::string& folder, const std::string& jobID,
                                    const FolderIdentity* expected = nullptr) const;
  // Removes _partial/{job id} with the partial archive and whatever else is
  // in it, and finishes the removals of snapshot folders that a kill cut
  // short there, as DiscardSnapshotFolder removes them. Never removed: a
  // kept-{name} folder, and a removed-* one that is not the folder judged
  // (its identity is not the one in its name, or its name, given by an
  // older version, holds none) or that is seen to hold more than a run's
  // files (a person's, caught by a kill between its move and the look after
  // it); such a folder is renamed kept-{name} and told in the log, and
  // _partial/{job id} then stays with it. A removed-* folder that cannot be
  // looked at, or cannot be kept aside (told once), fails the call and is
  // tried again at the next. One that does not exist is no error.
  core::Error RemovePartial(const std::string& jobID) const;
  // The snapshot folders under the deploy id, or under every deploy id
  // when it is empty, that held does not name and whose manifest names a
  // job, each as its manifest describes it: what runs killed after their
  // commit left behind is among them, and so is whatever a person copied
  // or renamed there; telling them apart is the caller's. None when the
  // deploy id has no folder.
  core::Result<std::vector<JobFolder>> UnrecordedFolders(const std::string& deployID,
                                                         const std::set<std::string>& held) const;
  // The names directly inside _partial; none when it does not exist.
  core::Result<std::vector<std::string>> PartialFolders() const;
  // Removes the export and verification folders in _partial whose names
  // running does not claim: what a killed process left of them. The first
  // failure is returned after the others were tried.
  core::Error RemoveStaleScratch(const std::function<bool(const std::string& name)>& running) const;
  // "AVAILABLE", "MISSING" or "INACCESSIBLE".
  std::string LocationStatus(const std::string& folder) const;

  // Read side of committed snapshots. A verification that could not judge
  // the archive answers an error for which NoVerdict holds: one of its
  // steps ran out of handles or memory (a ResourceError), or, in the full
  // one, its scratch folder failed (a ScratchError). Every other failure is
  // the archive's.
  core::Error QuickVerify(const std::string& folder, int64_t size, const std::string& digest) const;
  // Also reads every entry and runs SQLite's quick check on every embedded
  // database, in a scratch folder under _partial that is removed on every
  // way out. An entry is read no further than its declared size: its data
  // must end exactly there and pass its CRC-32, its local header and data
  // descriptor must agree with the central directory, and a folder entry
  // must hold nothing. When a database copy cannot be written the entry is
  // still read to its end and the rest of the archive judged: the scratch
  // folder's failure is the answer only for an archive found sound.
  core::Error FullVerify(const std::string& folder, int64_t size, const std::string& digest) const;
  // Limit outside 1..10000 means 10000.
  core::Result<std::vector<FileIndexEntry>> FileIndex(const std::string& folder, int limit) const;
  // Extracts the data entries into _restore_exports/{name} (folders 0700,
  // files 0600) and returns that relative folder; a failure leaves nothing.
  // The name begins with kExportPrefix. The data is written into the
  // working folder _partial/{name}, which takes its final name only once
  // every file is written and flushed, so that a killed export never
  // leaves a half export where a person looks for one. A working folder of
  // the name found there is what a killed export left, and is removed:
  // the caller runs at most one export of a name at a time.
  core::Result<std::string> ExportData(const std::string& folder, const std::string& exportName) const;
  // The bytes of every "snapshot.zip" below the deploy folders, the entries
  // of _partial and of _trash, and the space left. A link is left out and
  // never followed, anywhere; so is an entry whose own state keeps it from
  // being read (no permission, a loop, no folder any more, gone). Each such
  // entry is told once in the log, not on every call. Any other failure to
  // read (no handle or memory left, an I/O error) fails the figures, which
  // would else be too small, and is logged every time.
  core::Result<storage::Usage> Usage() const;

  // Path checks.
  core::Result<std::string> resolve(const std::string& relative) const;
  core::Error ensureWithin(const std::string& absolute) const;
  core::Error makeDirectories(const std::string& relative) const;
  core::Error ensureRootSafe() const;

  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }

 private:
  Store(std::string root, std::string base) : root_(std::move(root)), base_(std::move(base)) {}

  struct Parent;
  // The folder holding absolute (opened through handles from the root, no
  // links followed) and the last element's name.
  core::Result<Parent> openParent(const std::string& absolute, bool create) const;
  core::Result<core::UniqueFd> openFolder(const std::string& absolute, bool create) const;
  core::Result<core::UniqueFd> openForReading(const std::string& absolute) const;
  // Checks the manifest beside the archive and the archive's size and
  // digest; returns the handle the digest was read through.
  core::Result<core::UniqueFd> checkedArchive(const std::string& folder, int64_t size, const std::string& digest) const;
  // Opens the checked archive through libzip and checks its entry names;
  // with checkHeaders libzip compares every local header with the central
  // directory too.
  core::Result<std::unique_ptr<ZipReader>> openChecked(core::UniqueFd fd, bool checkHeaders = false) const;
  core::Result<std::unique_ptr<ZipReader>> openArchive(const std::string& folder) const;

  std::string root_;
  std::string base_;
};

// DiscardSnapshotFolder found another folder under the name than the one
// judged, and left it.
inline const core::Error ErrFolderReplaced = core::Sentinel("snapshot folder was replaced while it was judged");
// DiscardSnapshotFolder found more in the folder than a run's files (or no
// archive), and left it.
inline const core::Error ErrFolderChanged = core::Sentinel("snapshot folder holds more than a run's files");

// A verification's failure that says nothing about the archive, which it
// could not judge: the caller records no verdict. The text is the cause's,
// unchanged; callers find the kind with core::As, or ask NoVerdict.
class NoVerdictError : public core::ErrorValue {
 public:
  explicit NoVerdictError(core::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Text(); }
  core::Error Unwrap() const override { return Err; }

  core::Error Err;
};

// A full verification that could not use its own working space: make, open
// or write into its scratch folder under _partial, or open a database copy
// there. It is the answer only when the rest of the archive was read and
// found sound.
class ScratchError : public NoVerdictError {
 public:
  using NoVerdictError::NoVerdictError;
};

// A verification step that failed for want of what the process itself
// holds: no handle (EMFILE, ENFILE) or no memory (ENOMEM, ENOBUFS) was
// left for it.
class ResourceError : public NoVerdictError {
 public:
  using NoVerdictError::NoVerdictError;
};

// True when a verification's error is no verdict on the archive (a
// ScratchError or a ResourceError).
inline bool NoVerdict(const core::Error& err) { return core::As<NoVerdictError>(err) != nullptr; }

// True when err is a failure of the process itself: no handle (EMFILE,
// ENFILE) or no memory (ENOMEM, ENOBUFS) was left for the step.
bool ProcessShortage(const core::Error& err);
// err as a verification answers it: a failure of the process itself
// becomes a ResourceError; anything else stays as it is.
core::Error Judged(core::Error err);

// Refuses "", ".", ".." and texts holding "/" or "\": "unsafe storage path
// segment".
core::Error safeSegment(std::string_view segment);
bool safeRelative(std::string_view path);
bool safeZipPath(std::string_view name);
// target must lie in folder: "archive path escapes export root".
core::Error ensureChild(const std::string& folder, const std::string& target);
// Creates folder and its parents with mode and requires a real directory.
core::Error ensureDirectory(const std::string& folder, mode_t mode);
// SQLite's quick check of one database file. A failure to open or read the
// file at all (no such file, I/O, memory, locks) is a ScratchError: the
// check did not run.
core::Error quickCheckSQLite(const std::string& path);

// Lexical helpers on "/"-separated paths.
std::string cleanPath(std::string_view path);
// target relative to base, both cleaned; fails when one is absolute and the
// other is not.
core::Result<std::string> relativePath(const std::string& base, const std::string& target);

}  // namespace storage
