// The control database: one SQLite file, one connection, one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "persistence/sqlite.h"
// Records of the store operations below.
#include <optional>
#include <vector>

#include "core/time.h"
#include "domain/catalog.h"
#include "domain/jobs.h"
#include "domain/operations.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "domain/signin.h"
#include "persistence/requests.h"

namespace persistence {

namespace detail {
inline core::Error errorOf(const core::Error& err) { return err; }
template <class T>
core::Error errorOf(const core::Result<T>& r) {
  return r.err();
}
}  // namespace detail

// The one handle on the control database, shared by reference by every
// service. Every store operation of every thread runs on its single
// connection, one after another; a transaction holds the connection until it
// commits or rolls back. All members are safe to call from any thread.
class Store {
 public:
  // Creates the file's directory (mode 0700) and the file when missing, sets
  // the connection up and brings the schema up to date. On failure nothing
  // stays open.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle; later calls fail.
  core::Error Close();

  // Runs fn(Conn&) with the connection locked and bound to ctx: a done
  // context stops the call before its next statement and interrupts the
  // running one. fn returns core::Error or core::Result<T>, which is
  // returned. fn must not call back into the Store.
  // A write that SQLite refused is logged at ERROR with the calling
  // operation (from where) and SQLite's message.
  template <class F>
  auto WithConn(const core::Context& ctx, F&& fn, std::source_location where = std::source_location::current())
      -> std::invoke_result_t<F&, Conn&>;

  // As WithConn, inside one transaction: committed when fn succeeds, rolled
  // back when fn fails or the commit does. A failing commit's error is
  // returned.
  template <class F>
  auto WithTx(const core::Context& ctx, F&& fn, std::source_location where = std::source_location::current())
      -> std::invoke_result_t<F&, Conn&>;

  // ---- Store operations (sign-in, catalog, jobs and snapshots, operations,
  // plans, batches, tasks and leases). Each takes the context first; every
  // statement is limited to the tenant it is given. Callers pass "now",
  // except where noted (the built-in settings, a mute's change instant and
  // the batch recomputation of AddTask read the system clock).
  // Conditions: ErrRecordNotFound, ErrConflictingRecord, ErrInvalidCursor.

  // Sign-in records, keyed by the digest of the state text or session token.
  core::Error CreateLoginTransaction(const core::Context& ctx, const std::string& state,
                                     const domain::LoginTransaction& tx);
  // Takes the transaction once: of two calls with the same state at most one
  // gets it. Another tenant's, an expired or an unknown one: ErrRecordNotFound.
  core::Result<domain::LoginTransaction> ConsumeLoginTransaction(const core::Context& ctx, const std::string& state,
                                                                 const std::string& tenant, core::Time now);
  core::Error PurgeExpiredLoginTransactions(const core::Context& ctx, core::Time now);
  // PurgeExpiredLoginTransactions, then CreateLoginTransaction, in one
  // transaction (one write to disk): neither happens unless both do.
  core::Error PurgeAndCreateLoginTransaction(const core::Context& ctx, const std::string& state,
                                             const domain::LoginTransaction& tx, core::Time now);
  core::Error CreateSession(const core::Context& ctx, const std::string& token, const domain::Session& session);
  // The valid session of the token, of any tenant; records now as its last use.
  core::Result<domain::Session> Session(const core::Context& ctx, const std::string& token, core::Time now);
  core::Error DeleteSession(const core::Context& ctx, const std::string& token);
  // The unexpired sessions of any tenant, the most recently used first
  // (then the latest expiry), at most limit: the digest that keys each
  // (core::SHA256Hex of its token), its gateway user and its expiry.
  // Nothing is recorded as a use.
  core::Result<std::vector<domain::SessionKey>> LiveSessions(const core::Context& ctx, core::Time now, size_t limit);

