// Quick and full verification of a committed snapshot.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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
core::Error missingManifest() { return core::New("internal manifest is missing"); }
core::Error folderWithData() { return core::New("archive folder entry holds data"); }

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

// An entry read no further than the size its headers declare: past it,
// one byte is asked for only to see that the data ends there. Data that
// ends before it or goes on after it is the archive's fault.
class declaredEntry {
 public:
  declaredEntry(ZipEntryReader& r, uint64_t size) : r_(r), left_(size) {}

  // Bytes read; 0 at the end, once the end was found where it is declared.
  core::Result<size_t> Read(char* buf, size_t n) {
    if (left_ == 0) {
      char probe;
      auto k = r_.Read(&probe, 1);
      if (!k) return k.error();
      if (*k != 0) return EntrySizeMismatch();
      return size_t{0};
    }
    auto k = r_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!k) return k.error();
    if (*k == 0) return EntrySizeMismatch();
    left_ -= *k;
    return k;
  }

 private:
  ZipEntryReader& r_;
  uint64_t left_;
};

// Reads until n bytes or the end.
core::Result<size_t> readFull(declaredEntry& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// Reads the rest of the entry, writing it into out (when out >= 0) until a
// write fails: that failure goes into *writeErr, and the rest is read all
// the same, so that its checks still judge the archive. The error returned
// is the read's.
core::Error copyRest(declaredEntry& r, int out, const std::string& display, core::Error* writeErr) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto k = r.Read(buf.data(), buf.size());
    if (!k) return k.error();
    if (*k == 0) return {};
    if (out >= 0 && !*writeErr) *writeErr = dirs::WriteAll(out, buf.data(), *k, display);
  }
}

