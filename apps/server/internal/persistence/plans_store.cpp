// Backup plans and their targets. Validation, defaults and next runs are
// computed before the store is called; the store checks identity fields only.
// Targets are never changed one by one: every create and update replaces
// the plan's whole list.
#include <set>
#include <string>
#include <vector>

#include "domain/codec.h"
#include "domain/stored.h"
#include "persistence/store.h"
#include "persistence/store_rows.h"
#include "persistence/text.h"

namespace persistence {

namespace {

// The 21 columns of a plan row, in the order of the insert.
constexpr std::string_view kPlanColumns =
    "id, tenant_uid, name, target_kind, shared_risk_accepted, schedule_type, execution_time, cron_expression, "
    "timezone, enabled, catch_up, max_catch_up_seconds, max_retries, retry_backoff_seconds, retention_json, "
    "created_by_subject, created_at, updated_at, last_scheduled_at, next_run_at, pause_reason_json";

// Reads by position, so the indexes and the order of kPlanColumns must change together: a column
// added in the middle shifts each index after it. Targets are not filled here; the callers attach
// them with planTargets.
core::Error scanPlan(const Row& row, domain::BackupPlan* p) {
  p->ID = row.Text(0);
  p->TenantUID = row.Text(1);
  p->Name = row.Text(2);
  p->TargetKind = row.Text(3);
  p->SharedRiskAccepted = row.Bool(4);
  p->ScheduleType = row.Text(5);
  p->ExecutionTime = row.Text(6);
  p->CronExpression = row.Text(7);
  p->Timezone = row.Text(8);
  p->Enabled = row.Bool(9);
  p->CatchUp = row.Bool(10);
  p->MaxCatchUpSeconds = row.Int(11);
  p->Retry.MaxRetries = row.Int(12);
  p->Retry.BackoffSeconds = row.Int(13);
  // Stored retention that cannot be decoded fails the read of the plan, and through readPlans the
  // whole list, unlike the pause reason below.
  auto retention = domain::DecodeStoredRetention(row.Text(14));
  if (!retention) return retention.error();
  p->Retention = *retention;
  p->CreatedBySubject = row.Text(15);
  p->CreatedAt = row.Instant(16);
  p->UpdatedAt = row.Instant(17);
  p->LastScheduledAt = row.OptInstant(18);
  p->NextRunAt = row.OptInstant(19);
  // A pause reason that cannot be read is no pause reason.
  p->PauseReason = domain::DecodeStoredPauseReason(row.Text(20));
  return core::Error();
}

// The order in which targets were given is not kept: they come back sorted by deploy id. A plan
// without targets, or an id without a plan, gives an empty list and no error.
core::Result<std::vector<domain::PlanTarget>> planTargets(Conn& conn, const std::string& tenant,
                                                          const std::string& planID) {
  std::vector<domain::PlanTarget> targets;
  core::Error err = conn.Query(
      "SELECT deploy_id, shared_risk_accepted, scope_json FROM plan_targets WHERE tenant_uid = ? AND plan_id = ? "
      "ORDER BY deploy_id",
      {tenant, planID}, [&](const Row& row) -> core::Error {
        domain::PlanTarget t;
        t.DeployID = row.Text(0);
        t.SharedRiskAccepted = row.Bool(1);
        // Unlike the scopes of jobs and tasks, a target's scope that is not
        // JSON fails the read: the plan would otherwise back up more than
        // was chosen without anyone noticing.
        auto scope = domain::Decode<domain::BackupScope>(row.Text(2));
        if (!scope) return scope.error();
        // A scope that decodes but has no mode, such as the stored text '{}', is taken as the
        // default scope.
        t.Scope = scope->Mode.empty() ? domain::DefaultScope() : *std::move(scope);
        targets.push_back(std::move(t));
        return core::Error();
      });
  if (err) return err;
  return targets;
}

// Reads every plan of a query, closes the result, then attaches each plan's
// targets.
core::Result<std::vector<domain::BackupPlan>> readPlans(Conn& conn, const std::string& sql, Args args,
                                                        const std::string& tenant) {
  // The tenant must be the one that sql selects by: it is used again to look up the targets, and a
  // different one would find none for these plans.
  std::vector<domain::BackupPlan> plans;
  core::Error err = conn.Query(sql, args, [&](const Row& row) -> core::Error {
    domain::BackupPlan p;
    if (core::Error e = scanPlan(row, &p)) return e;
    plans.push_back(std::move(p));
    return core::Error();
  });
  if (err) return err;
  // This takes one query per plan. If one of them fails, the whole list is given up rather than
  // returned with a plan whose targets are missing.
  for (auto& p : plans) {
    auto targets = planTargets(conn, tenant, p.ID);
    if (!targets) return targets.error();
    p.Targets = std::move(*targets);
  }
  return plans;
}

// Must run inside the caller's transaction. The old rows go first and the new ones follow one by
// one, so an error halfway would otherwise leave the plan with part of its list.
core::Error replacePlanTargets(Conn& conn, const domain::BackupPlan& plan) {
  auto r = conn.Exec("DELETE FROM plan_targets WHERE plan_id = ? AND tenant_uid = ?", {plan.ID, plan.TenantUID});
  if (!r) return r.error();
  // An absent list ends here, after the delete, so it clears the plan's targets just as an empty
  // list does.
  if (!plan.Targets) return core::Error();
  for (const auto& t : *plan.Targets) {
    // The check sits inside the loop, so targets before the empty one are already inserted when it
    // fails; the rollback of the transaction removes them.
    if (t.DeployID.empty()) return core::New("plan target is required");
    r = conn.Exec(
        "INSERT INTO plan_targets (plan_id, tenant_uid, deploy_id, shared_risk_accepted, scope_json) "
        "VALUES (?, ?, ?, ?, ?)",
        {plan.ID, plan.TenantUID, t.DeployID, t.SharedRiskAccepted, domain::EncodeStoredScope(t.Scope)});
    if (!r) return r.error();
  }
  return core::Error();
}

// Ends the plan's QUEUED work: taskSQL changes its queued tasks and returns
// their batch ids, jobSQL changes its queued jobs. The batches of the changed
// tasks are recomputed in the same transaction; left alone, a batch whose
// tasks were all ended here would stay "QUEUED" for ever.
core::Error endQueuedPlanWork(Conn& conn, const std::string& tenant, std::string_view taskSQL, Args taskArgs,
                              std::string_view jobSQL, Args jobArgs, core::Time at) {
  // A set, because several tasks of one batch return the same id and the batch needs a single
  // recount.
  std::set<std::string> batches;
  core::Error err = conn.Query(taskSQL, taskArgs, [&](const Row& row) { batches.insert(row.Text(0)); });
  if (err) return err;
  auto r = conn.Exec(jobSQL, jobArgs);
  if (!r) return r.error();
  // The recount comes after the task statement has run to its end, so it sees the final status of
  // the changed tasks. An error here fails the caller's transaction and takes the task and job
  // changes back with it.
  for (const auto& batchID : batches) {
    if (core::Error e = refreshBatch(conn, tenant, batchID, at)) return e;
  }
  return core::Error();
}

}  // namespace

// The name is trimmed for the check alone and stored as given. The plan and its targets are
// written in one transaction, so a bad or duplicate target leaves no plan row behind.
core::Error Store::CreatePlan(const core::Context& ctx, const domain::BackupPlan& p) {
  if (p.ID.empty() || p.TenantUID.empty() || trimSpace(p.Name).empty()) return core::New("invalid backup plan");
  const std::string retention = domain::EncodeStoredRetention(p.Retention);
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // Twenty values are bound for the 21 columns; the last, pause_reason_json, is the literal ''.
    // A pause reason set in p is therefore not stored.
    auto r = conn.Exec(std::string("INSERT INTO backup_plans (")
                           .append(kPlanColumns)
                           .append(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')"),
                       {p.ID,
                        p.TenantUID,
                        p.Name,
                        p.TargetKind,
                        p.SharedRiskAccepted,
                        p.ScheduleType,
                        p.ExecutionTime,
                        p.CronExpression,
                        p.Timezone,
                        p.Enabled,
                        p.CatchUp,
                        p.MaxCatchUpSeconds,
                        p.Retry.MaxRetries,
                        p.Retry.BackoffSeconds,
                        retention,
                        p.CreatedBySubject,
                        p.CreatedAt,
                        p.UpdatedAt,
                        p.LastScheduledAt,
                        p.NextRunAt});
    if (!r) return r.error();
    return replacePlanTargets(conn, p);
  });
}

