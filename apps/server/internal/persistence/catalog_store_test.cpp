/*
 * Runs the store's application catalog against a real database: sync state, refresh, search,
 * filters, paging and cursors. Except for the sync test, each test fills the catalog through
 * ReplaceInstances and reads it back with ListInstances, Instance or InstancesForApp, sometimes
 * looking into the tables by SQL as well. Writing calls return an error that is false on success,
 * hence ASSERT_FALSE around them, while reading calls return a result that is true on success.
 * At(n) gives the fixed instants that are later compared, so refreshes within a test use rising
 * numbers.
 */
#include <gtest/gtest.h>

#include "persistence/cursor.h"
#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::Got;
using testing::SampleJob;
using testing::SampleSnapshot;

// Builds an instance owned by alice. ReplaceInstances refuses a list in which an instance's tenant
// differs from the tenant being refreshed, so a test for another tenant must overwrite TenantUID.
// Protection status and last backup are not set here: the store derives them from snapshots.
domain::ApplicationInstance Inst(const std::string& appID, const std::string& name, const std::string& deployID,
                                 const std::string& capability = "BACKUPABLE", bool multi = true) {
  domain::ApplicationInstance inst;
  inst.TenantUID = "alice";
  inst.AppID = appID;
  inst.Name = name;
  inst.Version = "1.0";
  inst.Icon = "https://icons/" + appID;
  inst.DeployID = deployID;
  inst.MultiInstance = multi;
  inst.CapabilityStatus = capability;
  inst.TotalBytes = 100;
  inst.FileCount = 3;
  inst.SQLiteCount = 1;
  inst.SkippedCount = 0;
  inst.LastProbedAt = At(5);
  return inst;
}

class CatalogStoreTest : public testing::StoreTest {
 protected:
  // Gives the deploy ids of a single page in the order listed, so comparisons check order as well
  // as content. No cursor is followed: with no limit in the filter, at most 50 ids come back. A
  // failed listing is reported here and then yields an empty list.
  std::vector<std::string> Deploys(const InstanceFilter& filter) {
    std::vector<std::string> out;
    auto page = store().ListInstances(ctx, "alice", filter);
    EXPECT_TRUE(page) << ErrText(page.err());
    if (page) {
      for (auto& inst : page->Items) out.push_back(inst.DeployID);
    }
    return out;
  }

  // A completed snapshot of the deploy id, captured at captured.
  void Snapshot(const std::string& deployID, int64_t captured, const std::string& retention = "ACTIVE") {
    // The capture time is part of the job name so that one deploy id can have several snapshots:
    // d3 at 200 and 300 gives backup-d3200 and backup-d3300.
    auto job = SampleJob("alice", "backup-" + deployID + std::to_string(captured), deployID);
    // The job is created, then started, and only then is its snapshot committed. A failed ASSERT
    // leaves only this helper; the calling test goes on and fails later at its own checks.
    ASSERT_FALSE(store().CreateBackupJob(ctx, job));
    ASSERT_FALSE(store().StartBackupJob(ctx, "alice", job.ID, At(0)));
    // The time passed is ten more than the capture. For captured = 300 it is 310, yet the filter
    // test expects LastBackupAt to be At(300), which tells the capture time apart from the later
    // one.
    auto s = SampleSnapshot(job, captured + 10);
    s.RetentionStatus = retention;
    ASSERT_FALSE(store().CommitSnapshot(ctx, s));
  }
};

