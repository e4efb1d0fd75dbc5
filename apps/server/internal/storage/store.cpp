#include "storage/store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/log.h"
#include "core/moment.h"
#include "storage/dirs.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

const core::Error ErrNotBound = core::Sentinel("tenant storage is not bound");

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return s.substr(b, e - b + 1);
}

std::string joinPath(const std::string& a, const std::string& b) { return cleanPath(a + "/" + b); }

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

core::Result<Store> Store::New(const std::string& documentsFolder) {
  if (trimSpace(documentsFolder).empty()) return core::New("document root is required");
  std::string path = cleanPath(documentsFolder);
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return core::Wrap("resolve document root", core::Errno("getwd", "", errno));
    path = joinPath(cwd, path);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::New("private document root is unavailable");
    return core::Wrap("inspect document root", core::Errno("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::New("private document root is not a safe directory");
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    return core::Wrap("resolve document root", core::Errno("realpath", path, errno));
  }
  return Store(resolved, "");
}

core::Result<Store> Store::ForTenant(const std::string& tenantID) const {
  if (root_.empty()) return core::New("document root is not configured");
  if (safeSegment(trimSpace(tenantID))) return core::New("tenant UID is not a safe storage segment");
  if (auto err = ensureRootSafe()) return err;
  std::string base = joinPath(root_, kStorageFolder);
  if (auto err = ensureDirectory(base, 0700)) return core::Wrap("create backup storage root", err);
  Store bound(root_, base);
  if (auto err = bound.ensureWithin(base)) return err;
  return bound;
}

core::Error Store::ensureRootSafe() const {
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) {
    return core::Wrap("inspect document root", core::Errno("lstat", root_, errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::New("private document root is not a safe directory");
  return {};
}

core::Error ensureDirectory(const std::string& folder, mode_t mode) {
  auto elements = dirs::Elements(cleanPath(folder));
  if (elements.empty()) return core::New("storage directory is not a safe directory");
  std::vector<std::string> parents(elements.begin(), elements.end() - 1);
  auto parent = dirs::OpenDir(-1, parents, true, mode);
  if (!parent) return parent.error();
  const std::string& name = elements.back();
  if (::mkdirat(parent->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Errno("mkdir", folder, errno);
  }
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Errno("lstat", folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) return core::New("storage directory is not a safe directory");
  return {};
}

core::Result<std::string> Store::resolve(const std::string& relative) const {
  if (!safeRelative(relative)) return core::New("unsafe storage relative path");
  if (base_.empty()) return ErrNotBound;
  std::string abs = base_ + "/" + relative;
  if (auto err = ensureWithin(abs)) return err;
  return abs;
}

core::Error Store::ensureWithin(const std::string& absolute) const {
  if (base_.empty()) return ErrNotBound;
  auto rel = relativePath(base_, absolute);
  if (!rel || *rel == ".." || startsWith(*rel, "../") || startsWith(*rel, "/")) {
    return core::New("storage path escapes document root");
  }
  // The folders on the way must be real; the last element is the caller's
  // to judge (some operations name a link there in their own words), and
  // every use opens it with O_NOFOLLOW.
  std::string prefix = base_;
  auto elements = dirs::Elements(*rel);
  if (!elements.empty()) elements.pop_back();
  for (const std::string& e : elements) {
    prefix += "/" + e;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return core::Errno("lstat", prefix, errno);
    }
    if (S_ISLNK(st.st_mode)) return dirs::ErrSymlink;
  }
  return {};
}

core::Error Store::makeDirectories(const std::string& relative) const {
  auto abs = resolve(relative);
  if (!abs) return abs.error();
  if (auto err = ensureWithin(*abs)) return err;
  if (auto dir = openFolder(*abs, true); !dir) return core::Wrap("create storage directory", dir.error());
  return ensureWithin(*abs);
}

core::Result<core::UniqueFd> Store::openFolder(const std::string& absolute, bool create) const {
  auto rel = relativePath(base_, absolute);
  if (!rel) return rel.error();
  auto baseFd = dirs::OpenDir(-1, dirs::Elements(base_), false);
  if (!baseFd) return baseFd.error();
  return dirs::OpenDir(baseFd->get(), dirs::Elements(*rel), create);
}

core::Result<Store::Parent> Store::openParent(const std::string& absolute, bool create) const {
  auto rel = relativePath(base_, absolute);
  if (!rel) return rel.error();
  auto elements = dirs::Elements(*rel);
  if (elements.empty()) return core::New("storage path names no file");
  std::string name = elements.back();
  elements.pop_back();
  auto baseFd = dirs::OpenDir(-1, dirs::Elements(base_), false);
  if (!baseFd) return baseFd.error();
  auto dir = dirs::OpenDir(baseFd->get(), elements, create);
  if (!dir) return dir.error();
  return Parent{std::move(*dir), std::move(name)};
}

core::Result<core::UniqueFd> Store::openForReading(const std::string& absolute) const {
  auto parent = openParent(absolute, false);
  if (!parent) return parent.error();
  core::UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::Errno("open", absolute, errno);
  return fd;
}

core::Result<ArchiveLocation> Store::CreatePartial(const std::string& jobID) const {
  if (auto err = safeSegment(jobID)) return err;
  std::string folder = "_partial/" + jobID;
  if (auto err = makeDirectories(folder)) return err;
  auto archive = resolve(folder + "/snapshot.zip");
  if (!archive) return archive.error();
  return ArchiveLocation{folder, *archive};
}

core::Result<core::UniqueFd> Store::CreateArchive(const std::string& archivePath) const {
  if (auto err = ensureWithin(archivePath)) return err;
  auto parent = openParent(archivePath, false);
  if (!parent) return parent.error();
  return dirs::CreateFile(parent->dir.get(), parent->name, 0600, archivePath);
}

core::Error Store::DiscardArchive(const std::string& archivePath) const {
  if (auto err = ensureWithin(archivePath)) return err;
  auto parent = openParent(archivePath, false);
  if (!parent) {
    // No folder, no archive.
    if (core::ErrnoOf(parent.error()) == ENOENT) return {};
    return parent.error();
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return core::Errno("remove", archivePath, errno);
  }
  return {};
}

core::Error Store::SyncArchive(const std::string& archivePath) const {
  if (auto err = ensureWithin(archivePath)) return err;
  auto fd = openForReading(archivePath);
  if (!fd) return fd.error();
  return dirs::Sync(fd->get(), archivePath);
}

core::Result<DigestResult> dirs::DigestFd(int fd, const std::string& display) {
  // Reads of 1 MiB, into a buffer never zero-filled, and read-ahead widened
  // for a front-to-back read: the hash is then nearly all the pass costs.
  // The advice is a hint only; a file it does not apply to reads the same.
  constexpr size_t kChunk = 1 << 20;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  core::Sha256 sha;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errno("read", display, errno);
    }
    if (n == 0) break;
    sha.Update(buf.get(), static_cast<size_t>(n));
    total += n;
  }
  return DigestResult{total, sha.FinishHex()};
}

core::Result<DigestResult> Store::Digest(const std::string& path) const {
  if (auto err = ensureWithin(path)) return err;
  auto fd = openForReading(path);
  if (!fd) return fd.error();
  return dirs::DigestFd(fd->get(), path);
}

core::Result<ArchiveLocation> Store::CommitArchive(const std::string& partialArchive, const std::string& stamp,
                                                   const std::string& deployID, const std::string& suffix) const {
  for (const std::string* s : {&stamp, &deployID, &suffix}) {
    if (auto err = safeSegment(*s)) return err;
  }
  if (auto err = ensureWithin(partialArchive)) return err;
  if (auto first = resolve(deployID + "/" + stamp); !first) return first.error();
  if (auto err = makeDirectories(deployID)) return err;
  auto deployAbs = resolve(deployID);
  if (!deployAbs) return deployAbs.error();
  auto deployDir = openFolder(*deployAbs, false);
  if (!deployDir) return core::Wrap("commit archive", deployDir.error());

  // The snapshot folder is created exclusively, so whatever already exists
  // under either name (an earlier snapshot, a user's folder) is never
  // touched or reused.
  std::string name = stamp;
  if (::mkdirat(deployDir->get(), name.c_str(), 0700) != 0) {
    if (errno != EEXIST) return core::Wrap("commit archive", core::Errno("mkdir", *deployAbs + "/" + name, errno));
    name = stamp + "-" + suffix;
    if (::mkdirat(deployDir->get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) return core::New("commit archive: snapshot folders " + stamp + " and " + name + " already exist");
      return core::Wrap("commit archive", core::Errno("mkdir", *deployAbs + "/" + name, errno));
    }
  }
  std::string folder = deployID + "/" + name;
  auto removeFolder = [&] { (void)dirs::RemoveTree(deployDir->get(), name, folder); };

  auto target = resolve(folder + "/snapshot.zip");
  if (!target) {
    removeFolder();
    return target.error();
  }
  core::UniqueFd folderDir(::openat(deployDir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderDir.valid()) {
    auto err = core::Errno("open", folder, errno);
    removeFolder();
    return core::Wrap("commit archive", err);
  }
  auto source = openParent(partialArchive, false);
  if (!source) {
    removeFolder();
    return core::Wrap("commit archive", source.error());
  }
  if (dirs::RenameNoReplace(source->dir.get(), source->name.c_str(), folderDir.get(), "snapshot.zip") != 0) {
    auto err = core::Errno("rename", partialArchive, errno);
    removeFolder();
    return core::Wrap("commit archive", err);
  }

  // The rename is durable only once every folder whose entries changed is
  // flushed: the new snapshot folder, its deploy folder (new entry), the
  // storage folder (the deploy folder may be new) and the partial folder.
  auto baseDir = dirs::OpenDir(-1, dirs::Elements(base_), false);
  core::Error err = baseDir ? core::Error() : baseDir.error();
  if (!err) err = dirs::Sync(folderDir.get(), folder);
  if (!err) err = dirs::Sync(deployDir->get(), deployID);
  if (!err) err = dirs::Sync(baseDir->get(), base_);
  if (!err) err = dirs::Sync(source->dir.get(), partialArchive);
  if (err) {
    // No record will point at a snapshot whose commit failed.
    removeFolder();
    return core::Wrap("commit archive", err);
  }
  return ArchiveLocation{folder, *target};
}

core::Error Store::WriteManifest(const std::string& folder, const std::string& archivePath,
                                 std::string_view bytes) const {
  auto absFolder = resolve(folder);
  if (!absFolder) return absFolder.error();
  if (auto err = ensureWithin(archivePath)) return err;
  std::string tmp = *absFolder + "/.manifest.json.tmp";
  if (auto err = ensureWithin(tmp)) return err;
  auto dir = openFolder(*absFolder, false);
  if (!dir) return core::Wrap("create manifest", dir.error());
  auto fd = dirs::CreateFile(dir->get(), ".manifest.json.tmp", 0600, tmp);
  if (!fd) return core::Wrap("create manifest", fd.error());

  core::Error err = dirs::WriteAll(fd->get(), bytes.data(), bytes.size(), tmp);
  if (!err) err = dirs::Sync(fd->get(), tmp);
  int closeRc = ::close(fd->release());
  int closeErr = errno;
  if (err || closeRc != 0) {
    ::unlinkat(dir->get(), ".manifest.json.tmp", 0);
    if (err) return core::Wrap("write manifest", err);
    return core::Wrap("close manifest", core::Errno("close", tmp, closeErr));
  }
  if (::renameat(dir->get(), ".manifest.json.tmp", dir->get(), "manifest.json") != 0) {
    return core::Wrap("commit manifest", core::Errno("rename", tmp, errno));
  }
  return dirs::Sync(dir->get(), *absFolder);
}

namespace {

// A manifest larger than this is no manifest of ours.
constexpr size_t kManifestLimit = 1 << 20;

// The whole regular file open in fd, up to the manifest limit.
std::optional<std::string> readManifestText(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kManifestLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return std::nullopt;
  return text;
}

// The "_snapshot/manifest.json" entry of the folder's "snapshot.zip".
std::optional<std::string> internalManifestText(int folder) {
  core::UniqueFd fd(::openat(folder, "snapshot.zip", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto reader = ZipReader::Open(std::move(fd));
  if (!reader) return std::nullopt;
  for (uint64_t i = 0; i < (*reader)->Count(); ++i) {
    if ((*reader)->Name(i) != "_snapshot/manifest.json") continue;
    auto entry = (*reader)->OpenEntry(i);
    if (!entry) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
      auto n = (*entry)->Read(buf, sizeof buf);
      if (!n) return std::nullopt;
      if (*n == 0) return text;
      if (text.size() + *n > kManifestLimit) return std::nullopt;
      text.append(buf, *n);
    }
  }
  return std::nullopt;
}

// What a manifest's text says of its snapshot; false when it names no job.
bool readManifestFacts(const std::string& text, JobFolder* out) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto textOf = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out->JobID = textOf("job_id");
  if (out->JobID.empty()) return false;
  out->DeployID = textOf("deploy_id");
  out->StoragePath = textOf("storage_path");
  if (auto captured = core::ParseTime(textOf("captured_at"))) out->CapturedAt = *captured;
  return true;
}

// The files a run puts into its snapshot folder.
bool runFile(const std::string& name) {
  return name == "snapshot.zip" || name == "manifest.json" || name == ".manifest.json.tmp";
}

// What a folder holds, told apart from what a run writes into it.
struct folderFiles {
  bool archive = false;  // a regular "snapshot.zip"
  bool others = false;   // anything but the run's files as regular files
};

core::Result<folderFiles> listFolderFiles(int folder, const std::string& display) {
  auto names = dirs::List(folder, display);
  if (!names) return names.error();
  folderFiles out;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: not there. Any other failure tells nothing
      // of what the entry is.
      if (errno == ENOENT) continue;
      return core::Errno("lstat", display + "/" + name, errno);
    }
    // A run writes regular files only: a folder under one of their names
    // holds what a person put there.
    if (!S_ISREG(st.st_mode) || !runFile(name)) {
      out.others = true;
    } else if (name == "snapshot.zip") {
      out.archive = true;
    }
  }
  return out;
}

// The snapshot folder open in folder as its manifest describes it; false
// when no manifest of it names a job.
bool readFolderFacts(int folder, const std::string& display, JobFolder* out) {
  core::UniqueFd fd(::openat(folder, "manifest.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::optional<std::string> text;
  if (fd.valid()) {
    text = readManifestText(fd.get());
  } else if (errno == ENOENT) {
    // Killed between the commit of the archive and the manifest beside it,
    // a run left a folder that only its archive's own manifest names.
    text = internalManifestText(folder);
    out->ArchiveManifestOnly = true;
  }
  if (!text || !readManifestFacts(*text, out)) return false;

  struct stat st;
  if (::fstat(folder, &st) != 0) return false;
  out->Identity = FolderIdentity{st.st_dev, st.st_ino};
  auto files = listFolderFiles(folder, display);
  if (!files) return false;
  out->RunFilesOnly = files->archive && !files->others;
  return true;
}

// The storage area's own folders beside the deploy ids' folders.
bool systemFolder(const std::string& name) {
  return name == "_partial" || name == "_restore_exports" || name == "_trash";
}

// In a job's partial folder: snapshot folders on their way out, and those
// that are not to go, which no removal takes. A folder on its way out is
// named removed-{name}@{device}-{inode}, after the folder that was judged:
// the rename that takes it out of the tree records which one that was, so
// that after a kill the folder found under the name can be told from one
// a person put there. No snapshot folder name holds "@", and the identity
// is read after the last one.
constexpr std::string_view kRemovedPrefix = "removed-";
constexpr std::string_view kKeptPrefix = "kept-";

std::string movedName(const std::string& name, const FolderIdentity& judged) {
  return std::string(kRemovedPrefix) + name + "@" + std::to_string(static_cast<uint64_t>(judged.Device)) + "-" +
         std::to_string(static_cast<uint64_t>(judged.Inode));
}

// A whole decimal number without a sign or leading zeros.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A removed-* entry: the snapshot folder's name and the identity of the
// folder judged, which one moved by an older version (removed-{name}) does
// not have.
struct movedFolder {
  std::string name;
  std::optional<FolderIdentity> judged;
};

movedFolder parseMoved(const std::string& entry) {
  const std::string rest = entry.substr(kRemovedPrefix.size());
  const size_t at = rest.rfind('@');
  if (at == std::string::npos || at == 0) return {rest, std::nullopt};
  const std::string_view identity = std::string_view(rest).substr(at + 1);
  const size_t dash = identity.find('-');
  if (dash == std::string_view::npos) return {rest, std::nullopt};
  auto device = decimal(identity.substr(0, dash));
  auto inode = decimal(identity.substr(dash + 1));
  if (!device || !inode) return {rest, std::nullopt};
  return {rest.substr(0, at), FolderIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)}};
}

// Renames the entry moved in partial to kept-{name} (with a number after
// it when that is taken); returns its path.
core::Result<std::string> keepAside(int partial, const std::string& moved, const std::string& name,
                                    const std::string& partialDisplay) {
  for (int n = 1; n <= 100; ++n) {
    const std::string kept = std::string(kKeptPrefix) + name + (n == 1 ? "" : "-" + std::to_string(n));
    if (dirs::RenameNoReplace(partial, moved.c_str(), partial, kept.c_str()) == 0) return partialDisplay + "/" + kept;
    if (errno != EEXIST && errno != ENOTEMPTY) return core::Errno("rename", partialDisplay + "/" + moved, errno);
  }
  return core::New("no name is free to keep " + partialDisplay + "/" + moved);
}

// keepAside, told in the log: where the folder went and why, or, once for
// the folder, that it stays where it is (the removal fails on every pass
// until a name is free).
core::Error keepAsideAndTell(int partial, const std::string& moved, const std::string& name,
                             const std::string& partialDisplay, std::string_view why) {
  auto kept = keepAside(partial, moved, name, partialDisplay);
  if (!kept) {
    const std::string display = partialDisplay + "/" + moved;
    static dirs::Told told;
    if (told.First(display)) {
      core::log::Warn("folder not kept aside: it stays where it is, and its removal fails until it can be",
                      {{"folder", display}, {"why", why}, {"error", kept.error().Text()}});
    }
    return kept.error();
  }
  core::log::Warn(std::string("folder kept aside: ") + std::string(why), {{"folder", *kept}});
  return {};
}

// Removes the run's files, by their names and as regular files only, from
// the folder open in folder, then the folder moved in partial if that has
// left it empty. A folder that holds anything else (put there while it was
// removed, through a handle open on it) stays: false. A folder a person
// can write into is never removed with what it holds.
core::Result<bool> removeRunFolder(int partial, const std::string& moved, int folder, const std::string& display) {
  core::Moment("storage.snapshot-folder-checked");
  for (const char* name : {"snapshot.zip", "manifest.json", ".manifest.json.tmp"}) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return core::Errno("lstat", display + "/" + name, errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return core::Errno("remove", display + "/" + name, errno);
  }
  if (::unlinkat(partial, moved.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  return core::Errno("remove", display, errno);
}

// Finishes the removal of the removed-* entry moved in partial that a kill
// cut short: what is left of the run's folder judged (its files, some of
// them or none) goes. A folder that is not the one judged, or that holds
// anything else, is kept aside (true), told in the log: a person's, moved
// by a removal killed before it looked again, or put under the name just
// before the move. One moved by an older version, whose name does not say
// which folder was judged, cannot be told from such a one and is kept too.
// A folder that cannot be looked at is left for the next pass (an error).
core::Result<bool> finishRemoval(int partial, const std::string& moved, const std::string& partialDisplay) {
  const std::string display = partialDisplay + "/" + moved;
  core::UniqueFd fd(::openat(partial, moved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    if (errno != ENOTDIR && errno != ELOOP) return core::Errno("open", display, errno);
    if (auto err = dirs::RemoveTree(partial, moved, display)) return err;
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Errno("fstat", display, errno);
  const movedFolder m = parseMoved(moved);
  std::string_view why;
  if (!m.judged) {
    why = "an older version moved it, and its name does not say which folder was judged";
  } else if (!(FolderIdentity{st.st_dev, st.st_ino} == *m.judged)) {
    why = "it is not the folder that was judged";
  } else {
    auto files = listFolderFiles(fd.get(), display);
    if (!files) return files.error();
    if (files->others) {
      why = "it holds more than a run's files";
    } else {
      auto removed = removeRunFolder(partial, moved, fd.get(), display);
      if (!removed) return removed.error();
      if (*removed) return false;
      why = "something was put into it while it was removed";
    }
  }
  if (auto err = keepAsideAndTell(partial, moved, m.name, partialDisplay, why)) return err;
  return true;
}

}  // namespace

core::Error Store::DiscardSnapshotFolder(const std::string& folder, const std::string& jobID,
                                         const FolderIdentity* expected) const {
  if (auto err = safeSegment(jobID)) return err;
  auto elements = dirs::Elements(folder);
  if (elements.size() != 2 || !safeRelative(folder)) return core::New("unsafe storage relative path");
  const std::string& name = elements[1];
  auto abs = resolve(folder);
  if (!abs) return abs.error();
  auto parent = openParent(*abs, false);
  if (!parent) return core::ErrnoOf(parent.error()) == ENOENT ? core::Error() : parent.error();
  struct stat st;
  if (::fstatat(parent->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::Errno("lstat", *abs, errno);
  }
  if (!S_ISDIR(st.st_mode)) return core::New("storage target is not a snapshot folder");

  const std::string partial = "_partial/" + jobID;
  if (auto err = makeDirectories(partial)) return err;
  auto partialAbs = resolve(partial);
  if (!partialAbs) return partialAbs.error();
  auto trash = openFolder(*partialAbs, false);
  if (!trash) return trash.error();
  // The name of the move holds the identity of the folder judged, which is
  // still in the tree: whatever takes the name already is another folder
  // (a person's), which finishRemoval keeps aside.
  const FolderIdentity judged = expected ? *expected : FolderIdentity{st.st_dev, st.st_ino};
  const std::string moved = movedName(name, judged);
  const std::string movedDisplay = *partialAbs + "/" + moved;
  core::Moment("storage.snapshot-folder-moving");
  if (dirs::RenameNoReplace(parent->dir.get(), name.c_str(), trash->get(), moved.c_str()) != 0) {
    if (errno == ENOENT) return {};
    if (errno != EEXIST) return core::Errno("rename", *abs, errno);
    if (auto finished = finishRemoval(trash->get(), moved, *partialAbs); !finished) return finished.error();
    if (dirs::RenameNoReplace(parent->dir.get(), name.c_str(), trash->get(), moved.c_str()) != 0) {
      return errno == ENOENT ? core::Error() : core::Errno("rename", *abs, errno);
    }
  }
  core::Moment("storage.snapshot-folder-moved");

  // Judged through its handle, moved by its name: only the folder that was
  // judged goes, and only with nothing in it but the run's files. Out of
  // the tree now, it is looked at again, so that a file a person put into
  // it after the judgement is seen.
  core::Error doubt;
  core::UniqueFd movedFd(::openat(trash->get(), moved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!movedFd.valid() || ::fstat(movedFd.get(), &st) != 0) {
    doubt = core::Errno("open", movedDisplay, errno);
  } else if (expected && !(FolderIdentity{st.st_dev, st.st_ino} == *expected)) {
    doubt = ErrFolderReplaced;
  } else if (auto files = listFolderFiles(movedFd.get(), movedDisplay); !files) {
    doubt = files.error();
  } else if (!files->archive || files->others) {
    doubt = ErrFolderChanged;
  }
  if (!doubt) {
    // A program with the folder open (a shell in it, a sync client) may
    // still write into it: what it wrote after that look stays.
    auto removed = removeRunFolder(trash->get(), moved, movedFd.get(), movedDisplay);
    if (!removed) return removed.error();
    if (*removed) return {};
    return keepAsideAndTell(trash->get(), moved, name, *partialAbs, "something was put into it while it was removed");
  }

  if (dirs::RenameNoReplace(trash->get(), moved.c_str(), parent->dir.get(), name.c_str()) == 0) return doubt;
  // Not put back (its name taken again meanwhile, say): it stays out of
  // the tree under a name that no removal takes, and the error says where.
  const core::Error putBack = core::Errno("rename", movedDisplay, errno);
  auto kept = keepAside(trash->get(), moved, name, *partialAbs);
  const std::string where = kept ? "kept at " + *kept : "left at " + movedDisplay + " (" + kept.error().Text() + ")";
  return core::WithText(doubt.Text() + "; not put back (" + putBack.Text() + "), " + where, doubt);
}

core::Error Store::RemovePartial(const std::string& jobID) const {
  if (auto err = safeSegment(jobID)) return err;
  auto abs = resolve("_partial/" + jobID);
  if (!abs) return abs.error();
  auto parent = openParent(*abs, false);
  if (!parent) return core::ErrnoOf(parent.error()) == ENOENT ? core::Error() : parent.error();
  core::UniqueFd dir(::openat(parent->dir.get(), jobID.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return core::Errno("open", *abs, errno);
    // Not a folder: the generic removal says what it is.
    return RemoveDirectory("_partial/" + jobID);
  }
  auto names = dirs::List(dir.get(), *abs);
  if (!names) return names.error();
  bool kept = false;
  for (const std::string& name : *names) {
    if (name.starts_with(kKeptPrefix)) {
      kept = true;
    } else if (name.starts_with(kRemovedPrefix)) {
      auto keptNow = finishRemoval(dir.get(), name, *abs);
      if (!keptNow) return keptNow.error();
      kept = kept || *keptNow;
    } else if (auto err = dirs::RemoveTree(dir.get(), name, *abs + "/" + name)) {
      return err;
    }
  }
  if (kept) return {};
  if (::unlinkat(parent->dir.get(), jobID.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return core::Errno("remove", *abs, errno);
  }
  return {};
}

core::Result<std::vector<JobFolder>> Store::UnrecordedFolders(const std::string& deployID,
                                                              const std::set<std::string>& held) const {
  std::vector<std::string> deploys;
  if (!deployID.empty()) {
    if (auto err = safeSegment(deployID)) return err;
    deploys.push_back(deployID);
  } else {
    if (base_.empty()) return ErrNotBound;
    auto baseDir = dirs::OpenDir(-1, dirs::Elements(base_), false);
    if (!baseDir) return baseDir.error();
    auto names = dirs::List(baseDir->get(), base_);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      struct stat st;
      // Links and files are nothing of ours; the usage figures leave them out.
      if (systemFolder(name) || ::fstatat(baseDir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      deploys.push_back(name);
    }
  }
  std::vector<JobFolder> out;
  for (const std::string& deploy : deploys) {
    auto abs = resolve(deploy);
    if (!abs) return abs.error();
    auto dir = dirs::OpenDir(-1, dirs::Elements(*abs), false);
    if (!dir) {
      if (core::ErrnoOf(dir.error()) == ENOENT) continue;
      return dir.error();
    }
    auto names = dirs::List(dir->get(), *abs);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      std::string folder = deploy + "/" + name;
      if (held.count(folder) != 0) continue;
      core::UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) continue;
      JobFolder f;
      if (!readFolderFacts(fd.get(), *abs + "/" + name, &f)) continue;
      f.Folder = std::move(folder);
      out.push_back(std::move(f));
    }
  }
  return out;
}

core::Result<std::vector<std::string>> Store::PartialFolders() const {
  auto abs = resolve("_partial");
  if (!abs) return abs.error();
  auto dir = openFolder(*abs, false);
  if (!dir) {
    if (core::ErrnoOf(dir.error()) == ENOENT) return std::vector<std::string>{};
    return dir.error();
  }
  return dirs::List(dir->get(), *abs);
}

core::Error Store::RemoveStaleScratch(const std::function<bool(const std::string& name)>& running) const {
  auto abs = resolve("_partial");
  if (!abs) return abs.error();
  auto dir = openFolder(*abs, false);
  if (!dir) return core::ErrnoOf(dir.error()) == ENOENT ? core::Error() : dir.error();
  auto names = dirs::List(dir->get(), *abs);
  if (!names) return names.error();
  core::Error first;
  for (const std::string& name : *names) {
    if (!name.starts_with(kExportPrefix) && !name.starts_with(kVerifyPrefix)) continue;
    if (running && running(name)) continue;
    core::Error err = dirs::RemoveTree(dir->get(), name, *abs + "/" + name);
    if (err && !first) first = err;
  }
  return first;
}

core::Error Store::RemoveDirectory(const std::string& relative) const {
  auto abs = resolve(relative);
  if (!abs) return abs.error();
  if (auto err = ensureWithin(*abs)) return err;
  auto parent = openParent(*abs, false);
  if (!parent) {
    if (core::ErrnoOf(parent.error()) == ENOENT) return {};
    return parent.error();
  }
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::Errno("lstat", *abs, errno);
  }
  if (S_ISLNK(st.st_mode)) return core::New("storage target is a symbolic link");
  return dirs::RemoveTree(parent->dir.get(), parent->name, *abs);
}

std::string Store::LocationStatus(const std::string& folder) const {
  auto abs = resolve(folder);
  if (!abs) return "INACCESSIBLE";
  struct stat st;
  if (::lstat(abs->c_str(), &st) != 0) return errno == ENOENT ? "MISSING" : "INACCESSIBLE";
  if (S_ISDIR(st.st_mode)) return "AVAILABLE";
  return "INACCESSIBLE";
}

}  // namespace storage
