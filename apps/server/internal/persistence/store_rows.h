// Internal to the package: row readers and rules shared by the files that
// hold the store's operations. Every function here runs on a connection the
// caller has locked (inside Store::WithConn or WithTx).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/queue.h"
#include "persistence/conventions.h"
#include "persistence/cursor.h"
#include "persistence/requests.h"
#include "persistence/sqlite.h"
#include "persistence/store.h"

namespace persistence {

// Columns of a task row in the order scanTask reads them; the lease token
// and worker id are left out (no record carries them).
inline constexpr std::string_view kTaskColumns =
    "id, tenant_uid, batch_id, plan_id, backup_job_id, appid, application_name, deploy_id, multi_instance, "
    "shared_risk_accepted, trigger_type, status, priority, attempt_count, max_retries, error_code, available_at, "
    "scheduled_at, created_at, started_at, finished_at, lease_expires_at, heartbeat_at, snapshot_id, "
    "retry_backoff_seconds, scope_json, scope_validation_json";

// Columns of a batch row in the order scanBatch reads them.
inline constexpr std::string_view kBatchColumns =
    "id, tenant_uid, plan_id, plan_name, trigger_type, status, scheduled_at, created_at, started_at, finished_at, "
    "total_tasks, succeeded_count, failed_count, skipped_count, running_count, queued_count";

// Readers of one row selected with the columns above. Undecodable scope
// texts never fail a task read.
core::Error scanTask(const Row& row, domain::BackupTask* task);
core::Error scanBatch(const Row& row, domain::BackupBatch* batch);

// The tenant's task; ErrRecordNotFound when there is none.
core::Result<domain::BackupTask> readTask(Conn& conn, const std::string& tenant, const std::string& taskID);

// Recomputes a batch's status and counters from its task rows, inside the
// caller's transaction, so that a committed batch row always agrees with its
// committed tasks.
core::Error refreshBatch(Conn& conn, const std::string& tenant, const std::string& batchID, core::Time now);

// Whether another job of the same tenant and instance as jobID is QUEUED or
// RUNNING. Reopening a job must check this first: the partial unique index
// would otherwise fail the whole transaction with a raw constraint error.
core::Result<bool> otherOpenJob(Conn& conn, const std::string& tenant, const std::string& jobID);

// "SELECT " columns " " rest: a statement over a fixed column list.
inline std::string selectFrom(std::string_view columns, std::string_view rest) {
  return std::string("SELECT ").append(columns).append(" ").append(rest);
}

// The counters over the tenant's snapshots with retention status "ACTIVE".
core::Result<SnapshotTotals> snapshotTotals(Conn& conn, const std::string& tenant);

// ErrRecordNotFound unless the statement changed exactly one row.
inline core::Error changedOne(const core::Result<int64_t>& changed) {
  if (!changed) return changed.error();
  return *changed == 1 ? core::Error() : ErrRecordNotFound;
}

// A page of a list ordered by a key instant and then id, both descending:
// its size, the scope tag of its cursors and where it starts.
struct TimePage {
  int limit = 0;
  std::string scope;
  std::optional<TimeCursor> after;  // absent on the first page

  // The keyset condition that starts the page strictly after the cursor's
  // row, on the key column and id with the given numbered parameters; empty
  // on the first page.
  std::string keyset(std::string_view column, int secondsParam, int idParam) const;
  int64_t seconds() const { return after ? after->seconds : 0; }
  std::string_view id() const { return after ? std::string_view(after->id) : std::string_view(); }
  // Rows to ask for: one more than the page, to know whether another follows.
  int fetch() const { return limit + 1; }
};

// Normalises the limit (outside 1..200 it is 50) and decodes the cursor
// against the scope tag of parts; a bad cursor wraps ErrInvalidCursor.
core::Result<TimePage> startTimePage(const std::vector<std::string>& parts, const std::string& cursor, int limit);

// Runs a page query made for page (it asks for page.fetch() rows), keeps
// page.limit rows and makes the next cursor from the last one kept, at
// keyOf(item) = {seconds, id}. Nothing is returned in part.
template <class Page, class Scan, class KeyOf>
core::Result<Page> readTimePage(Store& store, const core::Context& ctx, const TimePage& page, std::string_view sql,
                                Args args, Scan&& scan, KeyOf&& keyOf) {
  using T = typename decltype(Page::Items)::value_type::value_type;
  return store.WithConn(ctx, [&](Conn& conn) -> core::Result<Page> {
    std::vector<T> rows;
    core::Error err = conn.Query(sql, args, [&](const Row& row) -> core::Error {
      T item;
      if (core::Error e = scan(row, &item)) return e;
      rows.push_back(std::move(item));
      return core::Error();
    });
    if (err) return err;
    Page out;
    if (keepPage(rows, page.limit)) {
      auto [seconds, id] = keyOf(rows.back());
      out.NextCursor = encodeTimeCursor(page.scope, seconds, id);
    }
    out.Items = std::move(rows);
    return out;
  });
}

// The key of records paged by creation.
template <class T>
std::pair<int64_t, std::string> byCreation(const T& item) {
  return {unix(item.CreatedAt), item.ID};
}

}  // namespace persistence