TEST_F(CatalogStoreTest, SyncStateMovesFromIdleToRunningToFinished) {
  // A tenant that never synced still gets a status, not a record-not-found error.
  auto idle = store().SyncStatus(ctx, "alice");
  ASSERT_TRUE(idle) << ErrText(idle.err());
  EXPECT_EQ(idle->State, "IDLE");
  EXPECT_FALSE(idle->StartedAt);
  EXPECT_FALSE(idle->FinishedAt);

  ASSERT_FALSE(store().FinishSync(ctx, "alice", "SUCCEEDED", "", At(1)));
  EXPECT_EQ(Got(store().SyncStatus(ctx, "alice")).State, "IDLE") << "finishing without a start changes nothing";

  ASSERT_FALSE(store().StartSync(ctx, "alice", At(2)));
  auto running = store().SyncStatus(ctx, "alice");
  ASSERT_TRUE(running) << ErrText(running.err());
  EXPECT_EQ(running->State, "RUNNING");
  EXPECT_EQ(running->StartedAt, At(2));
  EXPECT_FALSE(running->FinishedAt);
  EXPECT_EQ(running->ErrorCode, "");

  // The start time is passed only to StartSync and the end time only to FinishSync, so each call
  // fills its own half of the status.
  ASSERT_FALSE(store().FinishSync(ctx, "alice", "FAILED", "APPLICATION_CATALOG_UNAVAILABLE", At(3)));
  auto failed = store().SyncStatus(ctx, "alice");
  ASSERT_TRUE(failed) << ErrText(failed.err());
  EXPECT_EQ(failed->State, "FAILED");
  EXPECT_EQ(failed->FinishedAt, At(3));
  EXPECT_EQ(failed->ErrorCode, "APPLICATION_CATALOG_UNAVAILABLE");

  // A new start must wipe the finish time and error code of the failed run; otherwise a running
  // sync would still show the old failure.
  ASSERT_FALSE(store().StartSync(ctx, "alice", At(4)));
  auto again = store().SyncStatus(ctx, "alice");
  ASSERT_TRUE(again) << ErrText(again.err());
  EXPECT_EQ(again->State, "RUNNING");
  EXPECT_EQ(again->StartedAt, At(4));
  EXPECT_FALSE(again->FinishedAt);
  EXPECT_EQ(again->ErrorCode, "");
  // The state is kept per tenant: alice is running while bob has not begun.
  EXPECT_EQ(Got(store().SyncStatus(ctx, "bob")).State, "IDLE");
}

TEST_F(CatalogStoreTest, RefreshReplacesTheCatalogAndKeepsInactiveRows) {
  auto a = Inst("app-a", "Alpha", "deploy-a");
  // The findings are handed over with z.db before a/ibdata1, the reverse of path order, so the
  // check below can tell sorting from insertion order.
  a.DatabaseFindings = {{"sqlite", "z.db", true, "SQLite format 3 header"}, {"mysql", "a/ibdata1", false, ""}};
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {a, Inst("app-b", "Beta", "deploy-b")}, At(10)));

  auto got = store().Instance(ctx, "alice", "deploy-a");
  ASSERT_TRUE(got) << ErrText(got.err());
  EXPECT_EQ(got->TenantUID, "alice");
  EXPECT_EQ(got->Name, "Alpha");
  EXPECT_EQ(got->Icon, "https://icons/app-a");
  EXPECT_EQ(got->LastSyncedAt, At(10));
  EXPECT_EQ(got->LastProbedAt, At(5));
  // With no snapshot of this deploy id the derived status is UNPROTECTED and there is no backup
  // time.
  EXPECT_EQ(got->ProtectionStatus, "UNPROTECTED");
  EXPECT_FALSE(got->LastBackupAt);
  ASSERT_EQ(got->DatabaseFindings.size(), 2u);
  EXPECT_EQ(got->DatabaseFindings[0].Path, "a/ibdata1") << "ordered by path";
  EXPECT_FALSE(got->DatabaseFindings[0].Supported);
  EXPECT_TRUE(got->DatabaseFindings[1].Supported);

  // Leaving app-a out of the new list hides it from every read used here, but its row stays with
  // active = 0 and its two findings stay too.
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {Inst("app-b", "Beta", "deploy-b")}, At(20)));
  EXPECT_TRUE(core::Is(store().Instance(ctx, "alice", "deploy-a").err(), ErrRecordNotFound));
  EXPECT_EQ(One("SELECT active FROM application_instances WHERE deploy_id = 'deploy-a'"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM database_findings WHERE deploy_id = 'deploy-a'"), "2");
  EXPECT_EQ(Deploys({}), std::vector<std::string>{"deploy-b"});
  // An application without an active instance is a record-not-found error, not an empty list.
  EXPECT_TRUE(core::Is(store().InstancesForApp(ctx, "alice", "app-a").err(), ErrRecordNotFound));

  // Listed again, it is active again.
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {Inst("app-a", "Alpha", "deploy-a")}, At(30)));
  EXPECT_TRUE(store().Instance(ctx, "alice", "deploy-a"));
  // The instance comes back with no findings of its own, so the two kept from the first refresh
  // must go rather than be merged in.
  EXPECT_EQ(One("SELECT COUNT(*) FROM database_findings WHERE deploy_id = 'deploy-a'"), "0")
      << "findings are replaced whole";

  // An empty list is a valid refresh and deactivates whatever was active.
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {}, At(40)));
  EXPECT_TRUE(Deploys({}).empty());
  EXPECT_TRUE(core::Is(store().Instance(ctx, "bob", "deploy-a").err(), ErrRecordNotFound));
}

