/*
 * Opens control databases as real SQLite files in temporary directories and checks what opening
 * does to them: the migrations recorded, the schema, the rows carried forward, file modes, error
 * texts and leaked descriptors. The usual path is to prepare a file through a second raw
 * connection, close it, open the store on it, and then compare text dumps of its tables with
 * literal rows or with a dump taken earlier. Scoped blocks matter throughout, because they close
 * one connection before the next step uses the file. The last test instead runs write operations
 * on fixture stores and reads the captured log.
 */
#include "persistence/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "persistence/migrations.h"
#include "persistence/store_fixture.h"
#include "persistence/test_support.h"
#include "testutil/testutil.h"

namespace persistence {
namespace {

using testing::TempDir;

// Each row of a query as its columns joined with "|" (NULL as "NULL").
std::vector<std::string> dump(Conn& conn, std::string_view sql, Args args = {}) {
  std::vector<std::string> out;
  core::Error err = conn.Query(sql, args, [&](const Row& row) {
    std::string line;
    for (int i = 0; i < row.Columns(); ++i) {
      if (i > 0) line += '|';
      // A NULL and the text "NULL" look alike in the output, while an empty text leaves an empty
      // field: a row of 'x' and '' becomes "x|".
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    out.push_back(line);
  });
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a failed query the caller still gets the rows read so far.
  EXPECT_FALSE(err) << sql << ": " << err.Text();
  return out;
}

// Borrows the store's own connection, so per-connection settings can be inspected. A failing query
// is already reported by the inner dump; the check below covers a failure of WithConn itself.
std::vector<std::string> dump(Store& store, std::string_view sql) {
  std::vector<std::string> out;
  core::Error err = store.WithConn(core::Background(), [&](Conn& conn) {
    out = dump(conn, sql);
    return core::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// A second connection on the file, for setting up and inspecting it behind
// the store's back.
std::unique_ptr<Conn> raw(const std::string& path) {
  auto conn = Conn::Open(path);
  EXPECT_TRUE(conn) << conn.error().Text();
  // A failed open has already marked the test as failed here, and the caller receives a null
  // pointer.
  return conn ? std::move(*conn) : nullptr;
}

void exec(Conn& conn, std::string_view sql, Args args = {}) {
  auto r = conn.Exec(sql, args);
  // ASSERT leaves this helper and not the test that called it, so later statements of the test
  // still run after a failure.
  ASSERT_TRUE(r) << sql << ": " << r.error().Text();
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The count includes the descriptor used to list the directory, so a single result is one too
// high. Only the difference between two calls is meaningful.
size_t openFds() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The versions as text in numeric order, "1" to "17", which is how dump returns them under ORDER
// BY version. Adding a migration means raising this bound along with the literal 17s in the tests
// below.
std::vector<std::string> allVersions() {
  std::vector<std::string> out;
  for (int v = 1; v <= 17; ++v) out.push_back(std::to_string(v));
  return out;
}

TEST(MigrationsTest, SeventeenVersionsInOrderWithSeventyOneStatements) {
  const auto& all = migrations();
  ASSERT_EQ(all.size(), 17u);
  size_t statements = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Versions must be contiguous and start at 1, so the entry at index 0 is version 1 and the one
    // at index 16 is version 17.
    EXPECT_EQ(all[i].version, static_cast<int>(i) + 1);
    statements += all[i].statements.size();
  }
  EXPECT_EQ(statements, 71u);
}

TEST(StoreOpenTest, FreshPathGetsPrivateParentsAndEveryMigrationOnce) {
  TempDir tmp;
  std::string path = tmp.Join("a/b/control.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().Text();

  for (const char* dir : {"a", "a/b"}) {
    struct stat st;
    ASSERT_EQ(::stat(tmp.Join(dir).c_str(), &st), 0) << dir;
    // The mask keeps the setuid, setgid and sticky bits as well, so a directory with any of them
    // set fails the comparison with 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(dump(**store, "SELECT version FROM schema_migrations ORDER BY version"), allVersions());
  EXPECT_EQ(dump(**store, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at > 0"),
            std::vector<std::string>{"17"});
  EXPECT_EQ(dump(**store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Foreign key enforcement and the busy timeout belong to a connection, not to the file, so they
  // have to be read through the store; a raw connection would report its own values.
  EXPECT_EQ(dump(**store, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(dump(**store, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

TEST(StoreOpenTest, ReopeningChangesNothing) {
  TempDir tmp;
  std::string path = tmp.Join("control.db");
  // The opened store is a temporary and is destroyed within this statement, before the raw
  // connection writes to the file.
  ASSERT_TRUE(Store::Open(path));
  {
    // Distinct marks, so that any re-applied migration would show.
    auto conn = raw(path);
    exec(*conn, "UPDATE schema_migrations SET applied_at = 1000 + version");
  }
  std::vector<std::string> before;
  {
    auto conn = raw(path);
    before = dump(*conn, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
  }
  // Compares the stored SQL text of tables, indexes and triggers, so a changed definition shows
  // even when the names stay the same.
  auto schema = [&](Store& s) { return dump(s, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"); };
  std::vector<std::string> schemaBefore;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    schemaBefore = schema(**store);
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().Text();
  // The earlier dump was taken before both reopenings, so this covers the two of them together.
  EXPECT_EQ(dump(**store, "SELECT version, applied_at FROM schema_migrations ORDER BY version"), before);
  EXPECT_EQ(schema(**store), schemaBefore);
}

TEST(StoreOpenTest, VersionElevenDatabaseIsCarriedForward) {
  TempDir tmp;
  std::string path = tmp.Join("control.db");
  // Taken before the upgrade, as the lower bound for the update time that a migration writes.
  int64_t start = core::Now().UnixSeconds();
  {
    auto conn = raw(path);
    // Stops at version 11, so the rows below are written under the old schema and the later open
    // has versions 12 to 17 left to apply.
    ASSERT_FALSE(migrate(*conn, 11));
    // The two plans differ only in id and target kind, so any difference between them after the
    // upgrade comes from the kind.
    auto plan = [&](const char* id, const char* kind) {
      exec(*conn,
           "INSERT INTO backup_plans (id, tenant_uid, name, target_kind, shared_risk_accepted, schedule_type, "
           "cron_expression, timezone, enabled, catch_up, max_catch_up_seconds, max_retries, "
           "retry_backoff_seconds, retention_json, created_by_subject, created_at, updated_at, "
           "last_scheduled_at, next_run_at) VALUES (?, 't1', 'n', ?, 0, 'DAILY', '', 'UTC', 1, 0, 0, 0, 60, "
           "'{}', 'sub', 100, 100, NULL, 5000)",
           {id, kind});
    };
    plan("plan-all", "ALL_BACKUPABLE");
    plan("plan-explicit", "EXPLICIT");
    exec(*conn, "INSERT INTO plan_targets (plan_id, tenant_uid, deploy_id, shared_risk_accepted) "
                "VALUES ('plan-all', 't1', 'd1', 0)");
    exec(*conn,
         "INSERT INTO backup_jobs (id, tenant_uid, appid, application_name, application_version, deploy_id, "
         "multi_instance, shared_risk_accepted, status, error_code, snapshot_id, created_at) "
         "VALUES ('job-1', 't1', 'app', 'App', '1', 'd1', 0, 0, 'SUCCEEDED', '', 'snap-1', 10)");
    exec(*conn,
         "INSERT INTO snapshots (id, tenant_uid, job_id, appid, application_name, application_version, deploy_id, "
         "multi_instance, shared_instance_warning, status, storage_path, archive_name, archive_size, "
         "archive_sha256, original_bytes, file_count, directory_count, sqlite_count, skipped_count, "
         "warning_count, captured_at, finished_at, verification_status) VALUES ('snap-1', 't1', 'job-1', 'app', "
         "'App', '1', 'd1', 0, 0, 'COMPLETED', 'p', 'a.zip', 1, 'h', 1, 1, 0, 0, 0, 0, 10, 11, 'PENDING')");
    exec(*conn,
         "INSERT INTO backup_batches (id, tenant_uid, plan_id, plan_name, trigger_type, status, scheduled_at, "
         "created_at) VALUES ('batch-1', 't1', 'plan-explicit', 'n', 'scheduled', 'QUEUED', 20, 20)");
    exec(*conn,
         "INSERT INTO backup_tasks (id, tenant_uid, batch_id, plan_id, backup_job_id, appid, application_name, "
         "deploy_id, multi_instance, shared_risk_accepted, trigger_type, status, priority, attempt_count, "
         "max_retries, error_code, available_at, scheduled_at, created_at, lease_token, worker_id, snapshot_id) "
         "VALUES ('task-1', 't1', 'batch-1', 'plan-explicit', 'job-1', 'app', 'App', 'd1', 0, 0, 'scheduled', "
         "'QUEUED', 10, 0, 0, '', 20, 20, 20, '', '', '')");
  }
  // The raw connection is closed by now. This open runs the remaining migrations over the rows
  // inserted above.
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().Text();
  Store& s = **store;
  EXPECT_EQ(dump(s, "SELECT version FROM schema_migrations ORDER BY version"), allVersions());

  auto plans = dump(s, "SELECT id, target_kind, enabled, next_run_at, execution_time, pause_reason_json "
                       "FROM backup_plans ORDER BY id");
  // The plan for everything becomes EXPLICIT, is disabled and loses its next run, while the
  // explicit plan keeps enabled = 1 and 5000. The trailing "|" is a pause reason that is empty
  // text, not NULL.
  EXPECT_EQ(plans, (std::vector<std::string>{"plan-all|EXPLICIT|0|NULL|02:00|", "plan-explicit|EXPLICIT|1|5000|02:00|"}));
  auto updated = dump(s, "SELECT updated_at FROM backup_plans WHERE id = 'plan-all'");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_GE(std::stoll(updated[0]), start);
  // Still the inserted 100: the plan that needed no conversion must not be touched, not even its
  // update time.
  EXPECT_EQ(dump(s, "SELECT updated_at FROM backup_plans WHERE id = 'plan-explicit'"), std::vector<std::string>{"100"});

  // Rows from before scopes existed read as whole-instance backups.
  const std::string full = R"({"mode":"FULL","revision":1})";
  for (const char* table : {"plan_targets", "backup_jobs", "snapshots", "backup_tasks"}) {
    EXPECT_EQ(dump(s, std::string("SELECT scope_json FROM ") + table), std::vector<std::string>{full}) << table;
  }
  // The insert named neither column, so the empty validation text and the 60 seconds were supplied
  // by the upgrade.
  EXPECT_EQ(dump(s, "SELECT scope_validation_json, retry_backoff_seconds FROM backup_tasks"),
            std::vector<std::string>{"|60"});
}

// Counts the rows a query returns. A SELECT COUNT(*) would therefore give 1, whatever number it
// holds.
size_t countRows(Conn& conn, std::string_view sql) { return dump(conn, sql).size(); }

// Removes the record of one migration while its effects stay in the schema, so the next open runs
// that migration again. A rerun either succeeds or fails the open and leaves the data as it was.
TEST(StoreOpenTest, RemovedMigrationRow) {
  struct Case {
    int version;
    std::string error;  // empty: the open succeeds
  };
  const Case cases[] = {
      {12, ""},  // a data update simply runs again
      {2, "apply control schema migration 2: duplicate column name: tenant_uid"},
      {5, "apply control schema migration 5: table backup_plans already exists"},
      {16, "apply control schema migration 16: index snapshots_tenant_active_finished_id_idx already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir tmp;
    std::string path = tmp.Join("control.db");
    ASSERT_TRUE(Store::Open(path));
    std::vector<std::string> keptRows;
    {
      auto conn = raw(path);
      // Inserted after all migrations have run, so the old target kind survives until version 12
      // runs again. That makes the plan a marker for whether the update took place.
      exec(*conn,
           "INSERT INTO backup_plans (id, tenant_uid, name, target_kind, shared_risk_accepted, schedule_type, "
           "cron_expression, timezone, enabled, catch_up, max_catch_up_seconds, max_retries, "
           "retry_backoff_seconds, retention_json, created_by_subject, created_at, updated_at, next_run_at) "
           "VALUES ('plan-1', 't1', 'n', 'ALL_BACKUPABLE', 0, 'DAILY', '', 'UTC', 1, 0, 0, 0, 60, '{}', 's', 1, "
           "1, 5000)");
      exec(*conn, "INSERT INTO audit_entries (id, tenant_uid, action, subject, entity_type, entity_id, metadata, "
                  "created_at) VALUES ('a1', 't1', 'x', 's', 'e', 'i', '{}', 7)");
      exec(*conn, "UPDATE schema_migrations SET applied_at = 1000 + version");
      exec(*conn, "DELETE FROM schema_migrations WHERE version = ?", {c.version});
      // Dumped after the deletion, so in the failing cases the removed version must still be
      // absent: a failed migration may not be recorded.
      keptRows = dump(*conn, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
    }
    size_t fds = openFds();
    auto store = Store::Open(path);
    // Counted before the raw connection below opens, since its descriptors would otherwise look
    // like a leak. A successful open keeps its handles, so the counts are compared only for
    // failures.
    size_t fdsAfter = openFds();
    auto conn = raw(path);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << store.error().Text();
      EXPECT_EQ(dump(*conn, "SELECT target_kind, enabled, next_run_at FROM backup_plans"),
                std::vector<std::string>{"EXPLICIT|0|NULL"});
      EXPECT_EQ(countRows(*conn, "SELECT version FROM schema_migrations"), 17u);
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().Text(), c.error);
      // The cause's SQLite code must survive the added "apply control schema migration" text, so
      // callers can still tell what failed.
      EXPECT_EQ(SQLiteCode(store.error()), SQLITE_ERROR);
      EXPECT_EQ(fdsAfter, fds) << "the failed open left its handle open";
      EXPECT_EQ(dump(*conn, "SELECT version, applied_at FROM schema_migrations ORDER BY version"), keptRows);
      EXPECT_EQ(dump(*conn, "SELECT target_kind, enabled, next_run_at FROM backup_plans"),
                std::vector<std::string>{"ALL_BACKUPABLE|1|5000"});
    }
    // An unrelated row must come through in both outcomes, which shows that neither the rerun nor
    // the failure rebuilt the database.
    EXPECT_EQ(dump(*conn, "SELECT id, created_at FROM audit_entries"), std::vector<std::string>{"a1|7"});
  }
}

TEST(StoreOpenTest, BadInputsFailAndLeaveFilesAlone) {
  TempDir tmp;
  const std::string plainFile = tmp.Join("plain");
  { std::ofstream(plainFile) << "x"; }
  const std::string notDB = tmp.Join("notdb/control.db");
  std::filesystem::create_directories(tmp.Join("notdb"));
  // The bytes carry no SQLite header. SQLite reads a file's content lazily, so the open itself
  // succeeds and the error comes from the configuring step, as the expected text shows.
  const std::string junk(4096, 'j');
  { std::ofstream(notDB, std::ios::binary) << junk; }

  struct Case {
    std::string name;
    std::string path;
    std::string error;
    int code;  // SQLite result code of the cause, 0 for none
  };
  const Case cases[] = {
      {"empty path", "", "control database path is required", 0},
      {"parent is a file", plainFile + "/control.db",
       "create control database directory: mkdir " + plainFile + ": Not a directory", 0},
      {"not a database", notDB, "configure control database: file is not a database", SQLITE_NOTADB},
      // /proc takes no new files, whoever asks: a read-only location even for root.
      {"read-only location", "/proc/self/control.db", "open control database: unable to open database file",
       SQLITE_CANTOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fds = openFds();
    auto store = Store::Open(c.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text(), c.error);
    EXPECT_EQ(SQLiteCode(store.error()), c.code);
    // Each refused open must release whatever it had acquired, including the handle on the file
    // that turns out not to be a database.
    EXPECT_EQ(openFds(), fds);
  }
  // Compared after all the cases, so a failed open may neither initialise nor truncate a file it
  // does not recognise.
  EXPECT_EQ(slurp(notDB), junk);
  EXPECT_EQ(slurp(plainFile), "x");
  // Nothing was created beside the foreign file either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Join("notdb")), {}), 1);
}

TEST(StoreOpenTest, NameThatLooksLikeAURIIsAPlainFile) {
  // SQLite would take "file:...?mode=memory" for an in-memory database and
  // lose everything at exit; the path is a file name like any other.
  TempDir tmp;
  const std::filesystem::path before = std::filesystem::current_path();
  // The names must be relative: SQLite recognises a URI only when the name starts with "file:",
  // and a path joined to the temporary directory would start with a slash.
  std::filesystem::current_path(tmp.path());
  // Restores the working directory on every way out, including an early return from an ASSERT.
  // Being declared after the temporary directory, it is destroyed first, so the process has left
  // that directory before it is removed.
  struct Back {
    std::filesystem::path dir;
    ~Back() { std::filesystem::current_path(dir); }
  } back{before};
  // The third name also contains a slash, so "file:sub" has to be created as a parent directory.
  for (const std::string name : {"file:x?mode=memory", "FILE:y.db?mode=ro", "file:sub/z.db?vfs=unix-none"}) {
    SCOPED_TRACE(name);
    {
      // This block closes the store, so the row found by the second open must have come from disk
      // and not from a database in memory.
      auto store = Store::Open(name);
      ASSERT_TRUE(store) << store.error().Text();
      core::Error err = (*store)->WithConn(core::Background(), [](Conn& conn) {
        return conn.Exec("INSERT INTO audit_entries (id, tenant_uid, action, subject, entity_type, entity_id, "
                         "metadata, created_at) VALUES ('a1', 't1', 'a', 's', 'e', 'i', '{}', 1)")
            .err();
      });
      ASSERT_FALSE(err) << err.Text();
    }
    // The whole name, question mark and parameters included, must exist as one file.
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.Join(name)));
    auto again = Store::Open(name);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(dump(**again, "SELECT id FROM audit_entries"), std::vector<std::string>{"a1"});
  }
}

TEST(StoreOpenTest, ReadOnlyDirectoryForOrdinaryUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  std::filesystem::create_directories(tmp.Join("ro"));
  // Mode 0500 lets the owner list and enter the directory but not create files in it, so SQLite
  // cannot create the database.
  ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0500), 0);
  auto store = Store::Open(tmp.Join("ro/control.db"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "open control database: unable to open database file");
}

TEST(StoreTest, ClosedStoreRefusesWork) {
  TempDir tmp;
  auto store = Store::Open(tmp.Join("control.db"));
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->Close());
  // Closing a second time must also report no error.
  EXPECT_FALSE((*store)->Close());
  // The callback itself reports success, so the error can only come from the store refusing to run
  // it.
  core::Error err = (*store)->WithConn(core::Background(), [](Conn&) { return core::Error(); });
  EXPECT_TRUE(core::Is(err, ErrStoreClosed));
}

// A write that SQLite refuses leaves one ERROR line with the operation and
// SQLite's message; a unique-key conflict, which callers read as a
// condition, and a failed read leave none.
class StoreWriteLogTest : public testing::StoreTest {};

TEST_F(StoreWriteLogTest, RefusedWritesAreLoggedWithTheOperation) {
  struct {
    const char* why;
    // Runs on the store's own connection through the fixture. For query_only this is essential, as
    // that setting affects just the connection it is set on. An empty function means no
    // preparation.
    std::function<void()> arrange;
    std::function<core::Error(Store&)> write;
    const char* operation;  // nullptr: nothing is logged
    const char* message;
  } cases[] = {
      {"read-only database", [this] { Exec("PRAGMA query_only = ON"); },
       [](Store& s) { return s.CreateBatch(core::Background(), testing::SampleBatch("alice", "batch-2")); },
       "CreateBatch", "attempt to write a readonly database"},
      {"commit of a transaction refused",
       [this] { FailCommitsAfter("INSERT", "backup_tasks"); },
       [](Store& s) {
         // The insert itself succeeds and fires the trigger, whose orphan row is checked only at
         // commit. The failure therefore comes from the commit and must still be logged under the
         // operation's name.
         return s.AddTask(core::Background(), testing::SampleTask("alice", "batch-1", "task-1", "deploy-1"));
       },
       "AddTask", "FOREIGN KEY constraint failed"},
      {"statement the schema no longer fits", [this] { Exec("DROP TABLE backup_batches"); },
       [](Store& s) { return s.CreateBatch(core::Background(), testing::SampleBatch("alice", "batch-2")); },
       "CreateBatch", "no such table: backup_batches"},
      {"unique conflict", nullptr,
       [](Store& s) { return s.CreateBatch(core::Background(), testing::SampleBatch("alice", "batch-1")); }, nullptr,
       nullptr},
      {"failed read", nullptr, [](Store& s) { return s.Batch(core::Background(), "alice", "batch-none").err(); },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    // This batch is the parent for the task case and the existing key for the unique conflict.
    ASSERT_FALSE(store().CreateBatch(ctx, testing::SampleBatch("alice", "batch-1")));
    if (c.arrange) c.arrange();
    // Capturing starts after the preparation, so the lines counted below belong to the write under
    // test.
    testutil::CapturedLog log;
    // The operation has to fail in every case, including those that log nothing; otherwise an
    // empty log would prove nothing.
    ASSERT_TRUE(c.write(store()));
    auto lines = log.Lines();
    if (c.operation == nullptr) {
      // The message is evaluated only when the check fails, that is when there is at least one
      // line, so indexing the first is valid.
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR control database write failed "), std::string::npos) << lines[0];
    // The trailing space ends the value, so a longer operation name that merely begins with the
    // expected one does not match.
    EXPECT_NE(lines[0].find(std::string("operation=") + c.operation + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace persistence
