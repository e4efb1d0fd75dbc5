// Test fixture of the backup engine: a control database, an application data
// root with instances, a documents folder and a cache root, all in one temp
// folder, and an engine over them with a fixed clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backup/service.h"
#include "backup/zip_readers_test.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/catalog.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "tenant/scope.h"
#include "testutil/sqlite_exec.h"

namespace backup {

// Reaches the engine's internals.
struct ServiceTestPeer {
  static void setWriter(Service& s, ArchiveWriter w) { s.writeArchive_ = std::move(w); }
  static const ArchiveWriter& writer(const Service& s) { return s.writeArchive_; }
  static core::Error execute(Service& s, core::Context ctx, const domain::BackupJob& job) {
    return s.execute(ctx, job);
  }
  static size_t workers(const Service& s) { return s.workers_.size(); }
  static size_t queueCapacity(const Service& s) { return s.jobs_->capacity(); }
  static std::chrono::nanoseconds timeout(const Service& s) { return s.timeout_; }
  static const std::string& cacheRoot(const Service& s) { return s.cacheRoot_; }
};

namespace enginetest {

namespace fs = std::filesystem;
using ziptest::ReadFile;
using ziptest::TempDir;
using ziptest::WriteFile;

inline constexpr const char* kTenant = "tenant-1";

inline std::string errText(const core::Error& err) { return err.Text(); }
template <class T>
std::string errText(const core::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Keeps writing rows into a WAL database from its own connection until
// destroyed, as a running application does.
class liveWriter {
 public:
  explicit liveWriter(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sqlite3_exec(db_, "INSERT INTO events(body) VALUES (hex(randomblob(32)))", nullptr, nullptr, nullptr);
        ++rows_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~liveWriter() {
    thread_.request_stop();
    thread_.join();
    sqlite3_close(db_);
  }
  int rows() const { return rows_; }

 private:
  sqlite3* db_ = nullptr;
  std::atomic<int> rows_{0};
  std::jthread thread_;
};

// Keeps changing a file's modification time until stopped: any read of it
// that takes longer than a moment sees it change.
class toucher {
 public:
  explicit toucher(std::string path) : path_(std::move(path)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      int64_t n = 1;
      while (!stop.stop_requested()) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + n++, 0}};
        ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
      }
    });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  ~toucher() { stop(); }

 private:
  std::string path_;
  std::jthread thread_;
};

