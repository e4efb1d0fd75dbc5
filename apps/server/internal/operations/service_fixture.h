// Shared by the operations tests: a real control database in a temp
// directory, a clock the test moves, a notifier that records what it is
// asked to send, captured log lines and readers of what landed in the store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "operations/service.h"
#include "persistence/store.h"
#include "testutil/sqlite_exec.h"
#include "testutil/testutil.h"

namespace operations::testing {

inline core::Time At(int64_t seconds) { return core::Time::Unix(1'700'000'000 + seconds); }
inline std::string ErrText(const core::Error& err) { return err ? err.Text() : "no error"; }

// Records every notification; answers with Fail when it is set.
class RecordingNotifier : public Notifier {
 public:
  struct Sent {
    std::string Receiver;
    domain::Notification Notification;
    int64_t EventsBefore = 0;  // the receiver's latest event id when it was sent
  };

  core::Error Notify(core::Context, const std::string& receiver, const domain::Notification& n) override {
    std::lock_guard lock(mu_);
    int64_t latest = Store ? Store->LatestEventID(core::Background(), receiver).value_or(-1) : 0;
    sent_.push_back({receiver, n, latest});
    return Fail;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  persistence::Store* Store = nullptr;
  core::Error Fail;

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("control.sqlite");
    auto opened = persistence::Store::Open(path_);
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    notifier_ = std::make_shared<RecordingNotifier>();
    notifier_->Store = store_.get();
    now_.store(At(0).UnixSeconds());
    core::log::SetOutput([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      logs_.push_back(line);
    });
  }
  void TearDown() override { core::log::SetOutput(nullptr); }

  Service service(const std::string& tenant = "tenant-a", bool withNotifier = true) {
    Options o;
    o.Store = store_.get();
    o.TenantUID = tenant;
    if (withNotifier) o.Notifier = notifier_;
    o.Clock = [this] { return core::Time::Unix(now_.load(), 250'000'000); };
    return Service(o);
  }

  persistence::Store& store() { return *store_; }
  void advance(int64_t seconds) { now_ += seconds; }
  // The clock's current second.
  core::Time current() const { return core::Time::Unix(now_.load()); }
  // Runs SQL through a connection of its own, as another process could.
  void exec(const std::string& sql) { testutil::ExecSQL(path_, sql); }
  // Makes every insert into table fail with message.
  void refuseInserts(const std::string& table, const std::string& message = "refused") {
    exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " BEGIN SELECT RAISE(ABORT, '" + message +
         "'); END");
  }
  void allowInserts(const std::string& table) { exec("DROP TRIGGER refuse_" + table); }

  std::vector<domain::Event> events(const std::string& tenant = "tenant-a") {
    auto e = store_->EventsAfter(ctx, tenant, 0, 100);
    EXPECT_TRUE(e) << ErrText(e.err());
    return e ? *e : std::vector<domain::Event>{};
  }
  std::vector<std::string> eventTypes(const std::string& tenant = "tenant-a") {
    std::vector<std::string> out;
    for (auto& e : events(tenant)) out.push_back(e.Type);
    return out;
  }
  // Oldest first.
  std::vector<domain::AuditEntry> audits(const std::string& tenant = "tenant-a") {
    auto page = store_->AuditsPage(ctx, tenant, "", 200);
    EXPECT_TRUE(page) << ErrText(page.err());
    std::vector<domain::AuditEntry> out = page && page->Items ? *page->Items : std::vector<domain::AuditEntry>{};
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> auditActions(const std::string& tenant = "tenant-a") {
    std::vector<std::string> out;
    for (auto& a : audits(tenant)) out.push_back(a.Action);
    return out;
  }
  std::vector<domain::Alert> alerts(const std::string& tenant = "tenant-a") {
    auto page = store_->AlertsPage(ctx, tenant, "", 200, "");
    EXPECT_TRUE(page) << ErrText(page.err());
    return page && page->Items ? *page->Items : std::vector<domain::Alert>{};
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  // The lines the service wrote itself, without the store's own ERROR line
  // for each write it refused.
  std::vector<std::string> serviceLogs() {
    std::vector<std::string> out;
    for (auto& line : logs()) {
      if (line.find(" ERROR control database write failed ") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  void clearLogs() {
    std::lock_guard lock(logMu_);
    logs_.clear();
  }

  core::Context ctx = core::Background();
  std::shared_ptr<RecordingNotifier> notifier_;

 private:
  testutil::TempDir dir_{"operations-test"};
  std::string path_;
  std::unique_ptr<persistence::Store> store_;
  std::atomic<int64_t> now_{0};
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace operations::testing
