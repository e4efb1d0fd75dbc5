/*
 * Drives the plan service through its public calls and checks what ends up in the control
 * database. A typical test creates a plan, sometimes alters its row behind the service's back with
 * Exec, calls RunDue and then compares the plan's batches, its stored row and sometimes the
 * captured log. Two times are in play: the fixture's clock decides what Create, Resume and Run
 * take as now, while RunDue is told its own instant, so a test can keep one still and move the
 * other. Plans of one test share one database, and a pass covers all the enabled ones, so loops
 * over cases pause their plan before the next round.
 */
#include "plans/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/service.h"
#include "core/log.h"
#include "persistence/conventions.h"
#include "plans/service_fixture_test.h"

namespace plans {
namespace {

using servicetest::CodeOf;
using servicetest::ErrText;
using servicetest::kTenant;
using servicetest::T;

class ServiceTest : public servicetest::PlanServiceTest {};

// Leaves out one requirement at a time and expects the same text for each, so a caller cannot tell
// from the message which one was absent.
TEST_F(ServiceTest, NewNeedsStoreQueueAndTenant) {
  const std::string want = "plan store, queue and tenant are required";
  EXPECT_EQ(ErrText(Service::New(nullptr, tasks.get(), kTenant)), want);
  EXPECT_EQ(ErrText(Service::New(store.get(), nullptr, kTenant)), want);
  EXPECT_EQ(ErrText(Service::New(store.get(), tasks.get(), "")), want);
  // A scope does not stand in for the tenant text: even with a bound scope, an empty text is
  // refused.
  EXPECT_EQ(ErrText(Service::New(store.get(), tasks.get(), "", scope)), want);
  // Tested before trimming: a blank tenant builds a service that works for
  // nobody.
  auto blank = Service::New(store.get(), tasks.get(), "  ");
  ASSERT_TRUE(blank);
  // Stored for the bound tenant first, so that the empty list below shows that the blank service
  // finds no plans of its own, not merely that the table is empty.
  Create(Hourly());
  auto listed = (*blank)->List(ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// An unbound scope wins over the tenant text: this service is given kTenant, which owns the plan,
// and still sees nothing. List and RunDue succeed with no result, while reading one plan by id
// reports it as not found.
TEST_F(ServiceTest, UnboundScopeReadsNothingAndRunsNothing) {
  auto p = Create(Hourly());
  auto unbound = Service::New(store.get(), tasks.get(), kTenant, std::make_shared<tenant::Scope>(), clock());
  ASSERT_TRUE(unbound);
  auto listed = (*unbound)->List(ctx);
  ASSERT_TRUE(listed) << ErrText(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(core::Is((*unbound)->Plan(ctx, p.ID).error(), persistence::ErrRecordNotFound));
  // A day after the plan's first instant of 2026-05-01T00:00:00Z, so the plan would be due if the
  // service had a tenant to look under.
  EXPECT_FALSE((*unbound)->RunDue(ctx, T("2026-05-02T00:00:00Z")));
  EXPECT_TRUE(Batches(p.ID).empty());
}

// The input is untidy on purpose: spaces around the name, a lower-case mode, targets out of order
// and a directory nested in another one. Create returns the plan as stored, so the checks cover
// both the normalising and the reading back.
TEST_F(ServiceTest, CreateStoresTheNormalisedPlan) {
  auto in = Hourly("  Photos hourly ");
  in.Targets = std::vector<domain::PlanTarget>{Target("d2", "custom", {"b", "a/x", "a"}), Target("d1")};
  auto p = plans->Create(ctx, "creator-subject", in);
  ASSERT_TRUE(p) << CodeOf(p);
  EXPECT_EQ(p->ID.substr(0, 5), "plan-");
  // The prefix "plan-" takes 5 characters and the rest of the id 24, which makes 29.
  EXPECT_EQ(p->ID.size(), 29u);
  EXPECT_EQ(p->TenantUID, kTenant);
  EXPECT_EQ(p->Name, "Photos hourly");
  EXPECT_EQ(p->CreatedBySubject, "creator-subject");
  EXPECT_EQ(p->CreatedAt, Now());
  EXPECT_EQ(p->UpdatedAt, Now());
  EXPECT_EQ(p->CronExpression, "0 * * * *");
  ASSERT_TRUE(p->NextRunAt);
  // Created at 23:30, so the first full hour after now falls on the next day.
  EXPECT_EQ(p->NextRunAt->Format(), "2026-05-01T00:00:00Z");
  EXPECT_FALSE(p->LastScheduledAt);
  ASSERT_TRUE(p->Targets);
  ASSERT_EQ(p->Targets->size(), 2u);
  // Read back ordered by deploy id.
  EXPECT_EQ((*p->Targets)[0].DeployID, "d1");
  // "a/x" is gone because "a" already covers it, and the remaining directories are sorted. The
  // mode is upper-cased, a new target starts at revision 1, and the summary counts the two
  // directories that are left, not the three that were given.
  EXPECT_EQ((*p->Targets)[1].Scope, (domain::BackupScope{"CUSTOM", {"a", "b"}, {}, 1, "2 个目录，0 个文件"}));

  auto listed = plans->List(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, p->ID);
  auto got = plans->Get(ctx, p->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Photos hourly");
}

// CodeOf gives a validation code for a ValidationError and the plain text for other errors, which
// is why the unknown instance shows up as "record not found" among the codes. That case and the
// repeated instance also hold a good target: one bad target refuses the whole plan.
TEST_F(ServiceTest, CreateRefusesTargetsTheCatalogCannotBackUp) {
  struct {
    const char* why;
    std::vector<domain::PlanTarget> targets;
    std::string want;
  } cases[] = {
      {"unknown instance", {Target("d1"), Target("d-gone")}, "record not found"},
      {"instance without data", {Target("d-nodata")}, "INSTANCE_NOT_BACKUPABLE"},
      {"core profile of another application", {Target("d1", "CORE")}, "CORE_SCOPE_PROFILE_UNAVAILABLE"},
      {"instance twice", {Target("d1"), Target("d1")}, "INVALID_PLAN_TARGETS"},
      {"no deploy id", {Target("")}, "INVALID_PLAN_TARGETS"},
      {"core profile of its application", {Target("d-yelsa", "CORE")}, "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto in = Hourly();
    in.Targets = c.targets;
    EXPECT_EQ(CodeOf(plans->Create(ctx, "creator-subject", in)), c.want);
  }
  auto listed = plans->List(ctx);
  ASSERT_TRUE(listed);
  // The cases share one database, so a refused plan that had been written anyway would raise this
  // count above the one accepted case.
  EXPECT_EQ(listed->size(), 1u) << "only the accepted plan is stored";
}

TEST_F(ServiceTest, UpdateRaisesRevisionsOfChangedTargetsOnlyAndSupersedesQueuedWork) {
  auto in = Hourly();
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "CUSTOM", {"kept"}), Target("d2")};
  auto p = Create(in);
  // Work of the plan waiting in the queue.
  auto run = plans->Run(ctx, p.ID);
  ASSERT_TRUE(run) << ErrText(run);
  // No pass has run, so the column is filled by hand; the update below must carry this value over.
  // The clock then moves ten minutes on, so that UpdatedAt can be told apart from CreatedAt.
  Exec("UPDATE backup_plans SET last_scheduled_at = ? WHERE id = ?", {T("2026-04-30T23:00:00Z"), p.ID});
  SetNow(T("2026-04-30T23:40:00Z"));

  // Reads the plan's tasks from the table as "deploy status code". A task without an error code
  // leaves a trailing space, which the expected strings include.
  auto queued = [&] {
    std::vector<std::string> out;
    core::Error err = store->WithConn(ctx, [&](persistence::Conn& conn) {
      return conn.Query("SELECT deploy_id || ' ' || status || ' ' || error_code FROM backup_tasks WHERE plan_id = ? "
                        "ORDER BY deploy_id",
                        {p.ID}, [&](const persistence::Row& row) { out.push_back(row.Text(0)); });
    });
    EXPECT_FALSE(err);
    return out;
  };
  ASSERT_EQ(queued(), (std::vector<std::string>{"d1 QUEUED ", "d2 QUEUED "}));

  // Same scopes, other name and schedule: revisions kept, queue untouched.
  in.Name = "Renamed";
  in.ScheduleType = "DAILY";
  in.ExecutionTime = "3:30";
  auto same = plans->Update(ctx, p.ID, in);
  ASSERT_TRUE(same) << CodeOf(same);
  EXPECT_EQ(same->Name, "Renamed");
  EXPECT_EQ(same->CronExpression, "30 3 * * *");
  // The hour "3:30" is accepted without a leading zero, and the next run is worked out anew from
  // the clock: at 23:40 the next 03:30 UTC is on the following day.
  EXPECT_EQ(same->NextRunAt->Format(), "2026-05-01T03:30:00Z");
  EXPECT_EQ(same->CreatedAt, p.CreatedAt);
  EXPECT_EQ(same->CreatedBySubject, "creator-subject");
  EXPECT_EQ(same->UpdatedAt, Now());
  ASSERT_TRUE(same->LastScheduledAt);
  EXPECT_EQ(same->LastScheduledAt->Format(), "2026-04-30T23:00:00Z");
  EXPECT_EQ((*same->Targets)[0].Scope.Revision, 1);
  EXPECT_EQ((*same->Targets)[1].Scope.Revision, 1);
  EXPECT_EQ(queued(), (std::vector<std::string>{"d1 QUEUED ", "d2 QUEUED "}));

  // d1's directories change: only d1's revision rises, the queued work ends.
  (*in.Targets)[0].Scope.Directories = {"kept", "other"};
  // One changed target ends the queued tasks of the whole plan: d2 keeps revision 1, yet its task
  // is cancelled along with that of d1.
  auto changed = plans->Update(ctx, p.ID, in);
  ASSERT_TRUE(changed) << CodeOf(changed);
  EXPECT_EQ((*changed->Targets)[0].Scope.Revision, 2);
  EXPECT_EQ((*changed->Targets)[1].Scope.Revision, 1);
  EXPECT_EQ(queued(), (std::vector<std::string>{"d1 CANCELLED SCOPE_REVISION_SUPERSEDED",
                                                "d2 CANCELLED SCOPE_REVISION_SUPERSEDED"}));

  // Adding a target supersedes too, with the others unchanged.
  ASSERT_TRUE(plans->Run(ctx, p.ID));
  in.Targets->push_back(Target("d-yelsa"));
  auto added = plans->Update(ctx, p.ID, in);
  ASSERT_TRUE(added) << CodeOf(added);
  std::vector<std::string> revisions;
  for (const auto& t : *added->Targets) revisions.push_back(t.DeployID + " r" + std::to_string(t.Scope.Revision));
  // "d-yelsa" comes first because '-' sorts before digits. The new target starts at revision 1,
  // and d1 keeps the 2 it got from the previous update, so adding a target does not raise the
  // others.
  EXPECT_EQ(revisions, (std::vector<std::string>{"d-yelsa r1", "d1 r2", "d2 r1"}));
  auto after = queued();
  // The table now holds the pair cancelled earlier and the pair from the second run, so the check
  // asks only that no task is still queued instead of listing the rows.
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](auto& s) { return s.find("QUEUED") != std::string::npos; }), 0);
}

// A queued task that an update supersedes may be the run again of one
// killed after its commit: the job ends, and with it what that run left.
TEST_F(ServiceTest, UpdateThatSupersedesQueuedWorkTakesWhatItsKilledRunsLeft) {
  namespace fs = std::filesystem;
  auto in = Hourly();
  auto p = Create(in);
  ASSERT_TRUE(plans->Run(ctx, p.ID));
  // A queued job for d2 that does not belong to the plan. It gets the same kinds of leftovers,
  // which must survive, so a cleanup reaching beyond the superseded jobs would show up here.
  auto manual = tasks->StartManual(ctx, "d2", false, "subject", "ADMIN");
  ASSERT_TRUE(manual) << ErrText(manual);
  std::string superseded;
  core::Error err = store->WithConn(ctx, [&](persistence::Conn& conn) {
    // The plan has a single target and has run once, so this finds exactly one row.
    return conn.QueryRow("SELECT backup_job_id FROM backup_tasks WHERE plan_id = ?", {p.ID},
                         [&](const persistence::Row& row) { superseded = row.Text(0); });
  });
  ASSERT_FALSE(err) << err.Text();
  const std::string base = tmp.Join("docs/ZuzoAppBakcup");
  // As the killed run left them: its snapshot folder named from the
  // capture instant in the tenant's zone, and its partial and working
  // folders.
  auto leftovers = [&](const std::string& jobID, const std::string& deployID) {
    const core::Time captured = core::Time::Date(2026, 4, 30);
    const std::string folder = deployID + "/" + backup::storageTimestamp(captured, "Asia/Shanghai");
    // The three places a run leaves data: the snapshot folder under the deploy id, and the partial
    // and working folders named by the job id. The manifest written below ties the snapshot folder
    // to its job, since the folder's own name does not contain the job id.
    const std::vector<std::string> paths{base + "/" + folder, base + "/_partial/" + jobID, tmp.Join("cache/" + jobID)};
    for (const auto& dir : paths) fs::create_directories(dir);
    std::ofstream(paths[0] + "/snapshot.zip") << "a whole archive";
    std::ofstream(paths[0] + "/manifest.json")
        << nlohmann::json{{"deploy_id", deployID}, {"job_id", jobID}, {"captured_at", captured.Format()},
                          {"storage_path", folder}}
               .dump();
    return paths;
  };
  const auto gone = leftovers(superseded, "d1");
  const auto stay = leftovers(manual->ID, "d2");

  (*in.Targets)[0].Scope.Mode = "CUSTOM";
  (*in.Targets)[0].Scope.Directories = {"kept"};
  // Going from FULL to CUSTOM changes the scope of d1, which is what ends the queued task. A
  // change of name or schedule alone would leave the queue as it is.
  ASSERT_TRUE(plans->Update(ctx, p.ID, in));
  for (const auto& dir : gone) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& dir : stay) EXPECT_TRUE(fs::exists(dir)) << dir;
}

// Each refusal comes from a different check: the input itself, the plan id and the catalog. The
// row is read directly from the store afterwards, and each input that names the real plan differs
// from it in a field checked below, such as the zone "Mars/Base" or the name "Other", so a partial
// write would be seen.
TEST_F(ServiceTest, UpdateRefusalsWriteNothing) {
  auto p = Create(Hourly());
  auto in = Hourly();
  in.Timezone = "Mars/Base";
  EXPECT_EQ(CodeOf(plans->Update(ctx, p.ID, in)), "INVALID_TIMEZONE");
  EXPECT_EQ(CodeOf(plans->Update(ctx, "plan-000000000000000000000000", Hourly())), "record not found");
  in = Hourly("Other");
  in.Targets = std::vector<domain::PlanTarget>{Target("d-nodata")};
  EXPECT_EQ(CodeOf(plans->Update(ctx, p.ID, in)), "INSTANCE_NOT_BACKUPABLE");
  auto stored = Stored(p.ID);
  EXPECT_EQ(stored.Name, "Hourly");
  EXPECT_EQ(stored.Timezone, "UTC");
  EXPECT_EQ((*stored.Targets)[0].DeployID, "d1");
}

// Pause, Run and Resume each happen at their own clock time, so the expected values show which
// instant a call used.
TEST_F(ServiceTest, PauseResumeAndRunNow) {
  auto p = Create(Hourly());
  SetNow(T("2026-05-01T05:10:00Z"));
  auto paused = plans->Pause(ctx, p.ID);
  ASSERT_TRUE(paused) << ErrText(paused);
  EXPECT_FALSE(paused->Enabled);
  EXPECT_FALSE(paused->NextRunAt);
  EXPECT_EQ(paused->UpdatedAt, Now());

  // A paused plan runs now like any other.
  auto batch = plans->Run(ctx, p.ID);
  ASSERT_TRUE(batch) << ErrText(batch);
  EXPECT_EQ(batch->TriggerType, "manual");
  EXPECT_EQ(batch->PlanID, p.ID);
  EXPECT_EQ(batch->PlanName, "Hourly");
  // Run takes the clock's now, 05:10, as the scheduled instant, not a full hour of the plan's
  // schedule.
  EXPECT_EQ(batch->ScheduledAt, Now());
  EXPECT_EQ(batch->TotalTasks, 1);

  SetNow(T("2026-05-01T06:20:00Z"));
  auto resumed = plans->Resume(ctx, p.ID);
  ASSERT_TRUE(resumed) << ErrText(resumed);
  EXPECT_TRUE(resumed->Enabled);
  ASSERT_TRUE(resumed->NextRunAt);
  // Resume counts from now and does not go back: at 06:20 the next run is 07:00, and the hours
  // that passed during the pause are not made up, although the plan has catch-up on.
  EXPECT_EQ(resumed->NextRunAt->Format(), "2026-05-01T07:00:00Z");

  // An empty id is treated like an unknown one and gives the same error from all four calls.
  for (const char* missing : {"plan-000000000000000000000000", ""}) {
    EXPECT_TRUE(core::Is(plans->Pause(ctx, missing).error(), persistence::ErrRecordNotFound));
    EXPECT_TRUE(core::Is(plans->Resume(ctx, missing).error(), persistence::ErrRecordNotFound));
    EXPECT_TRUE(core::Is(plans->Run(ctx, missing).error(), persistence::ErrRecordNotFound));
    EXPECT_TRUE(core::Is(plans->Plan(ctx, missing).error(), persistence::ErrRecordNotFound));
  }
}

TEST_F(ServiceTest, ManualPlanIsNeverDue) {
  auto in = Hourly();
  in.ScheduleType = "MANUAL";
  auto p = Create(in);
  // The input asked for an enabled plan, but a MANUAL plan is stored disabled. Resume does set the
  // flag, yet there is still no next run, and without one a pass has nothing to handle even months
  // later.
  EXPECT_FALSE(p.Enabled);
  EXPECT_FALSE(p.NextRunAt);
  auto resumed = plans->Resume(ctx, p.ID);
  ASSERT_TRUE(resumed) << ErrText(resumed);
  EXPECT_TRUE(resumed->Enabled);
  EXPECT_FALSE(resumed->NextRunAt);
  ASSERT_FALSE(plans->RunDue(ctx, T("2027-01-01T00:00:00Z")));
  EXPECT_TRUE(Batches(p.ID).empty());
}

// Plans made at 23:30 with their first hourly run at 00:00, then a pass at
// `pass` after the box was down.
TEST_F(ServiceTest, CatchUpRules) {
  struct catchUpCase {
    const char* why;
    bool catchUp;
    int64_t window;
    const char* pass;
    std::vector<std::string> batches;
    const char* next;
  };
  // Lateness is the pass time minus the instant. At 03:00:30 the 02:00 instant is 3630 s late:
  // within the 86400 s window with catch-up, but over the 60 s limit without it, where the window
  // has no effect. Both limits are probed closely: 60 s late still runs and 61 s does not; with a
  // 120 s window 119 s runs and 121 s does not.
  const std::vector<catchUpCase> cases = {
      {"four hours down, catching up", true, 86400, "2026-05-01T03:00:30Z",
       {"2026-05-01T00:00:00Z run scheduled", "2026-05-01T01:00:00Z run scheduled",
        "2026-05-01T02:00:00Z run scheduled", "2026-05-01T03:00:00Z run scheduled"},
       "2026-05-01T04:00:00Z"},
      {"four hours down, no catch-up: only the instant 30 s late runs", false, 86400, "2026-05-01T03:00:30Z",
       {"2026-05-01T00:00:00Z skipped scheduled", "2026-05-01T01:00:00Z skipped scheduled",
        "2026-05-01T02:00:00Z skipped scheduled", "2026-05-01T03:00:00Z run scheduled"},
       "2026-05-01T04:00:00Z"},
      {"no catch-up, exactly 60 s late", false, 86400, "2026-05-01T00:01:00Z",
       {"2026-05-01T00:00:00Z run scheduled"}, "2026-05-01T01:00:00Z"},
      {"no catch-up, 61 s late", false, 86400, "2026-05-01T00:01:01Z", {"2026-05-01T00:00:00Z skipped scheduled"},
       "2026-05-01T01:00:00Z"},
      {"120 s window, 119 s late", true, 120, "2026-05-01T00:01:59Z", {"2026-05-01T00:00:00Z run scheduled"},
       "2026-05-01T01:00:00Z"},
      {"120 s window, 121 s late", true, 120, "2026-05-01T00:02:01Z", {"2026-05-01T00:00:00Z skipped scheduled"},
       "2026-05-01T01:00:00Z"},
      {"due exactly now", true, 86400, "2026-05-01T00:00:00Z", {"2026-05-01T00:00:00Z run scheduled"},
       "2026-05-01T01:00:00Z"},
      {"not yet due", true, 86400, "2026-04-30T23:59:59Z", {}, "2026-05-01T00:00:00Z"},
  };
  // The clock stays at 23:30 throughout, so each case's plan starts with 00:00 as its first
  // instant, and only the time given to RunDue differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto in = Hourly(c.why);
    in.CatchUp = c.catchUp;
    in.MaxCatchUpSeconds = c.window;
    auto p = Create(in);
    ASSERT_EQ(ErrText(plans->RunDue(ctx, T(c.pass))), "ok");
    EXPECT_EQ(Batches(p.ID), c.batches);
    auto stored = Stored(p.ID);
    ASSERT_TRUE(stored.NextRunAt);
    EXPECT_EQ(stored.NextRunAt->Format(), c.next);
    // A pass that finds nothing due does not touch the plan, so these fields are checked only
    // where an instant was handled.
    if (!c.batches.empty()) {
      ASSERT_TRUE(stored.LastScheduledAt);
      // The first 21 characters of an entry are the 20-character timestamp and the space after it,
      // hence the space added on the left. LastScheduledAt is the last instant handled, whether it
      // ran or was skipped.
      EXPECT_EQ(stored.LastScheduledAt->Format() + " ", c.batches.back().substr(0, 21));
      EXPECT_EQ(stored.UpdatedAt, T(c.pass));
    }
    // Each case's plan is due again only later: pause it for the next case.
    ASSERT_TRUE(plans->Pause(ctx, p.ID));
  }
}