// A refresh is all or nothing. The bad entry follows a good one in both lists, so app-b may
// already have been written when the failure comes, and deploy-a is in neither list, so a
// half-applied refresh would also show as its deactivation.
TEST_F(CatalogStoreTest, FailedRefreshLeavesTheOldCatalog) {
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {Inst("app-a", "Alpha", "deploy-a")}, At(10)));
  const auto before = Dump("SELECT * FROM application_instances ORDER BY deploy_id");
  const auto apps = Dump("SELECT * FROM applications ORDER BY appid");

  auto foreign = Inst("app-c", "Gamma", "deploy-c");
  foreign.TenantUID = "bob";
  auto dupFindings = Inst("app-d", "Delta", "deploy-d");
  // Both findings have the same path within one instance, which the table rejects. That failure
  // arises in the database, so the case checks only that an error comes back and not its wording.
  dupFindings.DatabaseFindings = {{"sqlite", "x.db", true, ""}, {"sqlite", "x.db", true, ""}};
  struct Case {
    const char* name;
    std::vector<domain::ApplicationInstance> list;
    std::string text;  // empty: the database's own error
  };
  const std::vector<Case> cases = {
      {"other tenant in the middle",
       {Inst("app-b", "Beta", "deploy-b"), foreign, Inst("app-e", "E", "deploy-e")},
       "instance tenant mismatch"},
      {"two findings with one path", {Inst("app-b", "Beta", "deploy-b"), dupFindings}, ""},
  };
  for (const auto& c : cases) {
    core::Error err = store().ReplaceInstances(ctx, "alice", c.list, At(20));
    ASSERT_TRUE(err) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text) << c.name;
    }
    // Whole rows are compared, so a changed sync time would be caught as well as a missing or
    // added row.
    EXPECT_EQ(Dump("SELECT * FROM application_instances ORDER BY deploy_id"), before) << c.name;
    EXPECT_EQ(Dump("SELECT * FROM applications ORDER BY appid"), apps) << c.name;
  }
}

