// The tenant's application catalog: the refresh state, the replacement of
// all instances by a refresh, and the reads of active instances.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/store.h"
#include "persistence/store_rows.h"
#include "persistence/text.h"

namespace persistence {

namespace {

// An instance row joined to its application row, with the computed last
// backup (any completed snapshot of the deploy id, trashed or not) and the
// sort key. Only active rows are read.
constexpr std::string_view kInstanceSelect =
    "SELECT a.appid, a.name, a.version, a.icon, i.deploy_id, i.multi_instance, i.capability_status, "
    "i.read_only_mode, i.total_bytes, i.file_count, i.sqlite_count, i.skipped_count, i.probe_error_code, "
    "i.last_probed_at, i.last_synced_at, "
    "(SELECT MAX(s.captured_at) FROM snapshots s WHERE s.tenant_uid = i.tenant_uid AND s.deploy_id = i.deploy_id "
    "AND s.status = 'COMPLETED'), a.name_sort "
    "FROM application_instances i JOIN applications a ON a.tenant_uid = i.tenant_uid AND a.appid = i.appid ";

// The same condition as the last-backup subquery in kInstanceSelect. The two have to change
// together, or the protection filter would select rows whose computed status says otherwise. It
// refers to the alias i, so it only works inside a query that has one.
constexpr std::string_view kHasCompletedSnapshot =
    "EXISTS (SELECT 1 FROM snapshots s WHERE s.tenant_uid = i.tenant_uid AND s.deploy_id = i.deploy_id "
    "AND s.status = 'COMPLETED')";

// Reads one row of kInstanceSelect; nameSort receives the sort key.
domain::ApplicationInstance scanInstance(const Row& row, const std::string& tenant, std::string* nameSort) {
  // Columns are read by position, 0 to 16, in the order of kInstanceSelect. A column added in the
  // middle there shifts the numbers after it here. The findings are not part of the row and stay
  // empty until readInstances loads them.
  domain::ApplicationInstance inst;
  inst.TenantUID = tenant;
  inst.AppID = row.Text(0);
  inst.Name = row.Text(1);
  inst.Version = row.Text(2);
  inst.Icon = row.Text(3);
  inst.DeployID = row.Text(4);
  inst.MultiInstance = row.Bool(5);
  inst.CapabilityStatus = row.Text(6);
  inst.ReadOnlyMode = row.Text(7);
  inst.TotalBytes = row.Int(8);
  inst.FileCount = row.Int(9);
  inst.SQLiteCount = row.Int(10);
  inst.SkippedCount = row.Int(11);
  inst.ProbeErrorCode = row.Text(12);
  inst.LastProbedAt = row.OptInstant(13);
  inst.LastSyncedAt = row.Instant(14);
  // MAX over no rows is NULL, so an instance without a completed snapshot has no last backup time.
  inst.LastBackupAt = row.OptInstant(15);
  // The status is derived on each read from the time above and is not stored, so it follows new or
  // removed snapshots without a refresh.
  inst.ProtectionStatus = inst.LastBackupAt ? domain::kProtectionProtected : domain::kProtectionUnprotected;
  // The sort key is not part of the instance. It is handed out separately because a page cursor
  // needs it.
  if (nameSort) *nameSort = row.Text(16);
  return inst;
}

core::Result<std::vector<domain::DatabaseFinding>> findings(Conn& conn, const std::string& tenant,
                                                            const std::string& appID, const std::string& deployID) {
  // An instance without findings yields an empty list, not an error.
  std::vector<domain::DatabaseFinding> out;
  core::Error err = conn.Query(
      "SELECT path, type, supported, reason FROM database_findings "
      "WHERE tenant_uid = ? AND appid = ? AND deploy_id = ? ORDER BY path",
      {tenant, appID, deployID}, [&](const Row& row) {
        domain::DatabaseFinding f;
        f.Path = row.Text(0);
        f.Type = row.Text(1);
        f.Supported = row.Bool(2);
        f.Reason = row.Text(3);
        out.push_back(std::move(f));
      });
  if (err) return err;
  return out;
}

// Runs an instance query to its end, then loads the findings of the first
// `shown` rows (the result set is closed before the per-instance queries
// run). A page reads one row more than it shows, only to know that more
// follow: that row's findings are never read, so they cannot fail the page.
core::Result<std::vector<domain::ApplicationInstance>> readInstances(Conn& conn, const std::string& sql, Args args,
                                                                     const std::string& tenant,
                                                                     std::vector<std::string>* nameSorts,
                                                                     size_t shown = SIZE_MAX) {
  std::vector<domain::ApplicationInstance> out;
  core::Error err = conn.Query(sql, args, [&](const Row& row) {
    std::string nameSort;
    out.push_back(scanInstance(row, tenant, &nameSort));
    // Filled in step with out, so the key at an index belongs to the instance at the same index.
    if (nameSorts) nameSorts->push_back(std::move(nameSort));
  });
  if (err) return err;
  // With a limit of 20, up to 21 rows arrive and findings are loaded for indexes 0 to 19. Callers
  // without paging leave shown at its default and get the findings of all rows.
  for (size_t i = 0; i < out.size() && i < shown; ++i) {
    domain::ApplicationInstance& inst = out[i];
    auto found = findings(conn, tenant, inst.AppID, inst.DeployID);
    // One failed findings query fails the whole read, so a caller does not mistake missing
    // findings for an instance that has none.
    if (!found) return found.error();
    inst.DatabaseFindings = std::move(*found);
  }
  return out;
}

}  // namespace

// Keeps one row per tenant. A new start overwrites the previous run and clears its finish time and
// error code, so the status does not mix two runs. A row that is already RUNNING is restarted in
// the same way.
core::Error Store::StartSync(const core::Context& ctx, const std::string& tenant, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec(
            "INSERT INTO catalog_syncs (tenant_uid, state, started_at, finished_at, error_code) "
            "VALUES (?, 'RUNNING', ?, NULL, '') ON CONFLICT (tenant_uid) DO UPDATE SET state = 'RUNNING', "
            "started_at = excluded.started_at, finished_at = NULL, error_code = ''",
            {tenant, at})
        .err();
  });
}