  // Application catalog.
  core::Error StartSync(const core::Context& ctx, const std::string& tenant, core::Time at);
  core::Error FinishSync(const core::Context& ctx, const std::string& tenant, const std::string& state,
                         const std::string& errorCode, core::Time at);
  // "IDLE" without instants for a tenant that never refreshed.
  core::Result<domain::SyncStatus> SyncStatus(const core::Context& ctx, const std::string& tenant);
  // One transaction: the catalog is either wholly replaced or unchanged.
  core::Error ReplaceInstances(const core::Context& ctx, const std::string& tenant,
                               const std::vector<domain::ApplicationInstance>& instances, core::Time at);
  core::Result<InstancePage> ListInstances(const core::Context& ctx, const std::string& tenant,
                                           const InstanceFilter& filter);
  core::Result<domain::ApplicationInstance> Instance(const core::Context& ctx, const std::string& tenant,
                                                     const std::string& deployID);
  // ErrRecordNotFound when the application has no active instance.
  core::Result<std::vector<domain::ApplicationInstance>> InstancesForApp(const core::Context& ctx,
                                                                         const std::string& tenant,
                                                                         const std::string& appID);

  // Backup jobs and snapshots. At most one job per tenant and instance is
  // QUEUED or RUNNING.
  core::Error CreateBackupJob(const core::Context& ctx, const domain::BackupJob& job);
  core::Error StartBackupJob(const core::Context& ctx, const std::string& tenant, const std::string& jobID,
                             core::Time at);
  core::Error FailBackupJob(const core::Context& ctx, const std::string& tenant, const std::string& jobID,
                            const std::string& errorCode, core::Time at);
  core::Error InterruptOpenBackupJobs(const core::Context& ctx, const std::string& tenant, core::Time at);
  core::Result<domain::BackupJob> BackupJob(const core::Context& ctx, const std::string& tenant,
                                            const std::string& jobID);
  // Stores the snapshot only together with its RUNNING job's move to SUCCEEDED.
  core::Error CommitSnapshot(const core::Context& ctx, const domain::Snapshot& snapshot);
  core::Result<domain::SnapshotPage> ListSnapshotsPage(const core::Context& ctx, const std::string& tenant,
                                                       const std::string& cursor, int limit);
  core::Result<domain::Snapshot> Snapshot(const core::Context& ctx, const std::string& tenant,
                                          const std::string& snapshotID);
  core::Error SetSnapshotVerification(const core::Context& ctx, const std::string& tenant,
                                      const std::string& snapshotID, const std::string& status, core::Time at);
  core::Result<std::vector<domain::Snapshot>> AllSnapshots(const core::Context& ctx, const std::string& tenant);
  core::Result<SnapshotTotals> SnapshotSummary(const core::Context& ctx, const std::string& tenant);

  // Settings, alerts, audit, event log and the dashboard counters.
  // Settings of a tenant without a row are the built-in ones, read at the
  // current time and never stored by reading.
  core::Result<domain::Settings> Settings(const core::Context& ctx, const std::string& tenant);
  core::Error SaveSettings(const core::Context& ctx, const std::string& tenant, const domain::Settings& settings);
  core::Error CreateAlert(const core::Context& ctx, const domain::Alert& alert);
  // status "ALL" or empty: every alert.
  core::Result<domain::AlertPage> AlertsPage(const core::Context& ctx, const std::string& tenant,
                                             const std::string& cursor, int limit, const std::string& status);
  core::Result<domain::Alert> Alert(const core::Context& ctx, const std::string& tenant, const std::string& alertID);
  core::Result<domain::Alert> MarkAlertRead(const core::Context& ctx, const std::string& tenant,
                                            const std::string& alertID, core::Time at);
  core::Result<domain::Alert> ResolveAlert(const core::Context& ctx, const std::string& tenant,
                                           const std::string& alertID, core::Time at);
  core::Result<domain::Alert> MuteAlert(const core::Context& ctx, const std::string& tenant,
                                        const std::string& alertID, core::Time until);
  core::Error AppendAudit(const core::Context& ctx, const domain::AuditEntry& entry);
  core::Result<domain::AuditPage> AuditsPage(const core::Context& ctx, const std::string& tenant,
                                             const std::string& cursor, int limit);
  core::Result<domain::Event> AppendEvent(const core::Context& ctx, const std::string& tenant,
                                          const std::string& type, const std::string& data, core::Time created);
  // Oldest first; a limit outside 1..100 becomes 100.
  core::Result<std::vector<domain::Event>> EventsAfter(const core::Context& ctx, const std::string& tenant,
                                                       int64_t afterID, int limit);
  core::Result<int64_t> LatestEventID(const core::Context& ctx, const std::string& tenant);
  // Without NextPlans and RecentActivity, which stay empty.
  core::Result<domain::Overview> Overview(const core::Context& ctx, const std::string& tenant, core::Time since);

