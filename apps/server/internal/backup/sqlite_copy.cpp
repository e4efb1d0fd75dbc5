#include "backup/sqlite_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/quote.h"
#include "persistence/sqlite.h"
#include "source/resolver.h"

namespace backup {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBusyTexts[] = {"database is locked", "database table is locked", "database is busy",
                                           "sqlite_busy", "sqlite_locked"};

// SQLite's failure with its result code in the text, and " (SQLITE_BUSY)"
// for a busy result, so that text and code both tell busy apart.
core::Error sqliteError(int rc, std::string_view what, std::string_view message) {
  std::string text(what);
  text += ": ";
  text += message;
  text += " (" + std::to_string(rc) + ")";
  if ((rc & 0xFF) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return core::Make<persistence::SQLiteError>(rc, std::move(text));
}

core::Error connError(sqlite3* db, int rc, std::string_view what) {
  return sqliteError(rc, what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Escapes like a URL path: unreserved characters and "$&+,/:;=@" stay.
std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Escapes a query value: only unreserved characters stay.
std::string escapeQuery(std::string_view s) {
  std::string out = escapePath(s);
  std::string strict;
  for (char c : out) {
    if (std::string_view("$&+,/:;=@").find(c) != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      strict += '%';
      strict += kHex[static_cast<unsigned char>(c) >> 4];
      strict += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      strict += c;
    }
  }
  return strict;
}

// --- Opening the source's files through its directory handle ---------------
//
// SQLite opens the database, its journal, WAL and shared-memory files by
// path. While a copy runs on this thread, the unix VFS's open() is routed
// here for exactly those paths and goes through the directory handle instead,
// which was reached without following links; every other open passes through
// unchanged.

struct SourceWatch {
  int dirfd = -1;
  std::string path;  // the database's full path as SQLite spells it
  std::string base;  // its last element
  std::optional<probe::FileInfo> expected;
  bool allowSideFiles = false;
  bool mismatch = false;
};

thread_local SourceWatch* t_watch = nullptr;

using OpenFn = int (*)(const char*, int, int);
OpenFn g_realOpen = nullptr;

int guardedOpen(const char* path, int flags, int mode) {
  SourceWatch* w = t_watch;
  if (w != nullptr) {
    std::string_view p(path);
    if (p.size() >= w->path.size() && p.substr(0, w->path.size()) == w->path) {
      std::string_view rest = p.substr(w->path.size());
      if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal") {
        const std::string name = w->base + std::string(rest);
        // Application data is only read: an open that could write or create
        // is refused, and SQLite falls back to a read-only open. Only a WAL
        // database whose side files are missing needs them made.
        const bool sideFile = rest == "-wal" || rest == "-shm";
        if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 && !(sideFile && w->allowSideFiles)) {
          errno = EACCES;
          return -1;
        }
        // O_NONBLOCK: a FIFO named like the database or a side file would
        // otherwise block this open in the kernel, where neither the time
        // limit nor a cancel reaches it. Whatever it opened, only a regular
        // file is handed to SQLite.
        int fd = openat(w->dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
        if (fd < 0) return -1;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          close(fd);
          errno = EACCES;
          return -1;
        }
        if (rest.empty() && w->expected && !w->expected->SameFile(probe::InfoFromStat(st))) {
          close(fd);
          w->mismatch = true;
          errno = ESTALE;
          return -1;
        }
        // Reads of a regular file never wait anyway; SQLite gets the handle
        // as it asked for it.
        if ((flags & O_NONBLOCK) == 0) {
          const int fl = fcntl(fd, F_GETFL);
          if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
          }
        }
        return fd;
      }
    }
  }
  return g_realOpen(path, flags, mode);
}

sqlite3_vfs* guardedVFS() {
  static sqlite3_vfs* vfs = [] {
    sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    if (unix == nullptr || unix->iVersion < 3 || unix->xGetSystemCall == nullptr) return unix;
    g_realOpen = reinterpret_cast<OpenFn>(unix->xGetSystemCall(unix, "open"));
    if (g_realOpen != nullptr) unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen));
    return unix;
  }();
  return g_realOpen != nullptr ? vfs : nullptr;
}

// Installed before main, while no other thread uses SQLite yet.
[[maybe_unused]] const sqlite3_vfs* g_installed = guardedVFS();

class WatchScope {
 public:
  explicit WatchScope(SourceWatch* w) { t_watch = w; }
  ~WatchScope() { t_watch = nullptr; }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
};

// --- Connections --------------------------------------------------------------

// Waits on a lock like SQLite's busy time-out, but gives up as soon as the
// context is done, so a cancelled copy does not sit out the time-out.
struct BusyWait {
  core::Context ctx;
  std::chrono::milliseconds timeout;
  SteadyClock::time_point start{};
};

