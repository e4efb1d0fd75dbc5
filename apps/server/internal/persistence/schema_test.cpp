// The schema a fresh database ends up with, read back from SQLite's own
// catalog and compared with the column declarations the store relies on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "persistence/store.h"
#include "persistence/test_support.h"

namespace persistence {
namespace {

// The single quotes belong to the value: SQLite reports a column default as the SQL text of its
// expression, so a text default comes back quoted. infoOf puts this string in wherever a
// declaration says "(scope)".
const std::string kScopeDefault = R"('{"mode":"FULL","revision":1}')";

// One expected column. The declaration is not parsed as SQL: infoOf cuts out the first word and
// searches for fixed upper-case phrases, so the spelling and spacing used in the tables below
// matter.
struct Column {
  std::string name;
  std::string decl;  // as declared; "DEFAULT (scope)" stands for the scope default
};

// One expected foreign key, composite or not. The test flattens it to a line such as "job_id ->
// backup_jobs (id) NO ACTION" and compares that with the line built from the catalog. SQLite
// reports "NO ACTION" for a key declared without an ON DELETE clause.
struct ForeignKey {
  // The nth name here pairs with the nth name in the parent's column list, so both lists must
  // follow the order of the declared key.
  std::string from;  // local columns, ", "-joined
  std::string table;
  std::string to;
  std::string onDelete;
};

// One expected table. The last three members have defaults, so an entry may stop after its
// columns. An entry that needs a foreign key but has no composite key must still pass {} for
// primaryKey, as snapshots and backup_tasks do, because the members are filled by position.
struct Table {
  std::string name;
  std::vector<Column> columns;
  // Stays empty when one column carries PRIMARY KEY in its own declaration. The order counts,
  // since SQLite reports each key column's position within the key.
  std::vector<std::string> primaryKey = {};  // composite key, in key order
  std::vector<ForeignKey> foreignKeys = {};
  // Each string is one whole constraint with its columns joined by ", ", so "task_id, attempt"
  // means one two-column constraint, not two. A single-column UNIQUE goes into the column's
  // declaration instead, where the test picks it up.
  std::vector<std::string> uniques = {};  // table-level UNIQUE (a, b) constraints
};

// The expected tables, built on the first call and shared by reference afterwards. The order of
// the tables is free, but the columns of each must be listed in their stored order because they
// are compared as a sequence. A new table needs an entry here and a new count in the test.
const std::vector<Table>& expectedTables() {
  static const std::vector<Table> tables = {
      {"oidc_transactions",
       {{"state_hash", "TEXT PRIMARY KEY"},
        {"nonce", "TEXT NOT NULL"},
        {"verifier", "TEXT NOT NULL"},
        {"return_to", "TEXT NOT NULL"},
        {"redirect_uri", "TEXT NOT NULL"},
        {"expires_at", "INTEGER NOT NULL"},
        {"tenant_uid", "TEXT NOT NULL DEFAULT ''"},
        {"entrance_uid", "TEXT NOT NULL DEFAULT ''"},
        {"entrance_role", "TEXT NOT NULL DEFAULT ''"}}},
      {"sessions",
       {{"session_hash", "TEXT PRIMARY KEY"},
        {"subject", "TEXT NOT NULL"},
        {"uid", "TEXT NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"email", "TEXT NOT NULL"},
        {"groups_csv", "TEXT NOT NULL"},
        {"role", "TEXT NOT NULL"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"created_at", "INTEGER NOT NULL"},
        {"expires_at", "INTEGER NOT NULL"},
        {"last_seen_at", "INTEGER NOT NULL"},
        {"gateway_uid", "TEXT NOT NULL DEFAULT ''"}}},
      {"applications",
       {{"tenant_uid", "TEXT NOT NULL"},
        {"appid", "TEXT NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"version", "TEXT NOT NULL"},
        {"name_sort", "TEXT NOT NULL"},
        {"last_synced_at", "INTEGER NOT NULL"},
        {"icon", "TEXT NOT NULL DEFAULT ''"}},
       {"tenant_uid", "appid"}},
      {"application_instances",
       {{"tenant_uid", "TEXT NOT NULL"},
        {"appid", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"multi_instance", "INTEGER NOT NULL"},
        {"capability_status", "TEXT NOT NULL"},
        {"read_only_mode", "TEXT NOT NULL"},
        {"total_bytes", "INTEGER NOT NULL"},
        {"file_count", "INTEGER NOT NULL"},
        {"sqlite_count", "INTEGER NOT NULL"},
        {"skipped_count", "INTEGER NOT NULL"},
        {"probe_error_code", "TEXT NOT NULL"},
        {"last_probed_at", "INTEGER"},
        {"last_synced_at", "INTEGER NOT NULL"},
        {"active", "INTEGER NOT NULL"}},
       {"tenant_uid", "appid", "deploy_id"},
       {{"tenant_uid, appid", "applications", "tenant_uid, appid", "NO ACTION"}}},
      {"database_findings",
       {{"tenant_uid", "TEXT NOT NULL"},
        {"appid", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"path", "TEXT NOT NULL"},
        {"type", "TEXT NOT NULL"},
        {"supported", "INTEGER NOT NULL"},
        {"reason", "TEXT NOT NULL"}},
       {"tenant_uid", "appid", "deploy_id", "path"},
       {{"tenant_uid, appid, deploy_id", "application_instances", "tenant_uid, appid, deploy_id", "CASCADE"}}},
      {"catalog_syncs",
       {{"tenant_uid", "TEXT PRIMARY KEY"},
        {"state", "TEXT NOT NULL"},
        {"started_at", "INTEGER"},
        {"finished_at", "INTEGER"},
        {"error_code", "TEXT NOT NULL"}}},
      {"backup_jobs",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"appid", "TEXT NOT NULL"},
        {"application_name", "TEXT NOT NULL"},
        {"application_version", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"multi_instance", "INTEGER NOT NULL"},
        {"shared_risk_accepted", "INTEGER NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"error_code", "TEXT NOT NULL"},
        {"snapshot_id", "TEXT NOT NULL"},
        {"created_at", "INTEGER NOT NULL"},
        {"started_at", "INTEGER"},
        {"finished_at", "INTEGER"},
        {"oidc_subject", "TEXT NOT NULL DEFAULT ''"},
        {"user_role", "TEXT NOT NULL DEFAULT 'NORMAL'"},
        {"plan_id", "TEXT NOT NULL DEFAULT ''"},
        {"batch_id", "TEXT NOT NULL DEFAULT ''"},
        {"task_id", "TEXT NOT NULL DEFAULT ''"},
        {"trigger_type", "TEXT NOT NULL DEFAULT 'manual'"},
        {"scheduled_at", "INTEGER"},
        {"scope_json", "TEXT NOT NULL DEFAULT (scope)"}}},
      {"snapshots",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"job_id", "TEXT NOT NULL UNIQUE"},
        {"appid", "TEXT NOT NULL"},
        {"application_name", "TEXT NOT NULL"},
        {"application_version", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"multi_instance", "INTEGER NOT NULL"},
        {"shared_instance_warning", "INTEGER NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"storage_path", "TEXT NOT NULL"},
        {"archive_name", "TEXT NOT NULL"},
        {"archive_size", "INTEGER NOT NULL"},
        {"archive_sha256", "TEXT NOT NULL"},
        {"original_bytes", "INTEGER NOT NULL"},
        {"file_count", "INTEGER NOT NULL"},
        {"directory_count", "INTEGER NOT NULL"},
        {"sqlite_count", "INTEGER NOT NULL"},
        {"skipped_count", "INTEGER NOT NULL"},
        {"warning_count", "INTEGER NOT NULL"},
        {"captured_at", "INTEGER NOT NULL"},
        {"finished_at", "INTEGER NOT NULL"},
        {"verification_status", "TEXT NOT NULL"},
        {"verified_at", "INTEGER"},
        {"plan_id", "TEXT NOT NULL DEFAULT ''"},
        {"batch_id", "TEXT NOT NULL DEFAULT ''"},
        {"task_id", "TEXT NOT NULL DEFAULT ''"},
        {"trigger_type", "TEXT NOT NULL DEFAULT 'manual'"},
        {"retention_status", "TEXT NOT NULL DEFAULT 'ACTIVE'"},
        {"trashed_at", "INTEGER"},
        {"scope_json", "TEXT NOT NULL DEFAULT (scope)"}},
       {},
       {{"job_id", "backup_jobs", "id", "NO ACTION"}}},
      {"backup_plans",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"target_kind", "TEXT NOT NULL"},
        {"shared_risk_accepted", "INTEGER NOT NULL"},
        {"schedule_type", "TEXT NOT NULL"},
        {"cron_expression", "TEXT NOT NULL"},
        {"timezone", "TEXT NOT NULL"},
        {"enabled", "INTEGER NOT NULL"},
        {"catch_up", "INTEGER NOT NULL"},
        {"max_catch_up_seconds", "INTEGER NOT NULL"},
        {"max_retries", "INTEGER NOT NULL"},
        {"retry_backoff_seconds", "INTEGER NOT NULL"},
        {"retention_json", "TEXT NOT NULL"},
        {"created_by_subject", "TEXT NOT NULL"},
        {"created_at", "INTEGER NOT NULL"},
        {"updated_at", "INTEGER NOT NULL"},
        {"last_scheduled_at", "INTEGER"},
        {"next_run_at", "INTEGER"},
        {"execution_time", "TEXT NOT NULL DEFAULT '02:00'"},
        {"pause_reason_json", "TEXT NOT NULL DEFAULT ''"}}},
      {"plan_targets",
       {{"plan_id", "TEXT NOT NULL"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"shared_risk_accepted", "INTEGER NOT NULL"},
        {"scope_json", "TEXT NOT NULL DEFAULT (scope)"}},
       {"plan_id", "deploy_id"},
       {{"plan_id", "backup_plans", "id", "CASCADE"}}},
      {"backup_batches",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"plan_id", "TEXT NOT NULL"},
        {"plan_name", "TEXT NOT NULL"},
        {"trigger_type", "TEXT NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"scheduled_at", "INTEGER NOT NULL"},
        {"created_at", "INTEGER NOT NULL"},
        {"started_at", "INTEGER"},
        {"finished_at", "INTEGER"},
        {"total_tasks", "INTEGER NOT NULL DEFAULT 0"},
        {"succeeded_count", "INTEGER NOT NULL DEFAULT 0"},
        {"failed_count", "INTEGER NOT NULL DEFAULT 0"},
        {"skipped_count", "INTEGER NOT NULL DEFAULT 0"},
        {"running_count", "INTEGER NOT NULL DEFAULT 0"},
        {"queued_count", "INTEGER NOT NULL DEFAULT 0"}}},
      {"backup_tasks",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"batch_id", "TEXT NOT NULL"},
        {"plan_id", "TEXT NOT NULL"},
        {"backup_job_id", "TEXT NOT NULL UNIQUE"},
        {"appid", "TEXT NOT NULL"},
        {"application_name", "TEXT NOT NULL"},
        {"deploy_id", "TEXT NOT NULL"},
        {"multi_instance", "INTEGER NOT NULL"},
        {"shared_risk_accepted", "INTEGER NOT NULL"},
        {"trigger_type", "TEXT NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"priority", "INTEGER NOT NULL"},
        {"attempt_count", "INTEGER NOT NULL"},
        {"max_retries", "INTEGER NOT NULL"},
        {"error_code", "TEXT NOT NULL"},
        {"available_at", "INTEGER NOT NULL"},
        {"scheduled_at", "INTEGER NOT NULL"},
        {"created_at", "INTEGER NOT NULL"},
        {"started_at", "INTEGER"},
        {"finished_at", "INTEGER"},
        {"lease_token", "TEXT NOT NULL"},
        {"worker_id", "TEXT NOT NULL"},
        {"lease_expires_at", "INTEGER"},
        {"heartbeat_at", "INTEGER"},
        {"snapshot_id", "TEXT NOT NULL"},
        {"retry_backoff_seconds", "INTEGER NOT NULL DEFAULT 60"},
        {"scope_json", "TEXT NOT NULL DEFAULT (scope)"},
        {"scope_validation_json", "TEXT NOT NULL DEFAULT ''"}},
       {},
       {{"batch_id", "backup_batches", "id", "CASCADE"}}},
      {"task_attempts",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"task_id", "TEXT NOT NULL"},
        {"attempt", "INTEGER NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"error_code", "TEXT NOT NULL"},
        {"worker_id", "TEXT NOT NULL"},
        {"started_at", "INTEGER NOT NULL"},
        {"finished_at", "INTEGER"}},
       {},
       {{"task_id", "backup_tasks", "id", "CASCADE"}},
       {"task_id, attempt"}},
      {"settings",
       {{"tenant_uid", "TEXT PRIMARY KEY"},
        {"locale", "TEXT NOT NULL"},
        {"timezone", "TEXT NOT NULL"},
        {"catch_up", "INTEGER NOT NULL"},
        {"max_catch_up_seconds", "INTEGER NOT NULL"},
        {"max_retries", "INTEGER NOT NULL"},
        {"retry_backoff_seconds", "INTEGER NOT NULL"},
        {"retention_json", "TEXT NOT NULL"},
        {"notify_first_failure", "INTEGER NOT NULL"},
        {"notify_success", "INTEGER NOT NULL"},
        {"updated_at", "INTEGER NOT NULL"}}},
      {"alerts",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"level", "TEXT NOT NULL"},
        {"type", "TEXT NOT NULL"},
        {"code", "TEXT NOT NULL"},
        {"title", "TEXT NOT NULL"},
        {"message", "TEXT NOT NULL"},
        {"reference_type", "TEXT NOT NULL"},
        {"reference_id", "TEXT NOT NULL"},
        {"status", "TEXT NOT NULL"},
        {"read_at", "INTEGER"},
        {"resolved_at", "INTEGER"},
        {"muted_until", "INTEGER"},
        {"created_at", "INTEGER NOT NULL"},
        {"updated_at", "INTEGER NOT NULL"}}},
      {"audit_entries",
       {{"id", "TEXT PRIMARY KEY"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"action", "TEXT NOT NULL"},
        {"subject", "TEXT NOT NULL"},
        {"entity_type", "TEXT NOT NULL"},
        {"entity_id", "TEXT NOT NULL"},
        {"metadata", "TEXT NOT NULL"},
        {"created_at", "INTEGER NOT NULL"}}},
      {"event_log",
       {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"tenant_uid", "TEXT NOT NULL"},
        {"type", "TEXT NOT NULL"},
        {"data", "TEXT NOT NULL"},
        {"created_at", "INTEGER NOT NULL"}}},
  };
  return tables;
}

