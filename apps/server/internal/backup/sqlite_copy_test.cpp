#include "backup/sqlite_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/sqlite.h"

extern char** environ;

namespace backup {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sqlite-copy-XXXXXX").string();
    path_ = fs::canonical(mkdtemp(tmpl.data())).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A plain read-write connection of a test: the "application" writing its
// own database.
class AppDB {
 public:
  explicit AppDB(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~AppDB() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    int64_t v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

probe::FileInfo infoOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return probe::InfoFromStat(st);
}

// Fast retries for tests; the limits stay generous where a test needs the
// copy to succeed.
SQLiteCopyOptions fastOptions(milliseconds limit = milliseconds(30000)) {
  SQLiteCopyOptions o;
  o.BusyLimit = limit;
  o.BackoffBase = milliseconds(5);
  o.BusyTimeout = milliseconds(10);
  return o;
}

// Holds an exclusive lock on a rollback-journal database until released.
class Locker {
 public:
  explicit Locker(const std::string& path) : db_(path) { db_.Exec("BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES ('locked')"); }
  void Release() {
    if (!released_) db_.Exec("COMMIT");
    released_ = true;
  }
  ~Locker() { Release(); }

 private:
  AppDB db_;
  bool released_ = false;
};

void makeJournalDB(const std::string& path, int rows = 10) {
  AppDB db(path);
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < rows; ++i) db.Exec("INSERT INTO t(v) VALUES ('row " + std::to_string(i) + "')");
}

TEST(SQLiteCopyTest, URI) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/d/app.db", "ro", "file:///d/app.db?_pragma=busy_timeout%285000%29&mode=ro"},
      {"/d/app.db", "rwc", "file:///d/app.db?_pragma=busy_timeout%285000%29&mode=rwc"},
      {"/my data/a?b#c%d.db", "ro", "file:///my%20data/a%3Fb%23c%25d.db?_pragma=busy_timeout%285000%29&mode=ro"},
      {"/x/数据.db", "ro", "file:///x/%E6%95%B0%E6%8D%AE.db?_pragma=busy_timeout%285000%29&mode=ro"},
  };
  for (const auto& [path, mode, want] : cases) EXPECT_EQ(sqliteURI(path, mode), want);
}

TEST(SQLiteCopyTest, BusyDetection) {
  const std::vector<std::pair<core::Error, bool>> cases = {
      {core::Make<persistence::SQLiteError>(SQLITE_BUSY, "odd text"), true},
      {core::Make<persistence::SQLiteError>(SQLITE_BUSY_SNAPSHOT, "odd text"), true},
      {core::Make<persistence::SQLiteError>(SQLITE_LOCKED_SHAREDCACHE, "odd text"), true},
      {core::Wrap("copy", core::Make<persistence::SQLiteError>(SQLITE_BUSY, "x")), true},
      {core::New("Database Is Locked"), true},
      {core::New("database table is locked"), true},
      {core::New("the database is busy right now"), true},
      {core::New("step: SQLITE_BUSY"), true},
      {core::New("sqlite_locked"), true},
      {core::Make<persistence::SQLiteError>(SQLITE_NOTADB, "file is not a database"), false},
      {core::New("disk I/O error"), false},
      {core::Error(), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(sqliteBusy(err), want) << err.Text();
}

TEST(SQLiteCopyTest, LiveWALDatabaseWhileWriterKeepsWriting) {
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  AppDB app(src);
  app.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
  app.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < 200; ++i) app.Exec("INSERT INTO t(v) VALUES ('before " + std::to_string(i) + "')");
  // Every row so far lives only in the "-wal" file.
  ASSERT_GT(fs::file_size(src + "-wal"), 0u);
  const std::string mainBefore = readFile(src);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(src).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> filesBefore = listing();

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::jthread writer([&] {
    AppDB w(src);
    w.Exec("PRAGMA wal_autocheckpoint=0");
    while (!stop) {
      w.Exec("INSERT INTO t(v) VALUES ('during')");
      ++written;
    }
  });
  const std::string dst = tmp.path("copy.db");
  core::Error err = onlineBackup(core::Background(), src, dst, fastOptions());
  stop = true;
  writer.join();
  ASSERT_TRUE(err.ok()) << err.Text();
  // Nothing was added beside the application's database, and nothing but the
  // copy itself beside the copy.
  std::vector<std::string> filesAfter = listing();
  filesAfter.erase(std::remove(filesAfter.begin(), filesAfter.end(), "copy.db"), filesAfter.end());
  EXPECT_EQ(filesAfter, filesBefore);

  AppDB copy(dst);
  const int64_t rows = copy.Int("SELECT count(*) FROM t");
  EXPECT_GE(rows, 200);
  EXPECT_LE(rows, 200 + written.load());
  // A consistent snapshot: a prefix of the committed rows, without holes.
  EXPECT_EQ(copy.Int("SELECT max(id) FROM t"), rows);
  EXPECT_TRUE(quickCheck(core::Background(), dst).ok());
  // The application's database file itself was only read.
  EXPECT_EQ(readFile(src), mainBefore);
}

TEST(SQLiteCopyTest, SourceLockedForAWhileStillSucceeds) {
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  makeJournalDB(src);
  auto locker = std::make_unique<Locker>(src);
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(300));
    locker->Release();
  });
  core::Error err = onlineBackup(core::Background(), src, tmp.path("copy.db"), fastOptions());
  release.get();
  ASSERT_TRUE(err.ok()) << err.Text();
  AppDB copy(tmp.path("copy.db"));
  EXPECT_EQ(copy.Int("SELECT count(*) FROM t"), 11);
}