// The scratch folder of one full verification, a new verify-{random} in
// _partial. It is removed with everything in it when this ends; a folder
// that stays is no verdict on the archive, and the start-up's sweep takes
// it; it is told.
class scratchFolder {
 public:
  static core::Result<std::unique_ptr<scratchFolder>> Make(core::UniqueFd partial, const std::string& partialAbs) {
    std::string name;
    for (int attempt = 0;; ++attempt) {
      auto id = core::RandomBytes(8);
      if (!id) return id.error();
      name = std::string(kVerifyPrefix) + core::HexEncode(*id);
      if (::mkdirat(partial.get(), name.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt > 8) return core::Errno("mkdir", partialAbs + "/" + name, errno);
    }
    std::unique_ptr<scratchFolder> s(new scratchFolder(std::move(partial), name, partialAbs + "/" + name));
    s->dir_ = core::UniqueFd(::openat(s->partial_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s->dir_.valid()) return core::Errno("open", s->path_, errno);
    return s;
  }
  ~scratchFolder() {
    dir_.reset();
    if (core::Error err = dirs::RemoveTree(partial_.get(), name_, path_)) {
      core::log::Warn("verification scratch folder was not removed", {{"error", err.Text()}});
    }
  }
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;

  int fd() const { return dir_.get(); }
  const std::string& path() const { return path_; }

 private:
  scratchFolder(core::UniqueFd partial, std::string name, std::string path)
      : partial_(std::move(partial)), name_(std::move(name)), path_(std::move(path)) {}
  core::UniqueFd partial_;
  std::string name_;
  std::string path_;
  core::UniqueFd dir_;
};

// Reads every entry of the archive for the full verification. A fault of
// the archive ends it: check returns it. A failure that is not the
// archive's (the scratch folder's, or the process's) is kept, and the
// reading goes on, so that the rest of the archive is still judged; it is
// the answer only when nothing else is found.
class entryChecker {
 public:
  // scratch may be null: the folder could not be made (noVerdict says why).
  entryChecker(const ZipReader& zr, const scratchFolder* scratch, core::Error scratchErr)
      : zr_(zr), scratch_(scratch), noVerdict_(std::move(scratchErr)) {}

  // rec is the entry's central record when the archive is laid out
  // plainly (its headers are then compared here), else null.
  core::Error check(uint64_t i, const ZipEntryFacts& facts, const CentralRecord* rec) {
    const std::string name = zr_.Name(i);
    if (!safeZipPath(name) || zr_.IsSymlink(i)) return unsafeEntry();
    if (rec) {
      if (auto err = ours(CheckLocalHeaders(zr_.Fd(), *rec))) return err;
    }
    // A folder entry is nothing to read, and holds nothing.
    if (name.back() == '/') {
      return facts.Compressed != 0 || facts.Uncompressed != 0 || facts.CRC != 0 ? folderWithData() : core::Error();
    }
    auto entry = zr_.OpenEntry(i);
    if (!entry) return ours(entry.error());
    declaredEntry data(**entry, facts.Uncompressed);
    char head[16];
    auto got = readFull(data, head, sizeof head);
    if (!got) return ours(got.error());
    if (*got == 16 && std::memcmp(head, kSQLiteHeader, 16) == 0) return checkDatabase(i, data, head, **entry);
    core::Error err = copyRest(data, -1, name, nullptr);
    core::Error closeErr = (*entry)->Close();
    return ours(err ? err : closeErr);
  }

  const core::Error& noVerdict() const { return noVerdict_; }

 private:
  // The failure of a step that is the process's is kept and ends the
  // entry; any other is the archive's.
  core::Error ours(core::Error err) {
    if (!err || !ProcessShortage(err)) return err;
    keep(std::move(err));
    return {};
  }
  void keep(core::Error err) {
    if (!noVerdict_) noVerdict_ = std::move(err);
  }

  // A database is copied into the scratch folder and checked there. The
  // entry is read to its end whether or not the copy can be written.
  core::Error checkDatabase(uint64_t i, declaredEntry& data, const char* head, ZipEntryReader& entry) {
    core::Error writeErr;
    core::UniqueFd out;
    std::string copyName = std::to_string(i) + ".sqlite";
    std::string copyAbs;
    if (scratch_) {
      copyAbs = scratch_->path() + "/" + copyName;
      auto created = dirs::CreateFile(scratch_->fd(), copyName, 0600, copyAbs);
      if (created) {
        out = std::move(*created);
        writeErr = dirs::WriteAll(out.get(), head, 16, copyAbs);
      } else {
        writeErr = created.error();
      }
    }
    core::Error readErr = copyRest(data, out.valid() ? out.get() : -1, copyAbs, &writeErr);
    if (out.valid() && ::close(out.release()) != 0 && !writeErr) writeErr = core::Errno("close", copyAbs, errno);
    core::Error closeErr = entry.Close();
    if (readErr || closeErr) return ours(readErr ? readErr : closeErr);
    if (!scratch_) return {};
    if (writeErr) {
      // What did not fit goes at once, and leaves its room to the next.
      (void)::unlinkat(scratch_->fd(), copyName.c_str(), 0);
      keep(scratchError(writeErr));
      return {};
    }
    core::Moment("verify.database-copied");
    core::Error qc = quickCheckSQLite(copyAbs);
    if (NoVerdict(qc)) {
      keep(std::move(qc));
      return {};
    }
    return qc;
  }

  const ZipReader& zr_;
  const scratchFolder* scratch_;
  core::Error noVerdict_;
};

}  // namespace

bool ProcessShortage(const core::Error& err) {
  switch (core::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

core::Error Judged(core::Error err) {
  if (!err || NoVerdict(err) || !ProcessShortage(err)) return err;
  return core::Make<ResourceError>(std::move(err));
}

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
  core::Moment("verify.manifest-found");
  if (auto err = ensureWithin(*archive)) return err;
  auto fd = openForReading(*archive);
  if (!fd) return fd.error();
  auto d = dirs::DigestFd(fd->get(), *archive);
  if (!d) return d.error();
  if (d->Size != size || d->SHA256 != digest) return core::New("archive digest mismatch");
  return std::move(*fd);
}

core::Result<std::unique_ptr<ZipReader>> Store::openChecked(core::UniqueFd fd, bool checkHeaders) const {
  auto reader = ZipReader::Open(std::move(fd), checkHeaders);
  if (!reader) return core::Wrap("open archive", reader.error());
  bool manifestFound = false;
  for (uint64_t i = 0; i < (*reader)->Count(); ++i) {
    std::string name = (*reader)->Name(i);
    if (!safeZipPath(name)) return unsafeEntry();
    if (name == kInternalManifest) manifestFound = true;
  }
  if (!manifestFound) return missingManifest();
  return reader;
}

// The names of a plainly laid out archive are read from its central
// directory through a fixed buffer: libzip would keep a few hundred bytes
// per entry, tens of MiB for the largest archives. Any other archive goes
// through libzip as the full verification does.
core::Error Store::QuickVerify(const std::string& folder, int64_t size, const std::string& digest) const {
  auto fd = checkedArchive(folder, size, digest);
  if (!fd) return Judged(fd.error());
  switch (CheckEntryNames(fd->get(), kInternalManifest)) {
    case NameCheck::Fine:
      return {};
    case NameCheck::Unsafe:
      return unsafeEntry();
    case NameCheck::NoRequired:
      return missingManifest();
    case NameCheck::Unknown:
      break;
  }
  return Judged(openChecked(std::move(*fd)).err());
}

core::Error Store::FullVerify(const std::string& folder, int64_t size, const std::string& digest) const {
  auto fd = checkedArchive(folder, size, digest);
  if (!fd) return Judged(fd.error());
  // A plainly laid out archive (the writer's) has its headers compared
  // here, record by record; libzip compares the local headers of any
  // other when it opens it.
  const NameCheck names = CheckEntryNames(fd->get(), kInternalManifest);
  if (names == NameCheck::Unsafe) return unsafeEntry();
  if (names == NameCheck::NoRequired) return missingManifest();
  const bool plain = names == NameCheck::Fine;
  auto reader = openChecked(std::move(*fd), !plain);
  if (!reader) return Judged(reader.error());
  const ZipReader& zr = **reader;
  core::Moment("verify.archive-opened");

  // Without its scratch folder the verification still reads the whole
  // archive; only the databases go unchecked, and that is no verdict.
  std::unique_ptr<scratchFolder> scratch;
  core::Error scratchErr = [&]() -> core::Error {
    if (auto err = makeDirectories("_partial")) return err;
    auto partialAbs = resolve("_partial");
    if (!partialAbs) return partialAbs.error();
    auto partial = openFolder(*partialAbs, false);
    if (!partial) return partial.error();
    auto made = scratchFolder::Make(std::move(*partial), *partialAbs);
    if (!made) return made.error();
    scratch = std::move(*made);
    return {};
  }();
  entryChecker checker(zr, scratch.get(), scratchError(scratchErr));

  core::Error fault;
  if (plain) {
    uint64_t i = 0;
    const bool walked = WalkCentralDirectory(zr.Fd(), [&](const CentralRecord& rec) {
      // libzip numbers the entries in directory order, as read here.
      if (i >= zr.Count() || zr.Name(i) != rec.Name) {
        fault = EntryHeaderMismatch();
        return false;
      }
      const ZipEntryFacts facts{rec.Method, rec.CRC, rec.Compressed, rec.Uncompressed};
      fault = checker.check(i++, facts, &rec);
      return !fault;
    });
    if (!fault && (!walked || i != zr.Count())) fault = EntryHeaderMismatch();
  } else {
    for (uint64_t i = 0; i < zr.Count() && !fault; ++i) {
      auto facts = zr.Facts(i);
      fault = facts ? checker.check(i, *facts, nullptr) : facts.error();
    }
  }
  return Judged(fault ? fault : checker.noVerdict());
}

}  // namespace storage