TEST_F(CatalogStoreTest, SearchIsCaseAndBlankInsensitive) {
  ASSERT_FALSE(store().ReplaceInstances(
      ctx, "alice",
      {Inst("app-1", "Photos", "d-1"), Inst("com.pho.viewer", "Viewer", "d-2"), Inst("app-3", "Notes", "x-PHO-3"),
       Inst("app-4", "Music", "d-4"), Inst("app-5", "Äpfel", "d-5"), Inst("app-6", "100%_done", "d-6")},
      At(1)));
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The query loses its surrounding blanks, the ideographic space U+3000 included, and case is
  // ignored on both sides, also for Ä. What is left may match anywhere in the name, appid or
  // deploy id. A query of blanks alone becomes empty and filters nothing. In the full listing
  // "100%_done" comes first and "äpfel" last, because the UTF-8 bytes of ä are above those of
  // ASCII letters.
  const std::vector<Case> cases = {
      // By deploy id (Notes), name (Photos) and appid (Viewer); ordered by name.
      {"  PHO  ", {"x-PHO-3", "d-1", "d-2"}},
      {"pho", {"x-PHO-3", "d-1", "d-2"}},
      {"\t\u3000PhOtOs\n", {"d-1"}},
      {"äp", {"d-5"}},
      {"ÄPF", {"d-5"}},
      {"nothing", {}},
      {"", {"d-6", "d-4", "x-PHO-3", "d-1", "d-2", "d-5"}},
      {"   ", {"d-6", "d-4", "x-PHO-3", "d-1", "d-2", "d-5"}},
      {"%", {"d-6", "d-4", "x-PHO-3", "d-1", "d-2", "d-5"}},  // wildcards keep their meaning
      {"m_sic", {"d-4"}},
  };
  for (const auto& c : cases) {
    InstanceFilter f;
    f.Query = c.query;
    EXPECT_EQ(Deploys(f), c.want) << "'" << c.query << "'";
  }
  // The name is stored a second time in lower case, beyond ASCII too, and this copy gives the list
  // its order.
  EXPECT_EQ(One("SELECT name_sort FROM applications WHERE appid = 'app-5'"), "äpfel");
}

TEST_F(CatalogStoreTest, KindCapabilityAndProtectionFilters) {
  ASSERT_FALSE(store().ReplaceInstances(
      ctx, "alice",
      {Inst("a1", "A1", "d1", "BACKUPABLE", true), Inst("a2", "A2", "d2", "BACKUPABLE_SHARED_WARNING", false),
       Inst("a3", "A3", "d3", "NO_DATA", true), Inst("a4", "A4", "d4", "UNSUPPORTED_DATABASE", false)},
      At(1)));
  Snapshot("d1", 100, "TRASHED");  // a trashed completed snapshot still protects here
  // Two snapshots of d3 check that the later one supplies LastBackupAt and that d3 is still listed
  // once, not once per snapshot.
  Snapshot("d3", 200);
  Snapshot("d3", 300);

  struct Case {
    std::string mode, capability, protection;
    std::vector<std::string> want;
  };
  // Filters combine with AND: single gives d2 and d4, BACKUPABLE gives d1 and d2, UNPROTECTED
  // gives d2 and d4, so together only d2 remains. BACKUPABLE also takes in the shared-warning
  // status, while asking for the warning gives that one alone. An unknown mode or protection value
  // is ignored and lists everything, but an unknown capability matches nothing; "backupable" in
  // lower case counts as unknown.
  const std::vector<Case> cases = {
      {"single", "", "", {"d2", "d4"}},
      {"multi", "", "", {"d1", "d3"}},
      {"other", "", "", {"d1", "d2", "d3", "d4"}},
      {"", "BACKUPABLE", "", {"d1", "d2"}},
      {"", "BACKUPABLE_SHARED_WARNING", "", {"d2"}},
      {"", "NO_DATA", "", {"d3"}},
      {"", "backupable", "", {}},
      {"", "", "PROTECTED", {"d1", "d3"}},
      {"", "", "UNPROTECTED", {"d2", "d4"}},
      {"", "", "protected", {"d1", "d2", "d3", "d4"}},
      {"single", "BACKUPABLE", "UNPROTECTED", {"d2"}},
  };
  for (const auto& c : cases) {
    InstanceFilter f;
    f.Mode = c.mode;
    f.CapabilityStatus = c.capability;
    f.ProtectionStatus = c.protection;
    EXPECT_EQ(Deploys(f), c.want) << c.mode << "/" << c.capability << "/" << c.protection;
  }
  auto d3 = store().Instance(ctx, "alice", "d3");
  ASSERT_TRUE(d3);
  EXPECT_EQ(d3->ProtectionStatus, "PROTECTED");
  EXPECT_EQ(d3->LastBackupAt, At(300)) << "the latest capture";
  EXPECT_EQ(Got(store().Instance(ctx, "alice", "d1")).ProtectionStatus, "PROTECTED");
}

