// The worker threads: claim the next due task under a fresh lease token, run
// its job with a heartbeat that keeps the lease alive, and end the task by the
// job's outcome. Every write after the claim names the task by its lease
// token, so a worker whose lease was taken back cannot change the task.
#include <string>
#include <utility>
#include <vector>

#include "backup/errors.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "queue/internal.h"

namespace queue {

core::Error Service::impl::recoverExpired(const std::string& tenantUID, core::Time at) {
  persistence::ExpiredLeasePass pass;
  pass.Now = at;
  pass.AfterFailedJob = [at](const persistence::FailedRun& run) { return afterFailedRun(run, at); };
  core::Result<std::vector<persistence::ExpiredTask>> changed;
  {
    std::lock_guard order(claimMu);
    {
      std::lock_guard lock(mu);
      pass.LiveTokens.assign(liveTokens.begin(), liveTokens.end());
    }
    changed = store->RequeueExpiredTasks(core::Background(), tenantUID, pass);
  }
  if (!changed) return changed.error();
  const core::Context bg = core::Background();
  for (const persistence::ExpiredTask& t : *changed) {
    if (t.Status != domain::kTaskQueued) {
      // The task ended with its job: killed between the job's end and the
      // task's finish, the run never removed its working folders, and
      // earlier killed runs may have left more.
      (void)engine->RemoveLeftovers(bg, t.JobID);
    }
    if (t.ErrorCode == backup::kCodeScopePathMissing && t.Status != domain::kTaskQueued) {
      // The worker would have paused the plan of this task; the error that
      // named the missing path died with it.
      auto task = store->Task(bg, tenantUID, t.TaskID);
      if (task && !task->PlanID.empty() && !task->PlanID.starts_with(kManualPlanPrefix)) {
        (void)pauseForScope(bg, task->PlanID, scopePauseReason(task->DeployID, task->Scope, core::Error(), at));
      }
    }
    emitTask(bg, t.TaskID);
    emitBatch(bg, t.BatchID);
  }
  return {};
}

bool Service::impl::requeueIfDue(const std::string& tenantUID) {
  const core::Time at = now();
  bool first = false;
  {
    std::lock_guard lock(mu);
    auto it = requeued.find(tenantUID);
    if (it != requeued.end() && at < it->second.Add(lease)) return true;
    first = it == requeued.end();
  }
  // Two workers may both find the pass due; the second one finds nothing new.
  if (recoverExpired(tenantUID, at)) return false;
  if (first) removeLeftoversAtStart();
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
    auto token = randomID("lease");
    if (!token) {
      wait(stop, poll);
      continue;
    }
    core::Result<domain::BackupTask> task;
    {
      std::lock_guard order(claimMu);
      {
        std::lock_guard lock(mu);
        liveTokens.insert(*token);
      }
      const core::Time at = now();
      task = store->ClaimNextTask(core::Background(), tenantUID, name, *token, at, at.Add(lease));
    }
    if (task) {
      emitTask(core::Background(), task->ID);
      emitBatch(core::Background(), task->BatchID);
      execute(*token, *task);
    }
    {
      std::lock_guard lock(mu);
      liveTokens.erase(*token);
    }
    // Nothing due, or the claim failed: either way try again after a poll.
    if (!task) wait(stop, poll);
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
    bool ended = true;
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
      persistence::RunOutcome next =
          afterFailedRun({code, task.AttemptCount, task.MaxRetries, task.RetryBackoffSeconds}, at);
      if (next.Status == domain::kTaskQueued) {
        core::Error retryErr = store->RetryTask(bg, tenantUID, task.ID, token, code, next.AvailableAt, at);
        // A retry refused because another job of the instance opened
        // meanwhile ends the task instead of leaving it leased.
        if (core::Is(retryErr, persistence::ErrConflictingRecord)) next.Status = domain::kTaskFailed;
      }
      if (next.Status != domain::kTaskQueued) {
        (void)store->FinishTaskFailure(bg, tenantUID, task.ID, token, next.Status, code, at);
      } else {
        ended = false;
      }
    }
    // The job ended without a snapshot: its run removed its own folders,
    // and what earlier runs of it killed after their commit left goes now
    // (a retry would take it too, but none comes).
    if (ended) (void)engine->RemoveLeftovers(bg, task.BackupJobID);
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
