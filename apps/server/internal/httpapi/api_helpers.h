// The toolkit of the JSON interface's handlers: per-request copies of the
// services bound to the signed-in user, the audit entry of a user's action,
// the three mappings of service errors onto the error envelope, the page
// size reader and the filling of application id, name and icon. Internal to
// the package; everything runs on the request's thread and keeps no state
// beyond the request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/service.h"
#include "core/error.h"
#include "domain/jobs.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "httpapi/server.h"
#include "operations/service.h"
#include "snapshots/service.h"

namespace httpapi {

// The gateway user id of the request's session; empty without a session.
std::string sessionGatewayUID(const Request& r);
// The session's subject; empty without a session.
std::string sessionSubject(const Request& r);
// The request body as received; nothing when it was longer than the route
// allows (it was not read), which the strict readers refuse.
std::optional<std::string_view> requestBody(const Request& r);

// Copies of the shared services for the session's gateway user. The catalog
// copy shares the sync coordinator of the shared service (one sync per
// tenant across requests) and allows shared applications; the snapshot
// copy binds the shared tenant scope to the user, ignoring a refusal.
catalog::Service catalogFor(const catalog::Service& shared, const Request& r);
operations::Service operationsFor(const operations::Service& shared, const Request& r);
snapshots::Service snapshotsFor(const snapshots::Service& shared, const Request& r);

// Records the signed-in user's action in the audit trail (which also appends
// "audit.created"). Does nothing without the operations service or a
// session; a failed write is dropped and never changes the answer.
void auditRequest(const operations::Service* operations, const Request& r, std::string_view action,
                  std::string_view entityType, std::string_view entityID);

// Error mappers: each writes exactly one envelope for err, except that
// phase5Error writes nothing for a cancelled or expired request (the client
// is gone, or the read time-out has answered already).
// Plans, queue, snapshot library, scope browser.
void phase4Error(Response& w, const Request& r, const core::Error& err);
// Overview, alerts, settings, audit; logs what it answers with 500.
void phase5Error(Response& w, const Request& r, const core::Error& err);
// The backup engine, by its job error code.
void backupError(Response& w, const Request& r, const core::Error& err);

// Logs a verification (what: "snapshot verification", "storage scan") that
// judged nothing (storage::NoVerdict), saying why; the answer stays the
// mapper's.
void logNoVerdict(const Request& r, std::string_view what, const std::string& snapshotID, const core::Error& err);

// The page size of the "limit" query parameter: 50 when absent or empty,
// else a decimal integer from 1 to maximum. Otherwise answers 400
// "INVALID_LIMIT" and returns nothing; the caller stops.
std::optional<int> listLimit(Response& w, const Request& r, int maximum);
// The same check with the message of the application list, the snapshot
// list and the scope browser; fallback is the size when "limit" is absent.
std::optional<int> pageLimit(Response& w, const Request& r, int fallback);

// The active instances of the session's tenant by deploy id, for one
// request: each deploy id is read from the catalog once, so a list page costs
// one store read per distinct instance rather than one per record. A failed
// read is kept too and answers nothing for that deploy id. Without the
// catalog service every lookup answers nothing.
class InstanceMemo {
 public:
  InstanceMemo(const catalog::Service* catalog, const Request& r) : catalog_(catalog), r_(r) {}
  InstanceMemo(const InstanceMemo&) = delete;
  InstanceMemo& operator=(const InstanceMemo&) = delete;

  // The instance, or null when it cannot be read.
  const domain::ApplicationInstance* find(const std::string& deployID);

 private:
  const catalog::Service* catalog_;
  const Request& r_;
  // The tenant's copy of the catalog, made on the first lookup.
  std::optional<catalog::Service> tenantCatalog_;
  std::map<std::string, std::optional<domain::ApplicationInstance>> instances_;
};

// Fill the application id, name and icon from the tenant's active instance
// with the record's deploy id; a record whose instance cannot be read stays
// as it is. Nothing happens without the catalog service.
void decoratePlanTargets(InstanceMemo& instances, domain::BackupPlan& plan);
void decorateTask(InstanceMemo& instances, domain::BackupTask& task);
void decorateSnapshot(InstanceMemo& instances, domain::Snapshot& snapshot);

// The shared answers of a missing service.
void phase4Unavailable(Response& w, const Request& r);
void engineUnavailable(Response& w, const Request& r);
void phase5Unavailable(Response& w, const Request& r);

}  // namespace httpapi