// Only updates, so StartSync must have created the tenant's row before; without one, no row
// matches and nothing is recorded. The start time stays as it was.
core::Error Store::FinishSync(const core::Context& ctx, const std::string& tenant, const std::string& state,
                              const std::string& errorCode, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec("UPDATE catalog_syncs SET state = ?, finished_at = ?, error_code = ? WHERE tenant_uid = ?",
              {state, at, errorCode, tenant})
        .err();
  });
}

core::Result<domain::SyncStatus> Store::SyncStatus(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::SyncStatus> {
    domain::SyncStatus status;
    core::Error err =
        conn.QueryRow("SELECT state, started_at, finished_at, error_code FROM catalog_syncs WHERE tenant_uid = ?",
                      {tenant}, [&](const Row& row) {
                        status.State = row.Text(0);
                        status.StartedAt = row.OptInstant(1);
                        status.FinishedAt = row.OptInstant(2);
                        status.ErrorCode = row.Text(3);
                      });
    // This test has to come before the general one. A tenant that has not started a refresh has no
    // row, and that is reported as idle and not as an error.
    if (core::Is(err, ErrRecordNotFound)) {
      status = domain::SyncStatus{};
      status.State = domain::kSyncIdle;
      return status;
    }
    if (err) return err;
    return status;
  });
}

