/*
 * Writes a backup archive from a probe plan: folders, regular files, copies of SQLite databases,
 * then a file index, the warnings and a manifest. writeArchive sets the order, and the other
 * writers each add one entry by calling CreateEntry and then sending the bytes to the same
 * ZipWriter. Sources are compared before and after reading, so a file that changes meanwhile fails
 * the run. Errors carry a code that tells a source problem from an archive, cache or storage
 * problem. Source entries lie below "appvar/", the archive's own below "_snapshot/".
 */
#include "backup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "backup/errors.h"
#include "backup/zip_writer.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "probe/fs.h"
#include "storage/store.h"

namespace backup {
namespace {

// Size of one read, and also the amount of index text gathered before a write. A buffer given to
// copyWith must hold at least this many bytes.
constexpr size_t kCopyBuffer = 65536;

std::string_view kCacheUnavailable = kCodeCacheUnavailable;

core::Error archiveWriteFailed(core::Error cause) { return Fail(kCodeArchiveWriteFailed, std::move(cause)); }

core::Result<ZipHeader> headerFromInfo(const probe::FileInfo& info) {
  // Refused before the cast below, where -1 would turn into the largest uint64_t.
  if (info.Size < 0) return core::New("file information has a negative size");
  ZipHeader h;
  h.Mode = info.Mode;
  h.Modified = info.ModTime.UnixSeconds();
  // What a folder reports as its size is not content, so the hint stays 0 for anything but a
  // regular file.
  h.SizeHint = info.IsRegular() ? static_cast<uint64_t>(info.Size) : 0;
  return h;
}

// A file replaced by a rename shows up as another inode; a write in place shows up in the size or
// the modification time, compared down to the nanosecond.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes a working file on every way out.
struct RemoveOnExit {
  // The result of unlink is ignored, so it does no harm if the file was never created.
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// write may take less than it was given: of 10 bytes it may accept 4, and the loop goes on with
// the other 6. A call interrupted by a signal is repeated.
core::Error writeAllFd(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Errno("write", display, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// One JSON object and a newline for each source. The size and time come from the probe, so a
// database's line describes the live file and not the copy that was archived. An exception from
// encoding is turned into an error here.
core::Result<std::string> indexLine(const probe::Entry& e, const char* type) {
  nlohmann::ordered_json j;
  j["path"] = e.Relative;
  j["type"] = type;
  j["size"] = e.Info.Size;
  j["modified"] = e.Info.ModTime.Format();
  try {
    return core::EncodeJSON(j) + "\n";
  } catch (const std::exception& ex) {
    return core::New(std::string("encode file index line: ") + ex.what());
  }
}

}  // namespace

// The ordered type keeps the members in the order they are assigned below, so moving a line
// changes the output. Exceptions do not leave this function; they come back as errors.
core::Result<std::string> encodeManifest(const manifest& m, bool indented) {
  try {
    nlohmann::ordered_json j;
    j["format_version"] = m.FormatVersion;
    j["product_version"] = m.ProductVersion;
    j["status"] = m.Status;
    j["tenant_uid"] = m.TenantUID;
    j["oidc_subject"] = m.OIDCSubject;
    j["user_role"] = m.UserRole;
    j["appid"] = m.AppID;
    j["application_name"] = m.ApplicationName;
    j["application_version"] = m.ApplicationVersion;
    j["deploy_id"] = m.DeployID;
    j["multi_instance"] = m.MultiInstance;
    j["shared_instance_warning"] = m.SharedInstanceWarning;
    j["job_id"] = m.JobID;
    j["trigger_type"] = m.TriggerType;
    j["scheduled_at"] = m.ScheduledAt.Format();
    j["started_at"] = m.StartedAt.Format();
    j["captured_at"] = m.CapturedAt.Format();
    j["finished_at"] = m.FinishedAt.Format();
    j["source_provider"] = m.SourceProvider;
    j["source_provider_version"] = m.SourceProviderVersion;
    j["source_readonly_mode"] = m.SourceReadonlyMode;
    // Left out when empty, which is how the manifest inside the archive comes to have no storage
    // path: writeArchive clears it first.
    if (!m.StoragePath.empty()) j["storage_path"] = m.StoragePath;
    j["archive_name"] = m.ArchiveName;
    j["archive_size"] = m.ArchiveSize;
    j["archive_sha256"] = m.ArchiveSHA256;
    j["file_count"] = m.FileCount;
    j["directory_count"] = m.DirectoryCount;
    j["sqlite_count"] = m.SQLiteCount;
    j["skipped_count"] = m.SkippedCount;
    j["warning_count"] = m.WarningCount;
    j["original_bytes"] = m.OriginalBytes;
    j["zip_bytes"] = m.ZipBytes;
    j["consistency"] = m.Consistency;
    nlohmann::ordered_json scope;
    domain::to_json(scope, m.Scope);
    j["scope"] = scope;
    return indented ? core::EncodeJSONIndent(j) : core::EncodeJSON(j);
  } catch (const std::exception& ex) {
    return core::New(std::string("encode manifest: ") + ex.what());
  }
}

// Accepts a relative name that is already in its cleaned form. A leading ".." gets its own tests:
// they refuse ".." and "../x" but not a name such as "..data", which merely starts with two dots.
bool safeInternalZipName(const std::string& name) {
  return !name.empty() && name[0] != '/' && name.find('\0') == std::string::npos && storage::cleanPath(name) == name &&
         name != ".." && name.rfind("../", 0) != 0;
}

// The folder "a/b" becomes "appvar/a/b/", since a trailing slash marks a folder in a ZIP. The
// prefix also keeps a source called "_snapshot/manifest.json" from colliding with the archive's
// own manifest.
core::Result<std::string> zipName(const std::string& relative, bool isDirectory) {
  if (!safeInternalZipName(relative)) {
    return Fail(kCodeArchivePathUnsafe, core::New("unsafe source-relative archive path"));
  }
  return "appvar/" + relative + (isDirectory ? "/" : "");
}

// Formats that are compressed already gain little from deflate, so they are stored.
// "x/dump.tar.GZ" gives ".gz" after lowering the case and is stored.
uint16_t compressionMethod(const std::string& relative) {
  static const std::array<std::string_view, 14> stored = {".gz",  ".xz",  ".bz2", ".zst",  ".zip", ".png", ".jpg",
                                                          ".jpeg", ".gif", ".webp", ".mp3", ".mp4", ".mov", ".avi"};
  size_t slash = relative.rfind('/');
  size_t dot = relative.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/data" the dot is at 2 and the slash
  // at 4, so the file has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return kMethodDeflate;
  std::string ext = relative.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view s : stored) {
    if (ext == s) return kMethodStore;
  }
  return kMethodDeflate;
}

// Adds up the sizes seen by the probe, before compression. Folders add nothing.
int64_t archiveSourceBytes(const probe::ProbePlan& plan) {
  int64_t total = 0;
  for (const auto& e : plan.Files) total += e.Info.Size;
  for (const auto& e : plan.SQLite) total += e.Info.Size;
  return total;
}

namespace {

// What the copies of one archive share: the read buffer, and the handle on
// the folder of the last source, which the next source in the same folder
// is opened through (plan order keeps a folder's files together). The
// handle was opened refusing links on the whole way, like every source.
struct CopyState {
  // Left uninitialised, which is fine because copyWith passes on just the bytes that read has
  // filled.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  std::string folder;
  core::UniqueFd folderFd;

