#include "persistence/migrations.h"

#include <string>

#include "core/time.h"
#include "persistence/sqlite.h"

namespace persistence {

// The scope_json default is the compact JSON of a FULL scope at revision 1,
// so rows written before scopes existed read as whole-instance backups.
#define SCOPE_DEFAULT "'{\"mode\":\"FULL\",\"revision\":1}'"

// Entries must stay in ascending version order, because migrate() stops at the first version above
// its limit. An entry that databases have already recorded is not run again, so editing it changes
// new databases only; a schema change needs a new entry at the end. Adjacent string literals join
// into one statement and the comma ends it, so a comma left out between two statements fuses them.
// SQLite refuses to add a NOT NULL column without a non-null default, which is why such ALTERs
// carry one, while columns like trashed_at may be NULL and need none.
const std::vector<Migration>& migrations() {
  // Tables and indexes are created without IF NOT EXISTS: a schema object
  // that exists without its version row is a damaged database, and the
  // migration must fail rather than pretend it ran.
  static const std::vector<Migration> all = {
      {1,
       {
           "CREATE TABLE oidc_transactions ("
           "state_hash TEXT PRIMARY KEY, "
           "nonce TEXT NOT NULL, "
           "verifier TEXT NOT NULL, "
           "return_to TEXT NOT NULL, "
           "redirect_uri TEXT NOT NULL, "
           "expires_at INTEGER NOT NULL)",
           "CREATE TABLE sessions ("
           "session_hash TEXT PRIMARY KEY, "
           "subject TEXT NOT NULL, "
           "uid TEXT NOT NULL, "
           "name TEXT NOT NULL, "
           "email TEXT NOT NULL, "
           "groups_csv TEXT NOT NULL, "
           "role TEXT NOT NULL, "
           "tenant_uid TEXT NOT NULL, "
           "created_at INTEGER NOT NULL, "
           "expires_at INTEGER NOT NULL, "
           "last_seen_at INTEGER NOT NULL)",
           "CREATE TABLE applications ("
           "tenant_uid TEXT NOT NULL, "
           "appid TEXT NOT NULL, "
           "name TEXT NOT NULL, "
           "version TEXT NOT NULL, "
           "name_sort TEXT NOT NULL, "
           "last_synced_at INTEGER NOT NULL, "
           "PRIMARY KEY (tenant_uid, appid))",
           "CREATE TABLE application_instances ("
           "tenant_uid TEXT NOT NULL, "
           "appid TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "multi_instance INTEGER NOT NULL, "
           "capability_status TEXT NOT NULL, "
           "read_only_mode TEXT NOT NULL, "
           "total_bytes INTEGER NOT NULL, "
           "file_count INTEGER NOT NULL, "
           "sqlite_count INTEGER NOT NULL, "
           "skipped_count INTEGER NOT NULL, "
           "probe_error_code TEXT NOT NULL, "
           "last_probed_at INTEGER, "
           "last_synced_at INTEGER NOT NULL, "
           "active INTEGER NOT NULL, "
           "PRIMARY KEY (tenant_uid, appid, deploy_id), "
           "FOREIGN KEY (tenant_uid, appid) REFERENCES applications (tenant_uid, appid))",
           "CREATE TABLE database_findings ("
           "tenant_uid TEXT NOT NULL, "
           "appid TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "path TEXT NOT NULL, "
           "type TEXT NOT NULL, "
           "supported INTEGER NOT NULL, "
           "reason TEXT NOT NULL, "
           "PRIMARY KEY (tenant_uid, appid, deploy_id, path), "
           "FOREIGN KEY (tenant_uid, appid, deploy_id) "
           "REFERENCES application_instances (tenant_uid, appid, deploy_id) ON DELETE CASCADE)",
           "CREATE TABLE catalog_syncs ("
           "tenant_uid TEXT PRIMARY KEY, "
           "state TEXT NOT NULL, "
           "started_at INTEGER, "
           "finished_at INTEGER, "
           "error_code TEXT NOT NULL)",
           "CREATE INDEX instances_tenant_sort_idx ON application_instances (tenant_uid, active, appid, deploy_id)",
           "CREATE INDEX instances_tenant_status_idx ON application_instances (tenant_uid, capability_status, active)",
           "CREATE INDEX sessions_expiry_idx ON sessions (expires_at)",
       }},
      {2,
       {
           "ALTER TABLE oidc_transactions ADD COLUMN tenant_uid TEXT NOT NULL DEFAULT ''",
           "CREATE INDEX oidc_transactions_tenant_expiry_idx ON oidc_transactions (tenant_uid, expires_at)",
       }},
      {3,
       {
           "CREATE TABLE backup_jobs ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "appid TEXT NOT NULL, "
           "application_name TEXT NOT NULL, "
           "application_version TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "multi_instance INTEGER NOT NULL, "
           "shared_risk_accepted INTEGER NOT NULL, "
           "status TEXT NOT NULL, "
           "error_code TEXT NOT NULL, "
           "snapshot_id TEXT NOT NULL, "
           "created_at INTEGER NOT NULL, "
           "started_at INTEGER, "
           "finished_at INTEGER)",
           // At most one open job per tenant and instance.
           "CREATE UNIQUE INDEX backup_jobs_active_instance_idx ON backup_jobs (tenant_uid, deploy_id) "
           "WHERE status IN ('QUEUED', 'RUNNING')",
           "CREATE INDEX backup_jobs_tenant_created_idx ON backup_jobs (tenant_uid, created_at DESC)",
           "CREATE TABLE snapshots ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "job_id TEXT NOT NULL UNIQUE, "
           "appid TEXT NOT NULL, "
           "application_name TEXT NOT NULL, "
           "application_version TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "multi_instance INTEGER NOT NULL, "
           "shared_instance_warning INTEGER NOT NULL, "
           "status TEXT NOT NULL, "
           "storage_path TEXT NOT NULL, "
           "archive_name TEXT NOT NULL, "
           "archive_size INTEGER NOT NULL, "
           "archive_sha256 TEXT NOT NULL, "
           "original_bytes INTEGER NOT NULL, "
           "file_count INTEGER NOT NULL, "
           "directory_count INTEGER NOT NULL, "
           "sqlite_count INTEGER NOT NULL, "
           "skipped_count INTEGER NOT NULL, "
           "warning_count INTEGER NOT NULL, "
           "captured_at INTEGER NOT NULL, "
           "finished_at INTEGER NOT NULL, "
           "verification_status TEXT NOT NULL, "
           "verified_at INTEGER, "
           "FOREIGN KEY (job_id) REFERENCES backup_jobs (id))",
           "CREATE INDEX snapshots_tenant_captured_idx ON snapshots (tenant_uid, captured_at DESC)",
           "CREATE INDEX snapshots_tenant_deploy_idx ON snapshots (tenant_uid, deploy_id, captured_at DESC)",
       }},
      {4,
       {
           "ALTER TABLE backup_jobs ADD COLUMN oidc_subject TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE backup_jobs ADD COLUMN user_role TEXT NOT NULL DEFAULT 'NORMAL'",
       }},
      {5,
       {
           "CREATE TABLE backup_plans ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "name TEXT NOT NULL, "
           "target_kind TEXT NOT NULL, "
           "shared_risk_accepted INTEGER NOT NULL, "
           "schedule_type TEXT NOT NULL, "
           "cron_expression TEXT NOT NULL, "
           "timezone TEXT NOT NULL, "
           "enabled INTEGER NOT NULL, "
           "catch_up INTEGER NOT NULL, "
           "max_catch_up_seconds INTEGER NOT NULL, "
           "max_retries INTEGER NOT NULL, "
           "retry_backoff_seconds INTEGER NOT NULL, "
           "retention_json TEXT NOT NULL, "
           "created_by_subject TEXT NOT NULL, "
           "created_at INTEGER NOT NULL, "
           "updated_at INTEGER NOT NULL, "
           "last_scheduled_at INTEGER, "
           "next_run_at INTEGER)",
           "CREATE TABLE plan_targets ("
           "plan_id TEXT NOT NULL, "
           "tenant_uid TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "shared_risk_accepted INTEGER NOT NULL, "
           "PRIMARY KEY (plan_id, deploy_id), "
           "FOREIGN KEY (plan_id) REFERENCES backup_plans (id) ON DELETE CASCADE)",
           "CREATE TABLE backup_batches ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "plan_id TEXT NOT NULL, "
           "plan_name TEXT NOT NULL, "
           "trigger_type TEXT NOT NULL, "
           "status TEXT NOT NULL, "
           "scheduled_at INTEGER NOT NULL, "
           "created_at INTEGER NOT NULL, "
           "started_at INTEGER, "
           "finished_at INTEGER, "
           "total_tasks INTEGER NOT NULL DEFAULT 0, "
           "succeeded_count INTEGER NOT NULL DEFAULT 0, "
           "failed_count INTEGER NOT NULL DEFAULT 0, "
           "skipped_count INTEGER NOT NULL DEFAULT 0, "
           "running_count INTEGER NOT NULL DEFAULT 0, "
           "queued_count INTEGER NOT NULL DEFAULT 0)",
           // One batch per plan and scheduled instant; manual batches carry no
           // plan id and are not limited.
           "CREATE UNIQUE INDEX batches_tenant_plan_schedule_idx ON backup_batches (tenant_uid, plan_id, scheduled_at) "
           "WHERE plan_id <> ''",
           "CREATE INDEX batches_tenant_scheduled_idx ON backup_batches (tenant_uid, scheduled_at DESC)",
           "CREATE TABLE backup_tasks ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "batch_id TEXT NOT NULL, "
           "plan_id TEXT NOT NULL, "
           "backup_job_id TEXT NOT NULL UNIQUE, "
           "appid TEXT NOT NULL, "
           "application_name TEXT NOT NULL, "
           "deploy_id TEXT NOT NULL, "
           "multi_instance INTEGER NOT NULL, "
           "shared_risk_accepted INTEGER NOT NULL, "
           "trigger_type TEXT NOT NULL, "
           "status TEXT NOT NULL, "
           "priority INTEGER NOT NULL, "
           "attempt_count INTEGER NOT NULL, "
           "max_retries INTEGER NOT NULL, "
           "error_code TEXT NOT NULL, "
           "available_at INTEGER NOT NULL, "
           "scheduled_at INTEGER NOT NULL, "
           "created_at INTEGER NOT NULL, "
           "started_at INTEGER, "
           "finished_at INTEGER, "
           "lease_token TEXT NOT NULL, "
           "worker_id TEXT NOT NULL, "
           "lease_expires_at INTEGER, "
           "heartbeat_at INTEGER, "
           "snapshot_id TEXT NOT NULL, "
           "FOREIGN KEY (batch_id) REFERENCES backup_batches (id) ON DELETE CASCADE)",
           "CREATE UNIQUE INDEX tasks_batch_deploy_idx ON backup_tasks (batch_id, deploy_id)",
           "CREATE INDEX tasks_tenant_available_idx ON backup_tasks "
           "(tenant_uid, status, available_at, priority DESC, created_at)",
           "CREATE INDEX tasks_tenant_deploy_idx ON backup_tasks (tenant_uid, deploy_id, status)",
           "CREATE TABLE task_attempts ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "task_id TEXT NOT NULL, "
           "attempt INTEGER NOT NULL, "
           "status TEXT NOT NULL, "
           "error_code TEXT NOT NULL, "
           "worker_id TEXT NOT NULL, "
           "started_at INTEGER NOT NULL, "
           "finished_at INTEGER, "
           "UNIQUE (task_id, attempt), "
           "FOREIGN KEY (task_id) REFERENCES backup_tasks (id) ON DELETE CASCADE)",
           "CREATE INDEX task_attempts_task_idx ON task_attempts (tenant_uid, task_id, attempt DESC)",
       }},
      {6,
       {
           "ALTER TABLE backup_jobs ADD COLUMN plan_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE backup_jobs ADD COLUMN batch_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE backup_jobs ADD COLUMN task_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE backup_jobs ADD COLUMN trigger_type TEXT NOT NULL DEFAULT 'manual'",
           "ALTER TABLE backup_jobs ADD COLUMN scheduled_at INTEGER",
           "ALTER TABLE snapshots ADD COLUMN plan_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE snapshots ADD COLUMN batch_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE snapshots ADD COLUMN task_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE snapshots ADD COLUMN trigger_type TEXT NOT NULL DEFAULT 'manual'",
           "ALTER TABLE snapshots ADD COLUMN retention_status TEXT NOT NULL DEFAULT 'ACTIVE'",
           "ALTER TABLE snapshots ADD COLUMN trashed_at INTEGER",
           "CREATE INDEX snapshots_tenant_plan_idx ON snapshots (tenant_uid, plan_id, captured_at DESC)",
       }},
      {7,
       {
           "ALTER TABLE backup_tasks ADD COLUMN retry_backoff_seconds INTEGER NOT NULL DEFAULT 60",
       }},
      {8,
       {
           "CREATE TABLE settings ("
           "tenant_uid TEXT PRIMARY KEY, "
           "locale TEXT NOT NULL, "
           "timezone TEXT NOT NULL, "
           "catch_up INTEGER NOT NULL, "
           "max_catch_up_seconds INTEGER NOT NULL, "
           "max_retries INTEGER NOT NULL, "
           "retry_backoff_seconds INTEGER NOT NULL, "
           "retention_json TEXT NOT NULL, "
           "notify_first_failure INTEGER NOT NULL, "
           "notify_success INTEGER NOT NULL, "
           "updated_at INTEGER NOT NULL)",
           "CREATE TABLE alerts ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "level TEXT NOT NULL, "
           "type TEXT NOT NULL, "
           "code TEXT NOT NULL, "
           "title TEXT NOT NULL, "
           "message TEXT NOT NULL, "
           "reference_type TEXT NOT NULL, "
           "reference_id TEXT NOT NULL, "
           "status TEXT NOT NULL, "
           "read_at INTEGER, "
           "resolved_at INTEGER, "
           "muted_until INTEGER, "
           "created_at INTEGER NOT NULL, "
           "updated_at INTEGER NOT NULL)",
           "CREATE INDEX alerts_tenant_status_created_idx ON alerts (tenant_uid, status, created_at DESC)",
           "CREATE TABLE audit_entries ("
           "id TEXT PRIMARY KEY, "
           "tenant_uid TEXT NOT NULL, "
           "action TEXT NOT NULL, "
           "subject TEXT NOT NULL, "
           "entity_type TEXT NOT NULL, "
           "entity_id TEXT NOT NULL, "
           "metadata TEXT NOT NULL, "
           "created_at INTEGER NOT NULL)",
           "CREATE INDEX audit_entries_tenant_created_idx ON audit_entries (tenant_uid, created_at DESC)",
           // AUTOINCREMENT: event ids are never reused, so a reader that
           // remembers the last id it saw never misses or repeats an event.
           "CREATE TABLE event_log ("
           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
           "tenant_uid TEXT NOT NULL, "
           "type TEXT NOT NULL, "
           "data TEXT NOT NULL, "
           "created_at INTEGER NOT NULL)",
           "CREATE INDEX event_log_tenant_id_idx ON event_log (tenant_uid, id)",
       }},
      {9,
       {
           "ALTER TABLE oidc_transactions ADD COLUMN entrance_uid TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE oidc_transactions ADD COLUMN entrance_role TEXT NOT NULL DEFAULT ''",
       }},
      {10,
       {
           "ALTER TABLE sessions ADD COLUMN gateway_uid TEXT NOT NULL DEFAULT ''",
       }},
      {11,
       {
           "ALTER TABLE applications ADD COLUMN icon TEXT NOT NULL DEFAULT ''",
       }},
      {12,
       {
           // "ALL_BACKUPABLE" plans are retired: they keep their targets but
           // stop running until someone reviews them.
           "UPDATE backup_plans SET target_kind='EXPLICIT', enabled=0, next_run_at=NULL, "
           "updated_at=strftime('%s','now') WHERE target_kind='ALL_BACKUPABLE'",
       }},
      {13,
       {
           "ALTER TABLE backup_plans ADD COLUMN execution_time TEXT NOT NULL DEFAULT '02:00'",
       }},
      {14,
       {
           "ALTER TABLE plan_targets ADD COLUMN scope_json TEXT NOT NULL DEFAULT " SCOPE_DEFAULT,
           "ALTER TABLE backup_plans ADD COLUMN pause_reason_json TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE backup_jobs ADD COLUMN scope_json TEXT NOT NULL DEFAULT " SCOPE_DEFAULT,
           "ALTER TABLE backup_tasks ADD COLUMN scope_json TEXT NOT NULL DEFAULT " SCOPE_DEFAULT,
           "ALTER TABLE snapshots ADD COLUMN scope_json TEXT NOT NULL DEFAULT " SCOPE_DEFAULT,
       }},
      {15,
       {
           "ALTER TABLE backup_tasks ADD COLUMN scope_validation_json TEXT NOT NULL DEFAULT ''",
       }},
      {16,
       {
           "CREATE INDEX snapshots_tenant_active_finished_id_idx ON snapshots "
           "(tenant_uid, retention_status, finished_at DESC, id DESC)",
           "CREATE INDEX batches_tenant_created_id_idx ON backup_batches (tenant_uid, created_at DESC, id DESC)",
           "CREATE INDEX tasks_tenant_created_id_idx ON backup_tasks (tenant_uid, created_at DESC, id DESC)",
           "CREATE INDEX tasks_tenant_status_created_id_idx ON backup_tasks "
           "(tenant_uid, status, created_at DESC, id DESC)",
           "CREATE INDEX tasks_tenant_batch_created_id_idx ON backup_tasks "
           "(tenant_uid, batch_id, created_at DESC, id DESC)",
           "CREATE INDEX alerts_tenant_created_id_idx ON alerts (tenant_uid, created_at DESC, id DESC)",
           "CREATE INDEX alerts_tenant_status_created_id_idx ON alerts (tenant_uid, status, created_at DESC, id DESC)",
           "CREATE INDEX audit_entries_tenant_created_id_idx ON audit_entries (tenant_uid, created_at DESC, id DESC)",
       }},
      {17,
       {
           "CREATE INDEX tasks_tenant_deploy_created_id_idx ON backup_tasks "
           "(tenant_uid, deploy_id, created_at DESC, id DESC)",
       }},
  };
  // The list is a function-local static, built on the first call and kept until the program exits.
  // Callers get a reference to that one const object, so they can hold references to its entries
  // while they run them.
  return all;
}

#undef SCOPE_DEFAULT

namespace {

// Applies one migration in its own transaction. Failures of the migration's
// own statements name the version; the bookkeeping around them (begin,
// version row, commit) is returned as it is.
core::Error apply(Conn& conn, const Migration& m) {
  // SQLite's schema changes are transactional, so the new tables and the version row become
  // visible together or not at all. Without this, a stop between a CREATE TABLE and its version
  // row would leave a table with no record, and the next start would run the same CREATE TABLE
  // again and fail because the table exists. A repeated ADD COLUMN would fail in the same way on a
  // duplicate column.
  Tx tx(conn);
  // An Error that tests true means failure, here and in migrate(). Nothing of the migration has
  // run at this point, so the error can go straight back.
  if (core::Error err = tx.Begin()) return err;
  // List order matters, since later statements may build on earlier ones. In version 2 the index
  // on oidc_transactions (tenant_uid, expires_at) needs the tenant_uid column that the statement
  // before it adds, and in version 6 the index on snapshots (tenant_uid, plan_id, captured_at
  // DESC) needs the new plan_id column.
  for (std::string_view sql : m.statements) {
    // Only success or failure counts here, not how many rows were touched. On a new database the
    // UPDATE of version 12 finds no plans to change, yet the version still counts as applied and
    // gets its row.
    auto r = conn.Exec(sql);
    // Leaves before Commit, so neither the statements that already succeeded nor the version row
    // are committed. If the third statement of version 5 fails, the two before it do not stay
    // behind as half a migration. The version number in the message tells which entry to look at.
    if (!r) return core::Wrap("apply control schema migration " + std::to_string(m.version), r.error());
  }
  // The row is written last and inside the same transaction, so its presence means that every
  // statement of this version succeeded. version is the primary key, so a second row for the same
  // version is refused and a version can't be recorded twice. The two values fill the placeholders
  // in order: version first, then the time of application.
  auto r = conn.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                     {m.version, core::Now()});
  // Committing without the version row would leave a changed schema that migrate() takes for an
  // unapplied one, so this must return before Commit.
  if (!r) return r.error();
  // The migration counts as applied only once this succeeds. A commit error goes back to
  // migrate(), which then does not go on to the next version.
  return tx.Commit();
}

}  // namespace

