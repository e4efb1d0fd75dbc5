// The persistent task queue: manual backups and plan runs become batches of
// tasks in the control database; worker threads claim the tasks under a
// lease, run their backup jobs through the engine with a heartbeat, and end
// them by the job's outcome, retrying with a growing backoff where the code
// allows it. Every change of a task or batch is reported, re-read from the
// store, through the callbacks of QueueOptions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/jobs.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "domain/scope.h"
#include "domain/types.h"
#include "persistence/requests.h"

namespace persistence {
class Store;
}
namespace tenant {
class Scope;
}
namespace backup {
class Service;
struct JobRequest;
}  // namespace backup

namespace queue {

inline constexpr std::chrono::nanoseconds kDefaultLease = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultPoll = std::chrono::milliseconds(300);
inline constexpr int kMaxWorkers = 4;

// RunPlan's failure when the control database did not take the run's batch:
// nothing records the instant, so a later run for it is worth trying.
inline const core::Error ErrBatchNotStored = core::Sentinel("plan run stored no batch");

// Called after a task succeeded, with the task as claimed; its error is
// ignored.
using TaskHook = std::function<core::Error(core::Context, const domain::BackupTask&)>;
// Reports of a changed task or batch, as stored after the change.
using TaskCallback = std::function<void(core::Context, const domain::BackupTask&)>;
using BatchCallback = std::function<void(core::Context, const domain::BackupBatch&)>;
// A plan was paused because a target's scope no longer fits its data.
using ScopeCallback = std::function<void(core::Context, const domain::PlanPauseReason&)>;

// The settings of New. Start-up passes the tenant and the three callbacks and
// leaves every number at 0 (the defaults).
struct QueueOptions {
  std::string TenantUID;             // required
  int Workers = 0;                   // worker threads; 0 or less: 1, more than 4: 4
  std::chrono::nanoseconds Lease{0};  // lease of a claim; 0 or less: 120 s
  std::chrono::nanoseconds Poll{0};   // idle wait of a worker; 0 or less: 300 ms
  TaskHook AfterSucceeded;           // optional
  TaskCallback OnTaskUpdated;        // optional
  BatchCallback OnBatchUpdated;      // optional
  ScopeCallback OnScopeInvalid;      // optional
  // Interval of a running task's heartbeat; 0 or less: a third of Lease.
  std::chrono::nanoseconds Heartbeat{0};
  // The source of "now" for every stored instant and for the period of the
  // expired-lease pass; empty: the system clock. Waits (poll, heartbeat) are
  // measured on the steady clock.
  core::Clock Clock;
};

// What the queue needs of the backup engine. backup::Service in production
// (see New); a stand-in for benchmarks and for faults a real engine never
// produces. Every member may be called from any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // The stored QUEUED job; ErrConflictingRecord when the instance already has
  // an open job.
  virtual core::Result<domain::BackupJob> CreateJob(core::Context ctx, const std::string& deployID,
                                                    bool sharedRiskAccepted, const std::string& subject,
                                                    const backup::JobRequest& req) = 0;
  // Runs the job to its end and records the outcome on the job. A cancelled
  // ctx makes it return an error that is, or wraps, the cancellation.
  virtual core::Error ExecuteJob(core::Context ctx, const std::string& jobID) = 0;
  virtual core::Result<domain::BackupJob> Job(core::Context ctx, const std::string& jobID) = 0;
  // Nothing when the scope fits; a probe::ScopeValidationError in the chain
  // when it no longer does; or the failure of a step.
  virtual core::Error ValidateScope(core::Context ctx, const std::string& deployID,
                                    const domain::BackupScope& scope) = 0;
  // The job error code of any error.
  virtual std::string Code(const core::Error& err) const = 0;
  // Removes what killed runs of the ended job left behind; an open job is
  // left alone. A stand-in that keeps nothing does nothing.
  virtual core::Error RemoveLeftovers(core::Context ctx, const std::string& jobID) {
    (void)ctx;
    (void)jobID;
    return {};
  }
  // The same for every ended job of the tenant.
  virtual core::Error RemoveLeftoversOfEndedJobs(core::Context ctx) {
    (void)ctx;
    return {};
  }
};