inline std::string repeated(const std::string& unit, size_t total) {
  std::string out;
  while (out.size() < total) out += unit;
  out.resize(total);
  return out;
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    appvar = tmp / "appvar";
    docs = tmp / "docs";
    cache = tmp / "cache";
    fs::create_directories(appvar);
    fs::create_directories(docs);
    auto opened = persistence::Store::Open(tmp / "control.db");
    ASSERT_TRUE(opened) << errText(opened);
    db = std::move(*opened);
    scope = std::make_shared<tenant::Scope>();
    ASSERT_EQ(errText(scope->Bind(kTenant)), "");
  }

  void TearDown() override { engine.reset(); }

  // An instance of app id appID with deploy id deployID, stored in the
  // catalog; its data directory is made (empty) unless it exists.
  void addInstance(const std::string& appID, const std::string& deployID, bool multiInstance = true,
                   std::string capability = std::string(domain::kCapabilityBackupable)) {
    domain::ApplicationInstance inst;
    inst.TenantUID = kTenant;
    inst.AppID = appID;
    inst.Name = "App " + appID;
    inst.Version = "2.1";
    inst.DeployID = deployID;
    inst.MultiInstance = multiInstance;
    inst.CapabilityStatus = std::move(capability);
    instances.push_back(inst);
    ASSERT_EQ(errText(db->ReplaceInstances(ctx, kTenant, instances, now)), "");
    fs::create_directories(dataDir(appID));
  }

  std::string dataDir(const std::string& appID) const { return appvar + "/" + appID; }

  EngineConfig config() const {
    EngineConfig cfg;
    cfg.TenantUID = kTenant;
    cfg.DocumentRoot = docs;
    cfg.CacheRoot = cache;
    cfg.ManagedByQueue = true;
    core::Time fixed = now;
    cfg.Clock = [fixed] { return fixed; };
    return cfg;
  }

  source::Resolver resolver() const {
    source::Resolver r;
    r.Root = appvar;
    r.AllowNonstandardRoot = true;
    return r;
  }

  void startEngine(const EngineConfig& cfg) {
    auto made = Service::New(db.get(), resolver(), cfg, scope);
    ASSERT_TRUE(made) << errText(made);
    engine = std::move(*made);
  }
  void startEngine() { startEngine(config()); }

  // A full, manual job for the instance, QUEUED.
  domain::BackupJob queueJob(const std::string& deployID, domain::BackupScope scope = domain::DefaultScope()) {
    JobRequest req;
    req.UserRole = "ADMIN";
    req.TriggerType = "manual";
    req.ScheduledAt = now;
    req.Scope = std::move(scope);
    auto job = engine->CreateJob(ctx, deployID, false, "subject-1", req);
    EXPECT_TRUE(job) << errText(job);
    return job ? *job : domain::BackupJob{};
  }

  domain::BackupJob storedJob(const std::string& id) {
    auto job = db->BackupJob(ctx, kTenant, id);
    EXPECT_TRUE(job) << errText(job);
    return job ? *job : domain::BackupJob{};
  }

  // What runs of the job killed mid-way leave: a whole snapshot folder
  // that no record names (its manifest beside it, or only the archive's
  // own when the kill came before that), named as the run names it from
  // the capture instant in the tenant's zone (with the job's suffix when
  // withSuffix), its partial folder and its working folder. Returns the
  // snapshot folder's path.
  std::string killedRunsOf(const domain::BackupJob& job, core::Time captured, bool manifestBeside = true,
                           bool withSuffix = false) {
    auto settings = db->Settings(ctx, kTenant);
    EXPECT_TRUE(settings) << errText(settings);
    std::string name = storageTimestamp(captured, settings ? settings->Timezone : "");
    if (withSuffix) name += "-" + job.ID.substr(job.ID.rfind('-') + 1, 8);
    const std::string relative = job.DeployID + "/" + name;
    const std::string folder = storageBase() + "/" + relative;
    fs::create_directories(folder);
    nlohmann::ordered_json m{{"deploy_id", job.DeployID},
                             {"job_id", job.ID},
                             {"captured_at", captured.Format()},
                             {"archive_name", "snapshot.zip"}};
    auto made = ziptest::RunCommand("python3 -c " +
                                    ziptest::Quote("import sys, zipfile\n"
                                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                   "    z.writestr('appvar/notes.txt', 'old notes')\n"
                                                   "    z.writestr('_snapshot/manifest.json', sys.argv[2])\n") +
                                    " " + ziptest::Quote(folder + "/snapshot.zip") + " " + ziptest::Quote(m.dump()));
    EXPECT_EQ(made.status, 0) << made.output;
    m["storage_path"] = relative;
    if (manifestBeside) WriteFile(folder + "/manifest.json", m.dump(2));
    fs::create_directories(partialOf(job.ID));
    WriteFile(partialOf(job.ID) + "/snapshot.zip", "half an archive");
    fs::create_directories(workOf(job.ID) + "/sqlite");
    WriteFile(workOf(job.ID) + "/sqlite/0.sqlite", "half a copy");
    return folder;
  }
  // The same, captured on the given day of February 2026.
  std::string killedRunsOf(const domain::BackupJob& job, int day, bool manifestBeside = true) {
    return killedRunsOf(job, core::Time::Date(2026, 2, day), manifestBeside);
  }

  // What a person makes of a snapshot folder in the storage area beside it:
  // a copy, a copy renamed, and a folder holding only a copy of its
  // manifest. Returns each folder with the files in it and their bytes.
  std::map<std::string, std::map<std::string, std::string>> personsCopiesOf(const std::string& folder) {
    const std::string name = fs::path(folder).filename().string();
    const fs::path deploy = fs::path(folder).parent_path();
    fs::copy(folder, deploy / (name + " (copy)"), fs::copy_options::recursive);
    fs::copy(folder, deploy / "renamed", fs::copy_options::recursive);
    fs::rename(deploy / "renamed", deploy / (name + "-keep"));
    fs::create_directories(deploy / (name + "-manifest"));
    fs::copy_file(folder + "/manifest.json", deploy / (name + "-manifest") / "manifest.json");
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const char* suffix : {" (copy)", "-keep", "-manifest"}) out[(deploy / (name + suffix)).string()];
    for (auto& [path, files] : out) files = filesIn(path);
    return out;
  }
  std::map<std::string, std::string> filesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
    }
    return files;
  }
  // Checks that every folder is as the person left it; returns the bytes
  // of the archives in them, which the storage figures count too.
  int64_t expectUntouched(const std::map<std::string, std::map<std::string, std::string>>& persons) {
    int64_t archives = 0;
    for (const auto& [path, files] : persons) {
      EXPECT_EQ(filesIn(path), files) << path;
      for (const auto& [file, bytes] : files) {
        if (fs::path(file).filename() == "snapshot.zip") archives += static_cast<int64_t>(bytes.size());
      }
    }
    return archives;
  }

  void expectNoLeftovers(const domain::BackupJob& job, const std::string& folder) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_FALSE(fs::exists(partialOf(job.ID)));
    EXPECT_FALSE(fs::exists(workOf(job.ID)));
  }
  void expectLeftovers(const domain::BackupJob& job, const std::string& folder) {
    EXPECT_TRUE(fs::exists(folder + "/snapshot.zip")) << folder;
    EXPECT_TRUE(fs::exists(partialOf(job.ID) + "/snapshot.zip"));
    EXPECT_TRUE(fs::exists(workOf(job.ID) + "/sqlite/0.sqlite"));
  }

  std::string recordedFolder(const domain::BackupJob& job) {
    auto snap = db->Snapshot(ctx, kTenant, job.SnapshotID);
    EXPECT_TRUE(snap) << errText(snap);
    return snap ? storageBase() + "/" + snap->StoragePath : "";
  }

  // The storage figures agree with the records: the bytes of the recorded
  // archives (and otherBytes of archives that are no snapshot's), and no
  // partial folder.
  void expectUsageOfRecords(int64_t otherBytes = 0) {
    auto usage = storage::Store::New(docs)->ForTenant(kTenant)->Usage();
    ASSERT_TRUE(usage) << errText(usage);
    auto all = db->AllSnapshots(ctx, kTenant);
    ASSERT_TRUE(all) << errText(all);
    int64_t recorded = 0;
    for (const auto& s : *all) recorded += s.ArchiveSize;
    EXPECT_EQ(usage->ArchiveBytes, recorded + otherBytes);
    EXPECT_EQ(usage->PartialCount, 0);
  }
  std::string storageBase() const { return docs + "/ZuzoAppBakcup"; }
  std::string partialOf(const std::string& jobID) const { return storageBase() + "/_partial/" + jobID; }
  std::string workOf(const std::string& jobID) const { return cache + "/" + jobID; }
  // Names of the snapshot folders under the deploy id.
  std::vector<std::string> snapshotFolders(const std::string& deployID) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storageBase() + "/" + deployID, ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  core::Context ctx = core::Background();
  core::Time now = core::Time::Date(2026, 9, 2, 8, 15, 30, 500'000'000);
  TempDir tmp;
  std::string appvar, docs, cache;
  std::unique_ptr<persistence::Store> db;
  std::shared_ptr<tenant::Scope> scope;
  std::vector<domain::ApplicationInstance> instances;
  std::unique_ptr<Service> engine;
};

}  // namespace enginetest
}  // namespace backup