TEST(SQLiteCopyTest, SourceLockedPastTheLimit) {
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  makeJournalDB(src);
  Locker locker(src);
  struct Case {
    std::string name;
    milliseconds limit;
    milliseconds ctxTimeout;  // 0: no deadline
  };
  // Once by the copy's own limit, once by the caller's earlier deadline.
  for (const Case& c : {Case{"OwnLimit", milliseconds(200), milliseconds(0)},
                        Case{"EarlierDeadline", milliseconds(30000), milliseconds(300)}}) {
    SCOPED_TRACE(c.name);
    core::Context ctx = core::Background();
    core::CancelFunc cancel = [] {};
    if (c.ctxTimeout.count() > 0) std::tie(ctx, cancel) = core::WithTimeout(ctx, c.ctxTimeout);
    const std::string dst = tmp.path("copy-" + c.name + ".db");
    core::Error err = onlineBackup(ctx, src, dst, fastOptions(c.limit));
    cancel();
    const auto* busy = core::As<sqliteBusyTimeoutError>(err);
    ASSERT_NE(busy, nullptr) << err.Text();
    EXPECT_EQ(err.Text(), "sqlite source remained busy until the snapshot deadline");
    // The cause is told apart by SQLite's result code, not only by text.
    ASSERT_NE(core::As<persistence::SQLiteError>(busy->Err), nullptr);
    EXPECT_EQ(core::As<persistence::SQLiteError>(busy->Err)->code() & 0xFF, SQLITE_BUSY);
    EXPECT_FALSE(fs::exists(dst));
  }
}

