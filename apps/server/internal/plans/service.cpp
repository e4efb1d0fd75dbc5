#include "plans/service.h"

#include <chrono>
#include <unordered_set>

#include "core/log.h"
#include "domain/catalog.h"
#include "domain/jobs.h"
#include "domain/queue.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "plans/validation.h"
#include "queue/service.h"
#include "tenant/scope.h"

namespace plans {

core::Result<std::unique_ptr<Service>> Service::New(persistence::Store* store, queue::Service* queue,
                                                    std::string_view tenantUID, std::shared_ptr<tenant::Scope> scope,
                                                    core::Clock clock) {
  if (store == nullptr || queue == nullptr || tenantUID.empty()) {
    return core::New("plan store, queue and tenant are required");
  }
  std::unique_ptr<Service> s(new Service());
  s->store_ = store;
  s->queue_ = queue;
  s->tenant_ = std::make_unique<tenant::Holder>(tenantUID, std::move(scope));
  s->clock_ = clock ? std::move(clock) : core::SystemClock();
  return s;
}

Service::~Service() = default;

std::string Service::currentTenant() const { return tenant_->CurrentTenant(); }

core::Time Service::now() const { return clock_(); }

core::Error Service::validateTargets(core::Context ctx, const domain::BackupPlan& plan) const {
  if (!plan.Targets) return core::Error();
  const std::string tenant = currentTenant();
  std::unordered_set<std::string> seen;
  for (const auto& t : *plan.Targets) {
    if (t.DeployID.empty() || !seen.insert(t.DeployID).second) return Invalid(kInvalidPlanTargets);
    auto inst = store_->Instance(ctx, tenant, t.DeployID);
    if (!inst) return inst.error();
    if (inst->CapabilityStatus != domain::kCapabilityBackupable &&
        inst->CapabilityStatus != domain::kCapabilityBackupableSharedWarning) {
      return Invalid(kInstanceNotBackupable);
    }
    if (t.Scope.Mode == domain::kScopeCore && inst->AppID != kCoreProfileAppID) {
      return Invalid(kCoreScopeProfileUnavailable);
    }
  }
  return core::Error();
}

core::Result<domain::BackupPlan> Service::Create(core::Context ctx, const std::string& creatorSubject,
                                                 const domain::PlanInput& input) {
  const core::Time at = now();
  auto plan = normalize(at, input);
  if (!plan) return plan.error();
  auto id = randomID("plan");
  if (!id) return id.error();
  const std::string tenant = currentTenant();
  plan->ID = *id;
  plan->TenantUID = tenant;
  plan->CreatedBySubject = creatorSubject;
  plan->CreatedAt = at;
  plan->UpdatedAt = at;
  if (core::Error err = validateTargets(ctx, *plan)) return err;
  if (core::Error err = store_->CreatePlan(ctx, *plan)) return err;
  return store_->Plan(ctx, tenant, *id);
}

core::Result<domain::BackupPlan> Service::Update(core::Context ctx, const std::string& planID,
                                                 const domain::PlanInput& input) {
  const std::string tenant = currentTenant();
  auto stored = store_->Plan(ctx, tenant, planID);
  if (!stored) return stored.error();
  const core::Time at = now();
  auto plan = normalize(at, input);
  if (!plan) return plan.error();
  plan->ID = stored->ID;
  plan->CreatedBySubject = stored->CreatedBySubject;
  plan->CreatedAt = stored->CreatedAt;
  plan->LastScheduledAt = stored->LastScheduledAt;
  plan->TenantUID = tenant;
  plan->UpdatedAt = at;
  if (core::Error err = validateTargets(ctx, *plan)) return err;
  const bool supersede = applyScopeRevisions(&*plan, *stored);
  if (core::Error err = store_->UpdatePlan(ctx, tenant, supersede, *plan)) return err;
  // The queued tasks it superseded ended their jobs.
  if (supersede) queue_->RemoveLeftoversOfEndedJobs(ctx);
  return store_->Plan(ctx, tenant, planID);
}

core::Result<std::vector<domain::BackupPlan>> Service::List(core::Context ctx) {
  return store_->Plans(ctx, currentTenant());
}

core::Result<domain::BackupPlan> Service::Plan(core::Context ctx, const std::string& planID) {
  return store_->Plan(ctx, currentTenant(), planID);
}

core::Result<domain::BackupPlan> Service::Pause(core::Context ctx, const std::string& planID) {
  const std::string tenant = currentTenant();
  if (core::Error err = store_->SetPlanEnabled(ctx, tenant, planID, false, std::nullopt, now())) return err;
  return store_->Plan(ctx, tenant, planID);
}

core::Result<domain::BackupPlan> Service::Resume(core::Context ctx, const std::string& planID) {
  const std::string tenant = currentTenant();
  auto stored = store_->Plan(ctx, tenant, planID);
  if (!stored) return stored.error();
  const core::Time at = now();
  auto next = nextRun(at, *stored);
  if (!next) return next.error();
  if (core::Error err = store_->SetPlanEnabled(ctx, tenant, planID, true, *next, at)) return err;
  return store_->Plan(ctx, tenant, planID);
}

core::Result<domain::BackupBatch> Service::Run(core::Context ctx, const std::string& planID) {
  auto plan = store_->Plan(ctx, currentTenant(), planID);
  if (!plan) return plan.error();
  return queue_->RunPlan(ctx, *plan, std::string(domain::kTriggerManual), now());
}

core::Error Service::recordSkipped(core::Context ctx, core::Time missed, const domain::BackupPlan& plan) {
  auto id = randomID("batch");
  if (!id) return id.error();
  const core::Time at = now();
  domain::BackupBatch b;
  b.ID = *id;
  b.TenantUID = currentTenant();
  b.PlanID = plan.ID;
  b.PlanName = plan.Name;
  b.TriggerType = std::string(domain::kTriggerScheduled);
  b.Status = std::string(domain::kBatchSkipped);
  b.ScheduledAt = missed;
  b.CreatedAt = at;
  b.FinishedAt = at;
  return store_->CreateBatch(ctx, b);
}

core::Error Service::RunDue(core::Context ctx, core::Time now) {
  const std::string tenant = currentTenant();
  if (tenant.empty()) return core::Error();
  auto due = store_->DuePlans(ctx, tenant, now);
  if (!due) return due.error();
  // A plan whose store writes fail must not hold back the plans due after
  // it; the pass goes on and reports the first failure.
  core::Error first;
  for (auto& plan : *due) {
    core::Error err = runDuePlan(ctx, now, std::move(plan));
    if (err && !first) first = err;
  }
  return first;
}

core::Error Service::runDuePlan(core::Context ctx, core::Time now, domain::BackupPlan plan) {
  using std::chrono::seconds;
  const std::string tenant = currentTenant();
  for (int handled = 0; handled < kMaxInstantsPerPass && plan.NextRunAt && *plan.NextRunAt <= now; ++handled) {
    const core::Time s = *plan.NextRunAt;
    auto next = nextRun(s, plan);
    if (!next) {
      // One plan that cannot be scheduled (a zone the database no longer
      // knows, an expression that no longer parses) must not hold up the
      // plans due after it. It stays due and is reported on every pass.
      core::log::Warn("due-run pass skips a plan whose next run cannot be computed",
                      {{"plan_id", plan.ID}, {"error", next.error().Text()}});
      return core::Error();
    }
    const std::chrono::nanoseconds late = now.Sub(s);
    const bool missed = (!plan.CatchUp && late > seconds(kOnTimeSeconds)) || late > seconds(plan.MaxCatchUpSeconds);
    if (missed) {
      core::Error err = recordSkipped(ctx, s, plan);
      if (err && !core::Is(err, persistence::ErrConflictingRecord)) return err;
    } else {
      auto batch = queue_->RunPlan(ctx, plan, std::string(domain::kTriggerScheduled), s);
      // Nothing recorded the instant: it stays due for the next pass.
      if (!batch && core::Is(batch.error(), queue::ErrBatchNotStored)) return batch.error();
      if (!batch && !core::Is(batch.error(), persistence::ErrConflictingRecord)) {
        // The failed run kept its batch as its record; the plan moves past
        // this instant like any other, so that a plan failing at every
        // instant neither repeats it for ever nor holds back the others.
        core::log::Warn("scheduled plan run failed", {{"plan_id", plan.ID}, {"error", batch.error().Text()}});
      }
    }
    // Only while the next run is still the one handled here: an update, a
    // pause or a resume from a request thread meanwhile wins, or a scope
    // pause by the queue (which leaves the plan no next run until it is
    // resumed or updated).
    core::Error err = store_->AdvancePlanFrom(ctx, tenant, plan.ID, {s, *next, s, now});
    if (core::Is(err, persistence::ErrConflictingRecord)) return core::Error();
    if (err) return err;
    plan.LastScheduledAt = s;
    plan.NextRunAt = *next;
  }
  return core::Error();
}

}  // namespace plans
