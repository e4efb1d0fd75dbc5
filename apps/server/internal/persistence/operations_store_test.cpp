/*
 * Drives the store's settings, alert, audit, event and overview calls against the database of the
 * StoreTest fixture, checking the returned records and, through direct SQL, the rows behind them.
 * Times are small numbers of seconds, so boundaries can be hit exactly and a stamp from the wrong
 * step is easy to spot. Steps within a test build on each other: later expectations rely on rows
 * and cursors left by earlier ones. The overview tests extend the same fixture with a helper that
 * writes task rows directly.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "domain/codec.h"
#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;
using testing::Got;

// Only tenant, id, time and status vary, as these are what the tests page, filter and count by.
// Creation and update share one time.
domain::Alert SampleAlert(const std::string& tenant, const std::string& id, int64_t created,
                          const std::string& status = "OPEN") {
  domain::Alert a;
  a.ID = id;
  a.TenantUID = tenant;
  a.Level = "WARNING";
  a.Type = "TASK_FAILURE";
  a.Code = "BACKUP_FAILED";
  // Text outside ASCII, compared again after reading in AlertStatusMoves, so damage to the
  // encoding in storage would show.
  a.Title = "备份失败";
  a.Message = "请查看任务";
  a.ReferenceType = "task";
  a.ReferenceID = "task-1";
  a.Status = status;
  a.ReadAt = At(1);  // never taken on insert
  a.ResolvedAt = At(1);
  a.MutedUntil = At(1);
  a.CreatedAt = At(created);
  a.UpdatedAt = At(created);
  return a;
}

class OperationsStoreTest : public testing::StoreTest {};

// Goes from no row, to an insert, to an update of the same row, and checks at each stage what the
// table holds.
TEST_F(OperationsStoreTest, SettingsDefaultUntilSavedThenUpserted) {
  // Cut to the second so that a stamp kept in whole seconds cannot seem older: a start at 10.7
  // would be later than a stamp of 10.
  const core::Time before = core::Now().TruncateToSecond();
  auto defaults = store().Settings(ctx, "alice");
  ASSERT_TRUE(defaults) << ErrText(defaults.err());
  EXPECT_EQ(defaults->Locale, "zh-CN");
  EXPECT_EQ(defaults->Timezone, "Asia/Shanghai");
  EXPECT_TRUE(defaults->CatchUp);
  EXPECT_EQ(defaults->MaxCatchUpSeconds, 86400);
  EXPECT_EQ(defaults->Retry, (domain::RetryPolicy{2, 60}));
  EXPECT_EQ(defaults->Retention, (domain::RetentionPolicy{7, 7, 4, 3, 168}));
  EXPECT_TRUE(defaults->NotifyFirstFailure);
  EXPECT_FALSE(defaults->NotifySuccess);
  EXPECT_GE(defaults->UpdatedAt, before) << "read at the current time";
  EXPECT_EQ(One("SELECT COUNT(*) FROM settings"), "0") << "reading stores nothing";

  // Starts from the defaults because SaveSettings writes the whole record, so fields not set here
  // must already hold sensible values.
  domain::Settings s = *defaults;
  s.Locale = "en-US";
  s.NotifySuccess = true;
  s.UpdatedAt = At(10);
  ASSERT_FALSE(store().SaveSettings(ctx, "alice", s));
  // Changes fields the first save left at their defaults. Locale and NotifySuccess are not touched
  // again and must still read en-US and true afterwards.
  s.Timezone = "Europe/Berlin";
  s.CatchUp = false;
  s.Retry = {5, 30};
  s.Retention = {1, 2, 3, 4, 5};
  s.UpdatedAt = At(20);
  ASSERT_FALSE(store().SaveSettings(ctx, "alice", s));
  // One row after two saves shows that the second took the update branch of the upsert.
  EXPECT_EQ(One("SELECT COUNT(*) FROM settings"), "1");
  // Pins the stored member names and their order, which existing rows depend on. Five different
  // values make swapped members visible.
  EXPECT_EQ(One("SELECT retention_json FROM settings"),
            R"({"keepLast":1,"keepDaily":2,"keepWeekly":3,"keepMonthly":4,"trashGraceHours":5})");
  auto got = store().Settings(ctx, "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Locale, "en-US");
  EXPECT_EQ(got->Timezone, "Europe/Berlin");
  EXPECT_FALSE(got->CatchUp);
  EXPECT_EQ(got->Retry, (domain::RetryPolicy{5, 30}));
  EXPECT_EQ(got->Retention, (domain::RetentionPolicy{1, 2, 3, 4, 5}));
  EXPECT_TRUE(got->NotifySuccess);
  EXPECT_EQ(got->UpdatedAt, At(20));
  // Another tenant still gets the defaults, so the row saved for alice is not shared.
  EXPECT_EQ(Got(store().Settings(ctx, "bob")).Locale, "zh-CN");
}

TEST_F(OperationsStoreTest, DamagedRetentionFailsTheSettingsRead) {
  auto s = domain::DefaultSettings(At(0));
  ASSERT_FALSE(store().SaveSettings(ctx, "alice", s));
  // The column is written directly, since SaveSettings would only produce well-formed text. The
  // three cases are empty text, text that is not JSON, and a member of the wrong type.
  for (const char* text : {"", "not json", "{\"keepLast\":\"seven\"}"}) {
    Exec("UPDATE settings SET retention_json = ?", {text});
    EXPECT_FALSE(store().Settings(ctx, "alice")) << "'" << text << "'";
  }
  // Draws the line between damaged and incomplete: this text is valid, so the read succeeds. The
  // four zeros also show that gaps are not filled from the defaults 7, 4, 3 and 168.
  Exec("UPDATE settings SET retention_json = '{\"keepLast\":4}'");
  auto partial = store().Settings(ctx, "alice");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Retention, (domain::RetentionPolicy{4, 0, 0, 0, 0})) << "missing members stay 0";
}

// Takes one alert through read, mute and resolve. Resolve comes last because it blocks further
// mutes, and each call gets its own time so that mixed-up columns would show.
TEST_F(OperationsStoreTest, AlertStatusMoves) {
  ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", "alert-1", 0)));
  auto created = store().Alert(ctx, "alice", "alert-1");
  ASSERT_TRUE(created);
  // SampleAlert set all three instants to At(1), so finding them empty shows that the insert
  // ignored them.
  EXPECT_FALSE(created->ReadAt);
  EXPECT_FALSE(created->ResolvedAt);
  EXPECT_FALSE(created->MutedUntil);
  EXPECT_EQ(created->Title, "备份失败");

  auto read1 = store().MarkAlertRead(ctx, "alice", "alert-1", At(5));
  ASSERT_TRUE(read1) << ErrText(read1.err());
  EXPECT_EQ(read1->ReadAt, At(5));
  auto read2 = store().MarkAlertRead(ctx, "alice", "alert-1", At(6));
  ASSERT_TRUE(read2);
  EXPECT_EQ(read2->ReadAt, At(5)) << "the first read time stays";
  EXPECT_EQ(read2->UpdatedAt, At(6));

  // The time passed is the end of the mute. The update stamp comes from the store's own clock, so
  // it has no fixed value to compare with here.
  auto muted = store().MuteAlert(ctx, "alice", "alert-1", At(100));
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->Status, "MUTED");
  EXPECT_EQ(muted->MutedUntil, At(100));
  auto remuted = store().MuteAlert(ctx, "alice", "alert-1", At(200));
  ASSERT_TRUE(remuted);
  EXPECT_EQ(remuted->MutedUntil, At(200));

  auto resolved = store().ResolveAlert(ctx, "alice", "alert-1", At(7));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Status, "RESOLVED");
  EXPECT_EQ(resolved->ResolvedAt, At(7));
  // Resolving must leave the marks of earlier moves in place: the first read time 5 and the second
  // mute end 200.
  EXPECT_EQ(resolved->ReadAt, At(5));
  EXPECT_EQ(resolved->MutedUntil, At(200));
  EXPECT_TRUE(store().MarkAlertRead(ctx, "alice", "alert-1", At(8))) << "a resolved alert can be read";

  struct Case {
    const char* name;
    core::Error err;
  };
  // The calls run while this table is built, so the first two cases depend on the alert having
  // been resolved above. A forbidden move, a foreign tenant and an unknown id must all give the
  // same error.
  const std::vector<Case> refused = {
      {"resolve resolved", store().ResolveAlert(ctx, "alice", "alert-1", At(9)).err()},
      {"mute resolved", store().MuteAlert(ctx, "alice", "alert-1", At(9)).err()},
      {"read other tenant's", store().MarkAlertRead(ctx, "bob", "alert-1", At(9)).err()},
      {"resolve missing", store().ResolveAlert(ctx, "alice", "alert-none", At(9)).err()},
      {"mute missing", store().MuteAlert(ctx, "alice", "alert-none", At(9)).err()},
      {"read missing", store().MarkAlertRead(ctx, "alice", "alert-none", At(9)).err()},
      {"get missing", store().Alert(ctx, "alice", "alert-none").err()},
  };
  for (const auto& c : refused) EXPECT_TRUE(core::Is(c.err, ErrRecordNotFound)) << c.name << ": " << ErrText(c.err);
}

TEST_F(OperationsStoreTest, AlertPagesByStatusWithSharedSeconds) {
  // Three alerts in one second, then two later; two of them muted.
  const std::vector<std::tuple<std::string, int64_t, std::string>> rows = {{"alert-a", 1, "OPEN"},
                                                                           {"alert-b", 1, "MUTED"},
                                                                           {"alert-c", 1, "OPEN"},
                                                                           {"alert-d", 2, "OPEN"},
                                                                           {"alert-e", 3, "MUTED"}};
  for (const auto& [id, created, status] : rows) {
    ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", id, created, status)));
  }
  // Follows NextCursor until it is empty and returns the ids in reading order. The guard ends the
  // loop if cursors never run out; five rows read singly stay well below ten rounds. EXPECT with a
  // break replaces ASSERT, which cannot be used in a lambda that returns a value.
  auto all = [&](const std::string& status, int limit) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int guard = 0; guard < 10; ++guard) {
      auto page = store().AlertsPage(ctx, "alice", cursor, limit, status);
      EXPECT_TRUE(page) << ErrText(page.err());
      if (!page) break;
      EXPECT_TRUE(page->Items.has_value());
      if (!page->Items) break;
      for (auto& a : *page->Items) ids.push_back(a.ID);
      cursor = page->NextCursor;
      if (cursor.empty()) break;
    }
    return ids;
  };
  const std::vector<std::string> everything = {"alert-e", "alert-d", "alert-c", "alert-b", "alert-a"};
  // Limits 1 and 2 end pages inside the shared second. At 2 the pages are e d, c b and a, so a
  // cursor that compared seconds alone would lose alert-a. At 5 everything fits on one page.
  for (int limit : {1, 2, 5}) {
    EXPECT_EQ(all("", limit), everything) << limit;
    EXPECT_EQ(all("ALL", limit), everything) << limit;
    EXPECT_EQ(all("MUTED", limit), (std::vector<std::string>{"alert-e", "alert-b"})) << limit;
  }

  // The first page holds alert-e and alert-d, so going on under "ALL" must begin with alert-c.
  auto unfiltered = store().AlertsPage(ctx, "alice", "", 2, "");
  ASSERT_TRUE(unfiltered);
  auto viaAll = store().AlertsPage(ctx, "alice", unfiltered->NextCursor, 2, "ALL");
  ASSERT_TRUE(viaAll) << "a cursor of the unfiltered list is one of ALL";
  EXPECT_EQ((*viaAll->Items)[0].ID, "alert-c");
  // Three alerts are open, so a page of one is sure to carry a cursor. An empty one would simply
  // ask for a first page and the refusals below would test nothing.
  auto open = store().AlertsPage(ctx, "alice", "", 1, "OPEN");
  ASSERT_TRUE(open);
  // Each of the three calls changes one part of what a cursor is tied to: the status, the tenant,
  // and last the list itself.
  EXPECT_TRUE(core::Is(store().AlertsPage(ctx, "alice", open->NextCursor, 1, "MUTED").err(), ErrInvalidCursor));
  EXPECT_TRUE(core::Is(store().AlertsPage(ctx, "bob", open->NextCursor, 1, "OPEN").err(), ErrInvalidCursor));
  EXPECT_TRUE(core::Is(store().AuditsPage(ctx, "alice", unfiltered->NextCursor, 1).err(), ErrInvalidCursor));
}

TEST_F(OperationsStoreTest, PageLimitsOutsideTheRangeBecomeFifty) {
  // 205 rows exceed the largest page of 200, so the sizes below come from the limit and not from a
  // lack of data. Row i is created in second i, which makes number 1204 the newest.
  for (int i = 0; i < 205; ++i) {
    ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", "alert-" + std::to_string(1000 + i), i)));
    domain::AuditEntry e{
        "audit-" + std::to_string(1000 + i), "alice", "plan.created", "sub", "plan", "plan-1", "{}", At(i)};
    ASSERT_FALSE(store().AppendAudit(ctx, e));
  }
  struct Case {
    int limit;
    size_t want;
  };
  // 200 is still honoured, while 201 drops to 50 and is not cut back to 200.
  for (const Case& c : {Case{0, 50}, Case{-5, 50}, Case{201, 50}, Case{200, 200}}) {
    auto alerts = store().AlertsPage(ctx, "alice", "", c.limit, "");
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->Items->size(), c.want) << c.limit;
    auto audits = store().AuditsPage(ctx, "alice", "", c.limit);
    ASSERT_TRUE(audits);
    EXPECT_EQ(audits->Items->size(), c.want) << c.limit;
  }
  // 200, then 4 with a cursor, then the one row left and no cursor.
  auto first = store().AuditsPage(ctx, "alice", "", 200);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->Items)[0].ID, "audit-1204");
  EXPECT_EQ((*first->Items)[0].Metadata, "{}");
  auto middle = store().AuditsPage(ctx, "alice", first->NextCursor, 4);
  ASSERT_TRUE(middle);
  ASSERT_EQ(middle->Items->size(), 4u);
  // The first 200 rows run from 1204 down to 1005, so this page starts at 1004 and its four rows
  // end at 1001.
  EXPECT_EQ((*middle->Items)[0].ID, "audit-1004");
  auto last = store().AuditsPage(ctx, "alice", middle->NextCursor, 4);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Items->size(), 1u);
  EXPECT_EQ((*last->Items)[0].ID, "audit-1000");
  EXPECT_TRUE(last->NextCursor.empty());
  auto none = store().AuditsPage(ctx, "bob", "", 10);
  ASSERT_TRUE(none);
  // No matches must give a present, empty list, not an unset one.
  ASSERT_TRUE(none->Items.has_value());
  EXPECT_TRUE(none->Items->empty());
}

TEST_F(OperationsStoreTest, EventLogIdsGrowAndReadersSeeOnlyLaterEvents) {
  auto latest = store().LatestEventID(ctx, "alice");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 0);
  int64_t previous = 0;
  for (int i = 0; i < 120; ++i) {
    // Even numbers go to alice and odd ones to bob, 60 each. The growth check spans both tenants,
    // as they draw from one id sequence.
    auto e =
        store().AppendEvent(ctx, i % 2 ? "bob" : "alice", "task.updated", "{\"n\":" + std::to_string(i) + "}", At(i));
    ASSERT_TRUE(e) << ErrText(e.err());
    EXPECT_GT(e->ID, previous);
    EXPECT_EQ(e->CreatedAt, At(i));
    previous = e->ID;
  }
  struct Case {
    int limit;
    size_t want;
  };
  // 0, 101 and -1 all become 100, which is more than the 60 events alice has, so each returns all
  // of them. Only the limit of 5 cuts the list.
  for (const Case& c : {Case{0, 60}, Case{101, 60}, Case{5, 5}, Case{100, 60}, Case{-1, 60}}) {
    auto events = store().EventsAfter(ctx, "alice", 0, c.limit);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), c.want) << c.limit;
  }
  auto page = store().EventsAfter(ctx, "alice", 0, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)[0].Data, "{\"n\":0}");
  // The third event of alice carries n = 4, because 1 and 3 belong to bob.
  EXPECT_EQ((*page)[2].Data, "{\"n\":4}");
  EXPECT_LT((*page)[0].ID, (*page)[1].ID);
  EXPECT_EQ((*page)[1].TenantUID, "alice");
  // The id passed in is itself excluded, so 60 events less the 3 already read leave 57.
  auto rest = store().EventsAfter(ctx, "alice", (*page)[2].ID, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 57u);

  // Asks for the newest id first, then shows that reading after it gives nothing until another
  // event is appended, and then just that one.
  latest = store().LatestEventID(ctx, "alice");
  ASSERT_TRUE(latest);
  auto nothing = store().EventsAfter(ctx, "alice", *latest, 100);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  ASSERT_TRUE(store().AppendEvent(ctx, "alice", "batch.updated", "{}", At(500)));
  auto one = store().EventsAfter(ctx, "alice", *latest, 100);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Type, "batch.updated");
  EXPECT_EQ((*one)[0].CreatedAt, At(500));

  // Ids are never reused, even after the newest row is gone.
  Exec("DELETE FROM event_log WHERE id = ?", {(*one)[0].ID});
  // A reused id would be hidden from a reader that had already moved past it, since EventsAfter
  // returns only greater ids.
  auto next = store().AppendEvent(ctx, "alice", "x", "{}", At(501));
  ASSERT_TRUE(next);
  EXPECT_GT(next->ID, (*one)[0].ID);
}

TEST_F(OperationsStoreTest, AppendEventWhoseCommitFailsHandsOutNoID) {
  // Makes the commit fail, not the insert, so the statement can already have produced an id by the
  // time the error arises. The foreign key code expected below confirms where the failure comes
  // from.
  FailCommitsAfter("INSERT", "event_log");
  auto failed = store().AppendEvent(ctx, "alice", "task.updated", "{}", At(0));
  ASSERT_FALSE(failed) << "an event that was never stored got id " << failed->ID;
  EXPECT_EQ(SQLiteCode(failed.error()), SQLITE_CONSTRAINT_FOREIGNKEY) << failed.error().Text();
  EXPECT_EQ(One("SELECT COUNT(*) FROM event_log"), "0");
  auto latest = store().LatestEventID(ctx, "alice");
  ASSERT_TRUE(latest) << ErrText(latest.err());
  EXPECT_EQ(*latest, 0);

  StopFailingCommits("event_log");
  // The same call now succeeds, so the failed commit left the store usable, and the id handed out
  // is the one a reader finds.
  auto stored = store().AppendEvent(ctx, "alice", "task.updated", "{}", At(0));
  ASSERT_TRUE(stored) << ErrText(stored.err());
  auto events = store().EventsAfter(ctx, "alice", 0, 10);
  ASSERT_TRUE(events) << ErrText(events.err());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].ID, stored->ID);
}

class OverviewTest : public OperationsStoreTest {
 protected:
  // Writes the row with plain SQL so that a test can choose status and finish time freely, without
  // leading a task through its stages. Job and deploy ids are derived from the task id to keep
  // rows distinct, and an absent finish is stored as NULL. The rows name batch-1, which the test
  // inserts beforehand.
  void Task(const std::string& id, const std::string& status, std::optional<int64_t> finished) {
    Exec(
        "INSERT INTO backup_tasks (id, tenant_uid, batch_id, plan_id, backup_job_id, appid, application_name, "
        "deploy_id, multi_instance, shared_risk_accepted, trigger_type, status, priority, attempt_count, "
        "max_retries, error_code, available_at, scheduled_at, created_at, started_at, finished_at, lease_token, "
        "worker_id, lease_expires_at, heartbeat_at, snapshot_id) VALUES (?, 'alice', 'batch-1', '', ?, 'a', 'A', "
        "?, 1, 0, 'manual', ?, 0, 0, 0, '', 0, 0, 0, NULL, ?, '', '', NULL, NULL, '')",
        {id, "job-" + id, "d-" + id, status,
         finished ? std::optional<core::Time>(At(*finished)) : std::optional<core::Time>()});
  }
};

TEST_F(OverviewTest, EmptyTenantCountsNothing) {
  auto o = store().Overview(ctx, "alice", At(0));
  ASSERT_TRUE(o) << ErrText(o.err());
  // Comparing encoded records covers all encoded fields without naming them. The two lists are set
  // because Overview returns them present and empty.
  domain::Overview zero;
  zero.NextPlans.emplace();
  zero.RecentActivity.emplace();
  EXPECT_EQ(domain::Encode(*o), domain::Encode(zero));
}

TEST_F(OverviewTest, CountersWithTheDayBoundary) {
  auto inst = [](const std::string& deploy, const std::string& capability) {
    domain::ApplicationInstance i;
    i.TenantUID = "alice";
    i.AppID = "app-" + deploy;
    i.Name = deploy;
    i.DeployID = deploy;
    i.CapabilityStatus = capability;
    return i;
  };
  // The second call leaves out "gone", which must then no longer count as active: the total below
  // is 6, not 7.
  ASSERT_FALSE(store().ReplaceInstances(ctx, "alice", {inst("gone", "BACKUPABLE")}, At(0)));
  ASSERT_FALSE(store().ReplaceInstances(
      ctx, "alice",
      {inst("b1", "BACKUPABLE"), inst("b2", "BACKUPABLE_SHARED_WARNING"), inst("b3", "BACKUPABLE"),
       inst("n1", "NO_DATA"), inst("u1", "UNSUPPORTED_DATABASE"), inst("p1", "PROBE_FAILED")},
      At(1)));
  // b1 has an active snapshot, b3 only a trashed one.
  for (const auto& [deploy, retention] : {std::pair{"b1", "ACTIVE"}, std::pair{"b3", "TRASHED"}}) {
    // The instance b2 gets no snapshot at all, so of the three backupable ones only b1 ends up
    // protected.
    auto job = testing::SampleJob("alice", std::string("backup-") + deploy, deploy);
    ASSERT_FALSE(store().CreateBackupJob(ctx, job));
    ASSERT_FALSE(store().StartBackupJob(ctx, "alice", job.ID, At(1)));
    auto s = testing::SampleSnapshot(job, 10);
    s.RetentionStatus = retention;
    // Both snapshots have size 1000 and a failed verification, yet the totals expected below are
    // 1000 bytes and 1 failure, so the trashed one is left out of them.
    s.ArchiveSize = 1000;
    s.VerificationStatus = "FAILED";
    s.VerifiedAt = At(12);
    ASSERT_FALSE(store().CommitSnapshot(ctx, s));
  }
  Exec(
      "INSERT INTO backup_batches (id, tenant_uid, plan_id, plan_name, trigger_type, status, scheduled_at, "
      "created_at) VALUES ('batch-1', 'alice', '', '', 'manual', 'QUEUED', 0, 0)");
  const int64_t since = 1000;
  // Eleven tasks in all. One is queued, and LEASED and ZIP_WRITING make two running. From since
  // onward there are two successes, s-at and w-after, and three failures, f, c and i. The two
  // "before" rows miss the boundary by one second, and the skipped task counts only in the total.
  Task("q", "QUEUED", std::nullopt);
  Task("l", "LEASED", std::nullopt);
  Task("z", "ZIP_WRITING", std::nullopt);
  Task("s-at", "SUCCEEDED", since);
  Task("s-before", "SUCCEEDED", since - 1);
  Task("w-after", "SUCCEEDED_WITH_WARNINGS", since + 5);
  Task("f", "FAILED", since);
  Task("c", "CANCELLED", since + 1);
  Task("t-before", "TIMED_OUT", since - 1);
  Task("i", "INTERRUPTED", since + 2);
  Task("sk", "SKIPPED", since + 3);
  ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", "alert-1", 0)));
  ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", "alert-2", 0)));
  ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("alice", "alert-3", 0, "MUTED")));
  // With alert-2 read and alert-3 muted, alert-1 is the only unread one of alice's three. The
  // alert of bob must not be counted.
  ASSERT_TRUE(store().MarkAlertRead(ctx, "alice", "alert-2", At(1)));
  ASSERT_FALSE(store().CreateAlert(ctx, SampleAlert("bob", "alert-4", 0)));

  auto o = store().Overview(ctx, "alice", At(since));
  ASSERT_TRUE(o) << ErrText(o.err());
  EXPECT_EQ(o->ApplicationCount, 6);
  // Counts b1, b2 and b3, the shared warning included. The instance p1 belongs to no group and
  // shows only in the total of 6.
  EXPECT_EQ(o->BackupableCount, 3);
  EXPECT_EQ(o->ProtectedCount, 1);
  EXPECT_EQ(o->UnprotectedCount, 2) << "a trashed snapshot does not protect here";
  EXPECT_EQ(o->UnsupportedCount, 1);
  EXPECT_EQ(o->NoDataCount, 1);
  EXPECT_EQ(o->TaskCount, 11);
  EXPECT_EQ(o->QueuedTasks, 1);
  EXPECT_EQ(o->RunningTasks, 2);
  EXPECT_EQ(o->Succeeded24h, 2) << "finished exactly at since counts, one second before does not";
  EXPECT_EQ(o->Failed24h, 3);
  EXPECT_EQ(o->AlertCount, 3);
  EXPECT_EQ(o->UnreadAlerts, 1);
  EXPECT_EQ(o->Storage.SnapshotCount, 1);
  EXPECT_EQ(o->Storage.ArchiveBytes, 1000);
  EXPECT_EQ(o->Storage.MissingCount, 1);
  EXPECT_EQ(o->Storage.LastVerifiedAt, At(12));
  // Overview fills only what the database knows, so this value stays at 0 here.
  EXPECT_EQ(o->Storage.AvailableBytes, 0);
  ASSERT_TRUE(o->NextPlans.has_value());
  EXPECT_TRUE(o->NextPlans->empty());
}

}  // namespace
}  // namespace persistence
