// Behind the operator's view: per-tenant settings with their built-in
// defaults, alerts and their status moves, the audit trail, the event log
// that the browser's stream reads, and the dashboard counters.
#include <string>
#include <vector>

#include "domain/stored.h"
#include "persistence/store.h"
#include "persistence/store_rows.h"

namespace persistence {

namespace {

// Apart from the two paged lists, the store methods here run their SQL inside a WithConn callback,
// and the scan functions turn result columns into records by position. The three alert moves share
// one path: an UPDATE whose WHERE holds the rule of the move, then a fresh read, so the caller
// gets the row as stored. Alert and audit pages run newest first with the id as tie-breaker, while
// events are read oldest first by id. A missing row surfaces as ErrRecordNotFound, except in the
// settings read, which answers with defaults.
constexpr std::string_view kAlertColumns =
    "id, tenant_uid, level, type, code, title, message, reference_type, reference_id, status, read_at, "
    "resolved_at, muted_until, created_at, updated_at";

// Used both for the select in AuditsPage and for the insert in AppendAudit. Its order is also the
// index order in scanAudit and the argument order of the insert, so these change together.
constexpr std::string_view kAuditColumns =
    "id, tenant_uid, action, subject, entity_type, entity_id, metadata, created_at";

// Reads by position, so the indexes must follow kAlertColumns: 0 is id, 9 status, 14 updated_at.
// Columns 10 to 12 are the ones CreateAlert writes as NULL, hence the optional reader for them.
core::Error scanAlert(const Row& row, domain::Alert* a) {
  a->ID = row.Text(0);
  a->TenantUID = row.Text(1);
  a->Level = row.Text(2);
  a->Type = row.Text(3);
  a->Code = row.Text(4);
  a->Title = row.Text(5);
  a->Message = row.Text(6);
  a->ReferenceType = row.Text(7);
  a->ReferenceID = row.Text(8);
  a->Status = row.Text(9);
  a->ReadAt = row.OptInstant(10);
  a->ResolvedAt = row.OptInstant(11);
  a->MutedUntil = row.OptInstant(12);
  a->CreatedAt = row.Instant(13);
  a->UpdatedAt = row.Instant(14);
  return core::Error();
}

// Positions follow kAuditColumns, from 0 for id to 7 for created_at. The metadata is handed on as
// the stored text, without parsing it.
core::Error scanAudit(const Row& row, domain::AuditEntry* e) {
  e->ID = row.Text(0);
  e->TenantUID = row.Text(1);
  e->Action = row.Text(2);
  e->Subject = row.Text(3);
  e->EntityType = row.Text(4);
  e->EntityID = row.Text(5);
  e->Metadata = row.Text(6);
  e->CreatedAt = row.Instant(7);
  return core::Error();
}

// Matches tenant and id together, so another tenant's alert gives the same ErrRecordNotFound as an
// unknown id. It takes a connection, not the store, so that moveAlert can read on the connection
// it has just written with.
core::Result<domain::Alert> readAlert(Conn& conn, const std::string& tenant, const std::string& alertID) {
  domain::Alert alert;
  core::Error err = conn.QueryRow(selectFrom(kAlertColumns, "FROM alerts WHERE tenant_uid = ? AND id = ?"),
                                  {tenant, alertID}, [&](const Row& row) { return scanAlert(row, &alert); });
  if (err) return err;
  return alert;
}

// One status move of an alert: exactly one changed row, then the alert as
// stored afterwards; no row changed is ErrRecordNotFound.
core::Result<domain::Alert> moveAlert(Conn& conn, std::string_view sql, Args args, const std::string& tenant,
                                      const std::string& alertID) {
  // A move refused by its WHERE and an unknown id both change 0 rows, so the caller cannot tell
  // them apart. SQLite counts a matched row even if the new values equal the old ones, so
  // repeating a mute with the same end still counts as 1.
  auto changed = conn.Exec(sql, args);
  if (!changed) return changed.error();
  if (*changed != 1) return ErrRecordNotFound;
  // Must follow the update: values worked out in the SQL, such as a read time that was kept, are
  // known only from the stored row.
  return readAlert(conn, tenant, alertID);
}

// Runs a counting statement that yields one row of integers.
core::Error countRow(Conn& conn, std::string_view sql, Args args, std::initializer_list<int64_t*> into) {
  // The callers pass aggregates without GROUP BY, which yield one row even when no record matches,
  // so an empty tenant gives zeros and not ErrRecordNotFound.
  return conn.QueryRow(sql, args, [&](const Row& row) {
    int col = 0;
    // Pointers and columns are paired by position: the first pointer takes column 0, the second
    // column 1. Reordering a select list means reordering its pointers too.
    for (int64_t* out : into) *out = row.Int(col++);
  });
}

}  // namespace

// Falls back to the built-in settings only when the tenant has no row. Other failures are
// returned, so a caller never mistakes a failed read for a tenant on defaults.
core::Result<domain::Settings> Store::Settings(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::Settings> {
    domain::Settings s;
    // The row callback returns nothing and so cannot report a decoding error. The text is carried
    // out of it and decoded after the query, where a failure can be returned.
    std::string retention;
    core::Error err = conn.QueryRow(
        "SELECT locale, timezone, catch_up, max_catch_up_seconds, max_retries, retry_backoff_seconds, "
        "retention_json, notify_first_failure, notify_success, updated_at FROM settings WHERE tenant_uid = ?",
        {tenant}, [&](const Row& row) {
          s.Locale = row.Text(0);
          s.Timezone = row.Text(1);
          s.CatchUp = row.Bool(2);
          s.MaxCatchUpSeconds = row.Int(3);
          s.Retry.MaxRetries = row.Int(4);
          s.Retry.BackoffSeconds = row.Int(5);
          retention = row.Text(6);
          s.NotifyFirstFailure = row.Bool(7);
          s.NotifySuccess = row.Bool(8);
          s.UpdatedAt = row.Instant(9);
        });
    // The built-in settings are returned, never stored by reading.
    if (core::Is(err, ErrRecordNotFound)) return domain::DefaultSettings(core::Now());
    // Has to come after the not-found test, which would otherwise be swallowed here and turn a
    // tenant without saved settings into an error.
    if (err) return err;
    // A damaged policy fails the read rather than falling back to defaults.
    auto policy = domain::DecodeStoredRetention(retention);
    // Text that decodes but lacks members is accepted, with those at 0: {"keepLast":4} gives 4, 0,
    // 0, 0, 0.
    if (!policy) return policy.error();
    s.Retention = *policy;
    return s;
  });
}

