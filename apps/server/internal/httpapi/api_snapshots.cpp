// What a snapshot holds, its export, and the storage area's summary and scan.
#include <nlohmann/json.hpp>

#include "httpapi/api_helpers.h"
#include "storage/store.h"

namespace httpapi {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

// Like the other handlers here, this answers and returns early when no snapshot store is wired, so
// snapshots_ is dereferenced only after that check.
void Server::snapshotFiles(Response& w, const Request& r) {
  if (!snapshots_) return phase4Unavailable(w, r);
  core::Result<std::vector<domain::SnapshotFile>> files =
      snapshotsFor(*snapshots_, r).Files(r.ctx, r.Param("snapshotID"));
  if (!files) return phase4Error(w, r, files.error());
  // Starting from an array, not a default value, makes a snapshot without files answer "items": []
  // instead of null.
  Json items = Json::array();
  for (const domain::SnapshotFile& file : *files) items.push_back(Json(file));
  Json body = Json::object();
  body["items"] = std::move(items);
  writeJSON(w, 200, body);
}

void Server::exportSnapshot(Response& w, const Request& r) {
  if (!snapshots_) return phase4Unavailable(w, r);
  const std::string snapshotID = r.Param("snapshotID");
  // The extraction runs within the request; the answer follows its end.
  core::Result<std::string> path = snapshotsFor(*snapshots_, r).Export(r.ctx, snapshotID);
  if (!path) return phase4Error(w, r, path.error());
  // Reached only once the export has succeeded, so a failed one leaves no "snapshot.exported"
  // entry.
  auditRequest(operations_, r, "snapshot.exported", "snapshot", snapshotID);
  Json body = Json::object();
  body["accepted"] = true;
  body["exportPath"] = *path;
  // The status is 202 although the export has already ended: exportPath names a finished result,
  // and there is nothing to poll for.
  writeJSON(w, 202, body);
}

void Server::storageSummary(Response& w, const Request& r) {
  if (!snapshots_) return phase4Unavailable(w, r);
  core::Result<domain::StorageSummary> summary = snapshotsFor(*snapshots_, r).Summary(r.ctx);
  if (!summary) return phase4Error(w, r, summary.error());
  writeJSON(w, 200, Json(*summary));
}

void Server::scanStorage(Response& w, const Request& r) {
  if (!snapshots_) return phase4Unavailable(w, r);
  core::Result<domain::StorageSummary> summary = snapshotsFor(*snapshots_, r).Scan(r.ctx);
  if (!summary) {
    // An error that NoVerdict recognises is also logged here; the client gets the phase4Error
    // answer either way.
    if (storage::NoVerdict(summary.error())) logNoVerdict(r, "storage scan", "", summary.error());
    return phase4Error(w, r, summary.error());
  }
  // The audit entry comes before the event, so a reader of the event stream sees audit.created
  // ahead of storage.updated. The result of Publish is dropped on purpose: the scan is done, and
  // its summary is answered even if the event could not be published.
  auditRequest(operations_, r, "storage.scanned", "storage", "current");
  if (operations_) {
    (void)operationsFor(*operations_, r).Publish(r.ctx, operations::kEventStorageUpdated, {{"action", "scan"}});
  }
  writeJSON(w, 200, Json(*summary));
}

}  // namespace httpapi