// One expected index that was created by name. Indexes SQLite makes by itself for PRIMARY KEY and
// UNIQUE constraints do not belong here; the table test checks those constraints through their
// columns.
struct Index {
  std::string name;
  std::string table;
  // Compared as text in key order: names joined by ", ", with " DESC" after a descending column
  // and nothing after an ascending one.
  std::string columns;  // "a, b DESC"
  bool unique;
  // Must match the stored CREATE INDEX text after " WHERE " character for character. A condition
  // with the same meaning but other spacing or quoting fails the comparison.
  std::string where;  // partial index condition, empty for none
};

// The expected named indexes, built once like the tables. Their order is free because the test
// keys them by name. Of the three unique ones, two are partial and limit only the rows that meet
// their condition, while tasks_batch_deploy_idx covers every task and so allows a deploy_id once
// per batch.
const std::vector<Index>& expectedIndexes() {
  static const std::vector<Index> indexes = {
      {"instances_tenant_sort_idx", "application_instances", "tenant_uid, active, appid, deploy_id", false, ""},
      {"instances_tenant_status_idx", "application_instances", "tenant_uid, capability_status, active", false, ""},
      {"sessions_expiry_idx", "sessions", "expires_at", false, ""},
      {"oidc_transactions_tenant_expiry_idx", "oidc_transactions", "tenant_uid, expires_at", false, ""},
      {"backup_jobs_active_instance_idx", "backup_jobs", "tenant_uid, deploy_id", true,
       "status IN ('QUEUED', 'RUNNING')"},
      {"backup_jobs_tenant_created_idx", "backup_jobs", "tenant_uid, created_at DESC", false, ""},
      {"snapshots_tenant_captured_idx", "snapshots", "tenant_uid, captured_at DESC", false, ""},
      {"snapshots_tenant_deploy_idx", "snapshots", "tenant_uid, deploy_id, captured_at DESC", false, ""},
      {"batches_tenant_plan_schedule_idx", "backup_batches", "tenant_uid, plan_id, scheduled_at", true,
       "plan_id <> ''"},
      {"batches_tenant_scheduled_idx", "backup_batches", "tenant_uid, scheduled_at DESC", false, ""},
      {"tasks_batch_deploy_idx", "backup_tasks", "batch_id, deploy_id", true, ""},
      {"tasks_tenant_available_idx", "backup_tasks", "tenant_uid, status, available_at, priority DESC, created_at",
       false, ""},
      {"tasks_tenant_deploy_idx", "backup_tasks", "tenant_uid, deploy_id, status", false, ""},
      {"task_attempts_task_idx", "task_attempts", "tenant_uid, task_id, attempt DESC", false, ""},
      {"snapshots_tenant_plan_idx", "snapshots", "tenant_uid, plan_id, captured_at DESC", false, ""},
      {"alerts_tenant_status_created_idx", "alerts", "tenant_uid, status, created_at DESC", false, ""},
      {"audit_entries_tenant_created_idx", "audit_entries", "tenant_uid, created_at DESC", false, ""},
      {"event_log_tenant_id_idx", "event_log", "tenant_uid, id", false, ""},
      {"snapshots_tenant_active_finished_id_idx", "snapshots",
       "tenant_uid, retention_status, finished_at DESC, id DESC", false, ""},
      {"batches_tenant_created_id_idx", "backup_batches", "tenant_uid, created_at DESC, id DESC", false, ""},
      {"tasks_tenant_created_id_idx", "backup_tasks", "tenant_uid, created_at DESC, id DESC", false, ""},
      {"tasks_tenant_status_created_id_idx", "backup_tasks", "tenant_uid, status, created_at DESC, id DESC", false,
       ""},
      {"tasks_tenant_batch_created_id_idx", "backup_tasks", "tenant_uid, batch_id, created_at DESC, id DESC", false,
       ""},
      {"alerts_tenant_created_id_idx", "alerts", "tenant_uid, created_at DESC, id DESC", false, ""},
      {"alerts_tenant_status_created_id_idx", "alerts", "tenant_uid, status, created_at DESC, id DESC", false, ""},
      {"audit_entries_tenant_created_id_idx", "audit_entries", "tenant_uid, created_at DESC, id DESC", false, ""},
      {"tasks_tenant_deploy_created_id_idx", "backup_tasks", "tenant_uid, deploy_id, created_at DESC, id DESC",
       false, ""},
  };
  return indexes;
}