TEST_F(ServiceTest, AtMost128InstantsOfOnePlanPerPass) {
  auto in = Hourly();
  in.ScheduleType = "CRON";
  in.CronExpression = "* * * * *";
  in.CatchUp = false;
  SetNow(T("2026-05-01T00:00:00Z"));
  auto p = Create(in);
  auto other = Create(Hourly("Other"));
  // 300 minutes missed: 00:01 to 05:00; the pass at 05:00:30.
  const core::Time pass = T("2026-05-01T05:00:30Z");
  // Totals after each of three passes at the same time: 128, then 128 more, then the last 44 of
  // the 300.
  const size_t want[] = {128, 256, 300};
  for (size_t n : want) {
    ASSERT_EQ(ErrText(plans->RunDue(ctx, pass)), "ok");
    auto got = Batches(p.ID);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.front(), "2026-05-01T00:01:00Z skipped scheduled");
    // The first instant is 00:01, so the nth batch belongs to minute n; after the first pass the
    // last one is 02:08. This shows that instants are taken oldest first, with none left out or
    // repeated between passes.
    EXPECT_EQ(got.back().substr(0, 20), core::Time::Unix(T("2026-05-01T00:00:00Z").UnixSeconds() + 60 * int64_t(n)).Format());
  }
  // 05:00 is 30 s late and runs, while 04:59 is already 90 s late and is skipped like those before
  // it.
  EXPECT_EQ(Batches(p.ID).back(), "2026-05-01T05:00:00Z run scheduled");
  EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T05:01:00Z");
  // The plan behind it in due order was handled in the first pass.
  EXPECT_EQ(Batches(other.ID).size(), 5u);
}