// The plan's own tenant must equal the tenant argument because both are used: the UPDATE filters
// by the argument, while replacePlanTargets writes rows under p.TenantUID. The name is not checked
// here, unlike in CreatePlan.
core::Error Store::UpdatePlan(const core::Context& ctx, const std::string& tenant, bool supersedeQueued,
                              const domain::BackupPlan& p) {
  if (tenant.empty() || p.ID.empty() || p.TenantUID != tenant) return core::New("invalid backup plan update");
  const std::string retention = domain::EncodeStoredRetention(p.Retention);
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    // Any pause reason is cleared; the creator, the creation and the last
    // scheduled instant are not touched.
    auto r = conn.Exec(
        "UPDATE backup_plans SET name = ?, target_kind = ?, shared_risk_accepted = ?, schedule_type = ?, "
        "execution_time = ?, cron_expression = ?, timezone = ?, enabled = ?, catch_up = ?, "
        "max_catch_up_seconds = ?, max_retries = ?, retry_backoff_seconds = ?, retention_json = ?, "
        "updated_at = ?, next_run_at = ?, pause_reason_json = '' WHERE tenant_uid = ? AND id = ?",
        {p.Name, p.TargetKind, p.SharedRiskAccepted, p.ScheduleType, p.ExecutionTime, p.CronExpression, p.Timezone,
         p.Enabled, p.CatchUp, p.MaxCatchUpSeconds, p.Retry.MaxRetries, p.Retry.BackoffSeconds, retention, p.UpdatedAt,
         p.NextRunAt, tenant, p.ID});
    if (!r) return r.error();
    // Returning before the steps below matters: for a plan without a row they would end queued
    // work and insert targets that belong to no plan.
    if (*r != 1) return ErrRecordNotFound;
    if (supersedeQueued) {
      // Work already leased or running is left to go on; the status filter matches QUEUED alone.
      // Tasks become CANCELLED but jobs FAILED, both with the same error code, and p.UpdatedAt
      // serves as their finishing instant.
      core::Error err = endQueuedPlanWork(
          conn, tenant,
          "UPDATE backup_tasks SET status = 'CANCELLED', error_code = 'SCOPE_REVISION_SUPERSEDED', finished_at = ? "
          "WHERE tenant_uid = ? AND plan_id = ? AND status = 'QUEUED' RETURNING batch_id",
          {p.UpdatedAt, tenant, p.ID},
          "UPDATE backup_jobs SET status = 'FAILED', error_code = 'SCOPE_REVISION_SUPERSEDED', finished_at = ? "
          "WHERE tenant_uid = ? AND plan_id = ? AND status = 'QUEUED'",
          {p.UpdatedAt, tenant, p.ID}, p.UpdatedAt);
      if (err) return err;
    }
    return replacePlanTargets(conn, p);
  });
}