int busyHandler(void* arg, int count) {
  auto* b = static_cast<BusyWait*>(arg);
  if (count == 0) b->start = SteadyClock::now();
  if (b->ctx.Done() || SteadyClock::now() - b->start >= b->timeout) return 0;
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int delay = kDelaysMs[std::min<size_t>(static_cast<size_t>(count), std::size(kDelaysMs) - 1)];
  return b->ctx.Sleep(std::chrono::milliseconds(delay)) ? 0 : 1;
}

class Connection {
 public:
  Connection(core::Context ctx, std::chrono::milliseconds busyTimeout) : busy_{std::move(ctx), busyTimeout} {}
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  core::Error Open(const std::string& path, std::string_view mode, int flags, const char* vfs) {
    const std::string uri = sqliteURI(path, mode);
    int rc = sqlite3_open_v2(uri.c_str(), &db_, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc != SQLITE_OK) return connError(db_, rc, "open " + path);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &busyHandler, &busy_);
    return {};
  }
  core::Error Close() {
    if (db_ == nullptr) return {};
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    return rc == SQLITE_OK ? core::Error() : sqliteError(rc, "close", sqlite3_errstr(rc));
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  BusyWait busy_;
};

// The online backup from a source connection's "main" into a new
// destination connection's "main".
class OnlineBackup {
 public:
  OnlineBackup(core::Context ctx, std::chrono::milliseconds busyTimeout) : dst_(std::move(ctx), busyTimeout) {}
  ~OnlineBackup() { (void)Finish(); }
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;

  core::Error Start(sqlite3* src, const std::string& destination) {
    if (core::Error err = dst_.Open(destination, "rwc", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
      return err;
    }
    backup_ = sqlite3_backup_init(dst_.get(), "main", src, "main");
    if (backup_ == nullptr) {
      core::Error err = connError(dst_.get(), sqlite3_extended_errcode(dst_.get()), "start online backup");
      (void)dst_.Close();
      return err;
    }
    return {};
  }
  // Pages copied so far in the current pass; a pass that starts again
  // from the first page (the source changed since the last step) counts
  // from 0 again.
  int Copied() const { return sqlite3_backup_pagecount(backup_) - sqlite3_backup_remaining(backup_); }
  // True while more pages remain.
  core::Result<bool> Step(int pages) {
    int rc = sqlite3_backup_step(backup_, pages);
    if (rc == SQLITE_OK) return true;
    if (rc == SQLITE_DONE) return false;
    return sqliteError(rc, "online backup step", sqlite3_errstr(rc));
  }
  core::Error Finish() {
    if (backup_ == nullptr) return dst_.Close();
    int rc = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    core::Error closeErr = dst_.Close();
    if (rc != SQLITE_OK) return sqliteError(rc, "finish online backup", sqlite3_errstr(rc));
    return closeErr;
  }

 private:
  Connection dst_;
  sqlite3_backup* backup_ = nullptr;
};

// Opens a read transaction on db that lasts until the connection closes.
core::Error pinReadTransaction(sqlite3* db) {
  int rc = sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return connError(db, sqlite3_extended_errcode(db), "hold source read transaction");
  return {};
}

core::Error removeIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return core::Errno("remove", path, errno);
  return {};
}

// The side files SQLite may leave beside a copy: a journal of the copy's
// connection, and the (empty) "-wal" and "-shm" that the check's read-only
// connection makes for a copy of a WAL database. The copy's content is all in
// its main file.
void removeSideFiles(const std::string& destination) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) (void)removeIfPresent(destination + suffix);
}

}  // namespace

std::string sqliteURI(std::string_view path, std::string_view mode) {
  return "file://" + escapePath(path) + "?_pragma=" + escapeQuery("busy_timeout(5000)") + "&mode=" + escapeQuery(mode);
}

bool sqliteBusy(const core::Error& err) {
  if (!err) return false;
  if (const auto* e = core::As<persistence::SQLiteError>(err)) {
    const int primary = e->code() & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
  }
  std::string text = err.Text();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view busy : kBusyTexts) {
    if (text.find(busy) != std::string::npos) return true;
  }
  return false;
}

