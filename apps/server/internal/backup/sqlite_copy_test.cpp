#include "backup/sqlite_copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/sqlite.h"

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

}  // namespace
}  // namespace backup