// Everything happens in one transaction: all of the tenant's instances become inactive, then each
// listed one is inserted or updated as active. With A and B stored and B and C passed in, A stays
// as an inactive row, B is updated and C is added. An empty list leaves the tenant without active
// instances.
core::Error Store::ReplaceInstances(const core::Context& ctx, const std::string& tenant,
                                    const std::vector<domain::ApplicationInstance>& instances, core::Time at) {
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // Must run before the loop, as it would otherwise hide the instances just written.
    auto r = conn.Exec("UPDATE application_instances SET active = 0 WHERE tenant_uid = ?", {tenant});
    if (!r) return r.error();
    for (const auto& inst : instances) {
      // By now the old instances are inactive and earlier list entries may be written, so this
      // error relies on the transaction to undo them.
      if (inst.TenantUID != tenant) return core::New("instance tenant mismatch");
      // Several instances of one application: the last one's name, version
      // and icon remain.
      r = conn.Exec(
          "INSERT INTO applications (tenant_uid, appid, name, version, name_sort, last_synced_at, icon) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tenant_uid, appid) DO UPDATE SET name = excluded.name, "
          "version = excluded.version, icon = excluded.icon, name_sort = excluded.name_sort, "
          "last_synced_at = excluded.last_synced_at",
          {tenant, inst.AppID, inst.Name, inst.Version, lowerText(inst.Name), at, inst.Icon});
      if (!r) return r.error();
      // Both branches set active to 1, which brings back a listed instance after the step above.
      // The sync time is the at argument, not the instance's own LastSyncedAt, and last backup and
      // protection are not written because reads compute them.
      r = conn.Exec(
          "INSERT INTO application_instances (tenant_uid, appid, deploy_id, multi_instance, capability_status, "
          "read_only_mode, total_bytes, file_count, sqlite_count, skipped_count, probe_error_code, last_probed_at, "
          "last_synced_at, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
          "ON CONFLICT (tenant_uid, appid, deploy_id) DO UPDATE SET multi_instance = excluded.multi_instance, "
          "capability_status = excluded.capability_status, read_only_mode = excluded.read_only_mode, "
          "total_bytes = excluded.total_bytes, file_count = excluded.file_count, "
          "sqlite_count = excluded.sqlite_count, skipped_count = excluded.skipped_count, "
          "probe_error_code = excluded.probe_error_code, last_probed_at = excluded.last_probed_at, "
          "last_synced_at = excluded.last_synced_at, active = 1",
          {tenant, inst.AppID, inst.DeployID, inst.MultiInstance, inst.CapabilityStatus, inst.ReadOnlyMode,
           inst.TotalBytes, inst.FileCount, inst.SQLiteCount, inst.SkippedCount, inst.ProbeErrorCode, inst.LastProbedAt,
           at});
      if (!r) return r.error();
      // Findings are replaced as a whole. Without the delete, paths that the latest probe no
      // longer reports would remain.
      r = conn.Exec("DELETE FROM database_findings WHERE tenant_uid = ? AND appid = ? AND deploy_id = ?",
                    {tenant, inst.AppID, inst.DeployID});
      if (!r) return r.error();
      for (const auto& f : inst.DatabaseFindings) {
        r = conn.Exec(
            "INSERT INTO database_findings (tenant_uid, appid, deploy_id, path, type, supported, reason) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {tenant, inst.AppID, inst.DeployID, f.Path, f.Type, f.Supported, f.Reason});
        if (!r) return r.error();
      }
    }
    return core::Error();
  });
}