  core::UniqueFd root;  // "/", which every folder is opened below

  // Returns a descriptor that this state still owns: callers must not close it, and a call with
  // another path closes it.
  core::Result<int> Folder(std::string_view path) {
    if (folderFd.valid() && path == folder) return folderFd.get();
    // Dropped before the new open, so that a failure cannot leave a valid handle filed under the
    // wrong folder.
    folderFd.reset();
    const size_t start = path.find_first_not_of('/');
    // Paths with nothing to open below "/" go this way: "/" itself, an empty path or a relative
    // one. For "/data/a", start is 1 and "data/a" is opened below root.
    if (path.empty() || path[0] != '/' || start == std::string_view::npos) {
      auto dir = probe::OpenNoFollow(path, O_PATH | O_DIRECTORY);
      if (!dir) return dir.error();
      folderFd = std::move(*dir);
    } else {
      if (!root.valid()) root = core::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root.valid()) return core::Errno("open", "/", errno);
      auto dir = probe::OpenBeneath(root.get(), path.substr(start), O_PATH | O_DIRECTORY);
      if (!dir) return core::Errno("open", std::string(path), core::ErrnoOf(dir.error()));
      folderFd = std::move(*dir);
    }
    // Recorded last, once the handle for it is in place.
    folder = path;
    return folderFd.get();
  }
};

// Cancellation is checked before each read, so at most one buffer is copied after it. A failed
// read is reported against the source and a failed write against the archive.
core::Error copyWith(core::Context ctx, ByteSink& destination, int source, char* buf) {
  for (;;) {
    if (auto err = ctx.Err()) return err;
    ssize_t n = ::read(source, buf, kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kCodeSourceReadFailed, core::Errno("read", "", errno));
    }
    if (n == 0) return {};
    if (auto err = destination.Write(buf, static_cast<size_t>(n))) return archiveWriteFailed(err);
  }
}

core::Error copyStableWith(core::Context ctx, const std::string& path, ByteSink& destination, CopyState& state) {
  // The file is opened, and looked at again after the read, relative to a
  // handle on its folder: its whole path may be longer than a path given to
  // the kernel may be. No link anywhere on the way, and no waiting on a FIFO
  // swapped in.
  const size_t slash = path.rfind('/');
  // Without a slash, or with one at the end, the path has no separate folder and file name. For
  // "/data/app/x.db" the slash is at 9, so the folder is "/data/app" and the name "x.db".
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return Fail(kCodeSourceFileChanged, core::Errno("open", path, EINVAL));
  }
  const char* name = path.c_str() + slash + 1;
  // For a file directly below the root the part before the slash is empty, so "/" is passed
  // instead.
  auto dir = state.Folder(slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash));
  if (!dir) return Fail(kCodeSourceFileChanged, core::Errno("open", path, core::ErrnoOf(dir.error())));
  core::UniqueFd fd(::openat(*dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A file this service may not read did not change: it cannot be read.
    if (err == EACCES || err == EPERM) return Fail(kCodeSourceReadFailed, core::Errno("open", path, err));
    return Fail(kCodeSourceFileChanged, core::Errno("open", path, err));
  }
  struct stat opened;
  // Asked of the open descriptor, so the answer describes the very file that is read below,
  // whatever the name points to by then.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return Fail(kCodeSourceFileChanged, core::New("source is no longer a regular file"));
  }
  // The bytes go out before the check that follows. When that check fails, the destination already
  // holds them, so the caller has to give up the archive.
  if (auto err = copyWith(ctx, destination, fd.get(), state.buffer.get())) return err;
  struct stat after;
  // Looked up by name again through the same folder handle, which catches both a file swapped for
  // another and one written to during the read.
  if (::fstatat(*dir, name, &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(after.st_mode) ||
      !sameFile(opened, after)) {
    return Fail(kCodeSourceFileChanged, core::New("source changed during read"));
  }
  return {};
}

// The name is checked before CreateEntry, so a refused path adds no entry. Its error goes back as
// it is because zipName has already given it a code.
core::Error writeRegularWith(core::Context ctx, ZipWriter& zw, const probe::ProbePlan& plan, const probe::Entry& entry,
                             CopyState& state) {
  auto name = zipName(entry.Relative, false);
  if (!name) return name.error();
  auto h = headerFromInfo(entry.Info);
  if (!h) return archiveWriteFailed(h.error());
  h->Name = *name;
  h->Method = compressionMethod(entry.Relative);
  if (auto err = zw.CreateEntry(*h)) return archiveWriteFailed(err);
  return copyStableWith(ctx, plan.Absolute(entry), zw, state);
}

}  // namespace

