// The worker threads: claim the next due task under a fresh lease token, run
// its job with a heartbeat that keeps the lease alive, and end the task by the
// job's outcome. Every write after the claim names the task by its lease
// token, so a worker whose lease was taken back cannot change the task.
#include <string>
#include <utility>

#include "backup/errors.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "queue/internal.h"

namespace queue {

bool Service::impl::requeueIfDue(const std::string& tenantUID) {
  const core::Time at = now();
  {
    std::lock_guard lock(mu);
    auto it = requeued.find(tenantUID);
    if (it != requeued.end() && at < it->second.Add(lease)) return true;
  }
  // Two workers may both find the pass due; the second one finds nothing new.
  if (store->RequeueExpiredTasks(core::Background(), tenantUID, at)) return false;
  std::lock_guard lock(mu);
  requeued[tenantUID] = at;
  return true;
}

void Service::impl::worker(std::stop_token stop, int number) {
  const std::string name = workerID + "-" + std::to_string(number);
  while (!stop.stop_requested()) {
    const std::string tenantUID = currentTenant();
    if (tenantUID.empty() || !requeueIfDue(tenantUID)) {
      wait(stop, poll);
      continue;
    }
    const core::Time at = now();
    auto token = randomID("lease");
    if (!token) {
      wait(stop, poll);
      continue;
    }
    auto task = store->ClaimNextTask(core::Background(), tenantUID, name, *token, at, at.Add(lease));
    if (!task) {
      // Nothing due, or the claim failed: either way try again after a poll.
      wait(stop, poll);
      continue;
    }
    emitTask(core::Background(), task->ID);
    emitBatch(core::Background(), task->BatchID);
    execute(*token, *task);
  }
}

void Service::impl::execute(const std::string& token, const domain::BackupTask& task) {
  const std::string tenantUID = task.TenantUID.empty() ? currentTenant() : task.TenantUID;
  auto [runCtx, cancel] = core::WithCancel(core::Background());
  bool cancelNow = false;
  {
    std::lock_guard lock(mu);
    cancelByID[task.ID] = cancel;
    auto asked = cancelAsked.find(task.ID);
    if (asked != cancelAsked.end()) {
      cancelNow = asked->second == task.AttemptCount;
      cancelAsked.erase(asked);
    }
  }
  // A cancel that came between the claim and the line above found no cancel
  // function to call; it is honoured here.
  if (cancelNow) cancel();

  struct unregister {
    impl& q;
    const std::string& id;
    core::CancelFunc& fn;
    ~unregister() {
      {
        std::lock_guard lock(q.mu);
        q.cancelByID.erase(id);
      }
      fn();
    }
  } unregistered{*this, task.ID, cancel};

  (void)store->SetTaskStatus(runCtx, tenantUID, task.ID, token, std::string(domain::kTaskPrechecking));

  // The heartbeat keeps the lease alive while the job runs. It is stopped and
  // joined before any finishing write, so that no late heartbeat can touch a
  // lease the finish released.
  std::jthread heart([this, &tenantUID, &task, &token](std::stop_token stop) {
    while (wait(stop, heartbeat)) {
      if (beforeHeartbeat) beforeHeartbeat(task.ID);
      const core::Time at = now();
      (void)store->HeartbeatTask(core::Background(), tenantUID, task.ID, token, at, at.Add(lease));
    }
  });

  core::Error err = engine->ExecuteJob(runCtx, task.BackupJobID);
  heart.request_stop();
  heart.join();
  const core::Time at = now();

  // From here on every store call runs on a fresh context and its result is
  // ignored: the job already holds the run's outcome.
  const core::Context bg = core::Background();
  if (err) {
    const std::string code = engine->Code(err);
    if (core::Is(err, core::ErrCanceled) || code == backup::kCodeCancelled) {
      (void)store->FinishTaskFailure(bg, tenantUID, task.ID, token, std::string(domain::kTaskCancelled),
                                     std::string(backup::kCodeCancelled), at);
    } else {
      if (code == backup::kCodeScopePathMissing && !task.PlanID.empty() &&
          !task.PlanID.starts_with(kManualPlanPrefix)) {
        const domain::PlanPauseReason reason = scopePauseReason(task.DeployID, task.Scope, err, at);
        (void)store->SetTaskScopeValidation(bg, tenantUID, task.ID, token, reason);
        (void)pauseForScope(bg, task.PlanID, reason);
      }
      bool requeued = false;
      if (retried(code) && task.MaxRetries >= task.AttemptCount) {
        const core::Time availableAt = at.Add(backoff(task.AttemptCount, task.RetryBackoffSeconds));
        core::Error retryErr = store->RetryTask(bg, tenantUID, task.ID, token, code, availableAt, at);
        // A retry refused because another job of the instance opened
        // meanwhile ends the task instead of leaving it leased.
        requeued = !retryErr || !core::Is(retryErr, persistence::ErrConflictingRecord);
      }
      if (!requeued) {
        const std::string status(code == backup::kCodeTimedOut ? domain::kTaskTimedOut : domain::kTaskFailed);
        (void)store->FinishTaskFailure(bg, tenantUID, task.ID, token, status, code, at);
      }
    }
  } else {
    auto job = engine->Job(bg, task.BackupJobID);
    // Without the job record there is no snapshot id to finish with: the task
    // keeps its lease, and a later expired-lease pass finishes it from the
    // job the engine stored.
    if (!job) return;
    (void)store->CompleteTask(bg, tenantUID, task.ID, token, job->SnapshotID, at);
    if (afterSucceeded) (void)afterSucceeded(bg, task);
  }
  emitTask(bg, task.ID);
  emitBatch(bg, task.BatchID);
}

}  // namespace queue