// What PRAGMA table_info reports for a column of this declaration:
// "type|notnull|default|pk".
std::string infoOf(const Column& c, int pkPosition) {
  const std::string& d = c.decl;
  // The type is the text up to the first space. A bare "INTEGER" has none, so find returns npos
  // and substr keeps the whole string: outside a key it becomes "INTEGER|0|NULL|0".
  std::string type = d.substr(0, d.find(' '));
  // Only an explicit NOT NULL counts. SQLite does not derive it from PRIMARY KEY in an ordinary
  // table, so "TEXT PRIMARY KEY" gives "TEXT|0|NULL|1".
  bool notNull = d.find("NOT NULL") != std::string::npos;
  // Marks a column without a default. The test writes the same word when dflt_value is SQL NULL,
  // so the two sides agree.
  std::string dflt = "NULL";
  if (auto at = d.find("DEFAULT "); at != std::string::npos) {
    // Skips the eight characters of "DEFAULT " and takes everything after them, so DEFAULT has to
    // be the last clause of a declaration. "TEXT NOT NULL DEFAULT '02:00'" yields '02:00' with its
    // quotes, and the full result "TEXT|1|'02:00'|0".
    dflt = d.substr(at + 8);
    if (dflt == "(scope)") dflt = kScopeDefault;
  }
  // SQLite numbers key columns from 1 and gives 0 to columns outside the key. A PRIMARY KEY in the
  // declaration is a one-column key, hence 1; otherwise the caller's position in the composite key
  // is used.
  int pk = d.find("PRIMARY KEY") != std::string::npos ? 1 : pkPosition;
  return type + "|" + (notNull ? "1" : "0") + "|" + dflt + "|" + std::to_string(pk);
}