// A daily plan seen by a pass every 15 minutes across both changes of 2026:
// one batch per day at 02:30 Berlin time; on the day it does not exist, at
// the end of the gap; on the day it happens twice, once.
TEST_F(ServiceTest, DailyPlanAcrossDaylightSavingRunsOncePerDay) {
  // Berlin is one hour ahead of UTC in winter and two in summer, so 02:30 is 01:30Z before the
  // March change and 00:30Z after it. On 29 March the clocks jump from 02:00 to 03:00 at 01:00Z,
  // which is the instant used. On 25 October 02:30 occurs at 00:30Z and again at 01:30Z, and only
  // the first counts.
  struct window {
    const char* from;
    std::vector<std::string> want;
  } windows[] = {
      {"2026-03-27T12:00:00Z",
       {"2026-03-28T01:30:00Z run scheduled", "2026-03-29T01:00:00Z run scheduled",
        "2026-03-30T00:30:00Z run scheduled"}},
      {"2026-10-23T12:00:00Z",
       {"2026-10-24T00:30:00Z run scheduled", "2026-10-25T00:30:00Z run scheduled",
        "2026-10-26T01:30:00Z run scheduled"}},
  };
  for (const auto& w : windows) {
    SetNow(T(w.from));
    auto in = Hourly(std::string("Berlin ") + w.from);
    in.ScheduleType = "DAILY";
    in.ExecutionTime = "02:30";
    in.Timezone = "Europe/Berlin";
    in.CatchUp = false;
    auto p = Create(in);
    // Catch-up is off, so an instant more than 60 s late would be skipped. Steps of 900 s from
    // noon land exactly on each expected instant, and three days hold three of them.
    for (core::Time t = T(w.from); t < T(w.from).AddSeconds(3 * 86400); t = t.AddSeconds(900)) {
      ASSERT_EQ(ErrText(plans->RunDue(ctx, t)), "ok");
    }
    EXPECT_EQ(Batches(p.ID), w.want);
    ASSERT_TRUE(plans->Pause(ctx, p.ID));
  }
}

