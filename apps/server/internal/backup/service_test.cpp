// The backup engine's service side: construction in both modes, job
// creation and its checks, the standalone queue, scope checks, snapshot
// queries, folder time stamps and ids.
#include "backup/service.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "backup/engine_fixture_test.h"
#include "backup/errors.h"
#include "probe/scope.h"

namespace backup {
namespace {

using namespace enginetest;

// The instant is 08:15:30.5 UTC, so Shanghai at +8 gives 16-15-30.500 and Buenos Aires at -3 gives
// 05-15-30.500. The last check crosses a year end: 16:00 UTC on 31 December is already midnight of
// 1 January 2027 in Shanghai, so the date must come from the zone and not from UTC.
TEST(StorageTimestamp, RendersTheInstantInTheZone) {
  core::Time t = core::Time::Date(2026, 9, 2, 8, 15, 30, 500'000'000);
  struct Case {
    const char* zone;
    const char* want;
  };
  // The empty name and a name that cannot be loaded both render UTC but differ in the suffix: the
  // first ends in a bare "_", the second in "_UTC". The path-like name takes the second route, so
  // none of its dots or slashes reach the folder name.
  for (const Case& c : {
           Case{"Asia/Shanghai", "2026-09-02_16-15-30.500_Asia-Shanghai"},
           Case{"", "2026-09-02_08-15-30.500_"},
           Case{"UTC", "2026-09-02_08-15-30.500_UTC"},
           Case{"America/Argentina/Buenos_Aires", "2026-09-02_05-15-30.500_America-Argentina-Buenos-Aires"},
           Case{"Mars/Olympus_Mons", "2026-09-02_08-15-30.500_UTC"},
           Case{"../../etc/passwd", "2026-09-02_08-15-30.500_UTC"},
       }) {
    EXPECT_EQ(storageTimestamp(t, c.zone), c.want) << c.zone;
  }
  // Milliseconds are cut, not rounded; midnight is hour 00.
  EXPECT_EQ(storageTimestamp(core::Time::Date(2026, 12, 31, 16, 0, 0, 999'999'999), "Asia/Shanghai"),
            "2027-01-01_00-00-00.999_Asia-Shanghai");
}

TEST(RandomID, HasThePrefixAnd32HexDigits) {
  auto a = randomID("backup");
  auto b = randomID("backup");
  ASSERT_TRUE(a && b);
  // regex_match has to cover the whole id, so a longer tail or an upper-case digit fails too. 16
  // random bytes at two digits each make the 32.
  EXPECT_TRUE(std::regex_match(*a, std::regex("backup-[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own. The database,
// the temporary folder, the fixed "now" and the engine come from EngineTest.
class ServiceTest : public EngineTest {};

TEST_F(ServiceTest, NewRefusesWhatItCannotWorkWith) {
  // A regular file used as a parent folder makes creating "plain-file/jobs" fail whatever rights
  // the test runs with, which a folder with its permissions removed would not do for root.
  WriteFile(tmp / "plain-file", "x");
  struct Case {
    const char* name;
    bool withStore;
    std::function<void(EngineConfig&)> change;
    // An empty prefix matches any text, so the case without a documents folder asks only that New
    // fails and leaves the wording open.
    std::string want;  // text prefix
  };
  const std::vector<Case> cases = {
      {"no store", false, [](EngineConfig&) {}, "backup store and tenant identity are required"},
      {"blank tenant", true, [](EngineConfig& c) { c.TenantUID = " \t"; },
       "backup store and tenant identity are required"},
      {"cache root below a file", true, [&](EngineConfig& c) { c.CacheRoot = tmp / "plain-file/jobs"; },
       "create backup cache root: "},
      {"no documents folder", true, [&](EngineConfig& c) { c.DocumentRoot = tmp / "missing"; }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh config, so one case's change cannot cause the refusal expected
    // of the next.
    EngineConfig cfg = config();
    c.change(cfg);
    auto made = Service::New(c.withStore ? db.get() : nullptr, resolver(), cfg, scope);
    ASSERT_FALSE(made) << c.name;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
    // the message may hold system text that varies.
    EXPECT_EQ(made.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << made.error().Text();
  }
}

TEST_F(ServiceTest, NewAppliesTheDefaultsAndResolvesTheCacheRoot) {
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  struct Case {
    bool managed;
    int workers, queueSize;
    size_t wantWorkers, wantCapacity;
  };
  // Workers clamp to 1..2, so 5 becomes 2, while 0 and -1 become 1; queue sizes 0 and -4 fall back
  // to 16, while 3 and 1 are kept. The managed case expects no threads at all, yet still a
  // capacity of 16.
  for (const Case& c : {Case{true, 0, 0, 0, 16}, Case{false, 0, 0, 1, 16}, Case{false, 5, 3, 2, 3},
                        Case{false, -1, -4, 1, 16}, Case{false, 2, 1, 2, 1}}) {
    EngineConfig cfg = config();
    cfg.ManagedByQueue = c.managed;
    cfg.Workers = c.workers;
    cfg.QueueSize = c.queueSize;
    // The path goes through a symbolic link and a "." part, and its last folder does not exist
    // before the first round. New must create it and keep the resolved form.
    cfg.CacheRoot = tmp / "link/./jobs";
    auto made = Service::New(db.get(), resolver(), cfg, scope);
    ASSERT_TRUE(made) << errText(made);
    EXPECT_EQ(ServiceTestPeer::workers(**made), c.wantWorkers);
    EXPECT_EQ(ServiceTestPeer::queueCapacity(**made), c.wantCapacity);
    EXPECT_EQ(ServiceTestPeer::timeout(**made), std::chrono::hours(2));
    // The expected path is canonical as well, because the temporary folder may itself lie behind a
    // link.
    EXPECT_EQ(ServiceTestPeer::cacheRoot(**made), fs::canonical(tmp / "real").string() + "/jobs");
  }
  // The mask keeps just the nine permission bits, so a set-group-id bit inherited from the parent
  // folder does not matter. The cache folder must be open to its owner alone.
  EXPECT_EQ(fs::status(tmp / "real/jobs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A standalone queue lives in memory, so ids queued in an earlier process are gone. A job left
// QUEUED would never run, and as an open job it would block new ones for its instance; New
// therefore fails it. In managed mode the same job must survive.
TEST_F(ServiceTest, OnlyAStandaloneEngineFailsOpenJobs) {
  addInstance("notes", "deploy-1");
  startEngine();
  auto job = queueJob("deploy-1");
  // The engine that created the job goes first, so a changed status can come only from the engines
  // built below.
  engine.reset();

  auto managed = Service::New(db.get(), resolver(), config(), scope);
  ASSERT_TRUE(managed);
  EXPECT_EQ(storedJob(job.ID).Status, "QUEUED") << "the queue recovers its own jobs";

  EngineConfig cfg = config();
  cfg.ManagedByQueue = false;
  auto standalone = Service::New(db.get(), resolver(), cfg, scope);
  ASSERT_TRUE(standalone) << errText(standalone);
  // The job is read straight after New without waiting, so the open jobs must be failed before New
  // returns and not later by a worker.
  auto after = storedJob(job.ID);
  EXPECT_EQ(after.Status, "FAILED");
  EXPECT_FALSE(after.ErrorCode.empty());
}

TEST_F(ServiceTest, CreateJobTakesTheInstanceAndTheRequest) {
  addInstance("notes", "deploy-1", false);
  startEngine();
  JobRequest req;
  req.UserRole = "NORMAL";
  req.PlanID = "plan-1";
  req.BatchID = "batch-1";
  req.TaskID = "task-1";
  req.TriggerType = "scheduled";
  req.ScheduledAt = core::Time::Date(2026, 9, 2, 8, 0, 0);
  // The scope differs from the full manual one in each part except the empty list, so the
  // comparison of the stored scope below would show a part that was dropped or replaced by a
  // default.
  req.Scope = domain::BackupScope{"CUSTOM", {"docs"}, {}, 3, "docs only"};
  auto job = engine->CreateJob(ctx, "deploy-1", true, "subject-9", req);
  ASSERT_TRUE(job) << errText(job);
  EXPECT_TRUE(std::regex_match(job->ID, std::regex("backup-[0-9a-f]{32}")));
  EXPECT_EQ(job->Status, "QUEUED");
  // The application's id, name, version and the multi-instance flag are not in the request;
  // CreateJob takes them from the stored instance.
  EXPECT_EQ(job->AppID, "notes");
  EXPECT_EQ(job->ApplicationName, "App notes");
  EXPECT_EQ(job->ApplicationVersion, "2.1");
  EXPECT_FALSE(job->MultiInstance);
  EXPECT_TRUE(job->SharedRiskAccepted);
  EXPECT_EQ(job->CreatedAt, now);

  // Reading the job back shows that the request's values reached the database and not just the
  // returned object.
  auto stored = engine->Job(ctx, job->ID);
  ASSERT_TRUE(stored) << errText(stored);
  EXPECT_EQ(stored->TenantUID, kTenant);
  EXPECT_EQ(stored->OIDCSubject, "subject-9");
  EXPECT_EQ(stored->UserRole, "NORMAL");
  EXPECT_EQ(stored->PlanID, "plan-1");
  EXPECT_EQ(stored->BatchID, "batch-1");
  EXPECT_EQ(stored->TaskID, "task-1");
  EXPECT_EQ(stored->TriggerType, "scheduled");
  EXPECT_EQ(stored->Scope, req.Scope);
  EXPECT_EQ(stored->ScheduledAt, req.ScheduledAt);
  EXPECT_TRUE(stored->ErrorCode.empty());
  EXPECT_TRUE(stored->SnapshotID.empty());
  EXPECT_FALSE(stored->StartedAt.has_value());
}

TEST_F(ServiceTest, CreateJobRefusals) {
  addInstance("notes", "deploy-1");
  addInstance("empty", "deploy-2", true, std::string(domain::kCapabilityNoData));
  addInstance("shared", "deploy-3", false, std::string(domain::kCapabilityBackupableSharedWarning));
  startEngine();
  // This job stays QUEUED, which keeps deploy-1 occupied for the conflict check that follows.
  queueJob("deploy-1");

  auto second = engine->CreateJob(ctx, "deploy-1", false, "s", JobRequest{});
  EXPECT_TRUE(core::Is(second.err(), persistence::ErrConflictingRecord)) << errText(second);
  auto noData = engine->CreateJob(ctx, "deploy-2", false, "s", JobRequest{});
  // The refusal for missing data carries a job error code of its own, while the conflict and the
  // unknown instance are recognised by the store's error values.
  EXPECT_EQ(Code(noData.err()), "INSTANCE_NOT_BACKUPABLE");
  EXPECT_EQ(errText(noData), "INSTANCE_NOT_BACKUPABLE: instance is not backupable");
  auto missing = engine->CreateJob(ctx, "deploy-9", false, "s", JobRequest{});
  EXPECT_TRUE(core::Is(missing.err(), persistence::ErrRecordNotFound)) << errText(missing);
  auto shared = engine->CreateJob(ctx, "deploy-3", false, "s", JobRequest{});
  EXPECT_TRUE(shared) << "the shared-risk flag is not checked here: " << errText(shared);
}

TEST_F(ServiceTest, UnboundScopeFindsNothing) {
  addInstance("notes", "deploy-1");
  startEngine();
  auto job = queueJob("deploy-1");
  // New accepts the unbound scope because the configured tenant is present. The engine still works
  // by the shared scope and does not fall back to the configured tenant, so its lookups find
  // nothing until the scope is bound.
  auto unbound = std::make_shared<tenant::Scope>();
  auto made = Service::New(db.get(), resolver(), config(), unbound);
  ASSERT_TRUE(made) << errText(made);
  Service& other = **made;
  EXPECT_TRUE(core::Is(other.Job(ctx, job.ID).err(), persistence::ErrRecordNotFound));
  EXPECT_TRUE(core::Is(other.CreateJob(ctx, "deploy-1", false, "s", {}).err(), persistence::ErrRecordNotFound));
  EXPECT_TRUE(core::Is(other.ExecuteJob(ctx, job.ID), persistence::ErrRecordNotFound));
  EXPECT_EQ(storedJob(job.ID).Status, "QUEUED") << "nothing is recorded";

  // A run that got this far without a tenant stops at the storage lookup.
  auto running = job;
  // ExecuteJob would already stop at the job lookup, so a RUNNING copy is handed directly to
  // execute to reach the later tenant check. The stored job is not changed by this.
  running.Status = "RUNNING";
  running.StartedAt = now;
  core::Error err = ServiceTestPeer::execute(other, ctx, running);
  EXPECT_EQ(errText(err), "backup storage tenant is not bound");
  // An error that carries no job code of its own is reported as BACKUP_FAILED.
  EXPECT_EQ(Code(err), "BACKUP_FAILED");
}

TEST_F(ServiceTest, StartManualInManagedModeOnlyCreates) {
  addInstance("notes", "deploy-1");
  startEngine();
  auto job = engine->StartManual(ctx, "deploy-1", false, "subject-1", "ADMIN");
  ASSERT_TRUE(job) << errText(job);
  auto stored = storedJob(job->ID);
  EXPECT_EQ(stored.Status, "QUEUED");
  EXPECT_EQ(stored.TriggerType, "manual");
  EXPECT_EQ(stored.Scope, (domain::BackupScope{"FULL", {}, {}, 1, ""}));
  // StartManual cuts the scheduled time to whole seconds, so the comparison has to cut the clock's
  // value in the same way.
  EXPECT_EQ(stored.ScheduledAt, now.TruncateToSecond());
  EXPECT_TRUE(stored.PlanID.empty() && stored.BatchID.empty() && stored.TaskID.empty());
}

// With one worker and one queue place the order is fixed: the first job occupies the worker, the
// second fills the place and the third finds no room. Both promises are needed to hold that state
// while the test looks at it.
TEST_F(ServiceTest, StandaloneQueueRunsJobsAndRefusesWhenFull) {
  for (const char* n : {"1", "2", "3"}) {
    addInstance(std::string("app") + n, std::string("deploy-") + n);
    WriteFile(dataDir(std::string("app") + n) + "/file.txt", "data");
  }
  EngineConfig cfg = config();
  cfg.ManagedByQueue = false;
  cfg.Workers = 1;
  cfg.QueueSize = 1;
  startEngine(cfg);

  // The one worker holds the first job until released.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  ArchiveWriter real = ServiceTestPeer::writer(*engine);
  // The writer is replaced before any job is queued, since the worker reads it without a lock. The
  // wrapper keeps its own copy of the real writer, so the jobs still produce real archives.
  ServiceTestPeer::setWriter(*engine, [&, real](core::Context c, const storage::Store& s, const std::string& p,
                                                const std::string& a, const std::string& w,
                                                const probe::ProbePlan& plan, const manifest& m) {
    // Only the first call blocks. A second set_value on the same promise would throw, so later
    // calls must go straight to the real writer.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return real(c, s, p, a, w, plan, m);
  });

  auto first = engine->StartManual(ctx, "deploy-1", false, "s", "ADMIN");
  ASSERT_TRUE(first) << errText(first);
  // Without this wait the first id might still sit in the queue, and the second job would be
  // refused instead of the third.
  entered.get_future().wait();
  auto second = engine->StartManual(ctx, "deploy-2", false, "s", "ADMIN");
  ASSERT_TRUE(second) << "one id fits the queue: " << errText(second);
  auto third = engine->StartManual(ctx, "deploy-3", false, "s", "ADMIN");
  ASSERT_FALSE(third);
  EXPECT_EQ(errText(third), "BACKUP_QUEUE_FULL: manual backup queue is full");

  // The failed StartManual returns no job, so the id has to be looked up by instance.
  std::string refusedID;
  ASSERT_EQ(errText(db->WithConn(ctx, [&](persistence::Conn& c) {
              return c.QueryRow("SELECT id FROM backup_jobs WHERE deploy_id = ?", {"deploy-3"},
                                [&](const persistence::Row& r) { refusedID = r.Text(0); });
            })),
            "");
  auto refused = storedJob(refusedID);
  // The job is stored before its id is pushed, so a refusal has to close it as FAILED; left
  // QUEUED, it would block the instance's next backup.
  EXPECT_EQ(refused.Status, "FAILED");
  EXPECT_EQ(refused.ErrorCode, "BACKUP_QUEUE_FULL");

  release.set_value();
  // Wait for the outcome the worker records (no time is asserted).
  for (int i = 0; i < 6000; ++i) {
    // The single worker takes the jobs in order, so success of the second means the first has
    // ended too. The loop gives up after 6000 pauses of 10 ms, about a minute, and the checks
    // below then fail.
    if (storedJob(second->ID).Status == "SUCCEEDED") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(storedJob(first->ID).Status, "SUCCEEDED");
  EXPECT_EQ(storedJob(second->ID).Status, "SUCCEEDED");
}

TEST_F(ServiceTest, ExecuteJobRunsOnlyAQueuedJob) {
  addInstance("notes", "deploy-1");
  WriteFile(dataDir("notes") + "/a.txt", "a");
  startEngine();
  auto job = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  auto done = storedJob(job.ID);
  ASSERT_EQ(done.Status, "SUCCEEDED");

  // A core::Error is true when it holds a failure, the reverse of a Result, so this line expects a
  // refusal.
  EXPECT_TRUE(engine->ExecuteJob(ctx, job.ID)) << "a finished job does not start again";
  auto after = storedJob(job.ID);
  EXPECT_EQ(after.Status, "SUCCEEDED");
  EXPECT_EQ(after.SnapshotID, done.SnapshotID);
  EXPECT_TRUE(after.ErrorCode.empty()) << "a refused start records nothing";
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 1u);
}

TEST_F(ServiceTest, ValidateScope) {
  addInstance("notes", "deploy-1");
  WriteFile(dataDir("notes") + "/notes.txt", "text");
  fs::create_directories(dataDir("notes") + "/docs");
  WriteFile(dataDir("notes") + "/docs/a.txt", "a");
  startEngine();

  // A full scope and a default-made one pass even for an instance that does not exist, because
  // they name nothing to compare with its data. A custom scope needs the instance, so the same id
  // then gives ErrRecordNotFound.
  EXPECT_EQ(errText(engine->ValidateScope(ctx, "deploy-gone", domain::BackupScope{"FULL", {}, {}, 1, ""})), "");
  EXPECT_EQ(errText(engine->ValidateScope(ctx, "deploy-gone", domain::BackupScope{})), "");
  EXPECT_TRUE(core::Is(engine->ValidateScope(ctx, "deploy-gone", domain::BackupScope{"CUSTOM", {"docs"}, {}, 1, ""}),
                       persistence::ErrRecordNotFound));
  EXPECT_EQ(errText(engine->ValidateScope(ctx, "deploy-1", domain::BackupScope{"CUSTOM", {"docs"}, {}, 1, ""})), "");
  core::Error missing = engine->ValidateScope(ctx, "deploy-1", domain::BackupScope{"CUSTOM", {"gone"}, {}, 1, ""});
  // The typed error names the path that no longer fits, so a caller can tell a stale scope from a
  // step that failed.
  ASSERT_NE(core::As<probe::ScopeValidationError>(missing), nullptr) << errText(missing);
  EXPECT_EQ(core::As<probe::ScopeValidationError>(missing)->Path, "gone");
  EXPECT_NE(core::As<probe::ScopeValidationError>(
                engine->ValidateScope(ctx, "deploy-1", domain::BackupScope{"CORE", {}, {}, 1, ""})),
            nullptr);
}

TEST_F(ServiceTest, ScopeCatalogListsTheInstanceData) {
  addInstance("notes", "deploy-1");
  fs::create_directories(dataDir("notes") + "/docs");
  WriteFile(dataDir("notes") + "/docs/a.txt", "a");
  startEngine();
  // A limit of 0 does not mean an empty page: both entries come back, the folder before the file
  // inside it.
  auto page = engine->ScopeCatalog(ctx, "deploy-1", "", "", 0);
  ASSERT_TRUE(page) << errText(page);
  ASSERT_TRUE(page->Items.has_value());
  std::vector<std::string> paths;
  for (const auto& e : *page->Items) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/a.txt"}));
  EXPECT_TRUE(core::Is(engine->ScopeCatalog(ctx, "deploy-9", "", "", 0).err(), persistence::ErrRecordNotFound));
}

TEST_F(ServiceTest, SnapshotQueriesAndVerify) {
  addInstance("notes", "deploy-1");
  WriteFile(dataDir("notes") + "/notes.txt", repeated("line\n", 10000));
  startEngine();
  auto job = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  std::string snapID = storedJob(job.ID).SnapshotID;

  auto snap = engine->Snapshot(ctx, snapID);
  ASSERT_TRUE(snap) << errText(snap);
  EXPECT_EQ(snap->StorageStatus, "AVAILABLE");
  auto page = engine->SnapshotsPage(ctx, "", 10);
  ASSERT_TRUE(page) << errText(page);
  ASSERT_EQ(page->Items->size(), 1u);
  EXPECT_EQ((*page->Items)[0].StorageStatus, "AVAILABLE");
  EXPECT_TRUE(core::Is(engine->Snapshot(ctx, "snapshot-none").err(), persistence::ErrRecordNotFound));

  auto verified = engine->Verify(ctx, snapID);
  ASSERT_TRUE(verified) << errText(verified);
  EXPECT_EQ(verified->VerificationStatus, "VERIFIED");
  EXPECT_EQ(verified->VerifiedAt, now);

  // Damage the archive: verification fails and is recorded.
  std::string archive = storageBase() + "/" + snap->StoragePath + "/snapshot.zip";
  std::string bytes = ReadFile(archive);
  // Flipping one bit in the middle keeps the archive's size, so verification has to look at the
  // content to notice the damage.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  WriteFile(archive, bytes);
  auto failed = engine->Verify(ctx, snapID);
  EXPECT_EQ(Code(failed.err()), "SNAPSHOT_VERIFICATION_FAILED");
  // Verify returned just an error, so the recorded outcome is read from the store directly.
  auto after = db->Snapshot(ctx, kTenant, snapID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->VerificationStatus, "FAILED");

  fs::remove_all(storageBase() + "/" + snap->StoragePath);
  // The record outlives its folder. The storage status is worked out at each query, so it turns
  // from AVAILABLE to MISSING without any update of the record.
  EXPECT_EQ(engine->Snapshot(ctx, snapID)->StorageStatus, "MISSING");
}

}  // namespace
}  // namespace backup
