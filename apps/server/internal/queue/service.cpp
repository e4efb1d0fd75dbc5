/*
 * Turns backup requests into stored batches, jobs and tasks, and starts and stops the threads that
 * work through them. A request stores its batch first; then, for an instance to be backed up, the
 * engine creates a job and a task naming that job is stored. Requests and workers share one impl:
 * work passes between them through the store, while a cancel of a claimed task goes through two
 * maps guarded by mu. The expired-lease pass and the clean-up at construction come before the
 * first thread starts. Changes are reported through the callbacks after they are stored.
 */
#include "queue/service.h"

#include <algorithm>
#include <utility>

#include "backup/errors.h"
#include "backup/service.h"
#include "core/encoding.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "probe/scope.h"
#include "queue/internal.h"
#include "source/resolver.h"

namespace queue {

namespace {

constexpr std::string_view kManualPlanName = "手动备份";
// A skipped task has no engine job, so its job id is made up from this prefix and its own task id.
constexpr std::string_view kSkippedJobPrefix = "skipped-";
constexpr std::string_view kCodeAlreadyQueued = "INSTANCE_ALREADY_QUEUED";
constexpr std::string_view kCodePausedScopeInvalid = "PLAN_PAUSED_SCOPE_INVALID";
// Used twice for one fault: as the failure code of the job whose task could not be stored, and as
// the code of the skipped task that then stands for the target.
constexpr std::string_view kCodePersistFailed = "QUEUE_PERSIST_FAILED";
constexpr int64_t kManualBackoffSeconds = 60;
constexpr int64_t kManualPriority = 0;
constexpr int64_t kPlanPriority = 10;
// existingBatch looks no further back than this.
constexpr int kExistingBatchWindow = 100;

// The real engine behind the Engine interface.
class backupEngine final : public Engine {
 public:
  explicit backupEngine(backup::Service* s) : s_(s) {}
  core::Result<domain::BackupJob> CreateJob(core::Context ctx, const std::string& deployID, bool shared,
                                            const std::string& subject, const backup::JobRequest& req) override {
    return s_->CreateJob(ctx, deployID, shared, subject, req);
  }
  core::Error ExecuteJob(core::Context ctx, const std::string& jobID) override { return s_->ExecuteJob(ctx, jobID); }
  core::Result<domain::BackupJob> Job(core::Context ctx, const std::string& jobID) override {
    return s_->Job(ctx, jobID);
  }
  core::Error ValidateScope(core::Context ctx, const std::string& deployID,
                            const domain::BackupScope& scope) override {
    return s_->ValidateScope(ctx, deployID, scope);
  }
  std::string Code(const core::Error& err) const override { return backup::Service::Code(err); }
  core::Error RemoveLeftovers(core::Context ctx, const std::string& jobID) override {
    return s_->RemoveLeftovers(ctx, jobID);
  }
  core::Error RemoveLeftoversOfEndedJobs(core::Context ctx) override { return s_->RemoveLeftoversOfEndedJobs(ctx); }

