/*
 * Tests the SQLite connection wrapper on its own, then the store's calls that lock that
 * connection, bind it to a context and wrap it in a transaction. The first group runs on a
 * database with two small tables, c referring to p, so that each constraint kind can be broken on
 * purpose. The second group writes audit rows through the store and counts them afterwards to see
 * what was kept. Many tests walk a table of cases on one connection, and where rows carry over
 * from one case to the next, the order of the cases matters.
 */
#include "persistence/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "persistence/store.h"
#include "persistence/test_support.h"

namespace persistence {
namespace {

using testing::TempDir;

// googletest builds a new fixture object for each test, so every test starts with empty tables in
// its own directory.
class ConnTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests may use conn_ without
  // checking it for null.
  void SetUp() override {
    auto conn = Conn::Open(tmp_.Join("t.db"));
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
    // SQLite keeps foreign key enforcement per connection, and the foreign key cases below expect
    // it to be on.
    ASSERT_TRUE(conn_->Exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(conn_->Exec("CREATE TABLE p (id TEXT PRIMARY KEY, n INTEGER, t TEXT NOT NULL DEFAULT '')"));
    ASSERT_TRUE(conn_->Exec("CREATE TABLE c (id TEXT PRIMARY KEY, p TEXT NOT NULL REFERENCES p (id), "
                            "code TEXT NOT NULL UNIQUE)"));
  }

  // Starts from -1, so a query that failed cannot be mistaken for an empty table. The table name
  // is joined into the text because SQLite binds values, not identifiers.
  int64_t count(std::string_view table) {
    int64_t n = -1;
    core::Error err = conn_->QueryRow(std::string("SELECT COUNT(*) FROM ") + std::string(table), {},
                                      [&](const Row& r) { n = r.Int(0); });
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file.
  TempDir tmp_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(ConnTest, InstantsAreReadByTheirColumnKind) {
  struct Case {
    Value stored;
    bool required;  // read as a required instant, else as an optional one
    std::optional<core::Time> want;
  };
  // A stored 0 has two readings: absent for an optional instant, 1970-01-01 for a required one.
  // Negative seconds are real instants either way: -86400 is one day before the epoch, 1969-12-31.
  const Case cases[] = {
      {nullptr, false, std::nullopt},
      {0, false, std::nullopt},
      {1700000000, false, core::Time::Unix(1700000000)},
      {-86400, false, core::Time::Date(1969, 12, 31)},
      {0, true, core::Time::Date(1970, 1, 1)},
      {1700000000, true, core::Time::Unix(1700000000)},
      {core::Time::Unix(5, 999999999), true, core::Time::Unix(5)},  // the fraction is dropped on the way in
      {core::Time(), true, core::Time()},                             // the zero instant survives
  };
  for (const Case& c : cases) {
    // Leaves the row of this case as the one that the SELECT can return.
    ASSERT_TRUE(conn_->Exec("DELETE FROM p"));
    ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES ('x', ?)", {c.stored}));
    core::Error err = conn_->QueryRow("SELECT n FROM p", {}, [&](const Row& r) {
      if (c.required) {
        EXPECT_EQ(r.Instant(0), *c.want) << r.Int(0);
      } else {
        EXPECT_EQ(r.OptInstant(0), c.want) << r.Int(0);
      }
    });
    ASSERT_FALSE(err) << err.Text();
  }
}

TEST_F(ConnTest, ValuesBindAsTheirColumnForms) {
  std::optional<core::Time> absent;
  std::optional<int64_t> none;
  std::string owned = "owned text";
  auto r = conn_->Exec("INSERT INTO p (id, n, t) VALUES (?, ?, ?)", {"a", true, owned});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1);
  // An empty optional is stored as NULL, not as 0. Column t is left out here, so it takes its
  // default of empty text.
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES (?, ?)", {std::string_view("b"), absent}));
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES (?, ?)", {"c", none}));
  // The explicit length keeps the NUL byte and the "in" after it; built from the bare literal, the
  // string would end at "nul".
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n, t) VALUES (?, ?, ?)", {"d", false, std::string("nul\0in", 6)}));

  std::vector<std::string> got;
  // typeof tells a stored NULL from empty text, since Text gives an empty string for both.
  core::Error err = conn_->Query("SELECT id, typeof(n), n, t FROM p ORDER BY id", {}, [&](const Row& row) {
    got.push_back(row.Text(0) + "|" + row.Text(1) + "|" + row.Text(2) + "|" + row.Text(3));
  });
  ASSERT_FALSE(err) << err.Text();
  // The last entry needs its length too: 12 bytes of "d|integer|0|" plus the 6 bytes of the text
  // make 18.
  EXPECT_EQ(got, (std::vector<std::string>{"a|integer|1|owned text", "b|null||", "c|null||",
                                           std::string("d|integer|0|nul\0in", 18)}));
}

TEST_F(ConnTest, ExecReportsChangedRows) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(conn_->Exec("INSERT INTO p (id, n) VALUES (?, 1)", {id}));
  struct Case {
    const char* sql;
    int64_t changes;
  };
  // The cases build on each other: the second sets n to 3 in all three rows, the third matches
  // none, and so the last still finds three rows to delete.
  const Case cases[] = {
      {"UPDATE p SET n = 2 WHERE id = 'a'", 1},
      {"UPDATE p SET n = 3", 3},
      {"UPDATE p SET n = 4 WHERE id = 'zz'", 0},
      {"DELETE FROM p WHERE n = 3", 3},
  };
  for (const Case& c : cases) {
    auto r = conn_->Exec(c.sql);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.changes) << c.sql;
  }
}