TEST(SQLiteCopyTest, CancelStopsCopyAndLeavesNoDestination) {
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  makeJournalDB(src);
  Locker locker(src);
  const std::string dst = tmp.path("copy.db");
  // Cancelled while the copy waits on the locked source (the default limit
  // of 30 s would keep it trying far longer).
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto canceller = std::async(std::launch::async, [&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  SQLiteCopyOptions opts;
  core::Error err = onlineBackup(ctx, src, dst, opts);
  canceller.get();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_FALSE(fs::exists(dst));

  // Cancelled before it starts.
  locker.Release();
  auto [done, cancelNow] = core::WithCancel(core::Background());
  cancelNow();
  err = onlineBackup(done, src, dst, opts);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_FALSE(fs::exists(dst));
}

TEST(SQLiteCopyTest, NotADatabaseFailsAtOnce) {
  TempDir tmp;
  const std::string src = tmp.path("junk.db");
  std::ofstream(src, std::ios::binary) << std::string(4096, 'j');
  const std::string dst = tmp.path("copy.db");
  core::Error err = onlineBackup(core::Background(), src, dst, fastOptions(milliseconds(60000)));
  ASSERT_TRUE(err);
  EXPECT_EQ(core::As<sqliteBusyTimeoutError>(err), nullptr);
  EXPECT_EQ(persistence::SQLiteCode(err), SQLITE_NOTADB) << err.Text();
  EXPECT_NE(err.Text().find("file is not a database"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(dst));
}

TEST(SQLiteCopyTest, StaleDestinationIsReplaced) {
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  makeJournalDB(src, 3);
  const std::string dst = tmp.path("copy.db");
  std::ofstream(dst, std::ios::binary) << std::string(10000, 'x');
  ASSERT_TRUE(onlineBackup(core::Background(), src, dst).ok());
  AppDB copy(dst);
  EXPECT_EQ(copy.Int("SELECT count(*) FROM t"), 3);
}

TEST(SQLiteCopyTest, QuickCheckReportsTheAnswer) {
  TempDir tmp;
  const std::string path = tmp.path("broken.db");
  {
    AppDB db(path);
    db.Exec("PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
    db.Exec("BEGIN");
    for (int i = 0; i < 2000; ++i) db.Exec("INSERT INTO t(v) VALUES ('value " + std::to_string(i) + "')");
    db.Exec("COMMIT");
  }
  // Break the index: the table rows stay readable, the check finds the
  // index out of order.
  int64_t root = 0;
  {
    AppDB db(path);
    root = db.Int("SELECT rootpage FROM sqlite_master WHERE type='index'");
  }
  ASSERT_GT(root, 1);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * 4096 + 4000);
    f << std::string(90, '\x7f');
  }
  core::Error err = quickCheck(core::Background(), path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("sqlite quick_check returned \"", 0), 0u) << err.Text();
}

TEST(SQLiteCopyTest, RefusesLinksAndOtherFiles) {
  TempDir tmp;
  fs::create_directories(tmp.path("data"));
  fs::create_directories(tmp.path("other"));
  const std::string src = tmp.path("data/app.db");
  makeJournalDB(src, 2);
  makeJournalDB(tmp.path("other/secret.db"), 5);
  fs::create_directory_symlink(tmp.path("other"), tmp.path("swapped"));
  fs::create_symlink(tmp.path("other/secret.db"), tmp.path("data/link.db"));
  const probe::FileInfo seen = infoOf(src);

  struct Case {
    std::string name;
    std::string source;
    std::optional<probe::FileInfo> expected;
  };
  const std::vector<Case> cases = {
      {"FolderSwappedForLink", tmp.path("swapped/secret.db"), std::nullopt},
      {"DatabaseIsLink", tmp.path("data/link.db"), std::nullopt},
      {"AnotherFileThanProbed", tmp.path("other/secret.db"), seen},
      {"RelativePath", "data/app.db", std::nullopt},
      {"NulInPath", src + std::string("\0x", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLiteCopyOptions opts = fastOptions();
    opts.Expected = c.expected;
    const std::string dst = tmp.path("copy-" + c.name + ".db");
    core::Error err = onlineBackup(core::Background(), c.source, dst, opts);
    EXPECT_TRUE(err) << "copied";
    EXPECT_FALSE(sqliteBusy(err));
    EXPECT_FALSE(fs::exists(dst));
  }

  // The database replaced after the probe saw it.
  fs::rename(tmp.path("other/secret.db"), src);
  SQLiteCopyOptions opts = fastOptions();
  opts.Expected = seen;
  core::Error err = onlineBackup(core::Background(), src, tmp.path("copy.db"), opts);
  EXPECT_NE(err.Text().find("not the file the probe saw"), std::string::npos) << err.Text();

  // The same file as probed copies.
  opts.Expected = infoOf(src);
  EXPECT_TRUE(onlineBackup(core::Background(), src, tmp.path("copy.db"), opts).ok());
}

TEST(SQLiteCopyTest, ClosedWALDatabase) {
  // A WAL database whose last connection has closed has no "-wal" or "-shm"
  // beside it; a reader needs them, so SQLite makes them. The database file
  // itself is only read.
  TempDir tmp;
  const std::string src = tmp.path("app.db");
  {
    AppDB app(src);
    app.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  }
  ASSERT_FALSE(fs::exists(src + "-wal"));
  const std::string before = readFile(src);
  core::Error err = onlineBackup(core::Background(), src, tmp.path("copy.db"));
  ASSERT_TRUE(err.ok()) << err.Text();
  AppDB copy(tmp.path("copy.db"));
  EXPECT_EQ(copy.Int("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(readFile(src), before);
}

// A database of rows rows of 1000 random bytes each.
void makeDB(const std::string& path, bool wal, int rows) {
  AppDB db(path);
  if (wal) db.Exec("PRAGMA journal_mode=WAL");
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO t(v) SELECT randomblob(1000) FROM n");
}

// The copy under a bound: a copy that would never end fails the test instead
// of hanging it. unblock runs when the bound passes, to free a copy stuck
// where its context does not reach.
core::Error boundedCopy(const std::string& src, const std::string& dst, const SQLiteCopyOptions& opts,
                        std::function<void()> unblock = [] {}) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(20));
  auto copy = std::async(std::launch::async, [&, ctx = ctx] { return onlineBackup(ctx, src, dst, opts); });
  if (copy.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy did not end";
    unblock();
  }
  core::Error err = copy.get();
  cancel();
  return err;
}

TEST(SQLiteCopyTest, SideFileThatIsAFIFOFailsTheCopyAtOnce) {
  struct Case {
    std::string suffix;
    bool wal;
  };
  for (const Case& c : {Case{"-journal", false}, Case{"-wal", true}, Case{"-shm", true}}) {
    SCOPED_TRACE(c.suffix);
    TempDir tmp;
    const std::string src = tmp.path("app.db");
    makeDB(src, c.wal, 10);
    ASSERT_FALSE(fs::exists(src + c.suffix));
    const std::string fifo = src + c.suffix;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string dst = tmp.path("copy.db");
    core::Error err = boundedCopy(src, dst, fastOptions(), [&] {
      // A second end of the FIFO lets the open stuck on it return.
      int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    EXPECT_TRUE(err) << "copied through a FIFO";
    EXPECT_FALSE(sqliteBusy(err)) << err.Text();
    EXPECT_FALSE(fs::exists(dst));
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

std::map<std::string, std::string> filesOf(const std::string& src) {
  std::map<std::string, std::string> out;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (fs::exists(src + suffix)) out[suffix] = readFile(src + suffix);
  }
  return out;
}

TEST(SQLiteCopyTest, SecondCopyOfAnIdleWALDatabaseEnds) {
  // The first copy of a closed WAL database leaves "-wal" and "-shm" behind
  // (a read-only reader cannot remove them); no connection keeps the
  // shared-memory index up to date then. Copies after it must end, leave
  // the files as they are, and hold every row, also rows that are only in
  // the "-wal" file of a database whose application went away.
  struct Case {
    std::string name;
    bool heldOpen;
    bool framesInWAL;
  };
  for (const Case& c : {Case{"NoConnection", false, false}, Case{"HeldOpen", true, false},
                        Case{"RowsOnlyInWAL", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string src = tmp.path("app.db");
    makeDB(src, true, 2000);
    std::unique_ptr<AppDB> app;
    if (c.framesInWAL) {
      // The files of an application that stopped without closing: copied
      // while its connection is open and idle.
      AppDB live(src);
      live.Exec("PRAGMA wal_autocheckpoint=0");
      live.Exec("INSERT INTO t(v) VALUES (randomblob(1000))");
      ASSERT_GT(fs::file_size(src + "-wal"), 0u);
      fs::create_directories(tmp.path("stopped"));
      for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(src + suffix, tmp.path("stopped/app.db") + suffix);
      src = tmp.path("stopped/app.db");
    }
    if (c.heldOpen) {
      app = std::make_unique<AppDB>(src);
      EXPECT_EQ(app->Int("SELECT count(*) FROM t"), 2000);
    }
    const int64_t rows = c.framesInWAL ? 2001 : 2000;
    if (!c.framesInWAL) {
      ASSERT_TRUE(boundedCopy(src, tmp.path("first.db"), fastOptions()).ok());
    }
    ASSERT_TRUE(fs::exists(src + "-wal"));
    ASSERT_TRUE(fs::exists(src + "-shm"));
    const auto before = filesOf(src);
    for (int round = 0; round < 2; ++round) {
      const std::string dst = tmp.path("copy-" + std::to_string(round) + ".db");
      core::Error err = boundedCopy(src, dst, fastOptions());
      EXPECT_TRUE(err.ok()) << err.Text();
      if (!err.ok()) break;
      AppDB copy(dst);
      EXPECT_EQ(copy.Int("SELECT count(*) FROM t"), rows);
    }
    EXPECT_TRUE(filesOf(src) == before) << "the source's files changed";
  }
}

// Another process that commits one row after another into a database until
// it is stopped, as a busy application does.
class WriterProcess {
 public:
  // pause: between two commits.
  WriterProcess(const std::string& path, std::chrono::microseconds pause) {
    static const char* kScript =
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)\n"
        "db.execute('PRAGMA synchronous=OFF')\n"
        "pause = float(sys.argv[2])\n"
        "while True:\n"
        "    try:\n"
        "        db.execute(\"INSERT INTO t(v) VALUES (randomblob(100))\")\n"
        "    except sqlite3.OperationalError:\n"
        "        pass\n"
        "    if pause: time.sleep(pause)\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kScript, path, std::to_string(pause.count() / 1e6)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~WriterProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(SQLiteCopyTest, DatabaseWrittenAllTheTimeIsCopiedInOneReadTransaction) {
  // Every step of the stepwise copy sees a changed source and starts over;
  // the copy must still end, with one consistent state of the database. In
  // WAL mode the writer goes on meanwhile. (A writer that never pauses
  // leaves a reader of a rollback-journal database no moment to take its
  // lock: that copy ends as a busy source.)
  for (bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    TempDir tmp;
    const std::string src = tmp.path("app.db");
    makeDB(src, wal, 20000);
    AppDB app(src);
    WriterProcess writer(src, std::chrono::microseconds(wal ? 0 : 2000));
    ASSERT_TRUE(writer.started());
    for (int i = 0; i < 2000 && app.Int("SELECT max(id) FROM t") < 20020; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const int64_t before = app.Int("SELECT max(id) FROM t");
    ASSERT_GE(before, 20020) << "the writer does not write";

    const std::string dst = tmp.path("copy.db");
    // Small steps: as many steps as a database of a hundred megabytes takes.
    SQLiteCopyOptions opts = fastOptions();
    opts.PagesPerStep = 16;
    opts.BusyTimeout = milliseconds(5000);
    core::Error err = boundedCopy(src, dst, opts);
    const int64_t after = app.Int("SELECT max(id) FROM t");
    const auto* busy = core::As<sqliteBusyTimeoutError>(err);
    ASSERT_TRUE(err.ok()) << err.Text() << (busy ? ": " + busy->Err.Text() : "");
    if (wal) {
      EXPECT_GT(after, before) << "the writer was held up";
    }
    AppDB copy(dst);
    const int64_t rows = copy.Int("SELECT count(*) FROM t");
    EXPECT_GE(rows, before);
    EXPECT_LE(rows, after);
    EXPECT_EQ(copy.Int("SELECT max(id) FROM t"), rows);
    EXPECT_TRUE(quickCheck(core::Background(), dst).ok());
  }
}

}  // namespace
}  // namespace backup
