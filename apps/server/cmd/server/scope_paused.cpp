/*
 * Turns a paused plan into one audit entry and one warning alert, written through an operations
 * service chosen for the tenant bound at that moment.
 */
#include "scope_paused.h"

#include <nlohmann/json.hpp>

#include "domain/operations.h"
#include "operations/service.h"
#include "tenant/scope.h"

namespace server {

void onPlanScopePaused(const operations::Service& ops, const std::shared_ptr<tenant::Scope>& scope,
                       core::Context ctx, const domain::PlanPauseReason& reason) {
  std::string bound = tenant::UID(scope.get());
  // The binding is looked up on every call, because the first sign-in may come after the callback
  // was registered.
  operations::Service target = bound.empty() ? ops : ops.ForTenant(bound);

  // ordered_json keeps the keys in insertion order, so the stored text is stable.
  nlohmann::ordered_json metadata = reason;
  (void)target.Record(ctx, operations::AuditRecord{"plan.scope_paused", "", "plan", reason.DeployID}, metadata);

  operations::AlertRequest alert;
  alert.Level = std::string(domain::kAlertWarning);
  alert.Type = "PLAN_SCOPE_INVALID";
  alert.Code = reason.Code;
  alert.Title = "备份计划已暂停";
  alert.Message = "所选目录或文件已删除、移动或类型变化，请重新选择范围后保存计划。";
  alert.ReferenceType = "application";
  alert.ReferenceID = reason.DeployID;
  (void)target.CreateAlert(ctx, alert);
}

}  // namespace server
