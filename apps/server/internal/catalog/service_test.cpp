/*
 * Runs whole syncs through Service over real files and a real store, then reads back the instances
 * and the sync status. A test lays out data folders, gives the catalog a list or a failure, syncs
 * and compares what was stored. Holding the scripted catalog keeps a sync in progress while other
 * starts are tried, and SQL triggers make chosen store writes fail. The fixture's now_ serves as
 * the service's clock, so recorded times can be compared exactly.
 */
#include "catalog/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/sync_fixture.h"
#include "persistence/conventions.h"
#include "platform/catalog.h"

namespace catalog {
namespace {

using testing::App;
using testing::kOwnAppID;
using testing::kTenant;
using testing::scriptedCatalog;
using testing::SyncTest;

// A start's result as text, readable in a failure message.
std::string outcome(const core::Result<bool>& r) {
  // A failed Result has no bool to read, so the error is handled before the value.
  if (!r) return "error: " + r.error().Text();
  return *r ? "started" : "not started";
}

// The fixture file's form of an application.
nlohmann::json fixtureEntry(const platform::Application& app) {
  return {{"appid", app.AppID},         {"name", app.Name},         {"version", app.Version}, {"icon", app.Icon},
          {"deploy_id", app.DeployID},  {"owner_uid", app.OwnerUID}, {"multi_instance", app.MultiInstance}};
}

// Gives one catalog entry to each outcome of resolving and probing. Of the twelve entries nine are
// stored; the one without a deploy ID, the one without an owner and the backup application itself
// are left out.
TEST_F(SyncTest, RecordsEachInstanceFromFixtureCatalogAndDataFolders) {
  WriteFile("com.example.notes/readme.txt", "hello");
  MakeSQLite("com.example.notes/data/app.db");
  // The link inside the folder is neither followed nor counted as a file: it becomes the single
  // skipped entry of notes-1.
  std::filesystem::create_symlink("readme.txt", Path("com.example.notes/shortcut"));
  WriteFile("com.example.wiki/page.md", "abc");
  MakeDir("com.example.shop/mysql");
  WriteFile("com.example.shop/ibdata1", "1234");
  MakeDir("com.example.empty");
  MakeDir("elsewhere");
  // Here the application's folder is itself a link. Its target exists, yet the instance must end
  // as permission denied and not be walked.
  std::filesystem::create_directory_symlink(Path("elsewhere"), Path("com.example.linked"));
  // A plain file in place of the folder gives SOURCE_INSTANCE_NOT_FOUND, whereas
  // com.example.missing, with nothing at its path, gives SOURCE_PROJECTION_UNAVAILABLE.
  WriteFile("com.example.file", "not a directory");
  WriteFile("com.example.photos/a.jpg", "jpg");
  // This application has data, so its absence from the result can only come from its empty deploy
  // ID.
  WriteFile("com.example.nodeploy/x", "x");
  WriteFile("cloud.vorrel.app.backup/x", "x");

  nlohmann::json entries = nlohmann::json::array();
  for (const auto& app : {
           App("com.example.notes", "notes-1"),
           App("com.example.wiki", "wiki-1", "other-user", false),
           App("com.example.shop", "shop-1"),
           App("com.example.empty", "empty-1"),
           App("com.example.linked", "linked-1"),
           App("com.example.missing", "missing-1"),
           App("com.example.file", "file-1"),
           App("com.example.photos", "photos-1"),
           App("com.example.photos", "photos-2"),
           App("com.example.nodeploy", ""),
           App("com.example.ownerless", "ownerless-1", ""),
           App(kOwnAppID, "backup-1"),
       }) {
    entries.push_back(fixtureEntry(app));
  }
  const std::string fixturePath = tmp_.Join("applications.json");
  // The temporary stream is closed at the end of this statement, so the JSON is on disk before the
  // catalog is built.
  std::ofstream(fixturePath) << nlohmann::json{{"applications", entries}}.dump();
  platform::FixtureCatalog fixture(fixturePath);
  Service svc = NewService(fixture);
  SyncNow(svc);

  domain::SyncStatus status = Status();
  EXPECT_EQ(status.State, "SUCCEEDED");
  EXPECT_EQ(status.ErrorCode, "");
  EXPECT_EQ(status.StartedAt, now_);
  EXPECT_EQ(status.FinishedAt, now_);

  // The database's size is measured, not assumed; notes-1 then totals the 5 bytes of "hello" plus
  // this size.
  const int64_t dbSize = SizeOf("com.example.notes/data/app.db");
  struct Want {
    const char* deployID;
    const char* capability;
    const char* code;
    bool probed;  // resolved and walked: read-only mode and probe instant set
    int64_t files, sqlite, skipped, bytes;
    std::vector<domain::DatabaseFinding> findings;
  };
  // A database file counts in files as well as in sqlite, so readme.txt and app.db make 2 and 1.
  // For shop-1 the mysql directory is a finding but not a file, which leaves one file of 4 bytes.
  // Both photos entries share an application ID, so neither is probed although the folder exists.
  const Want wants[] = {
      {"notes-1", "BACKUPABLE", "", true, 2, 1, 1, 5 + dbSize,
       {{"sqlite", "data/app.db", true, "SQLite format 3 header"}}},
      {"wiki-1", "BACKUPABLE_SHARED_WARNING", "", true, 1, 0, 0, 3, {}},
      {"shop-1", "UNSUPPORTED_DATABASE", "", true, 1, 0, 0, 4,
       {{"mysql", "ibdata1", false, "service database signature"},
        {"mysql", "mysql", false, "service database directory"}}},
      {"empty-1", "NO_DATA", "", true, 0, 0, 0, 0, {}},
      {"linked-1", "SYSTEM_UNSUPPORTED", "SOURCE_PERMISSION_DENIED", false, 0, 0, 0, 0, {}},
      {"missing-1", "SYSTEM_UNSUPPORTED", "SOURCE_PROJECTION_UNAVAILABLE", false, 0, 0, 0, 0, {}},
      {"file-1", "SOURCE_INSTANCE_NOT_FOUND", "SOURCE_INSTANCE_NOT_FOUND", false, 0, 0, 0, 0, {}},
      {"photos-1", "SOURCE_MAPPING_AMBIGUOUS", "SOURCE_MAPPING_AMBIGUOUS", false, 0, 0, 0, 0, {}},
      {"photos-2", "SOURCE_MAPPING_AMBIGUOUS", "SOURCE_MAPPING_AMBIGUOUS", false, 0, 0, 0, 0, {}},
  };
  auto got = Instances();
  // The loop below looks up expected rows only; this size check is what catches a row that should
  // not have been stored.
  EXPECT_EQ(got.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.deployID);
    auto it = got.find(w.deployID);
    ASSERT_NE(it, got.end());
    const domain::ApplicationInstance& inst = it->second;
    EXPECT_EQ(inst.TenantUID, kTenant);
    EXPECT_EQ(inst.Name, "Name of " + inst.AppID);
    EXPECT_EQ(inst.Version, "1.0");
    EXPECT_EQ(inst.Icon, "https://icons.example/" + inst.AppID + ".png");
    EXPECT_EQ(inst.MultiInstance, std::string(w.deployID) != "wiki-1");
    EXPECT_EQ(inst.CapabilityStatus, w.capability);
    EXPECT_EQ(inst.ProbeErrorCode, w.code);
    // An instance that was not probed keeps an empty mode and no probe time, but its LastSyncedAt
    // is set like that of the others.
    EXPECT_EQ(inst.ReadOnlyMode, w.probed ? "service-enforced" : "");
    EXPECT_EQ(inst.LastProbedAt, w.probed ? std::optional<core::Time>(now_) : std::nullopt);
    EXPECT_EQ(inst.LastSyncedAt, now_);
    EXPECT_EQ(inst.FileCount, w.files);
    EXPECT_EQ(inst.SQLiteCount, w.sqlite);
    EXPECT_EQ(inst.SkippedCount, w.skipped);
    EXPECT_EQ(inst.TotalBytes, w.bytes);
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(inst.DatabaseFindings.size(), w.findings.size());
    for (size_t i = 0; i < w.findings.size(); ++i) {
      EXPECT_EQ(inst.DatabaseFindings[i].Type, w.findings[i].Type);
      EXPECT_EQ(inst.DatabaseFindings[i].Path, w.findings[i].Path);
      EXPECT_EQ(inst.DatabaseFindings[i].Supported, w.findings[i].Supported);
      EXPECT_EQ(inst.DatabaseFindings[i].Reason, w.findings[i].Reason);
    }
  }
}

// Entries are filtered before application IDs are counted. Of the pair entries only pair-1 has an
// owner, so it is unique and gets probed; two of the three photos entries remain, so both are
// ambiguous.
TEST_F(SyncTest, OnlyEligibleEntriesAreStoredAndOnlyTheyCountForAmbiguity) {
  WriteFile("com.example.pair/a", "a");
  WriteFile("com.example.photos/a", "a");
  WriteFile("com.example.notes/a", "a");
  scriptedCatalog provider;
  // A first sync stores notes-1, so that the second has to retire an existing row and not merely
  // refrain from adding one.
  provider.Set({App("com.example.notes", "notes-1")});
  Service svc = NewService(provider);
  SyncNow(svc);
  ASSERT_EQ(Instances().count("notes-1"), 1u);

  provider.Set({
      App("com.example.photos", "photos-1"),
      App("com.example.photos", "photos-2", "other-user"),
      App("com.example.photos", "photos-3", ""),  // no owner: dropped, not counted
      App("com.example.pair", "pair-1"),
      App("com.example.pair", "pair-2", ""),
      App("com.example.notes", "notes-1", ""),  // was stored; now without owner
      App("com.example.nodeploy", ""),
      App(kOwnAppID, "backup-1"),
      App("", "blank-1"),
  });
  SyncNow(svc);
  // One list call per sync, each with the service's tenant and, below, the backup application's
  // own ID.
  EXPECT_EQ(provider.Tenants(), (std::vector<std::string>{kTenant, kTenant}));
  EXPECT_EQ(provider.OwnAppIDs(), (std::vector<std::string>{kOwnAppID, kOwnAppID}));

  auto got = Instances();
  std::vector<std::string> deployIDs;
  for (const auto& [id, inst] : got) deployIDs.push_back(id);
  EXPECT_EQ(deployIDs, (std::vector<std::string>{"pair-1", "photos-1", "photos-2"}));
  EXPECT_EQ(got["photos-1"].CapabilityStatus, "SOURCE_MAPPING_AMBIGUOUS");
  EXPECT_EQ(got["photos-2"].ProbeErrorCode, "SOURCE_MAPPING_AMBIGUOUS");
  EXPECT_EQ(got["pair-1"].CapabilityStatus, "BACKUPABLE");
  EXPECT_EQ(got["pair-1"].FileCount, 1);

  // A row that became inactive reads like one that never existed, because this lookup sees active
  // instances only.
  auto gone = store_->Instance(core::Background(), kTenant, "notes-1");
  EXPECT_TRUE(core::Is(gone.err(), persistence::ErrRecordNotFound)) << gone.err().Text();
}

// An empty list is a valid answer and retires the tenant's rows, in contrast to a failed list,
// which must leave them alone.
TEST_F(SyncTest, EmptyListSucceedsAndLeavesEveryInstanceInactive) {
  WriteFile("com.example.notes/a", "a");
  scriptedCatalog provider;
  // com.example.wiki has no folder, yet two rows are expected: a failed probe is recorded in the
  // instance and does not remove it.
  provider.Set({App("com.example.notes", "notes-1"), App("com.example.wiki", "wiki-1")});
  Service svc = NewService(provider);
  SyncNow(svc);
  ASSERT_EQ(Instances().size(), 2u);

  provider.Set({});
  SyncNow(svc);
  EXPECT_EQ(Status().State, "SUCCEEDED");
  EXPECT_TRUE(Instances().empty());
}

// Each round syncs a good list, breaks the catalog, syncs again and then recovers. The rounds
// share the store and the provider, so the good list is set anew each time.
TEST_F(SyncTest, FailedListEndsFailedAndKeepsPreviousInstances) {
  WriteFile("com.example.notes/a", "a");
  const std::string fixturePath = tmp_.Join("applications.json");
  struct Case {
    const char* name;
    // Called between the two syncs, so there are already stored rows to lose when the list fails.
    std::function<void()> breakCatalog;
  };
  scriptedCatalog provider;
  platform::FixtureCatalog fixture(fixturePath);
  const Case cases[] = {
      {"platform error", [&] { provider.SetAnswer([] { return core::New("gateway unavailable"); }); }},
      {"catalog throws",
       [&] {
         provider.SetAnswer([]() -> core::Result<std::vector<platform::Application>> {
           // The sync thread's outer catch only logs, so the FAILED state expected below has to be
           // stored before an exception gets that far.
           throw std::runtime_error("catalog exploded");
         });
       }},
      {"fixture file removed",
       [&] {
         // remove returns false and does not throw when nothing is there, so the case does not
         // depend on an earlier file.
         std::filesystem::remove(fixturePath);
         provider.SetAnswer([&] { return fixture.List(core::Background(), kTenant, kOwnAppID); });
       }},
      {"fixture file not JSON",
       [&] {
         std::ofstream(fixturePath) << "{not json";
         provider.SetAnswer([&] { return fixture.List(core::Background(), kTenant, kOwnAppID); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc = NewService(provider);
    provider.Set({App("com.example.notes", "notes-1"), App("com.example.wiki", "wiki-1")});
    now_ = core::Time::Unix(1767225600);
    SyncNow(svc);
    auto before = Instances();
    ASSERT_EQ(before.size(), 2u);

    c.breakCatalog();
    // Moving the clock by 60 seconds tells the two syncs apart: the status must carry the new
    // time, while the kept rows still show the old LastSyncedAt.
    now_ = now_.AddSeconds(60);
    SyncNow(svc);
    domain::SyncStatus status = Status();
    EXPECT_EQ(status.State, "FAILED");
    EXPECT_EQ(status.ErrorCode, "APPLICATION_CATALOG_UNAVAILABLE");
    EXPECT_EQ(status.FinishedAt, now_);
    auto after = Instances();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [id, inst] : before) {
      EXPECT_EQ(after[id].CapabilityStatus, inst.CapabilityStatus) << id;
      EXPECT_EQ(after[id].LastSyncedAt, inst.LastSyncedAt) << id;
    }
    // However the list failed, the tenant may sync again.
    provider.Set({});
    SyncNow(svc);
    EXPECT_EQ(Status().State, "SUCCEEDED");
  }
}

TEST_F(SyncTest, FailedReplaceEndsFailedAndKeepsPreviousInstances) {
  WriteFile("com.example.notes/a", "a");
  scriptedCatalog provider;
  provider.Set({App("com.example.notes", "notes-1")});
  Service svc = NewService(provider);
  SyncNow(svc);
  ASSERT_EQ(Instances().size(), 1u);

  // Every refresh first marks the tenant's rows inactive; refuse that.
  testutil::ExecSQL(DBPath(),
          "CREATE TRIGGER refuse_refresh BEFORE UPDATE ON application_instances "
          "BEGIN SELECT RAISE(ABORT, 'refresh refused'); END;");
  // The new list names a different application. Finding notes-1 alone afterwards shows that the
  // refresh took effect in neither direction: nothing was retired and nothing added.
  provider.Set({App("com.example.wiki", "wiki-1")});
  SyncNow(svc);
  domain::SyncStatus status = Status();
  EXPECT_EQ(status.State, "FAILED");
  EXPECT_EQ(status.ErrorCode, "CONTROL_DATABASE_WRITE_FAILED");
  auto got = Instances();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "notes-1");
}

// The trigger lets writes of RUNNING pass and refuses any other state, so the start succeeds and
// just the final status is lost.
TEST_F(SyncTest, FailedFinishLeavesRunningStoredButLetsTheNextSyncStart) {
  scriptedCatalog provider;
  Service svc = NewService(provider);
  testutil::ExecSQL(DBPath(),
          "CREATE TRIGGER refuse_finish BEFORE UPDATE ON catalog_syncs WHEN NEW.state <> 'RUNNING' "
          "BEGIN SELECT RAISE(ABORT, 'finish refused'); END;");
  SyncNow(svc);
  EXPECT_EQ(Status().State, "RUNNING");

  testutil::ExecSQL(DBPath(), "DROP TRIGGER refuse_finish;");
  // A start is decided by the coordinator's map in memory, not by the stored state. The tenant was
  // removed from that map when the sync thread ended, so the stale RUNNING does not block it.
  SyncNow(svc);
  EXPECT_EQ(Status().State, "SUCCEEDED");
  EXPECT_EQ(provider.Calls(), 2);
}

// The start operations in each situation of the coordinator. "marked" tells
// whether the tenant's first sync counts as started afterwards; "syncs" how
// many syncs ran.
TEST_F(SyncTest, StartOperationsFollowTheCoordinatorTable) {
  enum Situation { firstCall, keyMarked, syncRunning, startFails };
  enum Op { startSync, startInitial };
  struct Case {
    const char* name;
    Situation situation;
    Op op;
    bool started;
    bool failed;
    bool marked;
    int syncs;
  };
  // A plain start ignores the first-sync mark and does not set it, hence 2 syncs for "key marked,
  // sync" and no mark for "running, sync". An initial start during a running sync starts nothing
  // but still sets the mark.
  const Case cases[] = {
      {"first call, sync", firstCall, startSync, true, false, false, 1},
      {"first call, initial", firstCall, startInitial, true, false, true, 1},
      {"key marked, sync", keyMarked, startSync, true, false, true, 2},
      {"key marked, initial", keyMarked, startInitial, false, false, true, 1},
      {"running, sync", syncRunning, startSync, false, false, false, 1},
      {"running, initial", syncRunning, startInitial, false, false, true, 1},
      {"start fails, sync", startFails, startSync, false, true, false, 0},
      {"start fails, initial", startFails, startInitial, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so a tenant of its own keeps each case free of the sync
    // state left by earlier ones.
    const std::string tenant = std::string("tenant-") + c.name;
    // Declared before the service so that it is destroyed after it: the service's last copy joins
    // its sync threads, and those still use the provider.
    scriptedCatalog provider;
    // The original service is a temporary and goes at once; the copy keeps the shared coordinator
    // alive.
    Service svc = NewService(provider).WithTenant(tenant);
    switch (c.situation) {
      case firstCall:
        break;
      case keyMarked:
        ASSERT_EQ(outcome(svc.StartInitialSyncWithStatus(core::Background())), "started");
        svc.Wait();
        break;
      case syncRunning:
        // Hold comes before the start, so the sync cannot finish before the operation under test
        // has seen it running.
        provider.Hold();
        ASSERT_EQ(outcome(svc.StartSyncWithStatus(core::Background())), "started");
        provider.AwaitCalls(1);
        break;
      case startFails:
        // The tenant has no row yet, so its start has to insert one, and refusing the insert makes
        // StartSync fail.
        testutil::ExecSQL(DBPath(),
                "CREATE TRIGGER refuse_start BEFORE INSERT ON catalog_syncs "
                "BEGIN SELECT RAISE(ABORT, 'start refused'); END;");
        break;
    }

    auto got = c.op == startSync ? svc.StartSyncWithStatus(core::Background())
                                 : svc.StartInitialSyncWithStatus(core::Background());
    EXPECT_EQ(!got.has_value(), c.failed) << outcome(got);
    if (got) {
      EXPECT_EQ(*got, c.started);
    }
    if (c.failed) {
      // A failed start must leave no trace in the store, so the tenant still reads as one that has
      // not synced.
      EXPECT_EQ(Status(tenant).State, "IDLE");
    }

    // Release has to precede Wait, which would otherwise block on a sync still held in its catalog
    // call.
    provider.Release();
    svc.Wait();
    // Dropped here because the start further down must be able to write its state.
    if (c.situation == startFails) testutil::ExecSQL(DBPath(), "DROP TRIGGER refuse_start;");
    // Counted before the next start, which may add a call of its own.
    EXPECT_EQ(provider.Calls(), c.syncs);
    // The mark cannot be read directly, so one more initial start reveals it: it starts a sync
    // exactly when the tenant was not marked. After a failed initial start it must start, as the
    // mark was taken back.
    auto initial = svc.StartInitialSyncWithStatus(core::Background());
    ASSERT_TRUE(initial) << initial.error().Text();
    EXPECT_EQ(*initial, !c.marked);
    svc.Wait();
  }
}

TEST_F(SyncTest, OneSyncPerTenantAcrossCopiesAndTenantsRunSideBySide) {
  WriteFile("com.example.notes/a", "a");
  scriptedCatalog provider;
  provider.Set({App("com.example.notes", "notes-1", "tenant-2")});
  Service shared = NewService(provider);
  Service mine = shared.WithTenant(kTenant);
  Service other = shared.WithTenant("tenant-2");

  provider.Hold();
  ASSERT_EQ(outcome(mine.StartSyncWithStatus(core::Background())), "started");
  provider.AwaitCalls(1);
  // Another copy for the same tenant shares the coordinator.
  EXPECT_EQ(outcome(shared.WithTenant(kTenant).StartSyncWithStatus(core::Background())), "not started");
  // The service the copies were made from has the same tenant as mine, so it is refused as well.
  EXPECT_EQ(outcome(shared.StartSyncWithStatus(core::Background())), "not started");
  // Another tenant's sync starts while the first one runs.
  ASSERT_EQ(outcome(other.StartSyncWithStatus(core::Background())), "started");
  // The second call arrives while the first is still held, which shows that the two syncs overlap
  // and makes both RUNNING checks independent of timing.
  provider.AwaitCalls(2);
  EXPECT_EQ(Status(kTenant).State, "RUNNING");
  EXPECT_EQ(Status("tenant-2").State, "RUNNING");
  provider.Release();
  // Threads are kept in the common coordinator, so waiting on this copy also joins the syncs
  // started through the other two.
  shared.Wait();

  EXPECT_EQ(provider.Calls(), 2);
  EXPECT_EQ(Status(kTenant).State, "SUCCEEDED");
  EXPECT_EQ(Status("tenant-2").State, "SUCCEEDED");
  // Each copy records its own tenant's instances; the owner check is waived
  // for shared applications, so both see tenant-2's instance.
  EXPECT_EQ(Instances(kTenant)["notes-1"].TenantUID, kTenant);
  EXPECT_EQ(Instances("tenant-2")["notes-1"].CapabilityStatus, "BACKUPABLE");

  // After the sync ended a new one starts.
  EXPECT_EQ(outcome(mine.StartSyncWithStatus(core::Background())), "started");
  mine.Wait();
  EXPECT_EQ(provider.Calls(), 3);
}

TEST_F(SyncTest, SyncOutlivesTheCancelledRequestThatStartedIt) {
  WriteFile("com.example.notes/a", "abc");
  scriptedCatalog provider;
  provider.Set({App("com.example.notes", "notes-1")});
  Service svc = NewService(provider);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the start, so the sync would see a dead context from its first step if the
  // cancellation were passed on.
  cancel();
  ASSERT_EQ(outcome(svc.StartSyncWithStatus(ctx)), "started");
  svc.Wait();
  EXPECT_EQ(Status().State, "SUCCEEDED");
  // The byte count shows that the folder was really walked; a cancelled probe would be recorded as
  // PROBE_TIMEOUT even in a sync that succeeded.
  EXPECT_EQ(Instances()["notes-1"].TotalBytes, 3);
}

TEST_F(SyncTest, AnyWorkerCountProbesEveryInstance) {
  std::vector<platform::Application> apps;
  for (int i = 0; i < 12; ++i) {
    const std::string appID = "com.example.app" + std::to_string(i);
    // Application i holds one file of i bytes, so a result stored under the wrong instance shows
    // up as a wrong total. For i = 0 the file is empty but still a file, hence BACKUPABLE and not
    // NO_DATA.
    WriteFile(appID + "/file", std::string(i, 'x'));
    apps.push_back(App(appID, "deploy-" + std::to_string(i)));
  }
  scriptedCatalog provider;
  provider.Set(apps);
  // No worker at all would leave the feeder waiting for ever; one is used.
  for (int workers : {0, 1, 4, 16}) {
    SCOPED_TRACE(workers);
    Service svc = NewService(provider, workers);
    SyncNow(svc);
    auto got = Instances();
    // Later rounds sync the same deploy IDs into the same store, so the count stays at 12 only if
    // rows are refreshed and not added again.
    ASSERT_EQ(got.size(), apps.size());
    for (int i = 0; i < 12; ++i) {
      const auto& inst = got["deploy-" + std::to_string(i)];
      EXPECT_EQ(inst.TotalBytes, i);
      EXPECT_EQ(inst.CapabilityStatus, "BACKUPABLE");
    }
  }
}

}  // namespace
}  // namespace catalog