// One statement covers the first save and later ones: on a clash of tenant_uid the existing row
// takes over the offered values. The whole record is written, so a caller who wants to change one
// field should start from what Settings returned, or the others are overwritten too. UpdatedAt is
// stored as given.
core::Error Store::SaveSettings(const core::Context& ctx, const std::string& tenant, const domain::Settings& s) {
  const std::string retention = domain::EncodeStoredRetention(s.Retention);
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec(
            "INSERT INTO settings (tenant_uid, locale, timezone, catch_up, max_catch_up_seconds, max_retries, "
            "retry_backoff_seconds, retention_json, notify_first_failure, notify_success, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tenant_uid) DO UPDATE SET "
            "locale = excluded.locale, timezone = excluded.timezone, catch_up = excluded.catch_up, "
            "max_catch_up_seconds = excluded.max_catch_up_seconds, max_retries = excluded.max_retries, "
            "retry_backoff_seconds = excluded.retry_backoff_seconds, retention_json = excluded.retention_json, "
            "notify_first_failure = excluded.notify_first_failure, notify_success = excluded.notify_success, "
            "updated_at = excluded.updated_at",
            {tenant, s.Locale, s.Timezone, s.CatchUp, s.MaxCatchUpSeconds, s.Retry.MaxRetries, s.Retry.BackoffSeconds,
             retention, s.NotifyFirstFailure, s.NotifySuccess, s.UpdatedAt})
        .err();
  });
}

