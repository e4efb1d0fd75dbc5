// Helpers shared by this package's tests: a real control database and a
// real application-data root in a temp dir, and a platform catalog whose
// answers the test controls.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/service.h"
#include "persistence/store.h"
#include "testutil/testutil.h"
#include "platform/catalog.h"
#include "testutil/sqlite_exec.h"

namespace catalog::testing {

inline constexpr const char* kTenant = "tenant-1";
inline constexpr const char* kOwnAppID = "cloud.vorrel.app.backup";

// A platform catalog answered by a function the test sets. List can be held
// until the test releases it, to keep a sync running.
class scriptedCatalog : public platform::Catalog {
 public:
  using Answer = std::function<core::Result<std::vector<platform::Application>>()>;

  core::Result<std::vector<platform::Application>> List(core::Context, const std::string& tenantUID,
                                                        const std::string& ownAppID) override {
    Answer answer;
    {
      std::unique_lock lock(mu_);
      ++calls_;
      tenants_.push_back(tenantUID);
      ownAppIDs_.push_back(ownAppID);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      answer = answer_;
    }
    if (!answer) return std::vector<platform::Application>();
    return answer();
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Set(std::vector<platform::Application> apps) {
    SetAnswer([apps] { return core::Result<std::vector<platform::Application>>(apps); });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until List has been entered n times in all.
  void AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Tenants() {
    std::lock_guard lock(mu_);
    return tenants_;
  }
  std::vector<std::string> OwnAppIDs() {
    std::lock_guard lock(mu_);
    return ownAppIDs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  bool held_ = false;
  int calls_ = 0;
  std::vector<std::string> tenants_;
  std::vector<std::string> ownAppIDs_;
};

inline platform::Application App(std::string appID, std::string deployID, std::string owner = kTenant,
                                 bool multi = true) {
  platform::Application app;
  app.AppID = appID;
  app.Name = "Name of " + appID;
  app.Version = "1.0";
  app.Icon = "https://icons.example/" + appID + ".png";
  app.DeployID = std::move(deployID);
  app.OwnerUID = std::move(owner);
  app.MultiInstance = multi;
  return app;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = persistence::Store::Open(DBPath());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    std::filesystem::create_directories(Root());
  }

  std::string DBPath() const { return tmp_.Join("control.db"); }
  std::string Root() const { return tmp_.Join("appvar"); }
  std::string Path(const std::string& rel) const { return Root() + "/" + rel; }

  // A service over the temp root with a fixed clock. Services must not
  // outlive the test body, which ends before the store closes.
  Service NewService(platform::Catalog& provider, int workers = 4) {
    source::Resolver resolver{Root(), true};
    return Service(*store_, provider, resolver, kTenant, true, kOwnAppID, workers, [this] { return now_; });
  }

  void WriteFile(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(Path(rel)); }
  // A real SQLite database with one table and a row.
  void MakeSQLite(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    testutil::ExecSQL(Path(rel), "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'x');");
  }
  int64_t SizeOf(const std::string& rel) { return static_cast<int64_t>(std::filesystem::file_size(Path(rel))); }

  // Starts a sync and waits for it to end.
  void SyncNow(Service& svc) {
    auto started = svc.StartSyncWithStatus(core::Background());
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(*started);
    svc.Wait();
  }

  // The tenant's active instances by deploy id.
  std::map<std::string, domain::ApplicationInstance> Instances(const std::string& tenant = kTenant) {
    persistence::InstanceFilter filter;
    filter.Limit = 200;
    auto page = store_->ListInstances(core::Background(), tenant, filter);
    EXPECT_TRUE(page) << page.error().Text();
    std::map<std::string, domain::ApplicationInstance> out;
    if (page) {
      for (auto& inst : page->Items) out[inst.DeployID] = inst;
    }
    return out;
  }

  domain::SyncStatus Status(const std::string& tenant = kTenant) {
    auto status = store_->SyncStatus(core::Background(), tenant);
    EXPECT_TRUE(status) << status.error().Text();
    return status ? *status : domain::SyncStatus{};
  }

  testutil::TempDir tmp_{"catalog-test"};
  std::unique_ptr<persistence::Store> store_;
  core::Time now_ = core::Time::Unix(1767225600);
};

}  // namespace catalog::testing