// Collects the first result column of every row, in query order. A failed query is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the rows gathered so
// far are still returned. A caller that indexes the result must therefore expect it to be empty.
std::vector<std::string> column(Conn& conn, std::string_view sql, Args args = {}) {
  std::vector<std::string> out;
  core::Error err = conn.Query(sql, args, [&](const Row& row) { out.push_back(row.Text(0)); });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Adds connection access to the store fixture, so that the tests can query the catalog and insert
// rows with plain SQL on the store's own database.
class SchemaTest : public testing::StoreFixture {
 protected:
  // Runs fn on a connection of the store. A fatal assertion inside fn leaves only fn, and this
  // method then returns as if all went well. For that reason each test keeps its whole body in the
  // callback, with nothing after it that would still run.
  template <class F>
  void withConn(F&& fn) {
    core::Error err = store_->WithConn(core::Background(), [&](Conn& conn) {
      fn(conn);
      // The callback reports success even after a failed check, because the test framework already
      // holds that failure. An error seen below thus comes from WithConn itself.
      return core::Error();
    });
    ASSERT_FALSE(err) << err.Text();
  }
};

// Compares in both directions: the set of table names catches extra and missing tables, then each
// table's columns, foreign keys and unique constraints are turned into strings on both sides and
// compared. A fatal failure in one table ends the loop, so later tables go unchecked in that run.
TEST_F(SchemaTest, TablesAndColumnsAreExactlyTheStoredFormat) {
  withConn([&](Conn& conn) {
    // Two tables exist beside the expected ones. SQLite creates sqlite_sequence itself as soon as
    // a table uses AUTOINCREMENT, here event_log. For schema_migrations only the name is checked,
    // not the columns.
    std::set<std::string> want = {"schema_migrations", "sqlite_sequence"};
    for (const Table& t : expectedTables()) want.insert(t.name);
    auto got = column(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    // A set hides a table listed twice, so the number of entries is pinned separately.
    EXPECT_EQ(expectedTables().size(), 17u);

    for (const Table& t : expectedTables()) {
      SCOPED_TRACE(t.name);
      std::vector<std::string> wantCols, gotCols;
      for (const Column& c : t.columns) {
        // Zero stands for a column outside the composite key. In plan_targets, plan_id gets 1 and
        // deploy_id gets 2, while tenant_uid between them stays at 0.
        int pkPos = 0;
        for (size_t i = 0; i < t.primaryKey.size(); ++i) {
          if (t.primaryKey[i] == c.name) pkPos = static_cast<int>(i) + 1;
        }
        wantCols.push_back(c.name + "|" + infoOf(c, pkPos));
      }
      // Sorting by cid returns the columns in their stored order, so the vector comparison also
      // fails on two swapped columns. The name notnull is quoted because NOTNULL is an SQL
      // operator in SQLite.
      core::Error err = conn.Query(
          "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {t.name},
          [&](const Row& r) {
            // Builds the same "name|type|notnull|default|pk" form as the expected side. The null
            // check keeps a missing default apart from one that is stored as text.
            gotCols.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" +
                              (r.IsNull(3) ? "NULL" : r.Text(3)) + "|" + r.Text(4));
          });
      // Fatal, so that a half-read column list is not compared and reported as a schema
      // difference.
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(gotCols, wantCols);

      std::vector<std::string> wantFks, gotFks;
      for (const ForeignKey& fk : t.foreignKeys) wantFks.push_back(fk.from + " -> " + fk.table + " (" + fk.to + ") " + fk.onDelete);
      // SQLite returns one row for each column pair of a key, with a shared id and a rising seq.
      // Grouping by id joins them again, so the two rows of application_instances become
      // "tenant_uid, appid -> applications (tenant_uid, appid) NO ACTION". Parent table and action
      // are the same in all rows of a group. No expected table has more than one key; with
      // several, the expected list would have to follow the id order.
      err = conn.Query(
          "SELECT group_concat(\"from\", ', '), \"table\", group_concat(\"to\", ', '), on_delete "
          "FROM (SELECT * FROM pragma_foreign_key_list(?) ORDER BY id, seq) GROUP BY id",
          {t.name}, [&](const Row& r) {
            gotFks.push_back(r.Text(0) + " -> " + r.Text(1) + " (" + r.Text(2) + ") " + r.Text(3));
          });
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(gotFks, wantFks);

      // Unique constraints declared with the table (column or table level).
      std::set<std::string> wantUnique(t.uniques.begin(), t.uniques.end());
      // Adds the single-column constraints, such as job_id in snapshots and backup_job_id in
      // backup_tasks, to the table-level ones, because SQLite reports both kinds in the same way.
      for (const Column& c : t.columns) {
        if (c.decl.find("UNIQUE") != std::string::npos) wantUnique.insert(c.name);
      }
      std::set<std::string> gotUnique;
      // Origin 'u' selects the indexes behind UNIQUE constraints and leaves out those of primary
      // keys ('pk') and of CREATE INDEX ('c'). SQLite generates their names, so they are compared
      // by their columns.
      for (const std::string& idx :
           column(conn, "SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", {t.name})) {
        auto cols = column(conn, "SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_index_info(?) ORDER BY seqno)",
                           {idx});
        // An aggregate without GROUP BY gives exactly one row, so index 0 exists whenever the
        // query worked. After a failed query, at() throws instead of reading past the end.
        gotUnique.insert(cols.at(0));
      }
      EXPECT_EQ(gotUnique, wantUnique);
    }
    // The column listing cannot show AUTOINCREMENT: the id would read "INTEGER|0|NULL|1" with or
    // without it. Only the stored CREATE TABLE text tells. The keyword matters because without it
    // SQLite may give the id of a deleted last row to a new one.
    EXPECT_EQ(column(conn, "SELECT sql FROM sqlite_master WHERE name = 'event_log'").at(0).find("AUTOINCREMENT") !=
                  std::string::npos,
              true);
  });
}

// Describes each named index as one string, such as "backup_jobs (tenant_uid, deploy_id) UNIQUE
// WHERE status IN ('QUEUED', 'RUNNING')", and compares two maps keyed by index name. A missing,
// extra or changed index shows up in the same comparison.
TEST_F(SchemaTest, NamedIndexesIncludingThePartialUniqueOnes) {
  withConn([&](Conn& conn) {
    std::map<std::string, std::string> want, got;
    // Both sides go through this function, so a difference in the strings comes from the index and
    // not from its formatting.
    auto describe = [](const std::string& table, const std::string& cols, bool unique, const std::string& where) {
      return table + " (" + cols + ")" + (unique ? " UNIQUE" : "") + (where.empty() ? "" : " WHERE " + where);
    };
    for (const Index& i : expectedIndexes()) want[i.name] = describe(i.table, i.columns, i.unique, i.where);
    // Two entries with the same name would overwrite each other in the map; the count reveals
    // that. It has to change together with the list.
    EXPECT_EQ(want.size(), 27u);

    struct Found {
      std::string name, table, sql;
    };
    std::vector<Found> found;
    // Automatic indexes have no SQL text in the catalog, so this condition leaves just those made
    // by CREATE INDEX. The list is read to its end before the details of each index are queried.
    core::Error err = conn.Query("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
                                 {}, [&](const Row& r) { found.push_back({r.Text(0), r.Text(1), r.Text(2)}); });
    ASSERT_FALSE(err) << err.Text();
    for (const Found& f : found) {
      std::string cols;
      // index_xinfo is used because index_info does not report the sort direction. It also lists
      // columns that SQLite appends to the index, such as the rowid, and key = 1 removes them.
      err = conn.Query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {f.name},
                       [&](const Row& r) {
                         if (!cols.empty()) cols += ", ";
                         cols += r.Text(0) + (r.Bool(1) ? " DESC" : "");
                       });
      ASSERT_FALSE(err) << err.Text();
      bool unique = false, partial = false;
      // The unique and partial flags are only listed per table, which is why the table name was
      // collected along with the index.
      err = conn.QueryRow("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?", {f.table, f.name},
                          [&](const Row& r) {
                            unique = r.Bool(0);
                            partial = r.Bool(1);
                          });
      ASSERT_FALSE(err) << err.Text();
      std::string where;
      if (partial) {
        auto at = f.sql.find(" WHERE ");
        ASSERT_NE(at, std::string::npos) << f.sql;
        where = f.sql.substr(at + 7);
      }
      got[f.name] = describe(f.table, cols, unique, where);
    }
    EXPECT_EQ(got, want);
  });
}