// Newest first; the id settles the order of plans created at the same instant, so the list does
// not change between calls.
core::Result<std::vector<domain::BackupPlan>> Store::Plans(const core::Context& ctx, const std::string& tenant) {
  return WithConn(ctx, [&](Conn& conn) {
    return readPlans(
        conn, selectFrom(kPlanColumns, "FROM backup_plans WHERE tenant_uid = ? ORDER BY created_at DESC, id DESC"),
        {tenant}, tenant);
  });
}

// The plan and its targets are read on one connection by two queries. A plan of another tenant
// gives the same ErrRecordNotFound as one that does not exist, and a target that cannot be read
// fails the whole call.
core::Result<domain::BackupPlan> Store::Plan(const core::Context& ctx, const std::string& tenant,
                                             const std::string& planID) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::BackupPlan> {
    domain::BackupPlan plan;
    core::Error err = conn.QueryRow(selectFrom(kPlanColumns, "FROM backup_plans WHERE tenant_uid = ? AND id = ?"),
                                    {tenant, planID}, [&](const Row& row) { return scanPlan(row, &plan); });
    if (err) return err;
    auto targets = planTargets(conn, tenant, planID);
    if (!targets) return targets.error();
    plan.Targets = std::move(*targets);
    return plan;
  });
}

// Does not look at backup_plans, so an unknown plan gives an empty list here where Plan gives
// ErrRecordNotFound.
core::Result<std::vector<domain::PlanTarget>> Store::PlanTargets(const core::Context& ctx, const std::string& tenant,
                                                                 const std::string& planID) {
  return WithConn(ctx, [&](Conn& conn) { return planTargets(conn, tenant, planID); });
}

// The next run is stored as passed, whatever the flag says: a caller that disables a plan passes
// nullopt to clear it, and one that enables a plan must pass an instant, or DuePlans will not pick
// the plan up. Queued work is not touched, unlike in PausePlanForScope.
core::Error Store::SetPlanEnabled(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                                  bool enabled, std::optional<core::Time> nextRun, core::Time updatedAt) {
  // The pause reason stays: only an update clears it.
  return WithConn(ctx, [&](Conn& conn) -> core::Error {
    auto r = conn.Exec(
        "UPDATE backup_plans SET enabled = ?, next_run_at = ?, updated_at = ? "
        "WHERE tenant_uid = ? AND id = ?",
        {enabled, nextRun, updatedAt, tenant, planID});
    if (!r) return r.error();
    return *r == 1 ? core::Error() : ErrRecordNotFound;
  });
}