  // Plans with their targets (replaced whole on every create and update).
  core::Error CreatePlan(const core::Context& ctx, const domain::BackupPlan& plan);
  // With supersedeQueued, the plan's QUEUED tasks are cancelled and its QUEUED
  // jobs failed ("SCOPE_REVISION_SUPERSEDED"), their batches recomputed.
  core::Error UpdatePlan(const core::Context& ctx, const std::string& tenant, bool supersedeQueued,
                         const domain::BackupPlan& plan);
  // Newest first.
  core::Result<std::vector<domain::BackupPlan>> Plans(const core::Context& ctx, const std::string& tenant);
  core::Result<domain::BackupPlan> Plan(const core::Context& ctx, const std::string& tenant,
                                        const std::string& planID);
  core::Result<std::vector<domain::PlanTarget>> PlanTargets(const core::Context& ctx, const std::string& tenant,
                                                            const std::string& planID);
  core::Error SetPlanEnabled(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                             bool enabled, std::optional<core::Time> nextRun, core::Time updatedAt);
  // Disables the plan and skips its QUEUED tasks and fails its QUEUED jobs
  // ("PLAN_PAUSED_SCOPE_INVALID"), recomputing their batches.
  core::Error PausePlanForScope(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                                const domain::PlanPauseReason& reason);
  core::Error AdvancePlan(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                          std::optional<core::Time> nextRun, core::Time lastScheduledAt, core::Time updatedAt);
  // AdvancePlan only while the plan's next run is still advance.From, in one
  // statement, so that a next run written meanwhile (an update, a pause, a
  // resume) is kept. ErrConflictingRecord when it is not, or there is no
  // such plan.
  core::Error AdvancePlanFrom(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                              const PlanAdvance& advance);
  // Enabled plans whose next run is at or before now, by next run then id.
  core::Result<std::vector<domain::BackupPlan>> DuePlans(const core::Context& ctx, const std::string& tenant,
                                                         core::Time now);

  // Batches and tasks.
  // Conflicts: a repeated id, or a second batch of one plan for one instant.
  core::Error CreateBatch(const core::Context& ctx, const domain::BackupBatch& batch);
  // Conflicts: a repeated id or job, or a second task of one batch and
  // instance. The task's batch is recomputed with it.
  core::Error AddTask(const core::Context& ctx, const domain::BackupTask& task);
  // Removes the tenant's batch if it holds no task (the leftover of a request
  // that failed after making it); a batch with tasks, or none, is
  // ErrRecordNotFound.
  core::Error DeleteEmptyBatch(const core::Context& ctx, const std::string& tenant, const std::string& batchID);
  // Ends the tenant's batch as SKIPPED, finished at at, if it holds no task
  // (the record of a plan run that failed before it queued anything); a
  // batch with tasks, or none, is ErrRecordNotFound.
  core::Error SkipEmptyBatch(const core::Context& ctx, const std::string& tenant, const std::string& batchID,
                             core::Time at);
  core::Result<domain::BatchPage> BatchesPage(const core::Context& ctx, const std::string& tenant,
                                              const std::string& cursor, int limit);
  core::Result<domain::BackupBatch> Batch(const core::Context& ctx, const std::string& tenant,
                                          const std::string& batchID);
  core::Result<domain::TaskPage> TasksPage(const core::Context& ctx, const std::string& tenant,
                                           const TaskFilter& filter);
  core::Result<domain::BackupTask> Task(const core::Context& ctx, const std::string& tenant,
                                        const std::string& taskID);
  // Highest attempt first.
  core::Result<std::vector<domain::TaskAttempt>> TaskAttempts(const core::Context& ctx, const std::string& tenant,
                                                              const std::string& taskID);