// Pages by position in the sort order instead of by offset: the cursor holds the sort key, app id
// and deploy id of the last row shown, and the next page starts strictly after it.
core::Result<InstancePage> Store::ListInstances(const core::Context& ctx, const std::string& tenant,
                                                const InstanceFilter& filter) {
  const int limit = instancePageLimit(filter.Limit);
  // Lowered in the same way as the stored name_sort, so the search ignores case. A query of blanks
  // only becomes empty and filters nothing.
  const std::string search = trimSpace(lowerText(filter.Query));
  // Ties a cursor to the tenant and to all filters, since a position in one filtered list means
  // nothing in another. The limit is left out, so the page size may change between pages.
  const std::string scope =
      scopedCursor({"applications", tenant, search, filter.Mode, filter.CapabilityStatus, filter.ProtectionStatus});
  auto after = decodeCursor(filter.Cursor, scope);
  if (!after) return core::Wrap("invalid cursor", after.error());
  // Without a cursor these are three empty strings. They are bound all the same, but the condition
  // that uses them is not added.
  const std::array<std::string, 3> from = after->value_or(std::array<std::string, 3>{});

  // Fixed fragments only; every value is a numbered parameter, bound whether
  // its fragment is used or not. "%" and "_" in the search text keep their
  // pattern meaning.
  std::string sql = std::string(kInstanceSelect) + "WHERE i.tenant_uid = ?1 AND i.active = 1";
  if (!search.empty()) {
    sql += " AND (a.name_sort LIKE ?2 OR lower(i.appid) LIKE ?2 OR lower(i.deploy_id) LIKE ?2)";
  }
  // Any other mode, the empty one included, adds no condition and returns both kinds.
  if (filter.Mode == "single") {
    sql += " AND i.multi_instance = 0";
  } else if (filter.Mode == "multi") {
    sql += " AND i.multi_instance = 1";
  }
  // Asking for backupable instances also includes those with the shared warning. Other statuses
  // are matched exactly, through ?3.
  if (filter.CapabilityStatus == domain::kCapabilityBackupable) {
    sql += " AND i.capability_status IN ('BACKUPABLE', 'BACKUPABLE_SHARED_WARNING')";
  } else if (!filter.CapabilityStatus.empty()) {
    sql += " AND i.capability_status = ?3";
  }
  if (filter.ProtectionStatus == domain::kProtectionProtected) {
    sql += std::string(" AND ").append(kHasCompletedSnapshot);
  } else if (filter.ProtectionStatus == domain::kProtectionUnprotected) {
    sql += std::string(" AND NOT ").append(kHasCompletedSnapshot);
  }
  // Spells out "greater than" for three columns. After ("mail", "app.b", "d2") come ("mail",
  // "app.b", "d3"), ("mail", "app.c", "d1") and ("notes", "app.a", "d1"), but not ("mail",
  // "app.a", "d9").
  if (after->has_value()) {
    sql += " AND (a.name_sort > ?4 OR (a.name_sort = ?4 AND (i.appid > ?5 OR (i.appid = ?5 AND i.deploy_id > ?6))))";
  }
  // The order must use the same three columns as the condition above, or pages would skip or
  // repeat rows. As ?7 is in every variant, the statement has seven parameters whichever fragments
  // were added, matching the seven bound values.
  sql += " ORDER BY a.name_sort, i.appid, i.deploy_id LIMIT ?7";
  const std::string pattern = "%" + search + "%";

  return WithConn(ctx, [&](Conn& conn) -> core::Result<InstancePage> {
    std::vector<std::string> nameSorts;
    auto rows =
        readInstances(conn, sql, {tenant, pattern, filter.CapabilityStatus, from[0], from[1], from[2], limit + 1},
                      tenant, &nameSorts, static_cast<size_t>(limit));
    if (!rows) return rows.error();
    InstancePage page;
    page.Items = std::move(*rows);
    if (keepPage(page.Items, limit)) {
      // nameSorts still has the key of the extra row, so the key is taken at the index of the last
      // kept item and not from the end of that list.
      const auto& last = page.Items.back();
      page.NextCursor = encodeCursor(scope, {nameSorts[page.Items.size() - 1], last.AppID, last.DeployID});
    }
    return page;
  });
}

// Instances are unique by app id and deploy id together, so one deploy id may occur under several
// apps. The order by app id makes the choice among them the same each time.
core::Result<domain::ApplicationInstance> Store::Instance(const core::Context& ctx, const std::string& tenant,
                                                          const std::string& deployID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::ApplicationInstance> {
    auto rows = readInstances(conn,
                              std::string(kInstanceSelect) +
                                  "WHERE i.tenant_uid = ? AND i.active = 1 AND i.deploy_id = ? "
                                  "ORDER BY i.appid LIMIT 1",
                              {tenant, deployID}, tenant, nullptr);
    if (!rows) return rows.error();
    // An instance that the last refresh deactivated is not found here, although its row still
    // exists.
    if (rows->empty()) return ErrRecordNotFound;
    return std::move(rows->front());
  });
}

core::Result<std::vector<domain::ApplicationInstance>> Store::InstancesForApp(const core::Context& ctx,
                                                                              const std::string& tenant,
                                                                              const std::string& appID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<std::vector<domain::ApplicationInstance>> {
    auto rows = readInstances(conn,
                              std::string(kInstanceSelect) +
                                  "WHERE i.tenant_uid = ? AND i.active = 1 AND i.appid = ? "
                                  "ORDER BY i.deploy_id",
                              {tenant, appID}, tenant, nullptr);
    if (!rows) return rows.error();
    // An application without active instances is reported as not found, not as an empty list, so
    // on success there is at least one instance.
    if (rows->empty()) return ErrRecordNotFound;
    return rows;
  });
}

}  // namespace persistence
