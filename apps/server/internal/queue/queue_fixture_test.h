// Test fixture of the queue: the engine fixture's control database, data
// root, documents folder and cache, a real backup engine over them, and the
// queue on top. The engine is reached through a wrapper that counts runs and
// lets a test replace a run, a read or a scope check for faults a real
// engine does not produce on demand.
//
// Tasks are usually made through `requests`, a queue whose workers were
// stopped at once, so that they wait until a test starts `runner` with the
// workers it wants.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine_fixture_test.h"
#include "backup/errors.h"
#include "backup/service.h"
#include "persistence/sqlite.h"
#include "queue/internal.h"
#include "queue/service.h"

namespace queue {

// Reaches the queue's internals.
struct ServiceTestPeer {
  static Service::impl& of(Service& s) { return *s.impl_; }
};

namespace queuetest {

using backup::enginetest::errText;
using backup::enginetest::kTenant;
namespace fs = std::filesystem;

// A clock the test moves by hand.
class manualClock {
 public:
  explicit manualClock(core::Time start) : now_(start) {}
  core::Time now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  core::Time now_;
};

// The real engine with seams. A seam is set before the queue that uses it
// starts working, and not changed while a task runs.
class wrappedEngine : public Engine {
 public:
  explicit wrappedEngine(backup::Service* real) : real_(EngineOf(real)) {}

  core::Result<domain::BackupJob> CreateJob(core::Context ctx, const std::string& deployID, bool shared,
                                            const std::string& subject, const backup::JobRequest& req) override {
    return real_->CreateJob(ctx, deployID, shared, subject, req);
  }
  core::Error ExecuteJob(core::Context ctx, const std::string& jobID) override {
    {
      std::lock_guard lock(mu);
      ++runs[jobID];
    }
    if (execute) return execute(ctx, jobID);
    return real_->ExecuteJob(ctx, jobID);
  }
  core::Result<domain::BackupJob> Job(core::Context ctx, const std::string& jobID) override {
    if (job) return job(ctx, jobID);
    return real_->Job(ctx, jobID);
  }
  core::Error ValidateScope(core::Context ctx, const std::string& deployID,
                            const domain::BackupScope& scope) override {
    if (validate) return validate(ctx, deployID, scope);
    return real_->ValidateScope(ctx, deployID, scope);
  }
  std::string Code(const core::Error& err) const override { return real_->Code(err); }
  core::Error RemoveLeftovers(core::Context ctx, const std::string& jobID) override {
    return real_->RemoveLeftovers(ctx, jobID);
  }
  core::Error RemoveLeftoversOfEndedJobs(core::Context ctx) override { return real_->RemoveLeftoversOfEndedJobs(ctx); }

  core::Error realExecute(core::Context ctx, const std::string& jobID) { return real_->ExecuteJob(ctx, jobID); }
  core::Result<domain::BackupJob> realJob(core::Context ctx, const std::string& jobID) {
    return real_->Job(ctx, jobID);
  }
  int runsOf(const std::string& jobID) {
    std::lock_guard lock(mu);
    return runs[jobID];
  }
  int totalRuns() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [id, count] : runs) n += count;
    return n;
  }

  std::function<core::Error(core::Context, const std::string&)> execute;
  std::function<core::Result<domain::BackupJob>(core::Context, const std::string&)> job;
  std::function<core::Error(core::Context, const std::string&, const domain::BackupScope&)> validate;

 private:
  std::shared_ptr<Engine> real_;
  std::mutex mu;
  std::map<std::string, int> runs;
};