TEST_F(CatalogStoreTest, RenamedApplicationSortsUnderItsNewNameAndPagesContinue) {
  ASSERT_FALSE(store().ReplaceInstances(
      ctx, "alice", {Inst("app-p", "Photos", "d1"), Inst("app-b", "Beta", "d2"), Inst("app-z", "Zeta", "d3")}, At(1)));
  // The second refresh renames app-p and adds d0 at the end of the list. Under its old name d1
  // would come between Beta and Zeta; as Album both its instances come first.
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice",
                                        {Inst("app-p", "Album", "d1"), Inst("app-b", "Beta", "d2"),
                                         Inst("app-z", "Zeta", "d3"), Inst("app-p", "Album", "d0")},
                                        At(2)));
  EXPECT_EQ(One("SELECT name_sort FROM applications WHERE appid = 'app-p'"), "album");
  std::vector<std::string> seen;
  InstanceFilter f;
  f.Limit = 1;
  // Four rows at one per page need four rounds. The bound of ten ends the loop if a cursor stops
  // advancing, and the comparison below then fails instead of the test hanging.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store().ListInstances(ctx, "alice", f);
    ASSERT_TRUE(page) << ErrText(page.err());
    for (auto& inst : page->Items) seen.push_back(inst.DeployID);
    if (page->NextCursor.empty()) break;
    f.Cursor = page->NextCursor;
  }
  // d0 and d1 share name and appid, so the deploy id decides their order. The cursor must carry it
  // too, or a page break between them would skip or repeat a row.
  EXPECT_EQ(seen, (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
  auto forApp = store().InstancesForApp(ctx, "alice", "app-p");
  ASSERT_TRUE(forApp);
  ASSERT_EQ(forApp->size(), 2u);
  EXPECT_EQ((*forApp)[0].DeployID, "d0");
  EXPECT_EQ((*forApp)[1].DeployID, "d1");
}

TEST_F(CatalogStoreTest, PageSizesAndTheLastPage) {
  std::vector<domain::ApplicationInstance> many;
  // Starting at 1000 gives each id four digits, so text order equals number order: d1000 to d1204.
  for (int i = 0; i < 205; ++i) many.push_back(Inst("app", "App", "d" + std::to_string(1000 + i)));
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", many, At(1)));
  struct Case {
    int limit;
    size_t want;
  };
  // Each limit resolves to 50 or 200, below the 205 rows present, so a further page must be
  // announced each time.
  for (const Case& c : {Case{0, 50}, Case{-3, 50}, Case{500, 200}, Case{201, 200}, Case{200, 200}}) {
    InstanceFilter f;
    f.Limit = c.limit;
    auto page = store().ListInstances(ctx, "alice", f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Items.size(), c.want) << c.limit;
    EXPECT_FALSE(page->NextCursor.empty()) << c.limit;
  }
  // 200 rows, then exactly 5 left for a page of 5: no further cursor.
  InstanceFilter f;
  f.Limit = 200;
  auto first = store().ListInstances(ctx, "alice", f);
  ASSERT_TRUE(first);
  f.Cursor = first->NextCursor;
  // The page size may change between pages, as the cursor is not tied to it. The first page ended
  // at d1199, so this one begins at d1200.
  f.Limit = 5;
  auto last = store().ListInstances(ctx, "alice", f);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Items.size(), 5u);
  EXPECT_EQ(last->Items[0].DeployID, "d1200");
  EXPECT_EQ(last->Items[4].DeployID, "d1204");
  EXPECT_TRUE(last->NextCursor.empty());
}