// Versions above lastVersion are left out, so passing 13 gives the schema as it stood before
// scope_json was added, and passing 0 runs the setup alone. A lower number than the database has
// already reached undoes nothing. Calling it again is harmless for versions already recorded, as
// they are skipped. An Error that tests false means success.
core::Error migrate(Conn& conn, int lastVersion) {
  // These run on every call and outside any transaction started here, because SQLite can't switch
  // to WAL inside one and ignores foreign_keys there. WAL mode is stored in the database file, but
  // foreign_keys and the 5000 ms busy timeout belong to this connection alone. With foreign_keys
  // on, deleting a backup_batches row also removes its tasks and their attempts, while a
  // backup_jobs row that a snapshot refers to can't be deleted, since that key has no cascade. The
  // table uses IF NOT EXISTS, unlike the migrations, because nothing records whether it was
  // created.
  static constexpr std::string_view kSetup[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA foreign_keys=ON",
      "PRAGMA busy_timeout=5000",
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
  };
  // The whole setup comes before the loop over the migrations, because the loop reads
  // schema_migrations and that table must exist even on an empty database.
  for (std::string_view sql : kSetup) {
    auto r = conn.Exec(sql);
    // One message covers the four setup statements, so the wrapped error is what tells them apart.
    // No migration has been tried yet when this returns.
    if (!r) return core::Wrap("configure control database", r.error());
  }
  for (const Migration& m : migrations()) {
    // Ending the loop is right only because versions ascend. With lastVersion 13, versions 1 to 13
    // are considered and the loop ends at 14 without looking at 15 to 17.
    if (m.version > lastVersion) break;
    // Starts at zero, the value that means not yet applied; the callback below overwrites it with
    // the count that the query returns.
    int64_t count = 0;
    // Looks up each version by itself instead of comparing with the highest one recorded. If rows
    // exist for 1 to 4 and 6 but not for 5, version 5 is still found missing and gets run. As
    // version is the primary key, the count is either 0 or 1.
    core::Error err = conn.QueryRow("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", {m.version},
                                    [&](const Row& row) { count = row.Int(0); });
    // Must come before count is used: after a failed query count could still be 0, and an applied
    // migration would be run a second time.
    if (err) return err;
    // Moves on to the next version instead of ending the loop, as a recorded version says nothing
    // about the ones after it.
    if (count != 0) continue;
    // Stops at the first failure, because later versions may alter tables that this one creates.
    // Versions committed before it stay in place: if 5 fails, 1 to 4 keep their rows, and the next
    // call skips them and starts again at 5.
    if (core::Error err = apply(conn, m)) return err;
  }
  // Reached when the list ends or the limit cuts it short, so success means that every version up
  // to lastVersion has its row.
  return core::Error();
}

}  // namespace persistence
