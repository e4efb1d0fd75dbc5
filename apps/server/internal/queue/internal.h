// Internal to the package: the state behind queue::Service, shared by the
// request side (service.cpp) and the workers (worker.cpp), and the retry
// policy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue/service.h"
#include "tenant/scope.h"

namespace queue {

// The plan id of a manual backup's batch: this prefix and the batch id.
inline constexpr std::string_view kManualPlanPrefix = "manual-";

// Codes whose failures are never retried: the same run would fail again.
bool retried(std::string_view code);

// The wait before the retry of a task whose attempt number attempt just
// failed: base * 2^min(attempt - 1, 6) seconds, with base 60 when it is 0 or
// less.
std::chrono::seconds backoff(int64_t attempt, int64_t baseSeconds);

// How a run that failed with code on attempt number attempts of a task with
// the retry policy ends: "QUEUED" again after the backoff from at while the
// code is retried and retries remain, else "CANCELLED" for a cancellation,
// "TIMED_OUT" for the time limit and "FAILED" for every other code.
persistence::RunOutcome afterFailedRun(const persistence::FailedRun& run, core::Time at);

// The pause of a plan whose target's scope no longer fits its data, found
// at at: code "BACKUP_SCOPE_PATH_MISSING", the path and the expected entry
// type of the probe::ScopeValidationError in err's chain (without one, only
// the expected "selected path").
domain::PlanPauseReason scopePauseReason(const std::string& deployID, const domain::BackupScope& scope,
                                         const core::Error& err, core::Time at);

// prefix, "-" and 24 lower-case hexadecimal digits of 12 random bytes.
core::Result<std::string> randomID(std::string_view prefix);

struct Service::impl {
  persistence::Store* store = nullptr;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<tenant::Holder> tenant;
  std::chrono::nanoseconds lease{kDefaultLease};
  std::chrono::nanoseconds poll{kDefaultPoll};
  std::chrono::nanoseconds heartbeat{kDefaultLease / 3};
  core::Clock clock;
  std::string workerID;
  TaskHook afterSucceeded;
  TaskCallback onTaskUpdated;
  BatchCallback onBatchUpdated;
  ScopeCallback onScopeInvalid;

  // Test seams, never set in production: run on the heartbeat thread before
  // each heartbeat write, and on the worker after each claim's reports.
  std::function<void(const std::string& taskID)> beforeHeartbeat;

  // Held for single map reads and writes only: never across a store call,
  // a cancel function or a callback.
  std::mutex mu;
  // The cancel functions of the jobs that run in this process.
  std::map<std::string, core::CancelFunc> cancelByID;
  // Cancels asked for a claimed task before its worker filed its cancel
  // function, by task id: the attempt they were asked for. A worker honours
  // one only for that attempt, so an old request for a task that an earlier
  // process left leased does not cancel its next run.
  std::map<std::string, int64_t> cancelAsked;
  // Tenants whose expired leases were returned to the queue, with the
  // instant of the last pass. The pass is repeated every lease period so
  // that a task whose finishing write failed does not hold its instance
  // until the next start; live tasks renew their leases three times as often.
  std::map<std::string, core::Time> requeued;
  // The lease tokens of this process's claims, from just before the claim
  // until the run's finishing writes: the expired-lease pass never takes
  // one of them back, whatever the wall clock says.
  std::set<std::string> liveTokens;
  // Orders each claim against the expired-lease pass, so that the pass
  // never sees a lease that a claim is about to file as live. Held across
  // those two store calls only; mu may be taken inside it, never around it.
  std::mutex claimMu;

  // Idle waits end early when the workers are stopped.
  std::mutex waitMu;
  std::condition_variable_any wake;
  std::vector<std::jthread> workers;

  core::Time now() const { return clock(); }
  std::string currentTenant() const { return tenant->CurrentTenant(); }

  // Sleeps for d unless stop is requested first; false once it is.
  bool wait(std::stop_token stop, std::chrono::nanoseconds d);

  // Request side (service.cpp).
  core::Result<domain::BackupBatch> existingBatch(core::Context ctx, const std::string& planID, core::Time scheduled);
  struct target {
    domain::ApplicationInstance instance;
    bool shared = false;
    domain::BackupScope scope;
  };
  core::Result<std::vector<target>> planInstances(core::Context ctx, const domain::BackupPlan& plan);
  struct enqueued {
    domain::BackupJob job;
    domain::BackupTask task;
  };
  struct enqueueArgs {
    bool shared = false;
    std::string subject;
    domain::Role role;
    int64_t retries = 0;
    int64_t backoff = 0;
    int64_t priority = 0;
    domain::BackupScope scope;
  };
  // persistFailed, when given, is set when the job was made but the task
  // could not be stored.
  core::Result<enqueued> enqueueInstance(core::Context ctx, const domain::BackupBatch& batch,
                                         const domain::ApplicationInstance& inst, const enqueueArgs& args,
                                         bool* persistFailed = nullptr);
  // A task of the batch for the instance, made at at, with the fields that
  // queued and skipped tasks share.
  domain::BackupTask newTask(const std::string& taskID, const domain::BackupBatch& batch,
                             const domain::ApplicationInstance& inst, const domain::BackupScope& scope,
                             std::string_view status, core::Time at) const;
  core::Error recordSkipped(core::Context ctx, const std::string& code,
                            const std::optional<domain::PlanPauseReason>& reason, const domain::BackupBatch& batch,
                            const domain::ApplicationInstance& inst, const domain::BackupScope& scope);
  core::Error pauseForScope(core::Context ctx, const std::string& planID, const domain::PlanPauseReason& reason);
  // Removes a batch that holds no task, after the request that made it failed.
  void dropEmptyBatch(const std::string& batchID);
  // Report the record as read from the store now, or the one just read.
  void emitTask(core::Context ctx, const std::string& taskID);
  void emitTask(core::Context ctx, const domain::BackupTask& task);
  void emitBatch(core::Context ctx, const std::string& batchID);
  void emitBatch(core::Context ctx, const domain::BackupBatch& batch);

  // The expired-lease pass for the tenant when it is due; false when it
  // failed (no task of the tenant may be claimed then).
  bool requeueIfDue(const std::string& tenant);
  // One expired-lease pass at at, then the reports of the tasks it changed
  // and the clean-up after them.
  core::Error recoverExpired(const std::string& tenant, core::Time at);
  // After the first pass of a tenant in this process run, before any claim:
  // what killed runs left of the jobs that are no longer open.
  void removeLeftoversAtStart();

  // Worker side (worker.cpp).
  void worker(std::stop_token stop, int number);
  // Runs one claimed task to its end; the worker name is on the claim.
  void execute(const std::string& token, const domain::BackupTask& task);
};

}  // namespace queue