// Stops the plan and ends its queued work in one transaction. The encoded reason goes into the
// plan and into each skipped task, and its DetectedAt becomes both the plan's update instant and
// the finishing instant of the work. Clearing next_run_at also makes an AdvancePlanFrom that read
// the old value fail, so it cannot give the paused plan a next run again.
core::Error Store::PausePlanForScope(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                                     const domain::PlanPauseReason& reason) {
  const std::string text = domain::EncodeStoredPauseReason(reason);
  const core::Time at = reason.DetectedAt;
  // A plan id without a row is no error: the queued work recorded with it is
  // still ended.
  return WithTx(ctx, [&](Conn& conn) -> core::Error {
    auto r = conn.Exec(
        "UPDATE backup_plans SET enabled = 0, next_run_at = NULL, pause_reason_json = ?, updated_at = ? "
        "WHERE tenant_uid = ? AND id = ?",
        {text, at, tenant, planID});
    if (!r) return r.error();
    // The two argument lists differ: the task statement binds the reason text first, for
    // scope_validation_json, while the job statement starts with the instant. Tasks end as
    // SKIPPED, jobs as FAILED.
    return endQueuedPlanWork(
        conn, tenant,
        "UPDATE backup_tasks SET status = 'SKIPPED', error_code = 'PLAN_PAUSED_SCOPE_INVALID', "
        "scope_validation_json = ?, finished_at = ? WHERE tenant_uid = ? AND plan_id = ? AND status = 'QUEUED' "
        "RETURNING batch_id",
        {text, at, tenant, planID},
        "UPDATE backup_jobs SET status = 'FAILED', error_code = 'PLAN_PAUSED_SCOPE_INVALID', finished_at = ? "
        "WHERE tenant_uid = ? AND plan_id = ? AND status = 'QUEUED'",
        {at, tenant, planID}, at);
  });
}

// Writes whatever the row holds at the time, so a pause or update made since the caller read the
// plan loses its next run. The number of changed rows is dropped: a plan without a row is no
// error. AdvancePlanFrom is the variant that checks both.
core::Error Store::AdvancePlan(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                               std::optional<core::Time> nextRun, core::Time lastScheduledAt, core::Time updatedAt) {
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec(
            "UPDATE backup_plans SET last_scheduled_at = ?, next_run_at = ?, updated_at = ? "
            "WHERE tenant_uid = ? AND id = ?",
            {lastScheduledAt, nextRun, updatedAt, tenant, planID})
        .err();
  });
}

// Compare and set in a single statement, so no other write can come between the check and the
// change. With From At(3600) and NextRun At(7200), the first call moves the row; a repeat looks
// for 3600, finds 7200 and changes nothing.
core::Error Store::AdvancePlanFrom(const core::Context& ctx, const std::string& tenant, const std::string& planID,
                                   const PlanAdvance& a) {
  return WithConn(ctx, [&](Conn& conn) -> core::Error {
    auto r = conn.Exec(
        "UPDATE backup_plans SET last_scheduled_at = ?, next_run_at = ?, updated_at = ? "
        "WHERE tenant_uid = ? AND id = ? AND next_run_at = ?",
        {a.LastScheduledAt, a.NextRun, a.UpdatedAt, tenant, planID, a.From});
    if (!r) return r.error();
    // Zero rows can mean that the next run moved, that a pause set it to NULL, or that the tenant
    // has no such plan. The caller gets the same error for each and has to read the plan again to
    // tell them apart.
    return *r == 1 ? core::Error() : ErrConflictingRecord;
  });
}

// The bound is inclusive: with now at 100, a next run of 100 is due and 101 is not. The longest
// overdue plan comes first, and the id breaks ties. Reading changes nothing, so a plan is returned
// again on the next call until its next run is moved past now or cleared, or it is disabled.
core::Result<std::vector<domain::BackupPlan>> Store::DuePlans(const core::Context& ctx, const std::string& tenant,
                                                              core::Time now) {
  return WithConn(ctx, [&](Conn& conn) {
    return readPlans(conn,
                     selectFrom(kPlanColumns,
                                "FROM backup_plans WHERE tenant_uid = ? AND enabled = 1 AND next_run_at IS NOT NULL "
                                "AND next_run_at <= ? ORDER BY next_run_at, id"),
                     {tenant, now}, tenant);
  });
}

}  // namespace persistence
