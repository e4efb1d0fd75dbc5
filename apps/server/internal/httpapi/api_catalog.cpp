// Applications and instances: the stored catalog, sync starts and probes.
#include <nlohmann/json.hpp>

#include "httpapi/api_helpers.h"
#include "persistence/conventions.h"

namespace httpapi {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSyncStatusUnavailable = "无法读取同步状态";
constexpr std::string_view kSyncStartFailed = "无法启动应用目录同步";

void syncStatusUnavailable(Response& w, const Request& r) {
  errorJSON(w, r, 500, "SYNC_STATUS_UNAVAILABLE", kSyncStatusUnavailable);
}

void syncStartFailed(Response& w, const Request& r) { errorJSON(w, r, 500, "SYNC_START_FAILED", kSyncStartFailed); }

// Start-up always provides the catalog; a Server built without one answers
// instead of dereferencing nothing.
bool haveCatalog(const catalog::Service* catalog, Response& w, const Request& r) {
  if (catalog) return true;
  errorJSON(w, r, 503, "APPLICATION_CATALOG_UNAVAILABLE", "应用目录暂时不可用");
  return false;
}

// The answer of a sync start or a probe.
void syncAccepted(Response& w, const Request& r, catalog::Service& tenantCatalog, bool started) {
  // The state is read after the start was requested, so the answer reflects that request. If the
  // read fails, the client gets 500 even though a sync may already be running.
  core::Result<domain::SyncStatus> status = tenantCatalog.SyncStatus(r.ctx);
  if (!status) return syncStatusUnavailable(w, r);
  Json body = Json::object();
  // Both callers have dealt with a failed start by now, so "accepted" is constant. "started"
  // passes on the catalog's own answer, and false still gives 202.
  body["accepted"] = true;
  body["started"] = started;
  body["sync"] = Json(*status);
  writeJSON(w, 202, body);
}

// Reads the active instance of the path's deploy id; false once answered.
bool readInstance(Response& w, const Request& r, const catalog::Service& tenantCatalog,
                  domain::ApplicationInstance* out) {
  // Only a missing record becomes 404; other errors become 500, so a store failure is not mistaken
  // for an unknown id. On either path *out stays untouched and the response is already written, so
  // the caller must simply return.
  core::Result<domain::ApplicationInstance> instance = tenantCatalog.Instance(r.ctx, r.Param("deployID"));
  if (!instance) {
    if (core::Is(instance.error(), persistence::ErrRecordNotFound)) {
      errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", "应用实例不存在");
    } else {
      errorJSON(w, r, 500, "INSTANCE_LOOKUP_FAILED", "无法读取应用实例");
    }
    return false;
  }
  *out = std::move(*instance);
  return true;
}

}  // namespace

void Server::listApplications(Response& w, const Request& r) {
  if (!haveCatalog(catalog_, w, r)) return;
  // An empty result means pageLimit has already answered with an error, so nothing more may be
  // written. 50 applies when the query names no limit.
  std::optional<int> limit = pageLimit(w, r, 50);
  if (!limit) return;
  persistence::InstanceFilter filter;
  filter.Limit = *limit;
  filter.Cursor = r.Query("cursor");
  filter.Query = r.Query("q");
  filter.Mode = r.Query("mode");
  filter.CapabilityStatus = r.Query("capability_status");
  filter.ProtectionStatus = r.Query("protection_status");
  // The match is exact: "single" passes, "Single" gets 400, and an empty mode counts as not given.
  // The check stands ahead of the sync start, so a refused mode starts nothing.
  if (!filter.Mode.empty() && filter.Mode != "single" && filter.Mode != "multi") {
    return errorJSON(w, r, 400, "INVALID_MODE", "实例模式无效");
  }

  catalog::Service tenantCatalog = catalogFor(*catalog_, r);
  // Read before the start below, which may itself change the state; the idle check needs the state
  // as this request found it.
  core::Result<domain::SyncStatus> before = tenantCatalog.SyncStatus(r.ctx);
  if (!before) return syncStatusUnavailable(w, r);
  // The listing never waits for a sync: it shows what is stored while the
  // tenant's first sync of this run, or one after an idle state, runs on.
  core::Result<bool> started = tenantCatalog.StartInitialSyncWithStatus(r.ctx);
  if (!started) return syncStartFailed(w, r);
  // Covers a tenant whose initial sync is not started by this call but whose state was idle on
  // entry: *started is false and State is kSyncIdle, so an ordinary sync is started. If the first
  // call returned true, a second start would be redundant.
  if (!*started && before->State == domain::kSyncIdle) {
    core::Result<bool> again = tenantCatalog.StartSyncWithStatus(r.ctx);
    if (!again) return syncStartFailed(w, r);
  }

  // The cursor is judged here, after the sync start, so a request refused with INVALID_CURSOR may
  // still have set a sync going.
  core::Result<persistence::InstancePage> page = tenantCatalog.ListInstances(r.ctx, filter);
  if (!page) {
    if (core::Is(page.error(), persistence::ErrInvalidCursor)) {
      return errorJSON(w, r, 400, "INVALID_CURSOR", "分页游标无效");
    }
    return errorJSON(w, r, 503, "APPLICATION_CATALOG_UNAVAILABLE", "应用目录暂时不可用");
  }
  // Read a second time because "before" predates the start and could still say idle while a sync
  // is running.
  core::Result<domain::SyncStatus> after = tenantCatalog.SyncStatus(r.ctx);
  if (!after) return syncStatusUnavailable(w, r);

  // Made explicitly as an array, since a default Json is null and an empty page would then be sent
  // as null instead of [].
  Json items = Json::array();
  for (const domain::ApplicationInstance& instance : page->Items) items.push_back(Json(instance));
  Json body = Json::object();
  // ordered_json writes members in insertion order, so these assignments fix the order on the
  // wire; keep them ascending by name.
  body["items"] = std::move(items);
  body["nextCursor"] = page->NextCursor;
  body["sync"] = Json(*after);
  writeJSON(w, 200, body);
}

