// Export of a snapshot's data into a folder the user can open, and the
// usage figures of the storage area.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/log.h"
#include "core/moment.h"
#include "storage/dirs.h"
#include "storage/store.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

constexpr std::string_view kDataPrefix = "appvar/";

// Copies one entry into a new file made in dir.
core::Error exportFile(ZipReader& zr, uint64_t i, int dir, const std::string& name, const std::string& display) {
  auto entry = zr.OpenEntry(i);
  if (!entry) return entry.error();
  auto out = dirs::CreateFile(dir, name, 0600, display);
  if (!out) return out.error();
  std::vector<char> buf(1 << 16);
  core::Error err;
  for (;;) {
    auto n = (*entry)->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = dirs::WriteAll(out->get(), buf.data(), *n, display))) break;
  }
  core::Error closeEntry = (*entry)->Close();
  int rc = ::close(out->release());
  if (err) return err;
  if (closeEntry) return closeEntry;
  if (rc != 0) return core::Errno("close", display, errno);
  return {};
}

}  // namespace

core::Result<std::string> Store::ExportData(const std::string& folder, const std::string& exportName) const {
  if (auto err = safeSegment(exportName)) return err;
  if (auto archive = resolve(folder + "/snapshot.zip"); !archive) return archive.error();
  if (!exportName.starts_with(kExportPrefix)) return core::New("export name must begin with \"export-\"");
  if (auto err = makeDirectories("_restore_exports")) return err;
  if (auto err = makeDirectories("_partial")) return err;
  std::string relative = "_restore_exports/" + exportName;
  auto destination = resolve(relative);
  if (!destination) return destination.error();
  auto workingAbs = resolve("_partial/" + exportName);
  if (!workingAbs) return workingAbs.error();
  const std::string& working = *workingAbs;
  auto exportsAbs = resolve("_restore_exports");
  if (!exportsAbs) return exportsAbs.error();
  auto exports = openFolder(*exportsAbs, false);
  if (!exports) return exports.error();
  auto partialAbs = resolve("_partial");
  if (!partialAbs) return partialAbs.error();
  auto partial = openFolder(*partialAbs, false);
  if (!partial) return partial.error();
  struct stat st;
  if (::fstatat(exports->get(), exportName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return core::New("export destination already exists");
  }
  if (errno != ENOENT) return core::Errno("lstat", *destination, errno);
  if (auto err = dirs::RemoveTree(partial->get(), exportName, working)) return err;
  if (::mkdirat(partial->get(), exportName.c_str(), 0700) != 0) return core::Errno("mkdir", working, errno);

  // From here on a failure leaves nothing behind.
  bool renamed = false;
  auto run = [&]() -> core::Error {
    core::UniqueFd dest(::openat(partial->get(), exportName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest.valid()) return core::Errno("open", working, errno);
    auto reader = openArchive(folder);
    if (!reader) return reader.error();
    ZipReader& zr = **reader;
    for (uint64_t i = 0; i < zr.Count(); ++i) {
      std::string name = zr.Name(i);
      if (!safeZipPath(name) || zr.IsSymlink(i)) return core::New("unsafe archive entry");
      if (name.compare(0, kDataPrefix.size(), kDataPrefix) != 0 || name == kDataPrefix) continue;
      std::string rel = name.substr(kDataPrefix.size());
      std::string target = working + "/" + rel;
      if (auto err = ensureChild(working, target)) return err;
      auto elements = dirs::Elements(rel);
      if (name.back() == '/') {
        if (auto dir = dirs::OpenDir(dest.get(), elements, true); !dir) return dir.error();
        continue;
      }
      std::string file = elements.back();
      elements.pop_back();
      auto parent = dirs::OpenDir(dest.get(), elements, true);
      if (!parent) return parent.error();
      if (auto err = exportFile(zr, i, parent->get(), file, target)) return err;
      core::Moment("export.file-written");
    }
    // Every file is written and closed. They reach the disk before the
    // export takes its name, so that not even a power cut leaves a half
    // export under it: one flush of the file system instead of one per file.
    if (::syncfs(dest.get()) != 0) return core::Errno("syncfs", working, errno);
    if (dirs::RenameNoReplace(partial->get(), exportName.c_str(), exports->get(), exportName.c_str()) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return core::New("export destination already exists");
      return core::Errno("rename", working, errno);
    }
    renamed = true;
    if (auto err = dirs::Sync(exports->get(), *exportsAbs)) return err;
    return dirs::Sync(partial->get(), *partialAbs);
  };
  if (auto err = run()) {
    if (renamed) {
      (void)dirs::RemoveTree(exports->get(), exportName, *destination);
    } else {
      (void)dirs::RemoveTree(partial->get(), exportName, working);
    }
    return err;
  }
  return relative;
}

namespace {

// Tells once, as a warning, that the figures leave out the entry at path:
// a link, which they never follow, or (with error) what could not be read.
// The figures are asked on every summary request; the same entry is not
// told again.
void tellLeftOut(const std::string& path, const std::string& error = {}) {
  static dirs::Told told;
  if (!told.First(path)) return;
  if (error.empty()) {
    core::log::Warn("storage figures leave out a symbolic link", {{"path", path}});
  } else {
    core::log::Warn("storage figures leave out what cannot be read", {{"path", path}, {"error", error}});
  }
}

// Whether a failure to look at an entry is the entry's own: it is a link,
// it may not be read, it is no folder (any more), it went away. Such an
// entry is left out of the figures. Every other failure is the process's
// or the disk's (no handle or memory left, an I/O error) and says nothing
// of the entry: the figures fail then, rather than come out too small.
bool entrysOwn(const core::Error& err) {
  if (core::Is(err, dirs::ErrSymlink)) return true;
  switch (core::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

// Leaves out the entry at path when err is its own; else err.
core::Error leaveOut(const std::string& path, const core::Error& err) {
  if (!entrysOwn(err)) return err;
  tellLeftOut(path, err.Text());
  return {};
}

// Usage of the storage folder base.
core::Result<storage::Usage> figures(const std::string& base) {
  auto baseDir = dirs::OpenDir(-1, dirs::Elements(base), false);
  if (!baseDir) return baseDir.error();
  storage::Usage u;
  struct statvfs vfs;
  if (::fstatvfs(baseDir->get(), &vfs) != 0) return core::Errno("statfs", base, errno);
  u.AvailableBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);

  // People make links in their documents, this folder included. A link is
  // never followed (it may lead anywhere, up to the whole disk) and never
  // fails the figures: it is left out, as is whatever may not be read.
  dirs::TreeVisitor counter;
  counter.entry = [&u](int, const std::string& item, const struct stat& s, const std::string& shown) -> core::Error {
    if (S_ISLNK(s.st_mode)) {
      tellLeftOut(shown);
    } else if (item == "snapshot.zip") {
      u.ArchiveBytes += s.st_size;
    }
    return {};
  };
  counter.unreadable = leaveOut;
  auto names = dirs::List(baseDir->get(), base);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string display = base + "/" + name;
    struct stat st;
    if (::fstatat(baseDir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      if (auto err = leaveOut(display, core::Errno("lstat", display, errno))) return err;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      tellLeftOut(display);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (name == "_trash" || name == "_partial") {
      // Counted by their entries, whatever each is.
      auto dir = dirs::OpenDir(baseDir->get(), {name}, false);
      auto items = dir ? dirs::List(dir->get(), display) : core::Result<std::vector<std::string>>(dir.error());
      if (!items) {
        if (auto err = leaveOut(display, items.error())) return err;
        continue;
      }
      (name == "_trash" ? u.TrashCount : u.PartialCount) = static_cast<int>(items->size());
      continue;
    }
    // Every file named "snapshot.zip" anywhere below counts.
    if (auto err = dirs::WalkTree(baseDir->get(), name, display, counter)) return err;
  }
  return u;
}

}  // namespace

core::Result<storage::Usage> Store::Usage() const {
  if (base_.empty()) return core::New("tenant storage is not bound");
  auto u = figures(base_);
  // The callers answer a failure without logging it: it is logged here,
  // on every call, so that a failure that comes again is seen again.
  if (!u) core::log::Error("storage figures cannot be computed", {{"error", u.error().Text()}});
  return u;
}

}  // namespace storage