// The id, the status and both times come from the caller and are stored unchecked by this method.
core::Error Store::CreateAlert(const core::Context& ctx, const domain::Alert& a) {
  // Read, resolved and muted instants start empty whatever the record holds.
  return WithConn(ctx, [&](Conn& conn) {
    // Fifteen columns but twelve arguments: ten fill the columns up to status, the three NULLs
    // take none, and the last two are the creation and update times.
    return conn
        .Exec(
            "INSERT INTO alerts (id, tenant_uid, level, type, code, title, message, reference_type, reference_id, "
            "status, read_at, resolved_at, muted_until, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?)",
            {a.ID, a.TenantUID, a.Level, a.Type, a.Code, a.Title, a.Message, a.ReferenceType, a.ReferenceID, a.Status,
             a.CreatedAt, a.UpdatedAt})
        .err();
  });
}

// The cursor is tied to the list name, tenant and filter, so one taken under another tenant or
// status is refused with ErrInvalidCursor. A limit outside 1 to 200 becomes 50.
core::Result<domain::AlertPage> Store::AlertsPage(const core::Context& ctx, const std::string& tenant,
                                                  const std::string& cursor, int limit, const std::string& status) {
  // "ALL" is no filter, the same as the empty status, cursors included.
  const std::string filter = status == "ALL" ? std::string() : status;
  auto page = startTimePage({"alerts", tenant, filter}, cursor, limit);
  if (!page) return page.error();
  std::string sql = selectFrom(kAlertColumns, "FROM alerts WHERE tenant_uid = ?1");
  // Numbered parameters keep their places whether or not this condition is added. Without a filter
  // ?2 is still bound, merely not mentioned, so one argument list serves both forms.
  if (!filter.empty()) sql += " AND status = ?2";
  // The keyset condition continues after the cursor, with ?3 as its seconds and ?4 as its id. The
  // id must stay in the ordering: alerts of the same second would otherwise have no fixed order,
  // and a page ending among them could skip or repeat some.
  sql += page->keyset("created_at", 3, 4) + " ORDER BY created_at DESC, id DESC LIMIT ?5";
  return readTimePage<domain::AlertPage>(*this, ctx, *page, sql,
                                         {tenant, filter, page->seconds(), page->id(), page->fetch()}, scanAlert,
                                         byCreation<domain::Alert>);
}

core::Result<domain::Alert> Store::Alert(const core::Context& ctx, const std::string& tenant,
                                         const std::string& alertID) {
  return WithConn(ctx, [&](Conn& conn) { return readAlert(conn, tenant, alertID); });
}

core::Result<domain::Alert> Store::MarkAlertRead(const core::Context& ctx, const std::string& tenant,
                                                 const std::string& alertID, core::Time at) {
  // The first read time stays; any status may be marked read.
  return WithConn(ctx, [&](Conn& conn) {
    // NULLIF turns a stored 0 into NULL, so both count as unread and COALESCE then takes the new
    // time. Read at 5 and marked again at 6, an alert keeps read_at 5 while updated_at becomes 6.
    return moveAlert(conn,
                     "UPDATE alerts SET read_at = COALESCE(NULLIF(read_at, 0), ?), updated_at = ? "
                     "WHERE tenant_uid = ? AND id = ?",
                     {at, at, tenant, alertID}, tenant, alertID);
  });
}

// A second resolve matches no row, so it returns ErrRecordNotFound and the first resolved_at
// survives. The read time and the end of a mute are left as they were.
core::Result<domain::Alert> Store::ResolveAlert(const core::Context& ctx, const std::string& tenant,
                                                const std::string& alertID, core::Time at) {
  return WithConn(ctx, [&](Conn& conn) {
    return moveAlert(conn,
                     "UPDATE alerts SET status = 'RESOLVED', resolved_at = ?, updated_at = ? "
                     "WHERE tenant_uid = ? AND id = ? AND status <> 'RESOLVED'",
                     {at, at, tenant, alertID}, tenant, alertID);
  });
}

// Works on open and already muted alerts; a resolved one is refused as ErrRecordNotFound, so
// muting cannot reopen it. The end is stored as given, without comparing it to the clock.
core::Result<domain::Alert> Store::MuteAlert(const core::Context& ctx, const std::string& tenant,
                                             const std::string& alertID, core::Time until) {
  // A second mute replaces the first; the change is stamped with the
  // store's own clock, as the caller passes only the end of the mute.
  const core::Time now = core::Now();
  return WithConn(ctx, [&](Conn& conn) {
    return moveAlert(conn,
                     "UPDATE alerts SET status = 'MUTED', muted_until = ?, updated_at = ? "
                     "WHERE tenant_uid = ? AND id = ? AND status <> 'RESOLVED'",
                     {until, now, tenant, alertID}, tenant, alertID);
  });
}