core::Error onlineBackupOnce(core::Context ctx, const std::string& source, const std::string& destination,
                             const SQLiteCopyOptions& opts) {
  if (probe::HasNul(source) || source.empty() || source.front() != '/') {
    return core::Errno("open sqlite source", source, EINVAL);
  }
  SourceWatch watch;
  watch.path = source::CleanPath(source);
  const size_t slash = watch.path.rfind('/');
  watch.base = watch.path.substr(slash + 1);
  watch.expected = opts.Expected;
  const std::string dir = slash == 0 ? "/" : watch.path.substr(0, slash);
  core::Result<core::UniqueFd> dirFd = probe::OpenNoFollow(dir, O_PATH | O_DIRECTORY);
  if (!dirFd) return core::Wrap("open sqlite source", dirFd.error());
  watch.dirfd = dirFd->get();
  struct stat st {};
  if (watch.base.empty() || fstatat(watch.dirfd, watch.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Errno("open sqlite source", source, watch.base.empty() ? EISDIR : errno);
  }
  if (S_ISLNK(st.st_mode)) return core::Errno("open sqlite source", source, ELOOP);
  if (!S_ISREG(st.st_mode) || (opts.Expected && !opts.Expected->SameFile(probe::InfoFromStat(st)))) {
    return core::Wrap(source, ErrSourceReplaced);
  }
  sqlite3_vfs* vfs = guardedVFS();
  if (vfs == nullptr) return core::New("sqlite source cannot be opened through its directory handle");

  auto attempt = [&]() -> core::Error {
    WatchScope scope(&watch);
    Connection src(ctx, opts.BusyTimeout);
    if (core::Error err = src.Open(watch.path, "ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, vfs->zName)) {
      if (watch.mismatch) return core::Wrap(source, ErrSourceReplaced);
      return err;
    }
    OnlineBackup backup(ctx, opts.BusyTimeout);
    if (core::Error err = backup.Start(src.get(), destination)) return err;
    int copied = 0;
    int restarts = 0;
    bool pinned = false;
    for (;;) {
      if (core::Error err = ctx.Err()) {
        (void)backup.Finish();
        return err;
      }
      core::Result<bool> more = backup.Step(opts.PagesPerStep);
      if (!more) {
        (void)backup.Finish();
        return more.error();
      }
      if (!*more) break;
      // Each step reads in a read transaction of its own, and a source
      // that changed since the last one starts the copy over. A database
      // written all the time, or one read through a shared-memory index
      // that no writer keeps (an idle WAL database seen read-only), starts
      // over at every step and never ends. Then the rest is copied inside
      // one read transaction held on the source: the copy sees one state of
      // the database and goes on stepping (so the context is still checked).
      // In WAL mode the application's writers go on meanwhile; in rollback
      // mode they wait until the copy ends.
      const int now = backup.Copied();
      if (now <= copied && ++restarts >= opts.MaxRestarts && !pinned) {
        if (core::Error err = pinReadTransaction(src.get())) {
          (void)backup.Finish();
          return err;
        }
        pinned = true;
      }
      copied = now;
    }
    // Closing the source connection afterwards ends the read transaction.
    return backup.Finish();
  };
  core::Error err = attempt();
  const int code = persistence::SQLiteCode(err);
  if (code == SQLITE_READONLY_DIRECTORY || code == SQLITE_READONLY_CANTINIT) {
    // A WAL database that no connection has open lacks its "-wal" and
    // "-shm" files, and a reader cannot go on without them: let SQLite make
    // them, as any reader of the database would.
    watch.allowSideFiles = true;
    err = attempt();
  }
  return err;
}

core::Error quickCheck(core::Context ctx, const std::string& path, const SQLiteCopyOptions& opts) {
  Connection conn(ctx, opts.BusyTimeout);
  if (core::Error err = conn.Open(path, "ro", SQLITE_OPEN_READONLY, nullptr)) return err;
  sqlite3* db = conn.get();
  // A context that ends during the check interrupts it.
  core::DoneRegistration reg = ctx.OnDone([db] { sqlite3_interrupt(db); });
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return connError(db, rc, "quick_check");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    if (core::Error err = ctx.Err()) return err;
    return connError(db, rc == SQLITE_DONE ? SQLITE_ERROR : rc, "quick_check");
  }
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  std::string answer = text ? reinterpret_cast<const char*>(text) : "";
  if (answer != "ok") return core::New("sqlite quick_check returned " + core::Quote(answer));
  return {};
}

core::Error onlineBackup(core::Context ctx, const std::string& source, const std::string& destination,
                         const SQLiteCopyOptions& opts) {
  SteadyClock::time_point deadline = SteadyClock::now() + opts.BusyLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  core::Error result;
  core::Error lastBusy;
  for (int attempt = 0;; ++attempt) {
    if (core::Error err = removeIfPresent(destination)) return err;
    core::Error err = onlineBackupOnce(ctx, source, destination, opts);
    if (!err) {
      result = quickCheck(ctx, destination, opts);
      break;
    }
    // The caller's deadline that passes while a busy source is waited for
    // (the last wait ended right at it, or the next attempt was under way)
    // ends the copy as a busy source, like the copy's own limit does.
    if (lastBusy && core::Is(err, core::ErrDeadlineExceeded)) {
      result = core::Make<sqliteBusyTimeoutError>(lastBusy);
      break;
    }
    if (!sqliteBusy(err)) {
      result = err;
      break;
    }
    lastBusy = err;
    const auto wait = opts.BackoffBase * (1 << std::min(attempt, opts.MaxBackoffShift));
    if (SteadyClock::now() + wait > deadline) {
      result = core::Make<sqliteBusyTimeoutError>(err);
      break;
    }
    if (core::Error ctxErr = ctx.Sleep(wait)) {
      result = core::Is(ctxErr, core::ErrDeadlineExceeded) ? core::Make<sqliteBusyTimeoutError>(err) : ctxErr;
      break;
    }
  }
  removeSideFiles(destination);
  // A failed copy leaves nothing behind for the caller to trip over.
  if (result) (void)removeIfPresent(destination);
  return result;
}

}  // namespace backup