TEST_F(ServiceTest, ScopePauseStopsThePlanUntilResumedAndUpdateClearsTheReason) {
  auto in = Hourly("Custom");
  // The directory "missing" does not exist in the data folder of d1, so the scope no longer fits
  // and the queue pauses the plan. The good target d2 does not prevent that.
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "CUSTOM", {"missing"}), Target("d2")};
  auto broken = Create(in);
  auto fine = Create(Hourly("Fine"));
  ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T02:00:10Z"))), "ok");

  // One run, then the pause: no further instants, no advance, no next run.
  EXPECT_EQ(Batches(broken.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"}));
  auto stored = Stored(broken.ID);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_FALSE(stored.NextRunAt);
  EXPECT_FALSE(stored.LastScheduledAt);
  ASSERT_TRUE(stored.PauseReason);
  EXPECT_EQ(stored.PauseReason->DeployID, "d1");
  // The healthy plan handles 00:00, 01:00 and 02:00 in the same pass, so the pause stays with the
  // broken plan.
  EXPECT_EQ(Batches(fine.ID).size(), 3u);

  SetNow(T("2026-05-01T02:10:00Z"));
  auto resumed = plans->Resume(ctx, broken.ID);
  ASSERT_TRUE(resumed) << ErrText(resumed);
  EXPECT_TRUE(resumed->Enabled);
  EXPECT_EQ(resumed->NextRunAt->Format(), "2026-05-01T03:00:00Z");
  EXPECT_TRUE(resumed->PauseReason) << "shown until the plan is updated";

  (*in.Targets)[0].Scope.Directories = {"kept"};
  auto updated = plans->Update(ctx, broken.ID, in);
  ASSERT_TRUE(updated) << CodeOf(updated);
  EXPECT_FALSE(updated->PauseReason);
  EXPECT_TRUE(updated->Enabled);
  // The directories differ from the stored ones, which raises the revision; the pause and the
  // resume before it did not.
  EXPECT_EQ((*updated->Targets)[0].Scope.Revision, 2);
}

// A plan whose next run cannot be computed is logged and left alone; the
// plans due after it still run.
TEST_F(ServiceTest, UnschedulablePlanDoesNotStopThePass) {
  struct {
    const char* why;
    const char* column;
    const char* value;
  } cases[] = {
      {"zone the database no longer knows", "timezone", "Atlantis/Capital"},
      {"expression that no longer parses", "cron_expression", "0 0 31 2 * *"},
      {"expression that never fires", "cron_expression", "0 0 30 2 *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The clock goes back at the start of each round because the good plan is created fifteen
    // minutes later. Both plans get 00:00 as their first instant before the bad one is moved
    // ahead.
    SetNow(T("2026-04-30T23:30:00Z"));
    auto bad = Create(Hourly(std::string("Bad ") + c.why));
    SetNow(T("2026-04-30T23:45:00Z"));
    auto in = Hourly(std::string("Good ") + c.why);
    in.Targets = std::vector<domain::PlanTarget>{Target("d2")};
    auto good = Create(in);
    // Written directly to the row, past the service's validation. The column name is joined into
    // the text because a placeholder can bind only a value.
    Exec(std::string("UPDATE backup_plans SET ") + c.column + " = ? WHERE id = ?", {c.value, bad.ID});
    // The bad plan is first in due order.
    Exec("UPDATE backup_plans SET next_run_at = ? WHERE id = ?", {T("2026-04-30T23:59:00Z"), bad.ID});

    testutil::CapturedLog log;
    ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T00:00:10Z"))), "ok");
    EXPECT_EQ(Batches(good.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"}));
    EXPECT_EQ(Stored(good.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z");
    EXPECT_TRUE(Batches(bad.ID).empty());
    // The next run is left as it was, so the plan stays due and no batch is recorded for 23:59.
    EXPECT_EQ(Stored(bad.ID).NextRunAt->Format(), "2026-04-30T23:59:00Z");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("plan_id=" + bad.ID), std::string::npos) << lines[0];
    // Without this the bad plan would still be due in the next round and log a second line,
    // breaking the check for exactly one.
    ASSERT_TRUE(plans->Pause(ctx, bad.ID));
    ASSERT_TRUE(plans->Pause(ctx, good.ID));
  }
}

// A request thread changes the plan while the pass handles its due instant
// (here from inside RunPlan, which reports the new batch): the pass must not
// write its own next run over the request's.
TEST_F(ServiceTest, ChangeDuringThePassWins) {
  // In the second case the plan is enabled again by the time the pass looks, so the enabled flag
  // alone cannot reveal the change; the new next run has to be respected too.
  struct {
    const char* why;
    std::function<void(const std::string& planID)> meanwhile;
    bool enabled;
    const char* next;  // "" for none
  } cases[] = {
      {"paused", [&](const std::string& id) { ASSERT_TRUE(plans->Pause(ctx, id)); }, false, ""},
      {"paused and resumed",
       [&](const std::string& id) {
         ASSERT_TRUE(plans->Pause(ctx, id));
         ASSERT_TRUE(plans->Resume(ctx, id));
       },
       true, "2026-05-01T03:00:00Z"},
      {"updated to a daily schedule",
       [&](const std::string& id) {
         auto in = Hourly("Daily now");
         in.ScheduleType = "DAILY";
         in.ExecutionTime = "05:15";
         ASSERT_TRUE(plans->Update(ctx, id, in));
       },
       true, "2026-05-01T05:15:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetNow(T("2026-04-30T23:30:00Z"));
    auto p = Create(Hourly(c.why));
    SetNow(T("2026-05-01T02:30:00Z"));
    bool once = false;
    // Called while the pass is inside RunPlan for the first instant. Once the change has been
    // made, later batch reports leave the plan alone.
    OnBatch([&] {
      if (!once) c.meanwhile(p.ID);
      once = true;
    });
    ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T02:30:00Z"))), "ok");
    // The hook refers to variables of this loop round, so it must be taken out before they go out
    // of scope.
    OnBatch(nullptr);
    // The first instant ran; the change stopped the pass for this plan.
    EXPECT_EQ(Batches(p.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"}));
    auto stored = Stored(p.ID);
    EXPECT_EQ(stored.Enabled, c.enabled);
    // At 02:30 the instants 01:00 and 02:00 were also due. They are dropped, and the next run is
    // the one the request computed from the clock: 03:00 after the resume, 05:15 for the daily
    // schedule.
    EXPECT_EQ(stored.NextRunAt ? stored.NextRunAt->Format() : "", c.next);
    ASSERT_TRUE(plans->Pause(ctx, p.ID));
  }
}

TEST_F(ServiceTest, InstantWithAnExistingBatchIsNotQueuedTwice) {
  auto p = Create(Hourly());
  // An earlier pass handed 00:00 to the queue and ended before advancing.
  auto first = tasks->RunPlan(ctx, Stored(p.ID), "scheduled", T("2026-05-01T00:00:00Z"));
  ASSERT_TRUE(first) << ErrText(first);
  ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T00:00:30Z"))), "ok");
  EXPECT_EQ(Batches(p.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"}));
  EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z");
  // And a skipped instant whose batch exists is skipped once.
  Exec("UPDATE backup_plans SET catch_up = 0, next_run_at = ? WHERE id = ?", {T("2026-05-01T00:00:00Z"), p.ID});
  // Thirty minutes late without catch-up, the instant would be recorded as skipped. The batch
  // already there is kept instead, and the plan still advances to 01:00.
  ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T00:30:00Z"))), "ok");
  EXPECT_EQ(Batches(p.ID).size(), 1u);
  EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z");
}

// A run that fails for another reason than a scope that no longer fits (the
// application's data folder is gone, so the check cannot even look) keeps
// its batch with the target's code; the plan moves past the instant with one
// WARN line, and the plan due after it runs at every pass.
TEST_F(ServiceTest, PlanWhoseRunKeepsFailingDoesNotStopTheOthers) {
  auto in = Hourly("Custom");
  in.Targets = std::vector<domain::PlanTarget>{Target("d1", "CUSTOM", {"kept"})};
  auto failing = Create(in);
  in = Hourly("Full");
  in.Targets = std::vector<domain::PlanTarget>{Target("d2")};
  auto full = Create(in);
  // The failing plan comes first in due order, with one more instant.
  Exec("UPDATE backup_plans SET next_run_at = ? WHERE id = ?", {T("2026-04-30T23:59:00Z"), failing.ID});
  // Removes the whole data folder of d1's application, not just the chosen directory. A missing
  // directory pauses the plan, whereas here the plan stays enabled with no pause reason and is
  // tried again at its next instant.
  std::filesystem::remove_all(appvar + "/app.photos");

  testutil::CapturedLog log;
  for (const char* pass : {"2026-05-01T00:00:10Z", "2026-05-01T01:00:10Z", "2026-05-01T02:00:10Z",
                           "2026-05-01T03:00:10Z"}) {
    SetNow(T(pass));
    ASSERT_EQ(ErrText(plans->RunDue(ctx, T(pass))), "ok") << pass;
  }
  EXPECT_EQ(Batches(full.ID).size(), 4u);
  EXPECT_EQ(Stored(full.ID).NextRunAt->Format(), "2026-05-01T04:00:00Z");

  // Every instant of the failing plan was handled once and left its record.
  auto stored = Stored(failing.ID);
  EXPECT_TRUE(stored.Enabled);
  EXPECT_FALSE(stored.PauseReason);
  EXPECT_EQ(stored.NextRunAt->Format(), "2026-05-01T04:00:00Z");
  EXPECT_EQ(stored.LastScheduledAt->Format(), "2026-05-01T03:00:00Z");
  auto batches = tasks->BatchesPage(ctx, "", 100);
  ASSERT_TRUE(batches) << ErrText(batches);
  int failed = 0;
  for (const auto& b : *batches->Items) {
    if (b.PlanID != failing.ID) continue;
    ++failed;
    EXPECT_EQ(b.Status, "SKIPPED");
    persistence::TaskFilter f;
    f.BatchID = b.ID;
    auto page = tasks->TasksPage(ctx, f);
    // The run got as far as storing its one task, so the reason can be read from the task as well
    // as from the log.
    ASSERT_TRUE(page && page->Items && page->Items->size() == 1u) << ErrText(page);
    EXPECT_EQ((*page->Items)[0].Status, "SKIPPED");
    EXPECT_EQ((*page->Items)[0].ErrorCode, "SOURCE_PROJECTION_UNAVAILABLE");
  }
  // The first pass handles 23:59 and 00:00, and the three later ones handle 01:00, 02:00 and
  // 03:00.
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(log.With({" WARN ", "plan_id=" + failing.ID, "error="}).size(), 5u);
  // The same number as the failing plan's warnings, so the healthy plan logged nothing.
  EXPECT_EQ(log.Lines().size(), 5u);
}

// A run that fails before it could store any task keeps its batch, ended
// SKIPPED, and the instant is not asked for again.
TEST_F(ServiceTest, RunThatFailsBeforeAnyTaskKeepsItsBatch) {
  auto p = Create(Hourly());
  // A target kind the queue does not support makes the run fail before it reaches the targets.
  Exec("UPDATE backup_plans SET target_kind = 'TAGGED' WHERE id = ?", {p.ID});
  testutil::CapturedLog log;
  ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T00:00:10Z"))), "ok");
  // Batches says "skipped" only for a batch without tasks, which sets this failure apart from one
  // that stored a task first.
  EXPECT_EQ(Batches(p.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z skipped scheduled"}));
  EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z");
  EXPECT_EQ(log.With({" WARN ", "plan_id=" + p.ID, "unsupported plan target kind"}).size(), 1u);
}

// A batch the control database does not take leaves no record of its
// instant: the plan stays due and the next pass runs it, while the other
// plans go on.
TEST_F(ServiceTest, BatchTheStoreRefusesLeavesItsInstantDue) {
  auto first = Create(Hourly("First"));
  auto second = Create(Hourly("Second"));
  // The trigger makes SQLite abort each insert into the batch table with the given message, while
  // reads and updates of the plans keep working. Only the batch record is refused.
  Exec("CREATE TRIGGER refuse_batches BEFORE INSERT ON backup_batches BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       {});
  testutil::CapturedLog log;
  // The store's own message reaches the caller of RunDue, unlike a refused run, which is logged
  // and leaves the pass successful.
  EXPECT_NE(ErrText(plans->RunDue(ctx, T("2026-05-01T00:00:10Z"))).find("disk full"), std::string::npos);
  for (const auto& p : {first, second}) {
    EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T00:00:00Z") << p.Name;
    EXPECT_TRUE(Batches(p.ID).empty()) << p.Name;
  }
  // A store failure is returned, not logged as a failed run; that warning stands for an instant
  // that was handled, and this one was not.
  EXPECT_TRUE(log.With({" WARN ", "scheduled plan run failed"}).empty());

  Exec("DROP TRIGGER refuse_batches", {});
  // Ten seconds later the same instant is still due, and this time it runs once for each plan.
  ASSERT_EQ(ErrText(plans->RunDue(ctx, T("2026-05-01T00:00:20Z"))), "ok");
  for (const auto& p : {first, second}) {
    EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z") << p.Name;
    EXPECT_EQ(Batches(p.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"})) << p.Name;
  }
}

}  // namespace
}  // namespace plans
