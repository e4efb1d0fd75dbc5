/*
 * Calls TaskUpdated and BatchUpdated on a service from the fixture and reads back what they leave
 * behind: stored events, audit entries and alerts, the notifications notifier_ received, and the
 * log lines. Expectations follow the order of steps inside TaskUpdated: event first, then audit
 * entry, notification and alert. Later tests make one step fail or switch it off and check that
 * the others still happen. The last one reports from several threads at once. Tests that save no
 * settings rely on the built-in ones, which send failure notifications but no success
 * notifications.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "operations/service.h"
#include "operations/service_fixture.h"

namespace operations {
namespace {

using testing::At;
using testing::ErrText;

// Only FAILED and TIMED_OUT get an error code. Other statuses leave it empty, so the audit
// metadata of a succeeded task reads {"code":"","status":"SUCCEEDED"}.
domain::BackupTask sampleTask(const std::string& status, const std::string& tenant = "tenant-a") {
  domain::BackupTask t;
  t.ID = "task-1";
  t.TenantUID = tenant;
  t.BatchID = "batch-1";
  t.AppID = "cloud.vorrel.app.photos";
  t.ApplicationName = "Photos";
  t.DeployID = "dep-1";
  t.Status = status;
  t.ErrorCode = status == "FAILED" || status == "TIMED_OUT" ? "BACKUP_FAILED" : "";
  return t;
}

// The titles in reactions.cpp sit in an unnamed namespace and cannot be reached from here, so the
// texts are repeated; a change of wording has to be made in both places.
const std::string kSuccessTitle = "备份成功";
const std::string kFailureTitle = "备份失败";

class ReactionsTest : public testing::OperationsTest {
 protected:
  // Starts from the default settings so that nothing but the two switches differs. A failed ASSERT
  // in a helper returns from the helper only, and the calling test carries on.
  void saveFlags(const std::string& tenant, bool notifySuccess, bool notifyFailure) {
    domain::Settings s = domain::DefaultSettings(At(0));
    s.NotifySuccess = notifySuccess;
    s.NotifyFirstFailure = notifyFailure;
    ASSERT_FALSE(store().SaveSettings(ctx, tenant, s));
  }
  // Makes the tenant's settings unreadable.
  void breakSettings(const std::string& tenant) {
    // The row has to exist first, because an UPDATE that matches no row changes nothing. Both
    // switches are on, so a missing notification cannot be put down to a switch.
    saveFlags(tenant, true, true);
    exec("UPDATE settings SET retention_json = 'not json' WHERE tenant_uid = '" + tenant + "'");
  }
};

// Every status the queue reports, with both notification switches on and
// off: the events, the audit action, the notification and the alert.
TEST_F(ReactionsTest, StatusTable) {
  struct Row {
    std::string status;
    std::string action;        // empty: not audited
    std::string notification;  // "success", "failure" or empty
    bool alert;
  };
  // The action is "task." plus the status in lower case, underscores kept: TIMED_OUT gives
  // task.timed_out. INTERRUPTED counts as not final and yields just the event.
  std::vector<Row> rows = {
      {"QUEUED", "", "", false},
      {"LEASED", "", "", false},
      {"PRECHECKING", "", "", false},
      {"SCANNING", "", "", false},
      {"SQLITE_SNAPSHOT", "", "", false},
      {"ZIP_WRITING", "", "", false},
      {"VERIFYING", "", "", false},
      {"COMMITTING", "", "", false},
      {"INTERRUPTED", "", "", false},
      {"SUCCEEDED", "task.succeeded", "success", false},
      {"SUCCEEDED_WITH_WARNINGS", "task.succeeded_with_warnings", "success", false},
      {"FAILED", "task.failed", "failure", true},
      {"TIMED_OUT", "task.timed_out", "failure", true},
      {"CANCELLED", "task.cancelled", "", false},
      {"SKIPPED", "task.skipped", "", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (bool flagsOn : {true, false}) {
      SCOPED_TRACE(row.status + (flagsOn ? " with notifications on" : " with notifications off"));
      // Each of the 30 runs (15 statuses, switches on and off) has a tenant of its own, so its
      // events, audit entries and alerts start out empty and can be compared whole.
      std::string tenant = "tenant-" + std::to_string(++n);
      saveFlags(tenant, flagsOn, flagsOn);
      // The notifier is shared by all the runs, so its list keeps growing and only the difference
      // can be checked.
      size_t sentBefore = notifier_->sent().size();
      domain::BackupTask task = sampleTask(row.status, tenant);
      service(tenant).TaskUpdated(ctx, task);

      // The audit entry and the alert each publish an event of their own, in the order TaskUpdated
      // makes the calls. FAILED gives task.updated, audit.created, alert.created.
      std::vector<std::string> wantEvents = {"task.updated"};
      if (!row.action.empty()) wantEvents.push_back("audit.created");
      if (row.alert) wantEvents.push_back("alert.created");
      EXPECT_EQ(eventTypes(tenant), wantEvents);

      auto entries = audits(tenant);
      if (row.action.empty()) {
        EXPECT_TRUE(entries.empty());
      } else {
        // ASSERT rather than EXPECT: the lines below index the first element, which an empty list
        // does not have.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Action, row.action);
        EXPECT_EQ(entries[0].Subject, "");
        EXPECT_EQ(entries[0].EntityType, "task");
        EXPECT_EQ(entries[0].EntityID, "task-1");
        // The JSON object keeps its keys sorted, so "code" comes before "status" and the text can
        // be compared exactly.
        EXPECT_EQ(entries[0].Metadata, R"({"code":")" + task.ErrorCode + R"(","status":")" + row.status + "\"}");
      }

      auto sent = notifier_->sent();
      // The switches govern the notification alone; the audit and alert expectations of a row are
      // the same for both values of flagsOn.
      bool wantSent = flagsOn && !row.notification.empty();
      ASSERT_EQ(sent.size(), sentBefore + (wantSent ? 1 : 0));
      if (wantSent) {
        EXPECT_EQ(sent.back().Receiver, tenant);
        EXPECT_EQ(sent.back().Notification.Title, row.notification == "success" ? kSuccessTitle : kFailureTitle);
      }

      auto stored = alerts(tenant);
      if (!row.alert) {
        EXPECT_TRUE(stored.empty());
      } else {
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].Level, "WARNING");
        EXPECT_EQ(stored[0].Type, "TASK_FAILURE");
        EXPECT_EQ(stored[0].Code, "BACKUP_FAILED");
        EXPECT_EQ(stored[0].Title, "备份任务未完成");
        EXPECT_EQ(stored[0].Message, "备份任务失败，可查看任务详情后重试。");
        EXPECT_EQ(stored[0].ReferenceType, "task");
        EXPECT_EQ(stored[0].ReferenceID, "task-1");
        EXPECT_EQ(stored[0].Status, "OPEN");
      }
    }
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(ReactionsTest, TaskEventDataAndNotificationTexts) {
  domain::BackupTask task = sampleTask("FAILED");
  task.ApplicationName = "Photos <&>";
  service().TaskUpdated(ctx, task);
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Data,
            R"({"appid":"cloud.vorrel.app.photos","applicationName":"Photos \u003c\u0026\u003e","batchId":"batch-1",)"
            R"("deployId":"dep-1","status":"FAILED","taskId":"task-1"})");
  for (size_t i = 1; i < evs.size(); ++i) EXPECT_GT(evs[i].ID, evs[i - 1].ID);

  // The built-in settings send failures: sent after the audit entry's
  // event, before the alert's.
  auto sent = notifier_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Receiver, "tenant-a");
  EXPECT_EQ(sent[0].Notification.Title, "备份失败");
  EXPECT_EQ(sent[0].Notification.Content, "应用「Photos <&>」的备份未完成，请查看任务详情。");
  // The metadata has the event's fields except applicationName, which the content already shows.
  EXPECT_EQ(sent[0].Notification.Meta,
            R"({"appid":"cloud.vorrel.app.photos","batchId":"batch-1","deployId":"dep-1","status":"FAILED",)"
            R"("taskId":"task-1"})");
  EXPECT_EQ(sent[0].EventsBefore, evs[1].ID);
  EXPECT_EQ(evs[2].Type, "alert.created");
}

TEST_F(ReactionsTest, BuiltInSettingsSendNoSuccessNotification) {
  service().TaskUpdated(ctx, sampleTask("SUCCEEDED"));
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"task.updated", "audit.created"}));
  EXPECT_EQ(auditActions(), std::vector<std::string>{"task.succeeded"});
  EXPECT_TRUE(notifier_->sent().empty());
}

TEST_F(ReactionsTest, DisplayNameFallsBackToAppIDThenDeployID) {
  struct Case {
    std::string name, appID, deployID, want;
  };
  // The name and the app id are trimmed before they are tested and used: " \t " counts as empty,
  // so " app.photos " is taken and shown as "app.photos". The deploy id is the last resort and is
  // used untrimmed, so " dep 1 " keeps its spaces.
  std::vector<Case> cases = {
      {"  Photos  ", "app.photos", "dep-1", "Photos"},
      {" \t ", " app.photos ", "dep-1", "app.photos"},
      {"", "", " dep 1 ", " dep 1 "},
      {"   ", "  ", "dep-2", "dep-2"},
  };
  // The cases report a success, which the built-in settings would not send.
  saveFlags("tenant-a", true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    domain::BackupTask task = sampleTask("SUCCEEDED");
    task.ApplicationName = c.name;
    task.AppID = c.appID;
    task.DeployID = c.deployID;
    service().TaskUpdated(ctx, task);
    auto sent = notifier_->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().Notification.Title, "备份成功");
    EXPECT_EQ(sent.back().Notification.Content, "应用「" + c.want + "」的备份已完成。");
    auto meta = nlohmann::json::parse(sent.back().Notification.Meta);
    EXPECT_EQ(meta["appid"], c.appID);  // unchanged
    EXPECT_EQ(meta["deployId"], c.deployID);
  }
}

// A task of another tenant is handled entirely for that tenant: its events,
// audit entry, alert, settings and receiver.
TEST_F(ReactionsTest, RecordOfAnotherTenantIsHandledForItsOwnTenant) {
  // The two tenants have opposite switches: if the settings of tenant-a were read by mistake,
  // nothing would be sent at all.
  saveFlags("tenant-a", false, false);
  saveFlags("tenant-b", true, true);
  Service svc = service("tenant-a");
  // The spaces around the tenant are trimmed before it is compared and bound, so this lands in
  // tenant-b like the reports below.
  svc.TaskUpdated(ctx, sampleTask("FAILED", "  tenant-b "));
  advance(1);
  svc.TaskUpdated(ctx, sampleTask("SUCCEEDED", "tenant-b"));
  domain::BackupBatch batch;
  batch.ID = "batch-1";
  batch.TenantUID = "tenant-b";
  batch.Status = "FAILED";
  svc.BatchUpdated(ctx, batch);

  EXPECT_TRUE(events("tenant-a").empty());
  EXPECT_TRUE(audits("tenant-a").empty());
  EXPECT_TRUE(alerts("tenant-a").empty());
  EXPECT_EQ(eventTypes("tenant-b"), (std::vector<std::string>{"task.updated", "audit.created", "alert.created",
                                                              "task.updated", "audit.created", "batch.updated"}));
  EXPECT_EQ(auditActions("tenant-b"), (std::vector<std::string>{"task.failed", "task.succeeded"}));
  ASSERT_EQ(alerts("tenant-b").size(), 1u);
  auto sent = notifier_->sent();
  ASSERT_EQ(sent.size(), 2u);  // tenant-b's settings, not tenant-a's
  EXPECT_EQ(sent[0].Receiver, "tenant-b");
  EXPECT_EQ(sent[1].Receiver, "tenant-b");
  EXPECT_EQ(sent[1].Notification.Title, "备份成功");

  // A record without a tenant (or blank) belongs to the service's tenant.
  svc.TaskUpdated(ctx, sampleTask("QUEUED", " "));
  batch.TenantUID = "";
  svc.BatchUpdated(ctx, batch);
  EXPECT_EQ(eventTypes("tenant-a"), (std::vector<std::string>{"task.updated", "batch.updated"}));
}

TEST_F(ReactionsTest, BatchUpdatedPublishesTheBatchStatus) {
  // TenantUID stays empty, so the batch goes to the service's own tenant.
  domain::BackupBatch batch;
  batch.ID = "batch-7";
  batch.Status = "RUNNING";
  service().BatchUpdated(ctx, batch);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "batch.updated");
  EXPECT_EQ(evs[0].Data, R"({"batchId":"batch-7","status":"RUNNING"})");
  EXPECT_TRUE(audits().empty());
}

TEST_F(ReactionsTest, FailingPlatformCallIsLoggedAndTheAlertStillCreated) {
  notifier_->Fail = core::New("create platform message: rpc error: code = Unavailable desc = down");
  service().TaskUpdated(ctx, sampleTask("TIMED_OUT"));
  // The notifier records the call even though it answers with an error. The alert comes after the
  // notification in TaskUpdated, so its presence shows that the error ended in the log.
  EXPECT_EQ(notifier_->sent().size(), 1u);
  EXPECT_EQ(alerts().size(), 1u);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN send platform notification error=\"create platform message: rpc error"),
            std::string::npos)
      << lines[0];
}

TEST_F(ReactionsTest, UnreadableSettingsAreLoggedAndNothingIsSent) {
  breakSettings("tenant-a");
  // The settings are read between the audit entry and the alert. A failed read ends the
  // notification step alone, so both of those are still written.
  service().TaskUpdated(ctx, sampleTask("FAILED"));
  EXPECT_TRUE(notifier_->sent().empty());
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(auditActions(), std::vector<std::string>{"task.failed"});
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN read notification settings error="), std::string::npos) << lines[0];
}

TEST_F(ReactionsTest, WithoutANotifierSettingsAreNeverRead) {
  // Settings that cannot be read would log a line if anything read them.
  breakSettings("tenant-a");
  // notifyTask tests for a missing notifier before it reads the settings; in the other order both
  // reports below would log a warning.
  Service svc = service("tenant-a", /*withNotifier=*/false);
  svc.TaskUpdated(ctx, sampleTask("FAILED"));
  svc.TaskUpdated(ctx, sampleTask("SUCCEEDED"));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(ReactionsTest, TimedOutWithFailureNotificationsOffStillAuditsAndAlerts) {
  // The success switch stays on to show that a time-out obeys the failure switch.
  saveFlags("tenant-a", true, false);
  service().TaskUpdated(ctx, sampleTask("TIMED_OUT"));
  EXPECT_TRUE(notifier_->sent().empty());
  EXPECT_EQ(auditActions(), std::vector<std::string>{"task.timed_out"});
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(ReactionsTest, ReportingTheSameFailureTwiceAnnouncesItTwice) {
  Service svc = service();
  svc.TaskUpdated(ctx, sampleTask("FAILED"));
  svc.TaskUpdated(ctx, sampleTask("FAILED"));
  EXPECT_EQ(auditActions(), (std::vector<std::string>{"task.failed", "task.failed"}));
  EXPECT_EQ(alerts().size(), 2u);
  // Despite its name, NotifyFirstFailure lets the second failure through as well.
  EXPECT_EQ(notifier_->sent().size(), 2u);
}

// Failed follow-up writes never stop the rest of a reaction and log nothing.
TEST_F(ReactionsTest, FailedWritesAreIgnoredSilently) {
  // With events refused, the audit entry and the alert are still stored; only their events are
  // lost.
  refuseInserts("event_log");
  service().TaskUpdated(ctx, sampleTask("FAILED"));
  EXPECT_EQ(auditActions(), std::vector<std::string>{"task.failed"});
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(notifier_->sent().size(), 1u);
  allowInserts("event_log");

  refuseInserts("audit_entries");
  refuseInserts("alerts");
  service().TaskUpdated(ctx, sampleTask("FAILED"));
  EXPECT_EQ(notifier_->sent().size(), 2u);
  // One event in total: the first report's were refused, and in the second the refused audit entry
  // and alert published none.
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"task.updated"});
  // The store logs each refused write; the reactions add nothing.
  EXPECT_TRUE(serviceLogs().empty());
  EXPECT_FALSE(logs().empty());
}