void Server::syncApplications(Response& w, const Request& r) {
  if (!haveCatalog(catalog_, w, r)) return;
  catalog::Service tenantCatalog = catalogFor(*catalog_, r);
  core::Result<bool> started = tenantCatalog.StartSyncWithStatus(r.ctx);
  if (!started) return syncStartFailed(w, r);
  syncAccepted(w, r, tenantCatalog, *started);
}

void Server::application(Response& w, const Request& r) {
  if (!haveCatalog(catalog_, w, r)) return;
  core::Result<std::vector<domain::ApplicationInstance>> instances =
      catalogFor(*catalog_, r).InstancesForApp(r.ctx, r.Param("appid"));
  if (!instances) {
    if (core::Is(instances.error(), persistence::ErrRecordNotFound)) {
      return errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", "应用不存在");
    }
    return errorJSON(w, r, 500, "APPLICATION_LOOKUP_FAILED", "无法读取应用");
  }
  // An empty list gets the same 404 as a missing record, and this check is what makes front()
  // below valid.
  if (instances->empty()) return errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", "应用不存在");

  // Name and version are taken from the first instance in the order the catalog returns them; if
  // instances differ, the others' values show only inside "instances".
  const domain::ApplicationInstance& first = instances->front();
  Json list = Json::array();
  for (const domain::ApplicationInstance& instance : *instances) list.push_back(Json(instance));
  Json body = Json::object();
  body["appid"] = first.AppID;
  body["instances"] = std::move(list);
  body["name"] = first.Name;
  body["version"] = first.Version;
  writeJSON(w, 200, body);
}

void Server::instance(Response& w, const Request& r) {
  if (!haveCatalog(catalog_, w, r)) return;
  domain::ApplicationInstance instance;
  // The temporary service lives until the call returns, which is enough because readInstance moves
  // the result into the local instance.
  if (!readInstance(w, r, catalogFor(*catalog_, r), &instance)) return;
  writeJSON(w, 200, Json(instance));
}

void Server::probeInstance(Response& w, const Request& r) {
  if (!haveCatalog(catalog_, w, r)) return;
  catalog::Service tenantCatalog = catalogFor(*catalog_, r);
  domain::ApplicationInstance instance;
  // The lookup comes before the start, so an unknown deploy id ends in 404 without starting a
  // sync. The instance itself is not used further; it only proves that the id exists.
  if (!readInstance(w, r, tenantCatalog, &instance)) return;
  // A sync probes every eligible instance of the tenant, this one included.
  core::Result<bool> started = tenantCatalog.StartSyncWithStatus(r.ctx);
  if (!started) return syncStartFailed(w, r);
  syncAccepted(w, r, tenantCatalog, *started);
}

}  // namespace httpapi
