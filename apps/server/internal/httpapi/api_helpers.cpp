/*
 * Carries a handler's request to the services and their failures back to the client. The tenant
 * copies and the audit entry take their user from the session. The error mappers test for
 * particular errors first and end in a 500, so the order of their checks decides the answer. Both
 * page size functions share one reader and differ in the wording of the refusal. The decorators
 * share one template, which finds instances through InstanceMemo and so reads each deploy id once
 * per request.
 */
#include "httpapi/api_helpers.h"

#include "backup/service.h"
#include "core/context.h"
#include "core/log.h"
#include "httpapi/api_body.h"
#include "persistence/conventions.h"
#include "plans/errors.h"
#include "storage/store.h"

namespace httpapi {

std::string sessionGatewayUID(const Request& r) { return r.session ? r.session->GatewayUID : std::string(); }

std::string sessionSubject(const Request& r) { return r.session ? r.session->Subject : std::string(); }

std::optional<std::string_view> requestBody(const Request& r) {
  if (r.bodyTooLarge) return std::nullopt;
  // The view points into the request's own body, so it must not outlive the request.
  return std::string_view(r.body);
}

catalog::Service catalogFor(const catalog::Service& shared, const Request& r) {
  return shared.WithTenant(sessionGatewayUID(r));
}

operations::Service operationsFor(const operations::Service& shared, const Request& r) {
  return shared.ForTenant(sessionGatewayUID(r));
}

snapshots::Service snapshotsFor(const snapshots::Service& shared, const Request& r) {
  return shared.ForTenant(sessionGatewayUID(r));
}

void auditRequest(const operations::Service* operations, const Request& r, std::string_view action,
                  std::string_view entityType, std::string_view entityID) {
  // The session is dereferenced below, so this check has to stay ahead of it.
  if (!operations || !r.session) return;
  operations::AuditRecord entry;
  entry.Action = std::string(action);
  entry.Subject = r.session->Subject;
  entry.EntityType = std::string(entityType);
  entry.EntityID = std::string(entityID);
  // Best effort: the user's action has already happened.
  (void)operationsFor(*operations, r).Record(r.ctx, entry);
}

namespace {
constexpr std::string_view kInvalidCursorMessage = "分页游标无效";
constexpr std::string_view kNotFoundMessage = "资源不存在";
constexpr std::string_view kFailedMessage = "操作未完成";
}  // namespace

// core::Is also finds an error inside a wrapped one: an invalid cursor wrapped as "list tasks"
// still answers 400. Each branch returns, so no second envelope is written.
void phase4Error(Response& w, const Request& r, const core::Error& err) {
  if (core::Is(err, persistence::ErrInvalidCursor))
    return errorJSON(w, r, 400, "INVALID_CURSOR", kInvalidCursorMessage);
  if (core::Is(err, persistence::ErrRecordNotFound))
    return errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", kNotFoundMessage);
  if (core::Is(err, persistence::ErrConflictingRecord)) {
    return errorJSON(w, r, 409, "OPERATION_CONFLICT", "当前资源状态不允许该操作");
  }
  // The match is by type. A validation error of the operations service is a different type and
  // falls through to the 500.
  if (const auto* invalid = core::As<plans::ValidationError>(err)) {
    // These two codes concern the state of the instance, not the form of the request, hence 409.
    // Others, such as INVALID_PLAN_NAME, answer 400. The code reaches the client unchanged in both
    // cases.
    bool conflict =
        invalid->Code == plans::kInstanceNotBackupable || invalid->Code == "SHARED_INSTANCE_CONFIRMATION_REQUIRED";
    return errorJSON(w, r, conflict ? 409 : 400, invalid->Code, "计划配置不符合当前应用状态");
  }
  errorJSON(w, r, 500, "PHASE4_OPERATION_FAILED", kFailedMessage);
}

void phase5Error(Response& w, const Request& r, const core::Error& err) {
  // Stands first so that a request that has ended neither reaches the log line nor the 500 at the
  // bottom.
  if (core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) return;
  if (core::Is(err, persistence::ErrInvalidCursor))
    return errorJSON(w, r, 400, "INVALID_CURSOR", kInvalidCursorMessage);
  if (core::Is(err, persistence::ErrRecordNotFound))
    return errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", kNotFoundMessage);
  if (const auto* invalid = core::As<operations::ValidationError>(err)) {
    return errorJSON(w, r, 400, invalid->Code, "设置或告警操作无效");
  }
  // The client gets a general message and the log gets the error's text; the request id, present
  // in both, connects them. A conflicting record has no branch here and ends up in this place too.
  core::log::Error("phase5 operation failed", {{"request_id", r.requestID}, {"error", err.Text()}});
  errorJSON(w, r, 500, "PHASE5_OPERATION_FAILED", kFailedMessage);
}

// Store errors are matched before the engine's code is asked for, since that code falls back to a
// general one for errors it does not know and the 404 and 409 would be lost.
void backupError(Response& w, const Request& r, const core::Error& err) {
  if (core::Is(err, persistence::ErrRecordNotFound))
    return errorJSON(w, r, 404, "RESOURCE_NOT_FOUND", kNotFoundMessage);
  if (core::Is(err, persistence::ErrConflictingRecord)) {
    return errorJSON(w, r, 409, "BACKUP_ALREADY_RUNNING", "该实例已有正在进行的备份");
  }
  const std::string code = backup::Service::Code(err);
  if (code == "BACKUP_QUEUE_FULL") return errorJSON(w, r, 429, code, "备份队列暂时繁忙");
  if (code == "NO_APPLICATION_DATA" || code == "UNSUPPORTED_DATABASE" || code == "INSTANCE_NOT_BACKUPABLE" ||
      code == "SNAPSHOT_VERIFICATION_FAILED" || code == "SHARED_INSTANCE_CONFIRMATION_REQUIRED") {
    return errorJSON(w, r, 409, code, "当前实例不能完成该备份操作");
  }
  // The code is kept even in the fallback: a timed-out backup answers 500 with BACKUP_TIMED_OUT,
  // an unknown error with BACKUP_FAILED.
  errorJSON(w, r, 500, code, "备份操作未完成");
}

void logNoVerdict(const Request& r, std::string_view what, const std::string& snapshotID, const core::Error& err) {
  std::string msg(what);
  // Any error other than a scratch folder error is put down to handles or memory, so call this
  // only for errors that are already known to be without a verdict.
  msg += core::As<storage::ScratchError>(err) ? " could not use its scratch folder" : " ran out of handles or memory";
  // Without a snapshot id the field is left out of the line instead of being logged empty.
  if (snapshotID.empty()) return core::log::Error(msg, {{"request_id", r.requestID}, {"error", err.Text()}});
  core::log::Error(msg, {{"request_id", r.requestID}, {"snapshot_id", snapshotID}, {"error", err.Text()}});
}

namespace {

// 0 when the text is absent or empty, nothing when it is no page size.
std::optional<int> readLimit(const Request& r, int maximum, int fallback) {
  const std::string text = r.Query("limit");
  // A missing parameter and an empty one look alike here, and both give the fallback, which is not
  // checked against maximum.
  if (text.empty()) return fallback;
  std::optional<int64_t> value = parseDecimal(text);
  // The range is checked on the 64-bit value, before the cast. 4294967297 would become 1 as a
  // 32-bit int; here it is above the maximum and is refused.
  if (!value || *value < 1 || *value > maximum) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::optional<int> listLimit(Response& w, const Request& r, int maximum) {
  std::optional<int> limit = readLimit(r, maximum, 50);
  if (!limit) errorJSON(w, r, 400, "INVALID_LIMIT", "limit 超出允许范围");
  return limit;
}

std::optional<int> pageLimit(Response& w, const Request& r, int fallback) {
  // The maximum is also written out in the message below, so the two change together.
  std::optional<int> limit = readLimit(r, 200, fallback);
  if (!limit) errorJSON(w, r, 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间");
  return limit;
}

// Looks in the map first and asks the catalog only for a deploy id not seen before in this
// request. The pointer stays good while the memo lives, because std::map does not move its entries
// when others are added.
const domain::ApplicationInstance* InstanceMemo::find(const std::string& deployID) {
  if (!catalog_) return nullptr;
  auto it = instances_.find(deployID);
  if (it == instances_.end()) {
    if (!tenantCatalog_) tenantCatalog_.emplace(catalogFor(*catalog_, r_));
    core::Result<domain::ApplicationInstance> instance = tenantCatalog_->Instance(r_.ctx, deployID);
    // A failed read is stored as an empty entry, so a list of many records of a removed instance
    // asks the catalog once and not once per record.
    std::optional<domain::ApplicationInstance> kept;
    if (instance) kept = std::move(*instance);
    it = instances_.emplace(deployID, std::move(kept)).first;
  }
  return it->second ? &*it->second : nullptr;
}

namespace {

// Overwrites the three application fields from the active instance of the
// deploy id, when it can be read.
template <class Record>
void fillApplication(InstanceMemo& instances, const std::string& deployID, Record& record) {
  // Works for any record with these three fields. When there is no instance, the values stored
  // with the record are left in place.
  const domain::ApplicationInstance* instance = instances.find(deployID);
  if (!instance) return;
  record.AppID = instance->AppID;
  record.ApplicationName = instance->Name;
  record.Icon = instance->Icon;
}

}  // namespace

void decoratePlanTargets(InstanceMemo& instances, domain::BackupPlan& plan) {
  if (!plan.Targets) return;
  for (domain::PlanTarget& target : *plan.Targets) fillApplication(instances, target.DeployID, target);
}

void decorateTask(InstanceMemo& instances, domain::BackupTask& task) {
  fillApplication(instances, task.DeployID, task);
}

void decorateSnapshot(InstanceMemo& instances, domain::Snapshot& snapshot) {
  fillApplication(instances, snapshot.DeployID, snapshot);
}

void phase4Unavailable(Response& w, const Request& r) {
  errorJSON(w, r, 503, "PHASE4_SERVICE_UNAVAILABLE", "任务与备份库服务暂时不可用");
}

void engineUnavailable(Response& w, const Request& r) {
  errorJSON(w, r, 503, "BACKUP_ENGINE_UNAVAILABLE", "备份引擎暂时不可用");
}

void phase5Unavailable(Response& w, const Request& r) {
  errorJSON(w, r, 503, "PHASE5_SERVICE_UNAVAILABLE", "运营服务暂时不可用");
}

}  // namespace httpapi
