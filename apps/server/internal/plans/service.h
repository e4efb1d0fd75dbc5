// The plan service: the one entry point for backup plans. The web front
// creates, updates, lists, reads, pauses, resumes and runs plans from its
// request threads; the scheduler calls RunDue from its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "plans/errors.h"

namespace persistence {
class Store;
}
namespace queue {
class Service;
}
namespace tenant {
class Holder;
class Scope;
}  // namespace tenant

namespace plans {

// How many due instants of one plan a single RunDue pass handles; the rest
// wait for the next pass.
inline constexpr int kMaxInstantsPerPass = 128;
// Without catch-up, a due instant runs only when at most this late.
inline constexpr int64_t kOnTimeSeconds = 60;

// Built once by New and shared by every caller; every member may be called
// from any thread at the same time. The service holds no locks of its own:
// the store serialises its calls and the queue guards its own state. The
// store and the queue must outlive the service.
class Service {
 public:
  // store, queue and a tenant text that is not empty (before trimming) are
  // required, else "plan store, queue and tenant are required". With scope
  // (the process-wide tenant scope) the service works for whoever the scope
  // is bound to; without one, for the trimmed tenant. clock is the source of
  // "now" (the system clock when empty).
  static core::Result<std::unique_ptr<Service>> New(persistence::Store* store, queue::Service* queue,
                                                    std::string_view tenantUID,
                                                    std::shared_ptr<tenant::Scope> scope = nullptr,
                                                    core::Clock clock = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Validates the input (ValidationError), checks the targets against the
  // catalog and stores the plan with creatorSubject as its creator. Nothing
  // is written before validation has passed. Returns the plan as stored.
  core::Result<domain::BackupPlan> Create(core::Context ctx, const std::string& creatorSubject,
                                          const domain::PlanInput& input);
  // Replaces the plan's settings and targets, clears its pause reason and,
  // when a target's scope changed or targets were added or removed, ends its
  // queued work. ErrRecordNotFound for an id the tenant does not have.
  core::Result<domain::BackupPlan> Update(core::Context ctx, const std::string& planID,
                                          const domain::PlanInput& input);
  // All plans of the tenant, newest first; none while no tenant is bound.
  core::Result<std::vector<domain::BackupPlan>> List(core::Context ctx);
  // One plan; ErrRecordNotFound for an id the tenant does not have.
  core::Result<domain::BackupPlan> Plan(core::Context ctx, const std::string& planID);
  core::Result<domain::BackupPlan> Get(core::Context ctx, const std::string& planID) { return Plan(ctx, planID); }
  // Disables the plan and drops its next run; the pause reason stays.
  core::Result<domain::BackupPlan> Pause(core::Context ctx, const std::string& planID);
  // Enables the plan with the first activation after now (none for MANUAL
  // plans); the pause reason stays until the plan is updated.
  core::Result<domain::BackupPlan> Resume(core::Context ctx, const std::string& planID);
  // Queues one run of the plan now with trigger "manual", whether or not it
  // is enabled, and returns its batch.
  core::Result<domain::BackupBatch> Run(core::Context ctx, const std::string& planID);

  // One due-run pass at `now`: every due instant of every enabled plan is
  // either handed to the queue or, when too late for the plan's catch-up
  // rules, recorded as a SKIPPED batch; then the plan's schedule advances.
  // At most kMaxInstantsPerPass instants per plan. A plan whose next run
  // cannot be computed is logged and left for later; the other plans still
  // run. A plan changed meanwhile by a request thread keeps that change.
  // A run the queue refuses is logged at WARN and its instant counts as
  // handled (the queue keeps the failed run's batch). A store failure,
  // a batch the store did not take included, ends that plan's turn with the
  // instant still due; the other plans still run, and the first such
  // failure is returned.
  core::Error RunDue(core::Context ctx, core::Time now);

 private:
  Service() = default;

  std::string currentTenant() const;
  core::Time now() const;
  core::Error validateTargets(core::Context ctx, const domain::BackupPlan& plan) const;
  core::Error recordSkipped(core::Context ctx, core::Time missed, const domain::BackupPlan& plan);
  // Handles the due instants of one plan; an error ends the pass.
  core::Error runDuePlan(core::Context ctx, core::Time now, domain::BackupPlan plan);

  persistence::Store* store_ = nullptr;
  queue::Service* queue_ = nullptr;
  std::unique_ptr<tenant::Holder> tenant_;
  core::Clock clock_;
};

}  // namespace plans