TEST_F(CatalogStoreTest, PageReadsFindingsOnlyOfTheRowsItShows) {
  std::vector<domain::ApplicationInstance> list;
  for (const char* d : {"d1", "d2", "d3"}) {
    list.push_back(Inst("app", "App", d));
    list.back().DatabaseFindings = {
        {.Type = "sqlite", .Path = "db/" + std::string(d) + ".sqlite", .Supported = true, .Reason = ""}};
  }
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", list, At(1)));
  // The findings of d3 can no longer be read: the table becomes a view whose
  // reason column fails (integer overflow) for that row alone.
  Exec("ALTER TABLE database_findings RENAME TO findings_data");
  // Only abs() of the smallest 64-bit integer overflows. It is written as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal. CASE evaluates it just for d3, so d1
  // and d2 stay readable.
  Exec("CREATE VIEW database_findings AS SELECT tenant_uid, appid, deploy_id, path, type, supported, "
       "CASE WHEN deploy_id = 'd3' THEN abs(-9223372036854775807 - 1) ELSE reason END AS reason "
       "FROM findings_data");

  InstanceFilter f;
  // With a limit of 2 the query also fetches d3, as the extra row that tells whether another page
  // follows. That row is dropped before findings are read, so its broken finding must not matter
  // yet.
  f.Limit = 2;
  auto page = store().ListInstances(ctx, "alice", f);
  ASSERT_TRUE(page) << "the row after the page failed it: " << ErrText(page.err());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[1].DeployID, "d2");
  ASSERT_EQ(page->Items[1].DatabaseFindings.size(), 1u);
  EXPECT_EQ(page->Items[1].DatabaseFindings[0].Path, "db/d2.sqlite");
  EXPECT_FALSE(page->NextCursor.empty());

  // The row itself still fails the page that shows it.
  f.Cursor = page->NextCursor;
  // Now d3 is on the page, its finding is read, and the database error must reach the caller
  // rather than a row without findings.
  auto next = store().ListInstances(ctx, "alice", f);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "integer overflow");
}

TEST_F(CatalogStoreTest, CursorBelongsToItsTenantAndNormalisedFilters) {
  std::vector<domain::ApplicationInstance> list;
  for (int i = 0; i < 3; ++i) list.push_back(Inst("abc-" + std::to_string(i), "abc", "d" + std::to_string(i)));
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", list, At(1)));
  InstanceFilter f;
  f.Query = "abc";
  f.Limit = 1;
  auto page = store().ListInstances(ctx, "alice", f);
  ASSERT_TRUE(page);
  ASSERT_FALSE(page->NextCursor.empty());
  const std::string cursor = page->NextCursor;

  struct Case {
    const char* name;
    std::string tenant, query, mode, cursor;
    bool accepted;
  };
  // A cursor is good only for the tenant and filters it was made with, compared after normalising,
  // so "  ABC " continues the search for "abc". Bob has no instances, yet his request must be
  // refused, not answered with an empty page. The time cursor splits into three pieces where
  // decodeCursor wants four, so it is refused whatever its scope.
  const std::vector<Case> cases = {
      {"same normalised search", "alice", "  ABC ", "", cursor, true},
      {"other search", "alice", "abd", "", cursor, false},
      {"other kind filter", "alice", "abc", "multi", cursor, false},
      {"other tenant", "bob", "abc", "", cursor, false},
      {"undecodable", "alice", "abc", "", "!!", false},
      {"time cursor", "alice", "abc", "",
       encodeTimeCursor(scopedCursor({"applications", "alice", "abc", "", "", ""}), 5, "x"), false},
  };
  for (const auto& c : cases) {
    InstanceFilter g;
    g.Query = c.query;
    g.Mode = c.mode;
    g.Cursor = c.cursor;
    auto r = store().ListInstances(ctx, c.tenant, g);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << ErrText(r.err());
      // The first page held d0. No limit is set on g, so the default of 50 brings both remaining
      // rows at once.
      ASSERT_EQ(r->Items.size(), 2u) << c.name;
      EXPECT_EQ(r->Items[0].DeployID, "d1") << c.name;
    } else {
      EXPECT_TRUE(core::Is(r.err(), ErrInvalidCursor)) << c.name << ": " << ErrText(r.err());
      // rfind from position 0 tests for a prefix. The words appear twice: cursor.cpp puts them
      // before its reason, and one more stands in front by the time the caller sees the error.
      EXPECT_EQ(ErrText(r.err()).rfind("invalid cursor: invalid cursor", 0), 0u) << c.name << ": " << ErrText(r.err());
    }
  }
}

}  // namespace
}  // namespace persistence