// Borrows source: the descriptor stays open and remains the caller's to close.
core::Error copyContext(core::Context ctx, ByteSink& destination, int source) {
  CopyState state;
  return copyWith(ctx, destination, source, state.buffer.get());
}

// For a single file; a loop over many should share one CopyState through copyStableWith, which
// saves reopening the folder.
core::Error copyStable(core::Context ctx, const std::string& path, ByteSink& destination) {
  CopyState state;
  return copyStableWith(ctx, path, destination, state);
}

core::Error writeDirectory(ZipWriter& zw, const probe::Entry& entry) {
  auto name = zipName(entry.Relative, true);
  if (!name) return name.error();
  auto h = headerFromInfo(entry.Info);
  if (!h) return archiveWriteFailed(h.error());
  h->Name = *name;
  // A folder entry has no content, so there is nothing to compress.
  h->Method = kMethodStore;
  if (auto err = zw.CreateEntry(*h)) return archiveWriteFailed(err);
  return {};
}

core::Error writeRegular(core::Context ctx, ZipWriter& zw, const probe::ProbePlan& plan, const probe::Entry& entry) {
  CopyState state;
  return writeRegularWith(ctx, zw, plan, entry, state);
}

// Copies the live database to copyPath, archives that copy and removes it again. copyPath must
// contain a slash, since its folder is cut off there and created.
core::Error writeSQLite(core::Context ctx, ZipWriter& zw, const probe::ProbePlan& plan, const probe::Entry& entry,
                        const std::string& copyPath, const SQLiteCopyOptions& opts) {
  std::string folder = copyPath.substr(0, copyPath.rfind('/'));
  if (auto err = core::MkdirAll(folder, 0700)) return Fail(kCodeSQLiteSnapshotFailed, err);
  // Set before the copy starts, so a half-written one is removed as well.
  RemoveOnExit removeCopy{copyPath};
  SQLiteCopyOptions copyOpts = opts;
  // opts is shared by all databases of a run, so the expected file is filled in on a local copy. A
  // value set by the caller takes precedence over the probe's.
  if (!copyOpts.Expected) copyOpts.Expected = entry.Info;
  if (auto err = onlineBackup(ctx, plan.Absolute(entry), copyPath, copyOpts)) {
    if (core::As<sqliteBusyTimeoutError>(err)) return Fail(kCodeSQLiteSourceLocked, err);
    // Replaced since the probe, by a restore or a rename: a source that
    // changed, which the run writes again from a new probe.
    if (core::Is(err, ErrSourceReplaced)) return Fail(kCodeSourceFileChanged, err);
    return Fail(kCodeSQLiteSnapshotFailed, err);
  }
  auto name = zipName(entry.Relative, false);
  if (!name) return name.error();
  struct stat st;
  if (::stat(copyPath.c_str(), &st) != 0) return Fail(kCodeSQLiteSnapshotFailed, core::Errno("stat", copyPath, errno));
  // Taken from the finished copy, whose size may differ from that of the live file.
  auto h = FileInfoHeader(st);
  if (!h) return archiveWriteFailed(h.error());
  h->Name = *name;
  h->Method = kMethodDeflate;
  // The copy's own time is the moment of the backup; the entry shows the source's time from the
  // probe.
  h->Modified = entry.Info.ModTime.UnixSeconds();
  if (auto err = zw.CreateEntry(*h)) return archiveWriteFailed(err);
  return copyStable(ctx, copyPath, zw);
}