core::Error Store::AppendAudit(const core::Context& ctx, const domain::AuditEntry& e) {
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec(std::string("INSERT INTO audit_entries (")
                  .append(kAuditColumns)
                  .append(") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
              {e.ID, e.TenantUID, e.Action, e.Subject, e.EntityType, e.EntityID, e.Metadata, e.CreatedAt})
        .err();
  });
}

// Pages like AlertsPage but has no filter, so the parameters move down by one: seconds ?2, id ?3,
// row count ?4. The different list name in the scope makes an alert cursor invalid here, even for
// the same tenant.
core::Result<domain::AuditPage> Store::AuditsPage(const core::Context& ctx, const std::string& tenant,
                                                  const std::string& cursor, int limit) {
  auto page = startTimePage({"audit", tenant}, cursor, limit);
  if (!page) return page.error();
  const std::string sql = selectFrom(kAuditColumns, "FROM audit_entries WHERE tenant_uid = ?1") +
                          page->keyset("created_at", 2, 3) + " ORDER BY created_at DESC, id DESC LIMIT ?4";
  return readTimePage<domain::AuditPage>(*this, ctx, *page, sql, {tenant, page->seconds(), page->id(), page->fetch()},
                                         scanAudit, byCreation<domain::AuditEntry>);
}

// The database assigns the id, and RETURNING hands it back from the insert itself, so no second
// query is needed that might see another writer's event.
core::Result<domain::Event> Store::AppendEvent(const core::Context& ctx, const std::string& tenant,
                                               const std::string& type, const std::string& data, core::Time created) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::Event> {
    domain::Event event{0, tenant, type, data, created};
    core::Error err =
        conn.QueryRow("INSERT INTO event_log (tenant_uid, type, data, created_at) VALUES (?, ?, ?, ?) RETURNING id",
                      {tenant, type, data, created}, [&](const Row& row) { event.ID = row.Int(0); });
    // SQLite yields the RETURNING row before the commit, so event.ID may already be set when the
    // commit fails. This check keeps the id of an event that was not stored from reaching the
    // caller.
    if (err) return err;
    return event;
  });
}

// A reader passes the last id it has seen and gets what came later, oldest first. Tenants share
// one id sequence, so gaps between a tenant's ids do not mean lost events.
core::Result<std::vector<domain::Event>> Store::EventsAfter(const core::Context& ctx, const std::string& tenant,
                                                            int64_t afterID, int limit) {
  // Out-of-range limits become 100 instead of an error. The lower bound matters because SQLite
  // takes a negative LIMIT as no limit at all.
  if (limit < 1 || limit > 100) limit = 100;
  return WithConn(ctx, [&](Conn& conn) -> core::Result<std::vector<domain::Event>> {
    std::vector<domain::Event> events;
    core::Error err = conn.Query(
        "SELECT id, tenant_uid, type, data, created_at FROM event_log WHERE tenant_uid = ? AND id > ? "
        "ORDER BY id LIMIT ?",
        {tenant, afterID, limit}, [&](const Row& row) {
          events.push_back(domain::Event{row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Instant(4)});
        });
    if (err) return err;
    return events;
  });
}

// MAX over no rows is NULL, which COALESCE turns into 0. Passed to EventsAfter, that 0 reads the
// tenant's log from its start.
core::Result<int64_t> Store::LatestEventID(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<int64_t> {
    int64_t id = 0;
    core::Error err =
        countRow(conn, "SELECT COALESCE(MAX(id), 0) FROM event_log WHERE tenant_uid = ?", {tenant}, {&id});
    if (err) return err;
    return id;
  });
}