// What the callbacks saw, in order: "task <id> <status>", "batch <id>
// <status>", "scope <deploy id> <path>".
class reports {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class QueueTest : public backup::enginetest::EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    startEngine();
    eng = std::make_shared<wrappedEngine>(engine.get());
    requests = makeQueue(baseOptions(1));
    if (requests) requests->Stop();
  }

  void TearDown() override {
    runner.reset();
    requests.reset();
    EngineTest::TearDown();
  }

  QueueOptions baseOptions(int workers) {
    QueueOptions o;
    o.TenantUID = kTenant;
    o.Workers = workers;
    o.Lease = std::chrono::seconds(120);
    o.Poll = std::chrono::milliseconds(2);
    o.Heartbeat = std::chrono::milliseconds(5);
    o.Clock = [this] { return clock.now(); };
    o.OnTaskUpdated = [this](core::Context, const domain::BackupTask& t) {
      seen.add("task " + t.ID + " " + t.Status);
      if (onTask) onTask(t);
    };
    o.OnBatchUpdated = [this](core::Context, const domain::BackupBatch& b) { seen.add("batch " + b.ID + " " + b.Status); };
    o.OnScopeInvalid = [this](core::Context, const domain::PlanPauseReason& r) {
      seen.add("scope " + r.DeployID + " " + r.Path);
      std::lock_guard lock(reasonMu);
      pauses.push_back(r);
    };
    return o;
  }

  std::unique_ptr<Service> makeQueue(QueueOptions o, std::shared_ptr<tenant::Scope> s = nullptr) {
    auto made = Service::NewWithEngine(db.get(), eng, std::move(o), s ? s : scope);
    EXPECT_TRUE(made) << errText(made);
    return made ? std::move(*made) : nullptr;
  }

  void startRunner(int workers, std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    QueueOptions o = baseOptions(workers);
    o.Poll = poll;
    runner = makeQueue(std::move(o));
  }

  // An instance whose data directory holds a few files.
  void addFilledInstance(const std::string& appID, const std::string& deployID) {
    addInstance(appID, deployID);
    fs::create_directories(dataDir(appID) + "/docs");
    backup::enginetest::WriteFile(dataDir(appID) + "/docs/a.txt", "alpha " + deployID);
    backup::enginetest::WriteFile(dataDir(appID) + "/b.txt", "beta");
  }

  domain::BackupJob manual(const std::string& deployID) {
    auto job = requests->StartManual(ctx, deployID, false, "subject-1", "ADMIN");
    EXPECT_TRUE(job) << errText(job);
    return job ? *job : domain::BackupJob{};
  }

  // A stored daily plan over the instances, every target with the scope.
  domain::BackupPlan storedPlan(const std::vector<std::string>& deployIDs, domain::BackupScope scope = {}) {
    domain::BackupPlan p;
    p.ID = "plan-" + std::to_string(++plans);
    p.TenantUID = kTenant;
    p.Name = "Nightly";
    p.TargetKind = std::string(domain::kTargetExplicit);
    p.Targets.emplace();
    for (const auto& id : deployIDs) {
      domain::PlanTarget t;
      t.DeployID = id;
      t.Scope = scope;
      p.Targets->push_back(t);
    }
    p.ScheduleType = "DAILY";
    p.ExecutionTime = "02:00";
    p.Timezone = "UTC";
    p.Enabled = true;
    p.Retry = {2, 30};
    p.CreatedBySubject = "creator-1";
    p.CreatedAt = clock.now();
    p.UpdatedAt = clock.now();
    EXPECT_EQ(errText(db->CreatePlan(ctx, p)), "");
    return p;
  }

  domain::BackupTask task(const std::string& taskID) {
    auto t = db->Task(ctx, kTenant, taskID);
    EXPECT_TRUE(t) << errText(t);
    return t ? *t : domain::BackupTask{};
  }

  domain::BackupBatch batch(const std::string& batchID) {
    auto b = db->Batch(ctx, kTenant, batchID);
    EXPECT_TRUE(b) << errText(b);
    return b ? *b : domain::BackupBatch{};
  }

  std::vector<domain::BackupTask> tasksOf(const std::string& batchID) {
    persistence::TaskFilter f;
    f.BatchID = batchID;
    f.Limit = 200;
    auto page = db->TasksPage(ctx, kTenant, f);
    EXPECT_TRUE(page) << errText(page);
    std::vector<domain::BackupTask> out = page && page->Items ? *page->Items : std::vector<domain::BackupTask>{};
    // Oldest first, then by deploy id, so that tests can index them.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.DeployID < b.DeployID; });
    return out;
  }

  // Runs SQL on the store's own connection.
  void exec(const std::string& sql) {
    core::Error err = db->WithConn(ctx, [&](persistence::Conn& conn) { return conn.Exec(sql).err(); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  std::string one(const std::string& sql) {
    std::string out;
    core::Error err = db->WithConn(ctx, [&](persistence::Conn& conn) {
      return conn.QueryRow(sql, {}, [&](const persistence::Row& row) { out = row.IsNull(0) ? "NULL" : row.Text(0); });
    });
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }

  // Waits (generously: this is no timing assertion) until pred holds.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                         std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(every);
    }
    return pred();
  }

  bool taskReaches(const std::string& taskID, std::string_view status) {
    return eventually([&] {
      auto t = db->Task(ctx, kTenant, taskID);
      return t && t->Status == status;
    });
  }

  // A coded engine failure recorded on the job as the engine records one.
  core::Error failJob(const std::string& jobID, std::string_view code) {
    (void)db->StartBackupJob(ctx, kTenant, jobID, clock.now());
    (void)db->FailBackupJob(ctx, kTenant, jobID, std::string(code), clock.now());
    return backup::Fail(code, "injected failure");
  }

  manualClock clock{core::Time::Date(2026, 9, 2, 8, 15, 30)};
  std::shared_ptr<wrappedEngine> eng;
  std::unique_ptr<Service> requests;
  std::unique_ptr<Service> runner;
  reports seen;
  std::function<void(const domain::BackupTask&)> onTask;
  std::mutex reasonMu;
  std::vector<domain::PlanPauseReason> pauses;
  int plans = 0;  // made by storedPlan
};

}  // namespace queuetest
}  // namespace queue