 private:
  // Borrowed, not owned: the shared pointer to this adapter keeps only the adapter alive, so the
  // service behind it must outlive the queue and its workers.
  backup::Service* s_;
};

// An empty Mode marks a scope that was not set. It is replaced as a whole, so other fields of such
// a scope, its revision included, are dropped.
domain::BackupScope scopeOrDefault(const domain::BackupScope& scope) {
  return scope.Mode.empty() ? domain::DefaultScope() : scope;
}

}  // namespace

// Null stays null instead of being wrapped, so that the check in NewWithEngine reports it at
// construction and not the first call through the adapter.
std::shared_ptr<Engine> EngineOf(backup::Service* engine) {
  if (engine == nullptr) return nullptr;
  return std::make_shared<backupEngine>(engine);
}

// A list of exceptions: a code that is not in it, a newly added one included, counts as worth
// another run. The code for the time limit is not listed, so a run that timed out is queued again
// while retries remain.
bool retried(std::string_view code) {
  static constexpr std::string_view kNever[] = {
      backup::kCodeCancelled,
      backup::kCodeNoApplicationData,
      backup::kCodeUnsupportedDatabase,
      source::kCodeOwnerMismatch,
      backup::kCodeInstanceNotBackupable,
      backup::kCodeScopePathMissing,
      source::kCodeInstanceNotFound,
      "SHARED_INSTANCE_CONFIRMATION_REQUIRED",
  };
  return std::find(std::begin(kNever), std::end(kNever), code) == std::end(kNever);
}

std::chrono::seconds backoff(int64_t attempt, int64_t baseSeconds) {
  const int64_t base = baseSeconds > 0 ? baseSeconds : 60;
  // Attempts below 1 wait as long as attempt 1, and those above 7 as long as attempt 7. With base
  // 30, attempt 3 waits 30 << 2 = 120 seconds and attempt 9 waits 30 << 6 = 1920.
  const int64_t shift = std::clamp<int64_t>(attempt - 1, 0, 6);
  return std::chrono::seconds(base << shift);
}

persistence::RunOutcome afterFailedRun(const persistence::FailedRun& run, core::Time at) {
  // AttemptCount includes the run that just failed. With MaxRetries 2 the failures of attempts 1
  // and 2 queue the task again and that of attempt 3 is final, so three runs in all; with
  // MaxRetries 0 the first failure is final.
  if (retried(run.Code) && run.MaxRetries >= run.AttemptCount) {
    return {std::string(domain::kTaskQueued), at.Add(backoff(run.AttemptCount, run.RetryBackoffSeconds))};
  }
  // A cancelled run gets here at once because its code is never retried; a timed-out one only when
  // its retries are used up.
  std::string_view status = domain::kTaskFailed;
  if (run.Code == backup::kCodeCancelled) status = domain::kTaskCancelled;
  if (run.Code == backup::kCodeTimedOut) status = domain::kTaskTimedOut;
  return {std::string(status), at};
}

core::Result<std::string> randomID(std::string_view prefix) { return core::NewID(prefix); }

domain::PlanPauseReason scopePauseReason(const std::string& deployID, const domain::BackupScope& scope,
                                         const core::Error& err, core::Time at) {
  domain::PlanPauseReason reason;
  reason.Code = std::string(backup::kCodeScopePathMissing);
  reason.DeployID = deployID;
  // RunPlan has already found this type in the chain when it calls, so its pauses carry a path.
  // Without the type, Path stays empty.
  if (const auto* invalid = core::As<probe::ScopeValidationError>(err)) {
    reason.Path = invalid->Path;
    reason.Expected = invalid->Expected;
  } else {
    reason.Expected = "selected path";
  }
  reason.DetectedAt = at;
  reason.ScopeRevision = scope.Revision;
  return reason;
}

// The predicate is constantly false, so a notification or a spurious wake-up goes back to waiting;
// only the end of d or the stop token ends it. The result comes from the token and not from
// wait_for, so a stop that arrives just as d runs out still gives false.
bool Service::impl::wait(std::stop_token stop, std::chrono::nanoseconds d) {
  std::unique_lock lock(waitMu);
  (void)wake.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Service::Service(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

// The threads hold a bare pointer to the impl, so they have to be joined while it still exists.
Service::~Service() { Stop(); }

// A second call finds no workers and does nothing. It must not run on a worker thread, which would
// then join itself. Requests still work afterwards, but their tasks stay queued in the store until
// some queue with running workers claims them.
void Service::Stop() {
  // Every worker is asked before the first is joined, so they wind down side by side and the wait
  // is that of the slowest, not the sum.
  for (auto& w : impl_->workers) w.request_stop();
  impl_->workers.clear();  // joins
}

core::Result<std::unique_ptr<Service>> Service::New(persistence::Store* store, backup::Service* engine,
                                                     QueueOptions opts, std::shared_ptr<tenant::Scope> scope) {
  return NewWithEngine(store, EngineOf(engine), std::move(opts), std::move(scope));
}

// Each error return comes before the first thread is started, so a failed construction has no
// worker to stop.
core::Result<std::unique_ptr<Service>> Service::NewWithEngine(persistence::Store* store,
                                                               std::shared_ptr<Engine> engine, QueueOptions opts,
                                                               std::shared_ptr<tenant::Scope> scope) {
  if (store == nullptr || engine == nullptr || tenant::TrimSpace(opts.TenantUID).empty()) {
    return core::New("queue store, backup engine and tenant are required");
  }
  auto p = std::make_unique<impl>();
  p->store = store;
  p->engine = std::move(engine);
  // Zero or a negative count still gives one worker.
  const int workers = std::clamp(opts.Workers, 1, kMaxWorkers);
  p->lease = opts.Lease > std::chrono::nanoseconds::zero() ? opts.Lease : kDefaultLease;
  p->poll = opts.Poll > std::chrono::nanoseconds::zero() ? opts.Poll : kDefaultPoll;
  // Taken from the lease as resolved above, so it follows a default lease too: a lease of 120
  // seconds gives a heartbeat every 40, which leaves room for a late renewal before the lease runs
  // out.
  p->heartbeat = opts.Heartbeat > std::chrono::nanoseconds::zero() ? opts.Heartbeat : p->lease / 3;
  // The division is in whole nanoseconds, so a lease of 1 or 2 of them gives a heartbeat of 0.
  if (p->heartbeat <= std::chrono::nanoseconds::zero()) return core::New("queue lease is too short for a heartbeat");
  p->clock = opts.Clock ? std::move(opts.Clock) : core::SystemClock();
  auto id = randomID("worker");
  if (!id) return id.error();
  p->workerID = std::move(*id);
  p->tenant = std::make_unique<tenant::Holder>(opts.TenantUID, std::move(scope));
  p->afterSucceeded = std::move(opts.AfterSucceeded);
  p->onTaskUpdated = std::move(opts.OnTaskUpdated);
  p->onBatchUpdated = std::move(opts.OnBatchUpdated);
  p->onScopeInvalid = std::move(opts.OnScopeInvalid);

  // Empty while the shared scope is not bound to a tenant yet. The pass is then left to the
  // workers, which make it once the tenant is known.
  const std::string tenantUID = p->currentTenant();
  if (!tenantUID.empty()) {
    const core::Time at = p->now();
    // The pass comes before the clean-up because it can end jobs, and what their killed runs left
    // is then removed in the same start.
    if (core::Error err = p->recoverExpired(tenantUID, at)) return core::Wrap("recover expired task leases", err);
    p->removeLeftoversAtStart();
    // Filed only after the pass succeeded, so the workers count the next one from this instant. No
    // lock is needed, as no other thread exists yet.
    p->requeued[tenantUID] = at;
  }

  std::unique_ptr<Service> s(new Service(std::move(p)));
  // The threads capture the impl and not the Service: its address stays the same when the caller
  // moves the returned pointer.
  impl* state = s->impl_.get();
  for (int n = 1; n <= workers; ++n) {
    state->workers.emplace_back([state, n](std::stop_token stop) { state->worker(stop, n); });
  }
  return s;
}

// Uses a background context because the request's own may be cancelled, which can be the very
// reason it failed.
void Service::impl::dropEmptyBatch(const std::string& batchID) {
  // Best effort: a batch that cannot be removed stays as made, with no tasks.
  (void)store->DeleteEmptyBatch(core::Background(), currentTenant(), batchID);
}

core::Result<domain::BackupJob> Service::StartManual(core::Context ctx, const std::string& deployID,
                                                      bool sharedRiskAccepted, const std::string& subject,
                                                      const domain::Role& role) {
  impl& q = *impl_;
  const std::string tenantUID = q.currentTenant();
  // Read before anything is stored, so an unknown instance leaves no batch behind.
  auto inst = q.store->Instance(ctx, tenantUID, deployID);
  if (!inst) return inst.error();
  const core::Time now = q.now();
  auto id = randomID("batch");
  if (!id) return id.error();

  domain::BackupBatch batch;
  batch.ID = *id;
  batch.TenantUID = tenantUID;
  // Each manual batch gets a plan id of its own, so two requests in the same second never share
  // the pair of plan id and instant that identifies a plan's run.
  batch.PlanID = std::string(kManualPlanPrefix) + *id;
  batch.PlanName = std::string(kManualPlanName);
  batch.TriggerType = std::string(domain::kTriggerManual);
  batch.Status = std::string(domain::kBatchQueued);
  batch.ScheduledAt = now;
  batch.CreatedAt = now;
  if (core::Error err = q.store->CreateBatch(ctx, batch)) return err;

  impl::enqueueArgs args;
  args.shared = sharedRiskAccepted;
  args.subject = subject;
  args.role = role;
  // With no retries the failure of attempt 1 ends the task, so the backoff below is stored but not
  // waited for after it.
  args.retries = 0;
  args.backoff = kManualBackoffSeconds;
  args.priority = kManualPriority;
  args.scope = domain::DefaultScope();
  auto queued = q.enqueueInstance(ctx, batch, *inst, args);
  if (!queued) {
    // The batch exists only because the job and the task carry its id; with
    // neither stored it would show as QUEUED for ever.
    q.dropEmptyBatch(batch.ID);
    return queued.error();
  }
  // Read again from the store, since a worker may have claimed the task by now. The new task
  // itself is not reported here.
  q.emitBatch(ctx, batch.ID);
  return std::move(queued->job);
}

// Once the batch is stored there are three ways out. When all scopes hold, each target found ends
// as a queued or a skipped task; when a scope no longer fits, the plan is paused and every target
// is recorded as skipped; other failures go through fail, which keeps the batch as the record. A
// repeated call for the same plan and instant returns the first call's batch and queues nothing.
core::Result<domain::BackupBatch> Service::RunPlan(core::Context ctx, const domain::BackupPlan& plan,
                                                   const std::string& triggerType, core::Time scheduledAt) {
  impl& q = *impl_;
  auto id = randomID("batch");
  if (!id) return id.error();
  const std::string tenantUID = q.currentTenant();
  const core::Time now = q.now();

  domain::BackupBatch batch;
  batch.ID = *id;
  batch.TenantUID = tenantUID;
  batch.PlanID = plan.ID;
  batch.PlanName = plan.Name;
  batch.TriggerType = triggerType;
  batch.Status = std::string(domain::kBatchQueued);
  batch.ScheduledAt = scheduledAt;
  batch.CreatedAt = now;
  if (core::Error err = q.store->CreateBatch(ctx, batch)) {
    if (core::Is(err, persistence::ErrConflictingRecord)) return q.existingBatch(ctx, plan.ID, scheduledAt);
    // The distinct error tells the caller that, unlike after fail below, no batch records this
    // run.
    return core::WithText("store batch: " + err.Text(), ErrBatchNotStored);
  }

  // A failed run keeps its batch as its record, so that the plan service
  // can move the plan past this instant and a repeated run for it finds the
  // batch: ended SKIPPED when it holds no task, and reported either way.
  bool anyTask = false;
  // Reads anyTask when it is called, so each path must set it right after storing a task;
  // otherwise a batch with tasks would be treated as empty. The background context lets the record
  // be finished after the request was cancelled.
  auto fail = [&](core::Error err) -> core::Result<domain::BackupBatch> {
    if (!anyTask) (void)q.store->SkipEmptyBatch(core::Background(), tenantUID, batch.ID, q.now());
    q.emitBatch(core::Background(), batch.ID);
    return err;
  };

  auto targets = q.planInstances(ctx, plan);
  if (!targets) return fail(targets.error());

  // Every scope is checked before anything is queued, so a plan whose data
  // moved queues nothing at all.
  for (size_t i = 0; i < targets->size(); ++i) {
    const impl::target& t = (*targets)[i];
    core::Error err = q.engine->ValidateScope(ctx, t.instance.DeployID, t.scope);
    if (!err) continue;
    if (core::As<probe::ScopeValidationError>(err) == nullptr) {
      // The check itself failed (the data folder is gone, the probe could
      // not read it): nothing is queued, and the target carries the code.
      if (!q.recordSkipped(ctx, q.engine->Code(err), std::nullopt, batch, t.instance, t.scope)) anyTask = true;
      // The caller gets the error of the check even when the skipped task could not be stored; the
      // batch then holds no task and fail ends it as SKIPPED.
      return fail(err);
    }
    const domain::PlanPauseReason reason = scopePauseReason(t.instance.DeployID, t.scope, err, q.now());
    // The pause comes before the records: if it fails, no target is marked as skipped for a pause
    // that did not happen.
    if (core::Error e = q.pauseForScope(ctx, plan.ID, reason)) return fail(e);
    for (size_t k = 0; k < targets->size(); ++k) {
      const impl::target& other = (*targets)[k];
      // With targets A, B and C where B's scope fails, B gets the missing-path code and A and C
      // the paused code, although A passed its check and C was never checked. All three carry B's
      // reason.
      const std::string_view code = k == i ? backup::kCodeScopePathMissing : kCodePausedScopeInvalid;
      if (core::Error e = q.recordSkipped(ctx, std::string(code), reason, batch, other.instance, other.scope)) {
        return fail(e);
      }
      anyTask = true;
    }
    auto stored = q.store->Batch(ctx, tenantUID, batch.ID);
    if (stored) q.emitBatch(ctx, *stored);
    // A pause is a successful result and not an error: the caller learns of it from the batch, its
    // tasks and the scope callback.
    return stored;
  }

  for (const impl::target& t : *targets) {
    impl::enqueueArgs args;
    args.shared = t.shared;
    args.subject = plan.CreatedBySubject;
    // The run acts for the plan's creator but always with the normal role, whatever role the
    // creator has and whatever triggered it.
    args.role = std::string(domain::kRoleNormal);
    args.retries = plan.Retry.MaxRetries;
    args.backoff = plan.Retry.BackoffSeconds;
    args.priority = kPlanPriority;
    args.scope = t.scope;
    bool persistFailed = false;
    auto queued = q.enqueueInstance(ctx, batch, t.instance, args, &persistFailed);
    if (queued) {
      anyTask = true;
      continue;
    }
    // One target that cannot be queued must not cost the others their
    // backup: it is recorded as skipped with its reason and the run goes on.
    std::string code;
    // Tested before the error itself: storing the task can also fail with ErrConflictingRecord,
    // which would otherwise be taken for an instance that already has an open job.
    if (persistFailed) {
      code = std::string(kCodePersistFailed);
    } else if (core::Is(queued.error(), persistence::ErrConflictingRecord)) {
      code = std::string(kCodeAlreadyQueued);
    } else {
      code = q.engine->Code(queued.error());
    }
    // If even the skip cannot be stored the run stops here. Targets queued before this one stay
    // queued, and the later ones get no task.
    if (core::Error e = q.recordSkipped(ctx, code, std::nullopt, batch, t.instance, t.scope)) return fail(e);
    anyTask = true;
  }

  // The local batch still holds the values it was created with, while workers may already have
  // started on its tasks, so the stored row is what is reported and returned.
  auto stored = q.store->Batch(ctx, tenantUID, batch.ID);
  if (stored) q.emitBatch(ctx, *stored);
  return stored;
}

core::Result<domain::BackupBatch> Service::impl::existingBatch(core::Context ctx, const std::string& planID,
                                                               core::Time scheduled) {
  auto page = store->BatchesPage(ctx, currentTenant(), "", kExistingBatchWindow);
  if (!page) return page.error();
  // The store keeps whole seconds: the stored instant is compared with the
  // given one at that precision.
  const int64_t want = persistence::unix(scheduled);
  if (page->Items) {
    for (const auto& b : *page->Items) {
      // Both sides are cut to seconds, so a scheduled instant of 08:15:30.400 finds the batch
      // stored for 08:15:30.
      if (b.PlanID == planID && persistence::unix(b.ScheduledAt) == want) return b;
    }
  }
  // The same error the store gave for the new batch, so a caller still sees a conflict when the
  // earlier batch lies outside the window.
  return persistence::ErrConflictingRecord;
}

// Resolves the plan's targets in their order. A plan without a target list gives an empty result,
// not an error.
core::Result<std::vector<Service::impl::target>> Service::impl::planInstances(core::Context ctx,
                                                                              const domain::BackupPlan& plan) {
  if (plan.TargetKind != domain::kTargetExplicit) return core::New("unsupported plan target kind");
  std::vector<target> out;
  const std::string tenantUID = currentTenant();
  if (!plan.Targets) return out;
  for (const domain::PlanTarget& t : *plan.Targets) {
    auto inst = store->Instance(ctx, tenantUID, t.DeployID);
    if (!inst) {
      // An instance that no longer exists is left out without a task, so that it does not stop the
      // backups of the others. Any other read error ends the whole run.
      if (core::Is(inst.error(), persistence::ErrRecordNotFound)) continue;
      return inst.error();
    }
    // Accepting the shared risk on either the target or the plan is enough.
    out.push_back({std::move(*inst), t.SharedRiskAccepted || plan.SharedRiskAccepted, scopeOrDefault(t.Scope)});
  }
  return out;
}

core::Result<Service::impl::enqueued> Service::impl::enqueueInstance(core::Context ctx,
                                                                     const domain::BackupBatch& batch,
                                                                     const domain::ApplicationInstance& inst,
                                                                     const enqueueArgs& args, bool* persistFailed) {
  // The task id is made first because job and task name each other: the job is created with this
  // id, and the task is then stored with the job's id. The job has to come first, since a stored
  // task can be claimed at once.
  auto taskID = randomID("task");
  if (!taskID) return taskID.error();
  backup::JobRequest req;
  req.UserRole = args.role;
  req.PlanID = batch.PlanID;
  req.BatchID = batch.ID;
  req.TaskID = *taskID;
  req.TriggerType = batch.TriggerType;
  req.ScheduledAt = batch.ScheduledAt;
  req.Scope = args.scope;
  auto job = engine->CreateJob(ctx, inst.DeployID, args.shared, args.subject, req);
  if (!job) return job.error();

  domain::BackupTask task = newTask(*taskID, batch, inst, args.scope, domain::kTaskQueued, now());
  task.BackupJobID = job->ID;
  task.SharedRiskAccepted = args.shared;
  task.Priority = args.priority;
  task.MaxRetries = args.retries;
  task.RetryBackoffSeconds = args.backoff;
  if (core::Error err = store->AddTask(ctx, task)) {
    // A job without its task would hold the instance's one open-job slot.
    (void)store->FailBackupJob(core::Background(), currentTenant(), job->ID, std::string(kCodePersistFailed), now());
    // Set only on this path, so a caller can tell a refused job from a job whose task was lost.
    // The error returned is that of the task, whether or not the job could be marked as failed.
    if (persistFailed != nullptr) *persistFailed = true;
    return err;
  }
  return enqueued{std::move(*job), std::move(task)};
}

domain::BackupTask Service::impl::newTask(const std::string& taskID, const domain::BackupBatch& batch,
                                          const domain::ApplicationInstance& inst, const domain::BackupScope& scope,
                                          std::string_view status, core::Time at) const {
  domain::BackupTask task;
  task.ID = taskID;
  task.TenantUID = currentTenant();
  task.BatchID = batch.ID;
  task.PlanID = batch.PlanID;
  task.AppID = inst.AppID;
  task.ApplicationName = inst.Name;
  task.DeployID = inst.DeployID;
  task.MultiInstance = inst.MultiInstance;
  task.TriggerType = batch.TriggerType;
  task.Status = std::string(status);
  // A queued task is due from the moment it is made. ScheduledAt below keeps the planned instant,
  // which can be earlier.
  task.AvailableAt = at;
  task.CreatedAt = at;
  task.ScheduledAt = batch.ScheduledAt;
  task.Scope = scope;
  return task;
}

// Stores a task that is already finished: it is created and ended at the same instant. It is not
// reported by itself; RunPlan reports the batch afterwards.
core::Error Service::impl::recordSkipped(core::Context ctx, const std::string& code,
                                         const std::optional<domain::PlanPauseReason>& reason,
                                         const domain::BackupBatch& batch, const domain::ApplicationInstance& inst,
                                         const domain::BackupScope& scope) {
  auto taskID = randomID("task");
  if (!taskID) return taskID.error();
  const core::Time at = now();
  domain::BackupTask task = newTask(*taskID, batch, inst, scope, domain::kTaskSkipped, at);
  task.BackupJobID = std::string(kSkippedJobPrefix) + *taskID;
  task.ErrorCode = code;
  task.FinishedAt = at;
  task.ScopeValidation = reason;
  return store->AddTask(ctx, task);
}

core::Error Service::impl::pauseForScope(core::Context ctx, const std::string& planID,
                                         const domain::PlanPauseReason& reason) {
  // When the pause cannot be stored, neither the clean-up nor the callback runs, so a listener is
  // never told of a pause that did not take hold.
  if (core::Error err = store->PausePlanForScope(ctx, currentTenant(), planID, reason)) return err;
  // The pause failed the plan's queued jobs; some may be runs again of a
  // killed one.
  (void)engine->RemoveLeftoversOfEndedJobs(core::WithoutCancel(ctx));
  if (onScopeInvalid) onScopeInvalid(ctx, reason);
  return {};
}

// The callback is checked first to spare the store read when nobody listens. A failed read drops
// the report without an error, as the change itself is already stored.
void Service::impl::emitTask(core::Context ctx, const std::string& taskID) {
  if (!onTaskUpdated) return;
  auto task = store->Task(ctx, currentTenant(), taskID);
  if (task) onTaskUpdated(ctx, *task);
}

void Service::impl::emitTask(core::Context ctx, const domain::BackupTask& task) {
  if (onTaskUpdated) onTaskUpdated(ctx, task);
}

void Service::impl::emitBatch(core::Context ctx, const std::string& batchID) {
  if (!onBatchUpdated) return;
  auto batch = store->Batch(ctx, currentTenant(), batchID);
  if (batch) onBatchUpdated(ctx, *batch);
}

void Service::impl::emitBatch(core::Context ctx, const domain::BackupBatch& batch) {
  if (onBatchUpdated) onBatchUpdated(ctx, batch);
}

// A queued task is cancelled in the store and comes back as CANCELLED. A claimed one keeps its
// status until its worker ends it, so here the run is only told to stop, and the task returned may
// not show the cancel yet.
core::Result<domain::BackupTask> Service::Cancel(core::Context ctx, const std::string& taskID) {
  impl& q = *impl_;
  auto task = q.store->CancelTask(ctx, q.currentTenant(), taskID, q.now());
  if (!task) return task.error();
  core::CancelFunc cancel;
  if (task->Status == domain::kTaskCancelled) {
    // The job ended with the queued task; it may be the run again of one
    // killed after its commit, whose snapshot no record holds.
    (void)q.engine->RemoveLeftovers(core::WithoutCancel(ctx), task->BackupJobID);
  } else {
    {
      // Lookup and request happen under one lock. Otherwise a worker could file its cancel
      // function between the two, after it had looked for a request, and the cancel would be lost.
      std::lock_guard lock(q.mu);
      auto it = q.cancelByID.find(taskID);
      if (it != q.cancelByID.end()) {
        cancel = it->second;
      } else {
        // Claimed but not yet running here, or left leased by an earlier
        // process: the worker that starts this attempt honours it.
        q.cancelAsked[taskID] = task->AttemptCount;
      }
    }
    // Called on a copy after mu is released, because cancelling can run other code that may need
    // the lock.
    if (cancel) cancel();
  }
  if (cancel) {
    // The job was stopped after the row was read: its worker may have ended
    // the task already.
    q.emitTask(ctx, taskID);
  } else {
    q.emitTask(ctx, *task);
  }
  q.emitBatch(ctx, task->BatchID);
  return task;
}

// Runs detached from the request's cancellation, so a caller that goes away does not stop the
// clean-up halfway. Its failure is not reported.
void Service::RemoveLeftoversOfEndedJobs(core::Context ctx) {
  (void)impl_->engine->RemoveLeftoversOfEndedJobs(core::WithoutCancel(ctx));
}

void Service::impl::removeLeftoversAtStart() {
  // A job that ended while an earlier process died, or under a build that
  // did not clean after it, left whatever its killed runs made. The engine
  // never removes anything of a job that is open or runs.
  (void)engine->RemoveLeftoversOfEndedJobs(core::Background());
}

core::Result<domain::BackupTask> Service::Retry(core::Context ctx, const std::string& taskID) {
  impl& q = *impl_;
  const std::string tenantUID = q.currentTenant();
  auto task = q.store->Task(ctx, tenantUID, taskID);
  if (!task) return task.error();
  // The store queues it again only from a status that may be retried, and
  // reports any other status as ErrConflictingRecord.
  if (core::Error err = q.store->ResetTaskForManualRetry(ctx, tenantUID, taskID, q.now())) return err;
  // Read again because the reset changed the row. If this read fails the caller gets an error
  // although the task is already queued, and nothing is reported.
  auto again = q.store->Task(ctx, tenantUID, taskID);
  if (again) {
    q.emitTask(ctx, *again);
    q.emitBatch(ctx, again->BatchID);
  }
  return again;
}

core::Result<domain::BatchPage> Service::BatchesPage(core::Context ctx, const std::string& cursor, int limit) {
  return impl_->store->BatchesPage(ctx, impl_->currentTenant(), cursor, limit);
}

core::Result<domain::BackupBatch> Service::Batch(core::Context ctx, const std::string& batchID) {
  return impl_->store->Batch(ctx, impl_->currentTenant(), batchID);
}

core::Result<domain::TaskPage> Service::TasksPage(core::Context ctx, const persistence::TaskFilter& filter) {
  return impl_->store->TasksPage(ctx, impl_->currentTenant(), filter);
}

// Task and attempts are read in two store calls, so for a running task the attempts can be newer
// than the task's own fields.
core::Result<TaskDetail> Service::Task(core::Context ctx, const std::string& taskID) {
  const std::string tenantUID = impl_->currentTenant();
  auto task = impl_->store->Task(ctx, tenantUID, taskID);
  if (!task) return task.error();
  auto attempts = impl_->store->TaskAttempts(ctx, tenantUID, taskID);
  if (!attempts) return attempts.error();
  return TaskDetail{std::move(*task), std::move(*attempts)};
}

}  // namespace queue
