// What start-up does when the queue pauses a plan whose backup scope no
// longer fits the data: an audit entry and a warning alert.
#pragma once

#include <memory>

#include "core/context.h"
#include "domain/plans.h"

namespace operations {
class Service;
}
namespace tenant {
class Scope;
}

namespace server {

// The queue's scope-invalid callback. Records "plan.scope_paused" and raises
// the "PLAN_SCOPE_INVALID" alert for the bound tenant (the service's own
// tenant while the scope is unbound). Both writes are best effort: failures
// are dropped and the queue learns nothing. ops and scope must outlive every
// call; it runs on the queue's worker thread.
void onPlanScopePaused(const operations::Service& ops, const std::shared_ptr<tenant::Scope>& scope,
                       core::Context ctx, const domain::PlanPauseReason& reason);

}  // namespace server