// The engine interface over the real backup engine, which must outlive it.
std::shared_ptr<Engine> EngineOf(backup::Service* engine);

// One task with its attempts, highest attempt first.
struct TaskDetail {
  domain::BackupTask Task;
  std::vector<domain::TaskAttempt> Attempts;
};

// Built once by New, which also starts the workers. Every member may be
// called from any thread. The store, the engine and the scope must outlive
// the service. Destroying the service stops and joins its threads after the
// tasks they run have ended (a running job is not cancelled for it).
class Service {
 public:
  // store, engine and a non-blank opts.TenantUID are required. scope is the
  // process-wide tenant scope; without it the queue keeps a private scope
  // bound to the trimmed TenantUID. When the tenant is known here, the tasks
  // whose leases have expired are returned to the queue before any worker
  // starts; a failure of that pass fails New.
  static core::Result<std::unique_ptr<Service>> New(persistence::Store* store, backup::Service* engine,
                                                    QueueOptions opts, std::shared_ptr<tenant::Scope> scope = nullptr);
  // The same over any Engine.
  static core::Result<std::unique_ptr<Service>> NewWithEngine(persistence::Store* store,
                                                              std::shared_ptr<Engine> engine, QueueOptions opts,
                                                              std::shared_ptr<tenant::Scope> scope = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A manual backup of the active instance: a batch with one task, reported
  // as a batch. Returns the job the engine made. A missing or inactive
  // instance is ErrRecordNotFound; an open job ErrConflictingRecord. A
  // failure leaves no batch behind.
  core::Result<domain::BackupJob> StartManual(core::Context ctx, const std::string& deployID,
                                              bool sharedRiskAccepted, const std::string& subject,
                                              const domain::Role& role);
  // One run of the plan for the scheduled instant: a batch with one task per
  // target, after every target's scope was validated. A second call for the
  // same plan and instant returns the first batch (while it is among the
  // tenant's 100 newest batches; else ErrConflictingRecord). A run that
  // fails keeps its batch, reported: with the SKIPPED task of the target
  // whose check failed, or ended SKIPPED when no task could be stored. When
  // the batch itself could not be stored, the failure is ErrBatchNotStored.
  core::Result<domain::BackupBatch> RunPlan(core::Context ctx, const domain::BackupPlan& plan,
                                            const std::string& triggerType, core::Time scheduledAt);
  // Cancels a queued task, or stops the job of a task that runs in this
  // process (returned unchanged; the worker ends it CANCELLED). Missing:
  // ErrRecordNotFound; already ended: ErrConflictingRecord.
  core::Result<domain::BackupTask> Cancel(core::Context ctx, const std::string& taskID);
  // Removes what killed runs left of the tenant's jobs that ended without
  // a worker of the queue, in the store (a plan update that superseded
  // queued tasks); what the queue itself ends is cleaned when it ends.
  void RemoveLeftoversOfEndedJobs(core::Context ctx);
  // Queues a FAILED, TIMED_OUT, INTERRUPTED or CANCELLED task again; any
  // other status is ErrConflictingRecord.
  core::Result<domain::BackupTask> Retry(core::Context ctx, const std::string& taskID);

  // Reads for the web front, of the current tenant.
  core::Result<domain::BatchPage> BatchesPage(core::Context ctx, const std::string& cursor, int limit);
  core::Result<domain::BackupBatch> Batch(core::Context ctx, const std::string& batchID);
  core::Result<domain::TaskPage> TasksPage(core::Context ctx, const persistence::TaskFilter& filter);
  // The task and its attempts; a failed attempts read is the result's error.
  core::Result<TaskDetail> Task(core::Context ctx, const std::string& taskID);

  // Stops the workers and joins them, each after its current task. Later
  // calls do nothing. The process itself never calls this; tests do.
  void Stop();

 private:
  struct impl;
  explicit Service(std::unique_ptr<impl> p);
  friend struct ServiceTestPeer;

  std::unique_ptr<impl> impl_;
};

}  // namespace queue
