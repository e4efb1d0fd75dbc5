/*
 * Checks that advancing a plan is a compare-and-set on its next run: AdvancePlanFrom writes while
 * next_run_at still equals the instant the caller read, and gives ErrConflictingRecord otherwise.
 * The tests start from one plan due at At(3600), call the store, and compare four columns that
 * Schedule reads straight from the table, so a refused advance is also shown to have left the row
 * as it was.
 */
#include <gtest/gtest.h>

#include <functional>

#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;

domain::BackupPlan DuePlan() {
  domain::BackupPlan p;
  p.ID = "plan-1";
  p.TenantUID = "alice";
  p.Name = "Hourly";
  p.TargetKind = "EXPLICIT";
  p.Targets = std::vector<domain::PlanTarget>{};
  p.ScheduleType = "HOURLY";
  p.ExecutionTime = "02:00";
  p.CronExpression = "0 * * * *";
  p.Timezone = "UTC";
  p.Enabled = true;
  p.MaxCatchUpSeconds = 3600;
  p.Retention = {1, 0, 0, 0, 168};
  p.CreatedAt = At(0);
  p.UpdatedAt = At(0);
  p.NextRunAt = At(3600);
  return p;
}

class PlanAdvanceTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(store().CreatePlan(ctx, DuePlan()));
  }
  // NULL is spelled out because || with a NULL operand would turn the whole string into NULL.
  std::string Schedule() {
    return One("SELECT enabled || '|' || IFNULL(next_run_at, 'NULL') || '|' || IFNULL(last_scheduled_at, 'NULL') "
               "|| '|' || updated_at FROM backup_plans WHERE id = 'plan-1'");
  }
  static std::string Secs(int64_t s) { return std::to_string(At(s).UnixSeconds()); }
};

TEST_F(PlanAdvanceTest, AdvancesWhileTheNextRunIsTheOneRead) {
  EXPECT_EQ(ErrText(store().AdvancePlanFrom(ctx, "alice", "plan-1", {At(3600), At(7200), At(3600), At(3700)})),
            "no error");
  EXPECT_EQ(Schedule(), "1|" + Secs(7200) + "|" + Secs(3600) + "|" + Secs(3700));
  // The same advance again no longer finds the instant it read.
  core::Error again = store().AdvancePlanFrom(ctx, "alice", "plan-1", {At(3600), At(7200), At(3600), At(3800)});
  EXPECT_TRUE(core::Is(again, ErrConflictingRecord)) << ErrText(again);
  EXPECT_EQ(Schedule(), "1|" + Secs(7200) + "|" + Secs(3600) + "|" + Secs(3700));
}

// Each change moves next_run_at off At(3600): the pause sets it to NULL, which no = comparison
// matches, the resume to At(36000), the update to At(90000).
TEST_F(PlanAdvanceTest, KeepsWhatAnotherCallerWroteMeanwhile) {
  struct {
    const char* why;
    std::function<void()> meanwhile;
    std::string want;
  } cases[] = {
      {"paused", [&] { ASSERT_FALSE(store().SetPlanEnabled(ctx, "alice", "plan-1", false, std::nullopt, At(10))); },
       "0|NULL|NULL|" + Secs(10)},
      {"paused and resumed",
       [&] {
         ASSERT_FALSE(store().SetPlanEnabled(ctx, "alice", "plan-1", false, std::nullopt, At(10)));
         ASSERT_FALSE(store().SetPlanEnabled(ctx, "alice", "plan-1", true, At(36000), At(11)));
       },
       "1|" + Secs(36000) + "|NULL|" + Secs(11)},
      {"updated",
       [&] {
         auto p = DuePlan();
         p.NextRunAt = At(90000);
         p.UpdatedAt = At(12);
         ASSERT_FALSE(store().UpdatePlan(ctx, "alice", false, p));
       },
       "1|" + Secs(90000) + "|NULL|" + Secs(12)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The setup runs again so that each case begins with the plan as DuePlan gives it, not as the
    // case before left it.
    SetUp();
    c.meanwhile();
    core::Error err = store().AdvancePlanFrom(ctx, "alice", "plan-1", {At(3600), At(7200), At(3600), At(3700)});
    EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << ErrText(err);
    EXPECT_EQ(Schedule(), c.want);
  }
}

// The caller cannot tell a missing row from one that has moved on: both change zero rows.
TEST_F(PlanAdvanceTest, OtherTenantOrUnknownPlanIsAConflict) {
  for (auto [tenant, id] : {std::pair{"bob", "plan-1"}, std::pair{"alice", "plan-2"}}) {
    core::Error err = store().AdvancePlanFrom(ctx, tenant, id, {At(3600), At(7200), At(3600), At(3700)});
    EXPECT_TRUE(core::Is(err, ErrConflictingRecord)) << tenant << " " << id << ": " << ErrText(err);
  }
  EXPECT_EQ(Schedule(), "1|" + Secs(3600) + "|NULL|" + Secs(0));
}

// NULL is stored as the next run and the plan stays enabled. No later AdvancePlanFrom can match
// the row until something sets a next run again.
TEST_F(PlanAdvanceTest, AdvanceToNoNextRun) {
  ASSERT_FALSE(store().AdvancePlanFrom(ctx, "alice", "plan-1", {At(3600), std::nullopt, At(3600), At(3700)}));
  EXPECT_EQ(Schedule(), "1|NULL|" + Secs(3600) + "|" + Secs(3700));
}

}  // namespace
}  // namespace persistence
