/*
 * Runs the pause callback against a real store in a temporary folder and reads back what it wrote.
 * The fixture's service is configured for one tenant, and the tests bind another or none, so the
 * tenant an entry is found under shows which service was used. A last test takes the store away
 * and expects the callback to return all the same.
 */
#include "scope_paused.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operations/service.h"
#include "persistence/store.h"
#include "tenant/scope.h"
#include "testutil/testutil.h"

namespace server {
namespace {

class ScopePausedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = persistence::Store::Open(dir_.Join("control.sqlite"));
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty store_.
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    operations::Options opts;
    opts.Store = store_.get();
    opts.TenantUID = "configured";
    ops_ = operations::Service(opts);
  }

  static domain::PlanPauseReason Reason() {
    domain::PlanPauseReason r;
    r.Code = "BACKUP_SCOPE_PATH_MISSING";
    r.DeployID = "notes-main";
    r.Path = "data/notes";
    r.Expected = "directory";
    // A fixed time lets the tests compare the metadata as a whole text.
    r.DetectedAt = core::Time::Unix(1767225600);
    r.ScopeRevision = 3;
    return r;
  }

  // Reads through a service made for the given tenant. A failed read marks the test as failed and
  // yields an empty list, so the caller never dereferences a missing page.
  std::vector<domain::Alert> Alerts(const std::string& tenant) {
    auto page = ops_.ForTenant(tenant).AlertsPage(core::Background(), "", 100, "");
    EXPECT_TRUE(page) << page.error().Text();
    return page && page->Items ? *page->Items : std::vector<domain::Alert>{};
  }
  std::vector<domain::AuditEntry> Audits(const std::string& tenant) {
    auto page = ops_.ForTenant(tenant).AuditsPage(core::Background(), "", 100);
    EXPECT_TRUE(page) << page.error().Text();
    return page && page->Items ? *page->Items : std::vector<domain::AuditEntry>{};
  }

  // Members are destroyed in reverse order: the service that was given the raw store pointer goes
  // first, then the store, and the folder holding its file last.
  testutil::TempDir dir_;
  std::unique_ptr<persistence::Store> store_;
  operations::Service ops_;
};

TEST_F(ScopePausedTest, RecordsAuditAndAlertForTheBoundTenant) {
  auto scope = std::make_shared<tenant::Scope>();
  // Bind returns an error value, which is false on success.
  ASSERT_FALSE(scope->Bind("alice"));
  onPlanScopePaused(ops_, scope, core::Background(), Reason());

  auto audits = Audits("alice");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Action, "plan.scope_paused");
  EXPECT_EQ(audits[0].Subject, "");
  EXPECT_EQ(audits[0].EntityType, "plan");
  EXPECT_EQ(audits[0].EntityID, "notes-main");
  auto meta = nlohmann::ordered_json::parse(audits[0].Metadata);
  // Compares text, so the order of the keys counts; parsing into a plain json object would sort
  // them.
  EXPECT_EQ(meta.dump(),
            R"({"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"notes-main","path":"data/notes",)"
            R"("expected":"directory","detectedAt":"2026-01-01T00:00:00Z","scopeRevision":3})");

  auto alerts = Alerts("alice");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Level, "WARNING");
  EXPECT_EQ(alerts[0].Type, "PLAN_SCOPE_INVALID");
  EXPECT_EQ(alerts[0].Code, "BACKUP_SCOPE_PATH_MISSING");
  EXPECT_EQ(alerts[0].Title, "备份计划已暂停");
  EXPECT_EQ(alerts[0].Message, "所选目录或文件已删除、移动或类型变化，请重新选择范围后保存计划。");
  EXPECT_EQ(alerts[0].ReferenceType, "application");
  EXPECT_EQ(alerts[0].ReferenceID, "notes-main");

  // The configured tenant must stay empty, or the entries would have gone to both or to the wrong
  // one.
  EXPECT_TRUE(Alerts("configured").empty());
  EXPECT_TRUE(Audits("configured").empty());
}

TEST_F(ScopePausedTest, UnboundScopeUsesTheConfiguredTenant) {
  // Never bound, so the callback finds an empty tenant id and uses the service as configured.
  auto scope = std::make_shared<tenant::Scope>();
  domain::PlanPauseReason r = Reason();
  r.Path.clear();
  r.Expected.clear();
  onPlanScopePaused(ops_, scope, core::Background(), r);
  auto audits = Audits("configured");
  ASSERT_EQ(audits.size(), 1u);
  // Empty path and type are left out of the metadata.
  EXPECT_EQ(nlohmann::ordered_json::parse(audits[0].Metadata).dump(),
            R"({"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"notes-main",)"
            R"("detectedAt":"2026-01-01T00:00:00Z","scopeRevision":3})");
  EXPECT_EQ(Alerts("configured").size(), 1u);
}

TEST_F(ScopePausedTest, FailuresAreSwallowed) {
  auto scope = std::make_shared<tenant::Scope>();
  // A closed store fails both writes; the callback still returns normally.
  ASSERT_FALSE(store_->Close());
  // There is nothing to compare afterwards: the test passes when neither call throws or crashes.
  onPlanScopePaused(ops_, scope, core::Background(), Reason());
  auto cancelled = core::WithCancel(core::Background());
  // Cancels the context before the call, so the second run starts with a dead context on top of
  // the closed store.
  cancelled.second();
  onPlanScopePaused(ops_, scope, cancelled.first, Reason());
}

}  // namespace
}  // namespace server
