// Quick and full verification of a committed snapshot.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/encoding.h"
#include "core/log.h"
#include "core/moment.h"
#include "storage/dirs.h"
#include "storage/store.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

constexpr char kSQLiteHeader[] = "SQLite format 3";  // 15 bytes and its NUL make 16
constexpr const char* kInternalManifest = "_snapshot/manifest.json";

core::Error unsafeEntry() { return core::New("unsafe archive entry"); }

core::Error scratchError(core::Error err) {
  if (!err) return err;
  return core::Make<ScratchError>(std::move(err));
}

// The answers of SQLite that come from the file's surroundings, not from
// its content: the copy could not be opened, read, locked or given memory.
// Anything else (a malformed or foreign file included) is the database's.
bool checkDidNotRun(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

// Reads until n bytes or the end.
core::Result<size_t> readFull(ZipEntryReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// Copies (or with out < 0 discards) the rest of the entry. A read failure
// is the archive's, a write failure the scratch folder's.
core::Error drain(ZipEntryReader& r, int out, const std::string& display) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto k = r.Read(buf.data(), buf.size());
    if (!k) return k.error();
    if (*k == 0) return {};
    if (out >= 0) {
      if (auto err = dirs::WriteAll(out, buf.data(), *k, display)) return scratchError(err);
    }
  }
}

// Removes the scratch folder on every way out. A folder that stays is no
// verdict on the archive, and the start-up's sweep takes it; it is told.
struct ScratchGuard {
  int parent;
  std::string name;
  std::string display;
  ~ScratchGuard() {
    if (core::Error err = dirs::RemoveTree(parent, name, display)) {
      core::log::Warn("verification scratch folder was not removed", {{"error", err.Text()}});
    }
  }
};

}  // namespace

core::Error quickCheckSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  auto closeDb = [&] { sqlite3_close_v2(db); };
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    closeDb();
    return scratchError(core::New("open sqlite database: " + msg));
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    closeDb();
    core::Error err = core::New("sqlite quick_check failed: " + msg);
    return checkDidNotRun(rc) ? scratchError(err) : err;
  }
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  std::string answer = text ? reinterpret_cast<const char*>(text) : "";
  sqlite3_finalize(stmt);
  closeDb();
  if (answer != "ok") return core::New("sqlite quick_check: " + answer);
  return {};
}

// Both verifications read the archive through the one handle whose digest
// was checked, so a file swapped in between cannot pass.
core::Result<core::UniqueFd> Store::checkedArchive(const std::string& folder, int64_t size,
                                                   const std::string& digest) const {
  auto archive = resolve(folder + "/snapshot.zip");
  if (!archive) return archive.error();
  auto manifest = resolve(folder + "/manifest.json");
  if (!manifest) return manifest.error();
  {
    auto parent = openParent(*manifest, false);
    if (!parent) return core::Wrap("read manifest", parent.error());
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::Wrap("read manifest", core::Errno("lstat", *manifest, errno));
    }
  }
  if (auto err = ensureWithin(*archive)) return err;
  auto fd = openForReading(*archive);
  if (!fd) return fd.error();
  auto d = dirs::DigestFd(fd->get(), *archive);
  if (!d) return d.error();
  if (d->Size != size || d->SHA256 != digest) return core::New("archive digest mismatch");
  return std::move(*fd);
}

// The archive opened through libzip, its entry names checked.
core::Result<std::unique_ptr<ZipReader>> Store::openVerified(const std::string& folder, int64_t size,
                                                             const std::string& digest) const {
  auto fd = checkedArchive(folder, size, digest);
  if (!fd) return fd.error();
  return openChecked(std::move(*fd));
}

core::Result<std::unique_ptr<ZipReader>> Store::openChecked(core::UniqueFd fd) const {
  auto reader = ZipReader::Open(std::move(fd));
  if (!reader) return core::Wrap("open archive", reader.error());
  bool manifestFound = false;
  for (uint64_t i = 0; i < (*reader)->Count(); ++i) {
    std::string name = (*reader)->Name(i);
    if (!safeZipPath(name)) return unsafeEntry();
    if (name == kInternalManifest) manifestFound = true;
  }
  if (!manifestFound) return core::New("internal manifest is missing");
  return reader;
}

// The names of a plainly laid out archive are read from its central
// directory through a fixed buffer: libzip would keep a few hundred bytes
// per entry, tens of MiB for the largest archives. Any other archive goes
// through libzip as the full verification does.
core::Error Store::QuickVerify(const std::string& folder, int64_t size, const std::string& digest) const {
  auto fd = checkedArchive(folder, size, digest);
  if (!fd) return fd.error();
  switch (CheckEntryNames(fd->get(), kInternalManifest)) {
    case NameCheck::Fine:
      return {};
    case NameCheck::Unsafe:
      return unsafeEntry();
    case NameCheck::NoRequired:
      return core::New("internal manifest is missing");
    case NameCheck::Unknown:
      break;
  }
  return openChecked(std::move(*fd)).err();
}

core::Error Store::FullVerify(const std::string& folder, int64_t size, const std::string& digest) const {
  auto reader = openVerified(folder, size, digest);
  if (!reader) return reader.error();
  ZipReader& zr = **reader;
  // From here until the entries are read, every failure is the scratch
  // folder's.
  if (auto err = makeDirectories("_partial")) return scratchError(err);
  auto partialAbs = resolve("_partial");
  if (!partialAbs) return scratchError(partialAbs.error());
  auto partial = openFolder(*partialAbs, false);
  if (!partial) return scratchError(partial.error());
  std::string name;
  for (int attempt = 0;; ++attempt) {
    auto id = core::RandomBytes(8);
    if (!id) return scratchError(id.error());
    name = std::string(kVerifyPrefix) + core::HexEncode(*id);
    if (::mkdirat(partial->get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 8) return scratchError(core::Errno("mkdir", *partialAbs + "/" + name, errno));
  }
  std::string scratchAbs = *partialAbs + "/" + name;
  ScratchGuard guard{partial->get(), name, scratchAbs};
  core::UniqueFd scratch(::openat(partial->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!scratch.valid()) return scratchError(core::Errno("open", scratchAbs, errno));

  for (uint64_t i = 0; i < zr.Count(); ++i) {
    std::string entryName = zr.Name(i);
    if (!safeZipPath(entryName) || zr.IsSymlink(i)) return unsafeEntry();
    if (entryName.back() == '/') continue;
    auto entry = zr.OpenEntry(i);
    if (!entry) return entry.error();
    char head[16];
    auto got = readFull(**entry, head, sizeof head);
    if (!got) return got.error();
    core::Error err;
    if (*got == 16 && std::memcmp(head, kSQLiteHeader, 16) == 0) {
      std::string copyName = std::to_string(i) + ".sqlite";
      std::string copyAbs = scratchAbs + "/" + copyName;
      auto out = dirs::CreateFile(scratch.get(), copyName, 0600, copyAbs);
      if (!out) return scratchError(out.error());
      err = scratchError(dirs::WriteAll(out->get(), head, 16, copyAbs));
      if (!err) err = drain(**entry, out->get(), copyAbs);
      if (::close(out->release()) != 0 && !err) err = scratchError(core::Errno("close", copyAbs, errno));
      if (!err) err = (*entry)->Close();
      if (err) return err;
      core::Moment("verify.database-copied");
      if (auto qc = quickCheckSQLite(copyAbs)) return qc;
      continue;
    }
    err = drain(**entry, -1, entryName);
    core::Error closeErr = (*entry)->Close();
    if (err) return err;
    if (closeErr) return closeErr;
  }
  return {};
}

}  // namespace storage