// Adds an entry from memory, for names the archive makes up itself; the name gets no "appvar/"
// prefix.
core::Error writeBytes(ZipWriter& zw, const std::string& name, std::string_view bytes) {
  if (!safeInternalZipName(name)) return Fail(kCodeArchivePathUnsafe, core::New("unsafe internal archive path"));
  ZipHeader h;
  h.Name = name;
  h.Method = kMethodDeflate;
  if (auto err = zw.CreateEntry(h)) return archiveWriteFailed(err);
  if (auto err = zw.Write(bytes.data(), bytes.size())) return archiveWriteFailed(err);
  return {};
}

core::Error writeInternalFile(core::Context ctx, ZipWriter& zw, const std::string& name, const std::string& path) {
  if (!safeInternalZipName(name)) return Fail(kCodeArchivePathUnsafe, core::New("unsafe internal archive path"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(kCacheUnavailable, core::Errno("stat", path, errno));
  auto h = FileInfoHeader(st);
  if (!h) return archiveWriteFailed(h.error());
  h->Name = name;
  h->Method = kMethodDeflate;
  if (auto err = zw.CreateEntry(*h)) return archiveWriteFailed(err);
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(kCacheUnavailable, core::Errno("open", path, errno));
  // Copied without a check for changes during the read, so the file must be finished beforehand;
  // writeArchive closes the index before it calls this.
  return copyContext(ctx, zw, fd.get());
}

core::Error writeArchive(core::Context ctx, const storage::Store& store, const std::string& partialFolder,
                         const std::string& archivePath, const std::string& workingFolder,
                         const probe::ProbePlan& plan, manifest m, const ArchiveOptions& opts) {
  (void)partialFolder;  // the archive path already lies in it
  // file owns the descriptor throughout, and the writer below gets just its number. It is declared
  // first, so it is destroyed after the writer.
  auto file = store.CreateArchive(archivePath);
  if (!file) return Fail(kCodeStorageWriteFailed, file.error());

  ZipWriter zw(file->get(), ZipOptions{.Threads = opts.DeflateThreads});
  // The central directory of many entries waits on disk, in a file that
  // has no name and so goes with its last handle on every way out. Where
  // the file system cannot make one, it waits in memory.
  core::UniqueFd spool(::open(workingFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (spool.valid()) zw.SpoolCentralDirectory(std::move(spool));
  // Until the archive is complete, every way out closes the writer (its
  // result no longer matters) before the file; the partial archive stays
  // for the caller to discard.
  struct CloseOnExit {
    ZipWriter& zw;
    bool done = false;
    ~CloseOnExit() {
      if (!done) (void)zw.Close();
    }
  } closeWriter{zw};

  // Folders get entries of their own, so empty ones are kept too. They are not listed in the file
  // index.
  for (const auto& d : plan.Directories) {
    if (auto err = writeDirectory(zw, d)) return err;
  }

  std::string indexPath = workingFolder + "/file-index.jsonl";
  RemoveOnExit removeIndex{indexPath};
  // O_EXCL fails if the index already exists. As the names in the working folder are fixed, two
  // runs must not use the same folder at once.
  core::UniqueFd index(::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!index.valid()) return Fail(kCacheUnavailable, core::Errno("open", indexPath, errno));

  // Lines are gathered up to one buffer's worth before they are written:
  // the index never grows in memory, and a write per file would cost as
  // much as the file's own reads.
  std::string pendingLines;
  auto flushLines = [&]() -> core::Error {
    if (auto err = writeAllFd(index.get(), pendingLines, indexPath)) return archiveWriteFailed(err);
    pendingLines.clear();
    return {};
  };
  auto appendLine = [&](const probe::Entry& e, const char* type) -> core::Error {
    auto line = indexLine(e, type);
    if (!line) return archiveWriteFailed(line.error());
    pendingLines += *line;
    // Tested after the line is added: 65500 waiting bytes plus a line of 100 make 65600, which is
    // over 65536 and gets written.
    return pendingLines.size() >= kCopyBuffer ? flushLines() : core::Error{};
  };
  // One state for the whole loop, so the buffer and the last folder's handle are reused from file
  // to file.
  CopyState copies;
  for (const auto& f : plan.Files) {
    if (auto err = writeRegularWith(ctx, zw, plan, f, copies)) return err;
    // Added after the copy has succeeded, so the index does not name a file whose content failed.
    if (auto err = appendLine(f, "file")) return err;
  }
  for (size_t i = 0; i < plan.SQLite.size(); ++i) {
    const auto& db = plan.SQLite[i];
    // The position in the plan makes the name, so two databases with the same file name do not
    // collide. writeSQLite removes each copy before it returns, so they do not pile up on disk.
    std::string copyPath = workingFolder + "/sqlite/" + std::to_string(i) + ".sqlite";
    if (auto err = writeSQLite(ctx, zw, plan, db, copyPath, opts.SQLite)) {
      // The job keeps only its code, and one database fails the whole
      // backup: the line says which one and why. (A source that stayed
      // locked has the engine's own line.)
      if (Code(err) == kCodeSQLiteSnapshotFailed) {
        core::log::Warn("SQLite database not copied",
                        {{"job_id", m.JobID}, {"database", plan.Absolute(db)}, {"error", err.Text()}});
      }
      return err;
    }
    if (auto err = appendLine(db, "sqlite")) return err;
  }
  // Writes the last lines, which had not filled a buffer. Without it the archived index would end
  // early.
  if (auto err = flushLines()) return err;
  if (::fsync(index.get()) != 0) return Fail(kCacheUnavailable, core::Errno("fsync", indexPath, errno));
  // release gives up ownership, so the destructor does not close the same number again. The
  // explicit close lets its error be reported.
  if (::close(index.release()) != 0) return Fail(kCacheUnavailable, core::Errno("close", indexPath, errno));

  if (auto err = writeInternalFile(ctx, zw, "_snapshot/file-index.jsonl", indexPath)) return err;

  std::string warnings;
  try {
    warnings = core::EncodeJSON(nlohmann::ordered_json(plan.Warnings));
  } catch (const std::exception& ex) {
    return archiveWriteFailed(core::New(std::string("encode warnings: ") + ex.what()));
  }
  if (auto err = writeBytes(zw, "_snapshot/warnings.json", warnings)) return err;

  // What the archive cannot know about itself yet.
  m.ArchiveSHA256 = std::string(kDigestPlaceholder);
  m.ArchiveSize = 0;
  m.ZipBytes = 0;
  m.FinishedAt = core::Time();
  m.StoragePath.clear();
  auto encoded = encodeManifest(m, false);
  if (!encoded) return archiveWriteFailed(encoded.error());
  if (auto err = writeBytes(zw, "_snapshot/manifest.json", *encoded)) return err;

  // Set before Close, so that a failing Close is not followed by a second one from the guard.
  closeWriter.done = true;
  if (auto err = zw.Close()) return archiveWriteFailed(err);
  // The order matters: Close writes the last parts of the ZIP, fsync then pushes them to disk, and
  // only after that is the file closed. An error in any of the three fails the backup.
  if (::fsync(file->get()) != 0) return Fail(kCodeStorageWriteFailed, core::Errno("fsync", archivePath, errno));
  if (::close(file->release()) != 0) return Fail(kCodeStorageWriteFailed, core::Errno("close", archivePath, errno));
  return {};
}

}  // namespace backup