// Tries the two partial unique indexes with real inserts. The steps depend on their order, since
// each accepted row stays in place for the following ones while a refused row leaves nothing
// behind: j2 and j3 both collide with j1.
TEST_F(SchemaTest, PartialUniqueIndexesLimitOnlyOpenJobsAndPlannedBatches) {
  struct Step {
    std::string what;
    bool job;  // a job (id, tenant, status) or a batch (id, plan id, scheduled instant)
    std::string id, key, value;
    // True when the insert must be refused. Two open jobs collide even if one is QUEUED and the
    // other RUNNING, as the status only decides whether a row is in the index and is not part of
    // its key.
    bool violates;
  };
  // Applied in order to one database.
  const Step steps[] = {
      {"first queued job", true, "j1", "t1", "QUEUED", false},
      {"second queued job", true, "j2", "t1", "QUEUED", true},
      {"running job beside a queued one", true, "j3", "t1", "RUNNING", true},
      {"failed job beside an open one", true, "j4", "t1", "FAILED", false},
      {"second failed job", true, "j5", "t1", "FAILED", false},
      {"succeeded job", true, "j6", "t1", "SUCCEEDED", false},
      {"open job of another tenant", true, "j7", "t2", "RUNNING", false},
      {"first planned batch", false, "b1", "plan-1", "100", false},
      {"same plan and instant", false, "b2", "plan-1", "100", true},
      {"same plan, other instant", false, "b3", "plan-1", "200", false},
      {"manual batch", false, "b4", "", "100", false},
      {"second manual batch, same instant", false, "b5", "", "100", false},
  };
  withConn([&](Conn& conn) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      // Jobs share deploy_id 'd1' and batches share tenant 't1', so only the values of the step
      // decide. j7 passes because its tenant differs from that of j1, and b3 because its instant
      // is 200 where b1 has 100. Columns left out of the inserts take their defaults.
      auto r = s.job ? conn.Exec("INSERT INTO backup_jobs (id, tenant_uid, appid, application_name, "
                                 "application_version, deploy_id, multi_instance, shared_risk_accepted, status, "
                                 "error_code, snapshot_id, created_at) "
                                 "VALUES (?, ?, 'app', 'App', '1', 'd1', 0, 0, ?, '', '', 1)",
                                 {s.id, s.key, s.value})
                     : conn.Exec("INSERT INTO backup_batches (id, tenant_uid, plan_id, plan_name, trigger_type, "
                                 "status, scheduled_at, created_at) VALUES (?, 't1', ?, 'n', 'manual', 'QUEUED', ?, 1)",
                                 {s.id, s.key, std::stoll(s.value)});
      if (s.violates) {
        // Fatal, because the checks below read the error, which exists only if the insert failed.
        ASSERT_FALSE(r);
        // The extended code separates a unique index from other constraints: a repeated id would
        // give SQLITE_CONSTRAINT_PRIMARYKEY, and a missing value SQLITE_CONSTRAINT_NOTNULL. The
        // next check holds the store's own IsUniqueViolation to the same error.
        EXPECT_EQ(SQLiteCode(r.error()), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_TRUE(IsUniqueViolation(r.error()));
        EXPECT_NE(r.error().Text().find("UNIQUE"), std::string::npos) << r.error().Text();
      } else {
        EXPECT_TRUE(r) << r.error().Text();
      }
    }
  });
}

}  // namespace
}  // namespace persistence
