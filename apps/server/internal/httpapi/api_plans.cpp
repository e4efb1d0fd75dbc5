// Backup plans: list, create, read, replace, run now, pause and resume.
#include <nlohmann/json.hpp>

#include "domain/plans.h"
#include "httpapi/api_body.h"
#include "httpapi/api_helpers.h"
#include "plans/service.h"

namespace httpapi {

namespace {

using Json = nlohmann::ordered_json;

// Reads the plan body; false once answered.
bool decodePlan(Response& w, const Request& r, domain::PlanInput* input) {
  // The body is decoded only if it could be read, and either failure falls through to the same
  // 400. After a false return the caller must leave without writing, and the input may be partly
  // filled.
  if (auto text = requestBody(r); text && decodePlanBody(*text, *input)) return true;
  errorJSON(w, r, 400, "INVALID_PLAN_REQUEST", "计划配置无效");
  return false;
}

}  // namespace

void Server::listPlans(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  core::Result<std::vector<domain::BackupPlan>> list = plans_->List(r.ctx);
  if (!list) return phase4Error(w, r, list.error());
  Json items = Json::array();
  // One memo serves the whole list, so plans that share an instance can share its lookup. It is
  // made for this request and dropped with it.
  InstanceMemo instances(catalog_, r);
  for (domain::BackupPlan& plan : *list) {
    decoratePlanTargets(instances, plan);
    items.push_back(Json(plan));
  }
  // The list is wrapped in an object under "items", and an empty list still gives an array because
  // items starts as one.
  Json body = Json::object();
  body["items"] = std::move(items);
  writeJSON(w, 200, body);
}

void Server::createPlan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  domain::PlanInput input;
  if (!decodePlan(w, r, &input)) return;
  core::Result<domain::BackupPlan> plan = plans_->Create(r.ctx, sessionSubject(r), input);
  if (!plan) return phase4Error(w, r, plan.error());
  // The audit entry follows the successful create, so a refused plan leaves no trace. The reply
  // carries the plan as stored, without the icons and names that the read routes add.
  auditRequest(operations_, r, "plan.created", "plan", plan->ID);
  writeJSON(w, 201, Json(*plan));
}

void Server::plan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  core::Result<domain::BackupPlan> plan = plans_->Plan(r.ctx, r.Param("planID"));
  if (!plan) return phase4Error(w, r, plan.error());
  InstanceMemo instances(catalog_, r);
  decoratePlanTargets(instances, *plan);
  writeJSON(w, 200, Json(*plan));
}

void Server::updatePlan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  domain::PlanInput input;
  // Decoding comes before the lookup, so a bad body sent to an unknown plan gets 400 and not 404.
  if (!decodePlan(w, r, &input)) return;
  // Unlike Create, Update is not given the subject; who made the change is recorded by the audit
  // entry.
  core::Result<domain::BackupPlan> plan = plans_->Update(r.ctx, r.Param("planID"), input);
  if (!plan) return phase4Error(w, r, plan.error());
  auditRequest(operations_, r, "plan.updated", "plan", plan->ID);
  writeJSON(w, 200, Json(*plan));
}

void Server::runPlan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  const std::string planID = r.Param("planID");
  core::Result<domain::BackupBatch> batch = plans_->Run(r.ctx, planID);
  if (!batch) return phase4Error(w, r, batch.error());
  // The result is a batch, so the entry takes the plan's ID from the path and files the run under
  // the plan.
  auditRequest(operations_, r, "plan.run_requested", "plan", planID);
  Json body = Json::object();
  // The ordered JSON type keeps members in the order they are added, so "accepted" comes first in
  // the reply.
  body["accepted"] = true;
  body["batch"] = Json(*batch);
  // 202 and not 200, because the batch has been accepted but its backups need not have run yet.
  writeJSON(w, 202, body);
}

void Server::pausePlan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  core::Result<domain::BackupPlan> plan = plans_->Pause(r.ctx, r.Param("planID"));
  if (!plan) return phase4Error(w, r, plan.error());
  // As with the other changes, audited only once the service has succeeded, and under the ID of
  // the plan it returned.
  auditRequest(operations_, r, "plan.paused", "plan", plan->ID);
  writeJSON(w, 200, Json(*plan));
}

void Server::resumePlan(Response& w, const Request& r) {
  if (!plans_) return phase4Unavailable(w, r);
  core::Result<domain::BackupPlan> plan = plans_->Resume(r.ctx, r.Param("planID"));
  if (!plan) return phase4Error(w, r, plan.error());
  auditRequest(operations_, r, "plan.resumed", "plan", plan->ID);
  writeJSON(w, 200, Json(*plan));
}

}  // namespace httpapi