TEST_F(ReactionsTest, CancelledContextReachesNoStoreButDoesNotThrow) {
  auto [cancelled, cancel] = core::WithCancel(ctx);
  cancel();
  service().TaskUpdated(cancelled, sampleTask("FAILED"));
  service().BatchUpdated(cancelled, domain::BackupBatch{});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(notifier_->sent().empty());
  // The settings read fails on the cancelled context and says so.
  auto lines = logs();
  // The failed event, audit and alert writes are dropped without a log line, and BatchUpdated
  // reads no settings, so one line remains for both calls.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("read notification settings"), std::string::npos);
}

// Worker, request and scheduler threads report at the same time through
// copies of one service.
TEST_F(ReactionsTest, ConcurrentReportsFromSeveralThreads) {
  saveFlags("tenant-a", true, true);
  Service svc = service();
  constexpr int kThreads = 4, kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads use the same svc by reference, but t is copied, since the loop changes it while
    // the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads 1 and 3 report for tenant-a, 0 and 2 for tenant-b, 20 tasks each; odd i fails,
        // which is half of each thread's tasks.
        domain::BackupTask task = sampleTask(i % 2 ? "FAILED" : "SUCCEEDED", t % 2 ? "tenant-a" : "tenant-b");
        task.ID = "task-" + std::to_string(t) + "-" + std::to_string(i);
        svc.TaskUpdated(ctx, task);
        domain::BackupBatch batch;
        batch.ID = "batch-" + std::to_string(t);
        batch.TenantUID = task.TenantUID;
        batch.Status = "RUNNING";
        svc.BatchUpdated(ctx, batch);
      }
    });
  }
  // Every thread must be done before the lists are read, or the counts would vary.
  for (auto& th : threads) th.join();
  auto a = events("tenant-a");
  auto b = events("tenant-b");
  // Per task: task.updated, audit.created, batch.updated, plus alert.created
  // for the failed half.
  EXPECT_EQ(a.size() + b.size(), size_t(kThreads * kPerThread * 3 + kThreads * kPerThread / 2));
  for (auto* list : {&a, &b}) {
    for (size_t i = 1; i < list->size(); ++i) EXPECT_GT((*list)[i].ID, (*list)[i - 1].ID);
  }
  // tenant-a sends both kinds; tenant-b, with the built-in settings, failures only.
  EXPECT_EQ(notifier_->sent().size(), size_t(kThreads * kPerThread / 2 + kThreads * kPerThread / 4));
  EXPECT_EQ(alerts("tenant-a").size() + alerts("tenant-b").size(), size_t(kThreads * kPerThread / 2));
}

}  // namespace
}  // namespace operations
