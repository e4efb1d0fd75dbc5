// Test fixture of the plan service over the real parts: a control database
// in a temp folder with a catalog of instances, the backup engine over an
// application data root in the same folder, the task queue (its workers
// stopped, so that nothing but the tests moves a task) and the plan service,
// all on one settable clock and the bound tenant scope.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/service.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/catalog.h"
#include "persistence/store.h"
#include "plans/service.h"
#include "queue/service.h"
#include "tenant/scope.h"
#include "testutil/testutil.h"

namespace plans::servicetest {

inline constexpr const char* kTenant = "tenant-1";

template <class T>
std::string ErrText(const core::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}
inline std::string ErrText(const core::Error& err) { return err ? err.Text() : "ok"; }

// The validation code of a refusal, "ok", or the text of another error.
template <class T>
std::string CodeOf(const core::Result<T>& r) {
  if (r) return "ok";
  if (auto* v = core::As<ValidationError>(r.error())) return v->Code;
  return r.error().Text();
}

inline core::Time T(std::string_view rfc3339) {
  auto t = core::ParseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : core::Time();
}

class PlanServiceTest : public ::testing::Test {
  // First, so that they outlive every service whose clock reads them.
  std::mutex mu_;
  core::Time now_ = core::Time::Date(2026, 4, 30, 23, 30, 0);
  std::function<void()> onBatch_;
  std::vector<domain::ApplicationInstance> instances_;

 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    appvar = tmp.Join("appvar");
    fs::create_directories(appvar);
    fs::create_directories(tmp.Join("docs"));
    auto opened = persistence::Store::Open(tmp.Join("control.db"));
    ASSERT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    scope = std::make_shared<tenant::Scope>();
    ASSERT_FALSE(scope->Bind(kTenant));
    AddInstance("app.photos", "d1");
    AddInstance("app.notes", "d2");
    AddInstance("cloud.vorrel.yelsa", "d-yelsa");
    AddInstance("app.empty", "d-nodata", std::string(domain::kCapabilityNoData));

    backup::EngineConfig cfg;
    cfg.TenantUID = kTenant;
    cfg.DocumentRoot = tmp.Join("docs");
    cfg.CacheRoot = tmp.Join("cache");
    cfg.ManagedByQueue = true;
    cfg.Clock = clock();
    source::Resolver resolver;
    resolver.Root = appvar;
    resolver.AllowNonstandardRoot = true;
    auto madeEngine = backup::Service::New(store.get(), resolver, cfg, scope);
    ASSERT_TRUE(madeEngine) << madeEngine.error().Text();
    engine = std::move(*madeEngine);

    queue::QueueOptions opts;
    opts.TenantUID = kTenant;
    opts.Clock = clock();
    opts.OnBatchUpdated = [this](core::Context, const domain::BackupBatch&) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        hook = onBatch_;
      }
      if (hook) hook();
    };
    auto madeQueue = queue::Service::New(store.get(), engine.get(), opts, scope);
    ASSERT_TRUE(madeQueue) << madeQueue.error().Text();
    tasks = std::move(*madeQueue);
    tasks->Stop();

    auto made = Service::New(store.get(), tasks.get(), kTenant, scope, clock());
    ASSERT_TRUE(made) << made.error().Text();
    plans = std::move(*made);
  }

  // An active instance in the catalog with a data directory holding a file.
  void AddInstance(const std::string& appID, const std::string& deployID,
                   std::string capability = std::string(domain::kCapabilityBackupable)) {
    domain::ApplicationInstance inst;
    inst.TenantUID = kTenant;
    inst.AppID = appID;
    inst.Name = "App " + appID;
    inst.Version = "1.0";
    inst.DeployID = deployID;
    inst.MultiInstance = true;
    inst.CapabilityStatus = std::move(capability);
    instances_.push_back(inst);
    ASSERT_FALSE(store->ReplaceInstances(ctx, kTenant, instances_, Now()));
    std::filesystem::create_directories(appvar + "/" + appID + "/kept");
    std::ofstream(appvar + "/" + appID + "/kept/notes.txt") << "notes";
  }

  core::Clock clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  core::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SetNow(core::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Runs inside the queue's batch report, that is inside RunPlan, on the
  // thread that called it.
  void OnBatch(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onBatch_ = std::move(hook);
  }

  static domain::PlanTarget Target(const std::string& deployID, std::string mode = "FULL",
                                   std::vector<std::string> dirs = {}, std::vector<std::string> files = {}) {
    domain::PlanTarget t;
    t.DeployID = deployID;
    t.Scope.Mode = std::move(mode);
    t.Scope.Directories = std::move(dirs);
    t.Scope.Files = std::move(files);
    return t;
  }

  // An enabled hourly plan in UTC over d1, catching up for a day.
  static domain::PlanInput Hourly(std::string name = "Hourly") {
    domain::PlanInput in;
    in.Name = std::move(name);
    in.Targets = std::vector<domain::PlanTarget>{Target("d1")};
    in.ScheduleType = "HOURLY";
    in.Timezone = "UTC";
    in.Enabled = true;
    in.CatchUp = true;
    in.Retry = {1, 30};
    return in;
  }

  domain::BackupPlan Create(const domain::PlanInput& in) {
    auto p = plans->Create(ctx, "creator-subject", in);
    EXPECT_TRUE(p) << CodeOf(p);
    return p ? *p : domain::BackupPlan{};
  }

  domain::BackupPlan Stored(const std::string& planID) {
    auto p = store->Plan(ctx, kTenant, planID);
    EXPECT_TRUE(p) << ErrText(p);
    return p ? *p : domain::BackupPlan{};
  }

  // Runs one statement on the control database.
  void Exec(std::string_view sql, persistence::Args args = {}) {
    core::Error err = store->WithConn(ctx, [&](persistence::Conn& conn) { return conn.Exec(sql, args).err(); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // The plan's batches in the order they were made: the scheduled instant,
  // "run" for one handed to the queue (it has a task) or "skipped" for one
  // recorded as missed, and the trigger.
  std::vector<std::string> Batches(const std::string& planID) {
    std::vector<std::string> out;
    core::Error err = store->WithConn(ctx, [&](persistence::Conn& conn) {
      return conn.Query(
          "SELECT b.scheduled_at, b.status, b.trigger_type, (SELECT COUNT(*) FROM backup_tasks t WHERE "
          "t.batch_id = b.id) FROM backup_batches b WHERE b.plan_id = ? ORDER BY b.rowid",
          {planID}, [&](const persistence::Row& row) {
            std::string kind = row.Int(3) > 0 ? "run" : (row.Text(1) == "SKIPPED" ? "skipped" : row.Text(1));
            out.push_back(core::Time::Unix(row.Int(0)).Format() + " " + kind + " " + row.Text(2));
          });
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  core::Context ctx = core::Background();
  testutil::TempDir tmp{"plans-test"};
  std::string appvar;
  std::unique_ptr<persistence::Store> store;
  std::shared_ptr<tenant::Scope> scope;
  std::unique_ptr<backup::Service> engine;
  std::unique_ptr<queue::Service> tasks;
  std::unique_ptr<Service> plans;

};

}  // namespace plans::servicetest