  // Task leases and transitions. A write made under a lease names its task by
  // tenant, id and lease token; a token that does not match, or an empty one,
  // matches nothing.
  core::Result<domain::BackupTask> ClaimNextTask(const core::Context& ctx, const std::string& tenant,
                                                 const std::string& worker, const std::string& leaseToken,
                                                 core::Time now, core::Time leaseExpiry);
  core::Error SetTaskStatus(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                            const std::string& leaseToken, const std::string& status);
  core::Error SetTaskScopeValidation(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                     const std::string& leaseToken, const domain::PlanPauseReason& reason);
  core::Error HeartbeatTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                            const std::string& leaseToken, core::Time at, core::Time leaseExpiry);
  core::Error CompleteTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                           const std::string& leaseToken, const std::string& snapshotID, core::Time finishedAt);
  // Reopens a FAILED job; another open job of the instance makes that
  // ErrConflictingRecord and nothing changes.
  core::Error RetryTask(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                        const std::string& leaseToken, const std::string& errorCode, core::Time availableAt,
                        core::Time finishedAt);
  // Also ends the task's job if it is still open: QUEUED (never run) as
  // FAILED with "BACKUP_CANCELLED", RUNNING as FAILED with errorCode.
  core::Error FinishTaskFailure(const core::Context& ctx, const std::string& tenant, const std::string& taskID,
                                const std::string& leaseToken, const std::string& status,
                                const std::string& errorCode, core::Time finishedAt);
  // A QUEUED task is cancelled with its job; an active one is returned
  // unchanged; an ended one is ErrConflictingRecord.
  core::Result<domain::BackupTask> CancelTask(const core::Context& ctx, const std::string& tenant,
                                              const std::string& taskID, core::Time now);
  // One pass over the leases expired at or before pass.Now, leaving out the
  // live tokens: a task whose job already succeeded with a snapshot is
  // finished as SUCCEEDED; one whose job already FAILED ends or is retried
  // as pass.AfterFailedJob says (its attempt FAILED, its job reopened for a
  // retry); every other goes back to the queue with "WORKER_INTERRUPTED".
  // Returns the tasks changed, in id order.
  core::Result<std::vector<ExpiredTask>> RequeueExpiredTasks(const core::Context& ctx, const std::string& tenant,
                                                             const ExpiredLeasePass& pass);
  core::Result<std::vector<ExpiredTask>> RequeueExpiredTasks(const core::Context& ctx, const std::string& tenant,
                                                             core::Time now) {
    return RequeueExpiredTasks(ctx, tenant, ExpiredLeasePass{now, {}, {}});
  }
  // From FAILED, TIMED_OUT, INTERRUPTED or CANCELLED only (else, and when the
  // job cannot be reopened beside another open job, ErrConflictingRecord).
  core::Error ResetTaskForManualRetry(const core::Context& ctx, const std::string& tenant,
                                      const std::string& taskID, core::Time now);
  // ---- end of store operations.

 private:
  explicit Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // One ERROR line for a refused write of the store operation whose
  // signature is function.
  static void logFailedWrite(std::string_view function, const std::string& message);

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_; null once closed
};

inline const core::Error ErrStoreClosed = core::Sentinel("control database is closed");

template <class F>
auto Store::WithConn(const core::Context& ctx, F&& fn, std::source_location where)
    -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  std::lock_guard lock(mu_);
  if (!conn_) return R(ErrStoreClosed);
  if (core::Error err = ctx.Err()) return R(err);
  Conn::Call call(*conn_, ctx);
  R result = fn(*conn_);
  if (auto failed = conn_->TakeFailedWrite()) logFailedWrite(where.function_name(), *failed);
  return result;
}

template <class F>
auto Store::WithTx(const core::Context& ctx, F&& fn, std::source_location where) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  return WithConn(
      ctx,
      [&](Conn& conn) -> R {
        Tx tx(conn);
        if (core::Error err = tx.Begin()) return R(err);
        R result = fn(conn);
        if (detail::errorOf(result)) return result;
        if (core::Error err = tx.Commit()) return R(err);
        return result;
      },
      where);
}

}  // namespace persistence