// The first failing query ends the call, so no half-filled counters are returned. The since
// argument affects only the two counters of finished tasks; the rest describe the present state.
core::Result<domain::Overview> Store::Overview(const core::Context& ctx, const std::string& tenant, core::Time since) {
  // Separate statements, not one transaction: the counters may straddle
  // writes made between them.
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::Overview> {
    domain::Overview o;
    // A comparison is 1 or 0 in SQLite, so SUM counts the matches; COALESCE covers the NULL that
    // SUM gives over no rows. A status outside the three groups, such as PROBE_FAILED, enters the
    // total alone, so the parts need not add up to it.
    core::Error err =
        countRow(conn,
                 "SELECT COUNT(*), "
                 "COALESCE(SUM(capability_status IN ('BACKUPABLE', 'BACKUPABLE_SHARED_WARNING')), 0), "
                 "COALESCE(SUM(capability_status = 'UNSUPPORTED_DATABASE'), 0), "
                 "COALESCE(SUM(capability_status = 'NO_DATA'), 0) "
                 "FROM application_instances WHERE tenant_uid = ? AND active = 1",
                 {tenant}, {&o.ApplicationCount, &o.BackupableCount, &o.UnsupportedCount, &o.NoDataCount});
    if (err) return err;
    // Here only a snapshot that is still ACTIVE protects an instance.
    err = countRow(conn,
                   "SELECT COALESCE(SUM(p), 0), COALESCE(SUM(1 - p), 0) FROM (SELECT EXISTS (SELECT 1 FROM snapshots s "
                   "WHERE s.tenant_uid = i.tenant_uid AND s.deploy_id = i.deploy_id AND s.status = 'COMPLETED' "
                   "AND s.retention_status = 'ACTIVE') AS p FROM application_instances i WHERE i.tenant_uid = ? "
                   "AND i.active = 1 AND i.capability_status IN ('BACKUPABLE', 'BACKUPABLE_SHARED_WARNING'))",
                   {tenant}, {&o.ProtectedCount, &o.UnprotectedCount});
    // Each backupable instance scored p as 1 or 0, so both sums together equal BackupableCount
    // unless a write fell between the statements: 3 backupable with 1 protected leaves 2
    // unprotected.
    if (err) return err;
    // Running is defined by exclusion: a status not listed counts as running, so a new final
    // status must be added to the list. SKIPPED tasks enter only the total. A finish exactly at
    // since counts, and a NULL finish makes the condition NULL, which SUM passes over.
    err = countRow(
        conn,
        "SELECT COUNT(*), COALESCE(SUM(status = 'QUEUED'), 0), "
        "COALESCE(SUM(status NOT IN ('QUEUED', 'SUCCEEDED', 'SUCCEEDED_WITH_WARNINGS', 'FAILED', 'CANCELLED', "
        "'TIMED_OUT', 'SKIPPED', 'INTERRUPTED')), 0), "
        "COALESCE(SUM(status IN ('SUCCEEDED', 'SUCCEEDED_WITH_WARNINGS') AND finished_at >= ?2), 0), "
        "COALESCE(SUM(status IN ('FAILED', 'CANCELLED', 'TIMED_OUT', 'INTERRUPTED') AND finished_at >= ?2), 0) "
        "FROM backup_tasks WHERE tenant_uid = ?1",
        {tenant, since}, {&o.TaskCount, &o.QueuedTasks, &o.RunningTasks, &o.Succeeded24h, &o.Failed24h});
    if (err) return err;
    err = countRow(conn, "SELECT COUNT(*) FROM alerts WHERE tenant_uid = ?", {tenant}, {&o.AlertCount});
    if (err) return err;
    // A muted or resolved alert is left out even if it was not read. A read_at of 0 means unread,
    // the same rule as in MarkAlertRead.
    err = countRow(conn,
                   "SELECT COUNT(*) FROM alerts WHERE tenant_uid = ? AND status = 'OPEN' "
                   "AND COALESCE(read_at, 0) = 0",
                   {tenant}, {&o.UnreadAlerts});
    if (err) return err;
    auto totals = snapshotTotals(conn, tenant);
    if (!totals) return totals.error();
    // Only what the database knows: the storage area's own counters are
    // filled by the snapshot library.
    o.Storage.SnapshotCount = totals->Count;
    o.Storage.ArchiveBytes = totals->ArchiveBytes;
    // Filled from the number of failed verifications, not from a search for absent files.
    o.Storage.MissingCount = totals->FailedVerifications;
    o.Storage.LastVerifiedAt = totals->LastVerifiedAt;
    // Makes both lists present but empty, which differs from an unset optional.
    o.NextPlans.emplace();
    o.RecentActivity.emplace();
    return o;
  });
}

}  // namespace persistence