TEST_F(ConnTest, RefusedStatementsAndArguments) {
  struct Case {
    std::string what;
    std::string sql;
    int args;  // number of "x" arguments passed
  };
  const Case cases[] = {
      {"two statements", "INSERT INTO p (id) VALUES ('a'); DELETE FROM p", 0},
      {"too few arguments", "INSERT INTO p (id, n) VALUES (?, ?)", 1},
      {"too many arguments", "INSERT INTO p (id) VALUES (?)", 2},
      {"no statement", "  ", 0},
      {"bad syntax", "INSERT INTO", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.args == 0 ? conn_->Exec(c.sql) : c.args == 1 ? conn_->Exec(c.sql, {"x"}) : conn_->Exec(c.sql, {"x", "y"});
    EXPECT_FALSE(r);
  }
  // Shows that a refusal comes before any effect: had the first of the two statements run before
  // the second was noticed, a row would be left here.
  EXPECT_EQ(count("p"), 0);
  // A trailing semicolon is one statement still.
  EXPECT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('a');\n"));
}

TEST_F(ConnTest, ConstraintFailuresKeepTheirExtendedCode) {
  // These two rows are what the cases below collide with.
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('a')"));
  ASSERT_TRUE(conn_->Exec("INSERT INTO c (id, p, code) VALUES ('c1', 'a', 'k')"));
  struct Case {
    std::string what;
    std::string sql;
    int code;
    bool unique;
  };
  // Each statement breaks one constraint and satisfies the rest. For example, c2 has a new id and
  // an existing parent, so only the repeated code 'k' can refuse it.
  const Case cases[] = {
      {"primary key", "INSERT INTO p (id) VALUES ('a')", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"unique column", "INSERT INTO c (id, p, code) VALUES ('c2', 'a', 'k')", SQLITE_CONSTRAINT_UNIQUE, true},
      {"foreign key", "INSERT INTO c (id, p, code) VALUES ('c3', 'nope', 'k3')", SQLITE_CONSTRAINT_FOREIGNKEY, false},
      {"not null", "INSERT INTO p (id, t) VALUES ('b', NULL)", SQLITE_CONSTRAINT_NOTNULL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = conn_->Exec(c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(SQLiteCode(r.error()), c.code) << r.error().Text();
    // Wrapped first, because callers add context to errors and the check has to see through it.
    EXPECT_EQ(IsUniqueViolation(core::Wrap("context", r.error())), c.unique);
  }
  // An error that did not come from SQLite has code 0, and an empty error is no violation.
  EXPECT_EQ(SQLiteCode(core::New("plain")), 0);
  EXPECT_FALSE(IsUniqueViolation(core::Error()));
}

TEST_F(ConnTest, QueryStopsAtTheCallbacksError) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES (?)", {id}));
  const core::Error stop = core::New("stop");
  std::vector<std::string> seen;
  core::Error err = conn_->Query("SELECT id FROM p ORDER BY id", {}, [&](const Row& r) -> core::Error {
    seen.push_back(r.Text(0));
    // The callback fails on the second of three rows, so "c" must never reach it and its own error
    // must come back.
    return seen.size() == 2 ? stop : core::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // A query without rows is an error for QueryRow, and the callback is not needed to detect it.
  err = conn_->QueryRow("SELECT id FROM p WHERE id = ?", {"zz"}, [](const Row&) {});
  EXPECT_TRUE(core::Is(err, ErrRecordNotFound));
}

TEST_F(ConnTest, TransactionRollsBackUnlessCommitted) {
  {
    Tx tx(*conn_);
    // An Error is true when something failed, while the Result of Exec is true on success; hence
    // ASSERT_FALSE here and ASSERT_TRUE on the insert.
    ASSERT_FALSE(tx.Begin());
    EXPECT_TRUE(conn_->InTransaction());
    ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('dropped')"));
  }
  // No Commit was called, so leaving the scope rolled the insert back.
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(count("p"), 0);
  {
    Tx tx(*conn_);
    ASSERT_FALSE(tx.Begin());
    ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('kept')"));
    ASSERT_FALSE(tx.Commit());
  }
  EXPECT_EQ(count("p"), 1);
  // A commit that fails (a deferred foreign key) leaves nothing behind.
  ASSERT_TRUE(conn_->Exec("PRAGMA defer_foreign_keys=ON"));
  {
    Tx tx(*conn_);
    ASSERT_FALSE(tx.Begin());
    // Succeeds although the parent is missing, because the check now waits for the commit.
    ASSERT_TRUE(conn_->Exec("INSERT INTO c (id, p, code) VALUES ('c1', 'missing', 'k')"));
    core::Error err = tx.Commit();
    EXPECT_EQ(SQLiteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << err.Text();
  }
  // SQLite leaves the transaction open when a commit is refused over a foreign key, so a rollback
  // has to follow before the connection can be used again.
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(count("c"), 0);
}

TEST_F(ConnTest, WriteThatReturnsARowFailsWhenItsCommitFails) {
  // Outside a transaction the statement commits at its end; a deferred
  // foreign key is checked only there, after the first row was returned.
  ASSERT_TRUE(conn_->Exec("PRAGMA defer_foreign_keys=ON"));
  std::string id;
  // The row arrives before the statement has ended, so QueryRow has to run the statement to its
  // end to learn of the failure. Returning after the first row would report success for a write
  // that was not kept.
  core::Error err = conn_->QueryRow("INSERT INTO c (id, p, code) VALUES ('c1', 'missing', 'k') RETURNING id", {},
                                    [&](const Row& r) { id = r.Text(0); });
  EXPECT_EQ(SQLiteCode(err), SQLITE_CONSTRAINT_FOREIGNKEY) << (err ? err.Text() : "no error");
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(count("c"), 0);

  // The same statement that can commit reports its row and keeps it.
  ASSERT_TRUE(conn_->Exec("INSERT INTO p (id) VALUES ('parent')"));
  // Reuses the code 'k', which is unique, so this insert would also fail if the refused row had
  // stayed.
  err = conn_->QueryRow("INSERT INTO c (id, p, code) VALUES ('c2', 'parent', 'k') RETURNING id", {},
                        [&](const Row& r) { id = r.Text(0); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(id, "c2");
  EXPECT_EQ(count("c"), 1);
}

class StoreCallTest : public testing::StoreFixture {
 protected:
  // Uses a background context, so it can count after a test's own context is done. It locks the
  // store, so it must not be called from inside a WithConn or WithTx callback.
  int64_t audits() {
    auto n = store_->WithConn(core::Background(), [](Conn& conn) -> core::Result<int64_t> {
      int64_t n = 0;
      if (core::Error err = conn.QueryRow("SELECT COUNT(*) FROM audit_entries", {}, [&](const Row& r) { n = r.Int(0); }))
        return err;
      return n;
    });
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }

  // Everything but the id is fixed, so inserting the same id twice is the way to provoke a unique
  // violation.
  static core::Result<int64_t> insertAudit(Conn& conn, const char* id) {
    return conn.Exec("INSERT INTO audit_entries (id, tenant_uid, action, subject, entity_type, entity_id, metadata, "
                     "created_at) VALUES (?, 't1', 'a', 's', 'e', 'i', '{}', 1)",
                     {id});
  }
};

TEST_F(StoreCallTest, WithTxCommitsOnSuccessAndRollsBackOnFailure) {
  auto r = store_->WithTx(core::Background(), [](Conn& conn) { return insertAudit(conn, "a1"); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(audits(), 1);

  const core::Error boom = core::New("boom");
  // The insert succeeds and a later step fails, so the count stays at 1 only if the whole
  // transaction is undone.
  core::Error err = store_->WithTx(core::Background(), [&](Conn& conn) -> core::Error {
    if (auto r = insertAudit(conn, "a2"); !r) return r.error();
    return core::Wrap("later step", boom);
  });
  EXPECT_TRUE(core::Is(err, boom));
  EXPECT_EQ(audits(), 1);

  // A constraint failure inside the transaction undoes the earlier insert.
  err = store_->WithTx(core::Background(), [&](Conn& conn) -> core::Error {
    if (auto r = insertAudit(conn, "a3"); !r) return r.error();
    // "a1" was committed by the first call above, so this insert collides and takes "a3" with it.
    return insertAudit(conn, "a1").err();
  });
  EXPECT_TRUE(IsUniqueViolation(err)) << err.Text();
  EXPECT_EQ(audits(), 1);
}

TEST_F(StoreCallTest, DoneContextRunsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  bool ran = false;
  // WithConn checks the context before it calls the function, so no transaction is begun either.
  core::Error err = store_->WithTx(ctx, [&](Conn& conn) {
    ran = true;
    return insertAudit(conn, "a1").err();
  });
  EXPECT_TRUE(core::Is(err, core::ErrCanceled));
  EXPECT_FALSE(ran);
  EXPECT_EQ(audits(), 0);
}

TEST_F(StoreCallTest, CancelStopsTheNextStatementOfACall) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Error err = store_->WithTx(ctx, [&, cancel = cancel](Conn& conn) -> core::Error {
    if (auto r = insertAudit(conn, "a1"); !r) return r.error();
    // The context was still live when the call began, so the second insert has to notice the
    // change itself. The rollback must then work although the context is done, or "a1" would
    // remain.
    cancel();
    return insertAudit(conn, "a2").err();
  });
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_EQ(audits(), 0);
}

TEST_F(StoreCallTest, DeadlineInterruptsARunningStatement) {
  // A query that would run for a very long time unless interrupted.
  const char* endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000000000000) "
      "SELECT COUNT(*) FROM n";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(20));
  // The error must name the reason the context ended, not just SQLite's interruption: deadline
  // here, cancellation in the next part.
  core::Error err = store_->WithConn(ctx, [&](Conn& conn) { return conn.Exec(endless).err(); });
  cancel();
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();

  // Cancellation from another thread works the same way.
  auto [ctx2, cancel2] = core::WithCancel(core::Background());
  // Joins when the test ends, before the context it cancels is destroyed. Should it fire before
  // the query starts, the expected error is the same.
  std::jthread canceller([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel2();
  });
  err = store_->WithConn(ctx2, [&](Conn& conn) { return conn.Exec(endless).err(); });
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();

  // Inside a transaction the interrupted call leaves nothing behind.
  auto [ctx3, cancel3] = core::WithTimeout(core::Background(), std::chrono::milliseconds(20));
  err = store_->WithTx(ctx3, [&](Conn& conn) -> core::Error {
    if (auto r = insertAudit(conn, "a0"); !r) return r.error();
    return conn.Exec(endless).err();
  });
  cancel3();
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();

  // The next call on the same connection is not affected.
  EXPECT_EQ(audits(), 0);
  // A leftover interrupt or an open transaction from the calls above would make this write fail.
  auto r = store_->WithConn(core::Background(), [](Conn& conn) { return insertAudit(conn, "a1"); });
  EXPECT_TRUE(r) << r.error().Text();
}

}  // namespace
}  // namespace persistence
