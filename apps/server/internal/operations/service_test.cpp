/*
 * Drives the operations service through its public calls and checks what each one leaves in the
 * store: settings, alerts, audit entries and events. The fixture supplies the service, the store,
 * a clock that stands at At(0) until a test advances it, and a way to refuse inserts into one
 * table. The tests pin down an order of writes: the main record first, then its audit entry, then
 * the event. A refused main record fails the call and nothing follows it, while a refused
 * follow-up leaves the call successful.
 */
#include "operations/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "domain/plans.h"
#include "operations/internal.h"
#include "operations/service_fixture.h"
#include "persistence/conventions.h"

namespace operations {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::ErrText;

// Gives the empty string for an error that is not a ValidationError. Tests use that to tell a
// refused value from a store failure that passed through.
std::string codeOf(const core::Error& err) {
  const auto* v = core::As<ValidationError>(err);
  return v ? v->Code : "";
}

// Locale and zone differ from the built-in zh-CN and Asia/Shanghai, so a later read shows whether
// this record was stored or the defaults were returned.
domain::Settings validSettings() {
  domain::Settings s = domain::DefaultSettings(At(0));
  s.Locale = "en-US";
  s.Timezone = "Europe/Berlin";
  return s;
}

class ServiceTest : public testing::OperationsTest {};

TEST(RandomID, TrimsThePrefixAndAppendsTwentyFourHexDigits) {
  std::set<std::string> seen;
  for (const char* prefix : {" alert ", "audit", "\talert\n"}) {
    auto id = randomID(prefix);
    ASSERT_TRUE(id) << ErrText(id.err());
    // The expected prefix is written without blanks, and regex_match has to cover the whole id, so
    // a blank or tab left over from the raw prefix would fail the match.
    std::string want = std::string(prefix).find("audit") != std::string::npos ? "audit" : "alert";
    EXPECT_TRUE(std::regex_match(*id, std::regex(want + "-[0-9a-f]{24}"))) << *id;
    seen.insert(*id);
  }
  // Two of the three prefixes trim to "alert", so three distinct ids also show that the hex digits
  // differ between calls.
  EXPECT_EQ(seen.size(), 3u);
}

// Each field at, below and above its bounds; the record otherwise valid.
TEST_F(ServiceTest, SettingsBounds) {
  // Each change is applied to a fresh valid record, so the code that comes back can only stem from
  // the fields that the case touches.
  struct Case {
    std::string name;
    std::function<void(domain::Settings&)> change;
    std::string code;  // empty: accepted
  };
  // The limits and the order of the codes are those of validateSettings, which returns at the
  // first broken rule. The zone with a NUL passes its length, 5, because a plain literal would end
  // at the NUL and give "UTC", which is accepted.
  std::vector<Case> cases = {
      {"locale en-US", [](auto& s) { s.Locale = "en-US"; }, ""},
      {"locale zh-CN", [](auto& s) { s.Locale = "zh-CN"; }, ""},
      {"locale lower case", [](auto& s) { s.Locale = "zh-cn"; }, "INVALID_LOCALE"},
      {"locale empty", [](auto& s) { s.Locale = ""; }, "INVALID_LOCALE"},
      {"locale with blank", [](auto& s) { s.Locale = "en-US "; }, "INVALID_LOCALE"},
      {"zone empty", [](auto& s) { s.Timezone = ""; }, ""},
      {"zone UTC", [](auto& s) { s.Timezone = "UTC"; }, ""},
      {"zone Local", [](auto& s) { s.Timezone = "Local"; }, ""},
      {"zone Asia/Shanghai", [](auto& s) { s.Timezone = "Asia/Shanghai"; }, ""},
      {"zone America/Argentina/Buenos_Aires", [](auto& s) { s.Timezone = "America/Argentina/Buenos_Aires"; }, ""},
      {"zone unknown", [](auto& s) { s.Timezone = "Mars/Olympus_Mons"; }, "INVALID_TIMEZONE"},
      {"zone path", [](auto& s) { s.Timezone = "../../etc/passwd"; }, "INVALID_TIMEZONE"},
      {"zone absolute path", [](auto& s) { s.Timezone = "/usr/share/zoneinfo/UTC"; }, "INVALID_TIMEZONE"},
      {"zone with NUL", [](auto& s) { s.Timezone = std::string("UTC\0x", 5); }, "INVALID_TIMEZONE"},
      {"zone with blank", [](auto& s) { s.Timezone = " Asia/Shanghai"; }, "INVALID_TIMEZONE"},
      {"catch-up 59", [](auto& s) { s.MaxCatchUpSeconds = 59; }, "INVALID_CATCH_UP_WINDOW"},
      {"catch-up 60", [](auto& s) { s.MaxCatchUpSeconds = 60; }, ""},
      {"catch-up 2592000", [](auto& s) { s.MaxCatchUpSeconds = 2592000; }, ""},
      {"catch-up 2592001", [](auto& s) { s.MaxCatchUpSeconds = 2592001; }, "INVALID_CATCH_UP_WINDOW"},
      {"catch-up 59 while off",
       [](auto& s) {
         // Switching catch-up off does not lift the check on the window, so 59 is refused here
         // too.
         s.CatchUp = false;
         s.MaxCatchUpSeconds = 59;
       },
       "INVALID_CATCH_UP_WINDOW"},
      {"catch-up 60 while off",
       [](auto& s) {
         // The counterpart to the case above: with the switch still off, 60 passes, so the refusal
         // came from the number and not from the switch.
         s.CatchUp = false;
         s.MaxCatchUpSeconds = 60;
       },
       ""},
      {"retries -1", [](auto& s) { s.Retry.MaxRetries = -1; }, "INVALID_RETRY_POLICY"},
      {"retries 0 backoff 1",
       [](auto& s) {
         // Replaces both members at once. Zero retries are allowed, yet the backoff must still be
         // at least 1 second even though no retry would use it.
         s.Retry = {0, 1};
       },
       ""},
      {"retries 8", [](auto& s) { s.Retry.MaxRetries = 8; }, ""},
      {"retries 9", [](auto& s) { s.Retry.MaxRetries = 9; }, "INVALID_RETRY_POLICY"},
      {"backoff 0", [](auto& s) { s.Retry.BackoffSeconds = 0; }, "INVALID_RETRY_POLICY"},
      {"backoff 86400", [](auto& s) { s.Retry.BackoffSeconds = 86400; }, ""},
      {"backoff 86401", [](auto& s) { s.Retry.BackoffSeconds = 86401; }, "INVALID_RETRY_POLICY"},
      {"keep last 0", [](auto& s) { s.Retention.KeepLast = 0; }, "INVALID_RETENTION_POLICY"},
      {"keep last 1", [](auto& s) { s.Retention.KeepLast = 1; }, ""},
      {"keep last 10000", [](auto& s) { s.Retention.KeepLast = 10000; }, ""},
      {"keep last 10001", [](auto& s) { s.Retention.KeepLast = 10001; }, "INVALID_RETENTION_POLICY"},
      {"daily -1", [](auto& s) { s.Retention.KeepDaily = -1; }, "INVALID_RETENTION_POLICY"},
      {"weekly -1", [](auto& s) { s.Retention.KeepWeekly = -1; }, "INVALID_RETENTION_POLICY"},
      {"monthly -1", [](auto& s) { s.Retention.KeepMonthly = -1; }, "INVALID_RETENTION_POLICY"},
      {"daily, weekly and monthly 0 or huge",
       [](auto& s) {
         // These three counts have a lower bound of 0 and no upper one. The largest int64 must
         // also survive storage, since the retention read back is compared with the one sent.
         s.Retention.KeepDaily = 0;
         s.Retention.KeepWeekly = std::numeric_limits<int64_t>::max();
         s.Retention.KeepMonthly = 1'000'000;
       },
       ""},
      {"grace 0", [](auto& s) { s.Retention.TrashGraceHours = 0; }, "INVALID_RETENTION_POLICY"},
      {"grace 1", [](auto& s) { s.Retention.TrashGraceHours = 1; }, ""},
      {"grace 8760", [](auto& s) { s.Retention.TrashGraceHours = 8760; }, ""},
      {"grace 8761", [](auto& s) { s.Retention.TrashGraceHours = 8761; }, "INVALID_RETENTION_POLICY"},
      {"two rules broken: the first wins",
       [](auto& s) {
         // The retention is broken first here, but validation looks at the locale before anything
         // else, so the order of these assignments does not matter.
         s.Retention.KeepLast = 0;
         s.Locale = "fr-FR";
       },
       "INVALID_LOCALE"},
      {"zone and retry broken: the zone wins",
       [](auto& s) {
         // 99 is above the limit of 8 retries, but the zone is checked before the retry policy.
         s.Retry.MaxRetries = 99;
         s.Timezone = "Nowhere";
       },
       "INVALID_TIMEZONE"},
      {"an all-zero record", [](auto& s) { s = domain::Settings{}; }, "INVALID_LOCALE"},
  };
  // The loop variable has to stay a reference: the tenant name is the distance of c from the start
  // of the vector, which a copy would make meaningless. The first case gets "tenant-0", and so on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant for each case keeps the settings and audit entries of an accepted case out of the
    // checks of a refused one.
    std::string tenant = "tenant-" + std::to_string(&c - cases.data());
    domain::Settings s = validSettings();
    c.change(s);
    auto saved = service(tenant).UpdateSettings(ctx, "alice", s);
    if (c.code.empty()) {
      ASSERT_TRUE(saved) << ErrText(saved.err());
      auto read = store().Settings(ctx, tenant);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->Timezone, s.Timezone);
      EXPECT_EQ(read->Retention, s.Retention);
      // One entry exactly: a second one would mean that the save was recorded twice.
      EXPECT_EQ(auditActions(tenant), std::vector<std::string>{"settings.updated"});
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(codeOf(saved.error()), c.code);
      // The text of a validation error is the bare code, with no message around it.
      EXPECT_EQ(saved.error().Text(), c.code);
      // Nothing stored: the tenant still reads the built-in settings.
      auto read = store().Settings(ctx, tenant);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->Locale, "zh-CN");
      EXPECT_EQ(read->Timezone, "Asia/Shanghai");
      EXPECT_TRUE(audits(tenant).empty());
      EXPECT_TRUE(events(tenant).empty());
    }
  }
}

TEST_F(ServiceTest, UpdateSettingsSavesRecordsAndAnnounces) {
  domain::Settings s = validSettings();
  s.NotifySuccess = true;
  // A stale time from the caller. The service must replace it with its own clock, which the next
  // line moves to At(30).
  s.UpdatedAt = At(-500);
  advance(30);
  auto saved = service().UpdateSettings(ctx, "alice", s);
  ASSERT_TRUE(saved) << ErrText(saved.err());
  EXPECT_EQ(saved->UpdatedAt, At(30));  // whole seconds, as stored

  auto read = service().Settings(ctx);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->UpdatedAt, At(30));
  EXPECT_TRUE(read->NotifySuccess);
  EXPECT_EQ(read->Locale, "en-US");

  auto entries = audits();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "settings.updated");
  EXPECT_EQ(entries[0].Subject, "alice");
  EXPECT_EQ(entries[0].EntityType, "settings");
  EXPECT_EQ(entries[0].EntityID, "current");
  // The entry carries just these two members of the settings; the changed NotifySuccess, for
  // example, does not appear in it.
  EXPECT_EQ(entries[0].Metadata, R"({"locale":"en-US","timezone":"Europe/Berlin"})");
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "audit.created");
  // The event names the action and the entity only. The subject and the metadata stay in the audit
  // entry.
  EXPECT_EQ(evs[0].Data, R"({"action":"settings.updated","entityId":"current","entityType":"settings"})");
}

// Once the settings are saved, a failed audit entry must not turn the call
// into a failure: the caller would report an error for a change that took
// effect, and a retry would write it twice.
TEST_F(ServiceTest, UpdateSettingsSucceedsWhenItsAuditEntryFails) {
  refuseInserts("audit_entries", "audit refused");
  auto saved = service().UpdateSettings(ctx, "alice", validSettings());
  ASSERT_TRUE(saved) << ErrText(saved.err());
  auto read = store().Settings(ctx, "tenant-a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Locale, "en-US");
  // The event announces a stored audit entry, so without the entry there is no event either.
  EXPECT_TRUE(events().empty());
  auto lines = serviceLogs();
  // The one warning is the only trace of the lost entry, as the caller sees a success.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN record settings audit entry"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("audit refused"), std::string::npos) << lines[0];
}

// Here the settings row itself is refused, so the call fails and no audit entry may claim that a
// change took place.
TEST_F(ServiceTest, UpdateSettingsReturnsTheStoreError) {
  refuseInserts("settings", "settings refused");
  auto saved = service().UpdateSettings(ctx, "alice", validSettings());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Text().find("settings refused"), std::string::npos);
  // No validation code: a store failure must not look like a mistake in the submitted values.
  EXPECT_EQ(codeOf(saved.error()), "");
  EXPECT_TRUE(audits().empty());
}

TEST_F(ServiceTest, RecordAppendsTheEntryAndOneEvent) {
  Service svc = service();
  // Record returns a core::Error, which is false on success, hence ASSERT_FALSE for a call that is
  // expected to work.
  ASSERT_FALSE(svc.Record(ctx, {"plan.created", "alice", "plan", "plan-1"}));
  // Times are kept in whole seconds, so entries made in the same second could come back in a
  // different order than they were written.
  advance(1);
  ASSERT_FALSE(svc.Record(ctx, {"storage.scanned", "bob", "storage", "current"},
                          nlohmann::json{{"zeta", 1}, {"Alpha", "x"}, {"alpha", "<&>"}}));
  advance(1);
  // A record keeps its own member order.
  domain::PlanPauseReason reason{"BACKUP_SCOPE_PATH_MISSING", "dep-1", "db", "file", At(0), 3};
  nlohmann::ordered_json reasonJSON = reason;
  ASSERT_FALSE(svc.Record(ctx, {"plan.scope_paused", "", "plan", "dep-1"}, reasonJSON));

  auto entries = audits();
  ASSERT_EQ(entries.size(), 3u);
  // Leaving out the metadata stores an empty string, not "null" or "{}".
  EXPECT_EQ(entries[0].Metadata, "");
  EXPECT_EQ(entries[0].CreatedAt, At(0));
  EXPECT_EQ(entries[1].Metadata, R"({"Alpha":"x","alpha":"\u003c\u0026\u003e","zeta":1})");
  // A search from the end that may only match at position 0 is a test for the beginning of the
  // string. The members after the path are left open.
  EXPECT_EQ(entries[2].Metadata.rfind(R"({"code":"BACKUP_SCOPE_PATH_MISSING","deployId":"dep-1","path":"db",)", 0), 0u)
      << entries[2].Metadata;
  for (auto& e : entries) EXPECT_TRUE(std::regex_match(e.ID, std::regex("audit-[0-9a-f]{24}"))) << e.ID;

  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].Type, "audit.created");
    // Comparing parsed values ignores the order of the keys; the exact bytes are checked once,
    // after the loop.
    auto data = nlohmann::json::parse(evs[i].Data);
    EXPECT_EQ(data, (nlohmann::json{{"action", entries[i].Action},
                                    {"entityId", entries[i].EntityID},
                                    {"entityType", entries[i].EntityType}}));
    // The first event has no predecessor to compare with. Rising ids are what lets EventsAfter
    // continue from the last id a reader has seen.
    if (i > 0) {
      EXPECT_GT(evs[i].ID, evs[i - 1].ID);
    }
  }
  EXPECT_EQ(evs[1].Data, R"({"action":"storage.scanned","entityId":"current","entityType":"storage"})");
}

// The audit entry is already stored when the event fails, so Record reports success and leaves a
// warning in the log.
TEST_F(ServiceTest, RecordSucceedsWhenItsEventFails) {
  refuseInserts("event_log", "events refused");
  EXPECT_FALSE(service().Record(ctx, {"plan.created", "alice", "plan", "plan-1"}));
  EXPECT_EQ(auditActions(), std::vector<std::string>{"plan.created"});
  auto lines = serviceLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN publish audit event"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("events refused"), std::string::npos) << lines[0];
}

// The opposite case: the entry is the main record of this call, so its failure is returned, and no
// event may announce an entry that does not exist.
TEST_F(ServiceTest, RecordFailsWhenTheEntryCannotBeStored) {
  refuseInserts("audit_entries", "audit refused");
  core::Error err = service().Record(ctx, {"plan.created", "alice", "plan", "plan-1"});
  EXPECT_NE(ErrText(err).find("audit refused"), std::string::npos) << ErrText(err);
  EXPECT_TRUE(events().empty());
}

TEST_F(ServiceTest, PublishWritesCompactSortedDataWithIncreasingIds) {
  Service svc = service();
  // The members are given in reverse alphabetical order, so the sorted text expected below cannot
  // come from merely keeping the input order.
  ASSERT_FALSE(svc.Publish(ctx, kEventSnapshotUpdated,
                           nlohmann::json{{"verificationStatus", "FAILED"}, {"snapshotId", "snap-1"}}));
  ASSERT_FALSE(svc.Publish(ctx, kEventStorageUpdated, nlohmann::json{{"action", "scan"}}));
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Data, R"({"snapshotId":"snap-1","verificationStatus":"FAILED"})");
  EXPECT_EQ(evs[0].CreatedAt, At(0));
  EXPECT_EQ(evs[1].Type, "storage.updated");
  EXPECT_GT(evs[1].ID, evs[0].ID);
  auto latest = svc.LatestEventID(ctx);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, evs[1].ID);
  // The given id itself is excluded. A limit of 0 still returns the later event, so it does not
  // mean "no rows".
  auto after = svc.EventsAfter(ctx, evs[0].ID, 0);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, evs[1].ID);
}

TEST_F(ServiceTest, CreateAlertStoresAnOpenAlertAndAnnouncesIt) {
  advance(7);
  auto alert = service().CreateAlert(
      ctx, {"WARNING", "SNAPSHOT_VERIFICATION", "SNAPSHOT_CORRUPTED", "title", "message", "snapshot", "snap-1"});
  ASSERT_TRUE(alert) << ErrText(alert.err());
  EXPECT_TRUE(std::regex_match(alert->ID, std::regex("alert-[0-9a-f]{24}"))) << alert->ID;
  EXPECT_EQ(alert->Status, "OPEN");
  EXPECT_EQ(alert->CreatedAt, At(7));
  EXPECT_EQ(alert->UpdatedAt, At(7));
  // A new alert carries none of the three optional times; the calls that read, resolve or mute it
  // set them later.
  EXPECT_FALSE(alert->ReadAt || alert->ResolvedAt || alert->MutedUntil);

  auto stored = store().Alert(ctx, "tenant-a", alert->ID);
  ASSERT_TRUE(stored) << ErrText(stored.err());
  EXPECT_EQ(stored->Type, "SNAPSHOT_VERIFICATION");
  EXPECT_EQ(stored->Code, "SNAPSHOT_CORRUPTED");
  EXPECT_EQ(stored->ReferenceType, "snapshot");
  EXPECT_EQ(stored->ReferenceID, "snap-1");
  EXPECT_EQ(stored->CreatedAt, At(7));

  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "alert.created");
  // The id is random, so the expected text is put together from two raw literals with the id
  // between them.
  EXPECT_EQ(evs[0].Data, R"({"alertId":")" + alert->ID + R"(","code":"SNAPSHOT_CORRUPTED","level":"WARNING"})");
  // Creating an alert publishes its own event but writes no audit entry. The overview test relies
  // on this when it counts recent activity.
  EXPECT_TRUE(audits().empty());
}

TEST_F(ServiceTest, CreateAlertFailuresAndBestEffortEvent) {
  refuseInserts("alerts", "alerts refused");
  auto refused = service().CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "task-1"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("alerts refused"), std::string::npos);
  // A refused alert row is returned as an error, and no event names an alert that was not stored.
  EXPECT_TRUE(events().empty());
  // Without lifting the first refusal, the second CreateAlert would fail on the alert row and not
  // reach the event that this half is about.
  allowInserts("alerts");

  refuseInserts("event_log");
  auto created = service().CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "task-1"});
  ASSERT_TRUE(created) << ErrText(created.err());
  // Exactly one alert: the refused first attempt left no row behind, and the lost event did not
  // undo the second.
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(ServiceTest, AlertActionsMoveTheAlertAndAuditIt) {
  Service svc = service();
  auto alert = svc.CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "BACKUP_FAILED", "t", "m", "task", "task-1"});
  ASSERT_TRUE(alert);
  std::string id = alert->ID;

  advance(10);
  auto read = svc.MarkAlertRead(ctx, id, "alice");
  ASSERT_TRUE(read) << ErrText(read.err());
  EXPECT_EQ(read->ReadAt, At(10));
  // Reading an alert only sets ReadAt. The status stays OPEN, as it tracks muting and resolving.
  EXPECT_EQ(read->Status, "OPEN");

  advance(10);
  // 90 seconds is not a whole number of minutes, so the end of the mute and the minutes in the
  // audit entry can be told apart: the first keeps all 90 seconds, the second says 1.
  auto muted = svc.MuteAlert(ctx, id, "alice", 90s);
  ASSERT_TRUE(muted) << ErrText(muted.err());
  EXPECT_EQ(muted->Status, "MUTED");
  EXPECT_EQ(muted->MutedUntil, At(20 + 90));

  advance(10);
  // The mute would last until At(110), yet at At(30) the alert can be resolved straight from
  // MUTED.
  auto resolved = svc.ResolveAlert(ctx, id, "bob");
  ASSERT_TRUE(resolved) << ErrText(resolved.err());
  EXPECT_EQ(resolved->Status, "RESOLVED");
  EXPECT_EQ(resolved->ResolvedAt, At(30));

  // A second resolve, and a mute of a resolved alert, find nothing to move.
  auto again = svc.ResolveAlert(ctx, id, "bob");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == persistence::ErrRecordNotFound);
  auto muteResolved = svc.MuteAlert(ctx, id, "bob", 1min);
  ASSERT_FALSE(muteResolved);
  EXPECT_TRUE(muteResolved.error() == persistence::ErrRecordNotFound);

  auto entries = audits();
  // Three entries for five calls: the second resolve and the mute of the resolved alert were
  // refused and left none.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Action, "alert.read");
  EXPECT_EQ(entries[0].Metadata, "");
  EXPECT_EQ(entries[1].Action, "alert.muted");
  EXPECT_EQ(entries[1].Metadata, R"({"minutes":1})");  // 90 s: fractions dropped
  EXPECT_EQ(entries[2].Action, "alert.resolved");
  EXPECT_EQ(entries[2].Subject, "bob");
  for (auto& e : entries) {
    EXPECT_EQ(e.EntityType, "alert");
    EXPECT_EQ(e.EntityID, id);
  }
  // The actions publish no alert event of their own. Each successful one shows up only through the
  // event of its audit entry.
  EXPECT_EQ(eventTypes(),
            (std::vector<std::string>{"alert.created", "audit.created", "audit.created", "audit.created"}));
}

TEST_F(ServiceTest, AlertActionsOnAnUnknownOrForeignAlertWriteNothing) {
  auto foreign = service("tenant-b").CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "t"});
  ASSERT_TRUE(foreign);
  Service svc = service();
  // An alert of another tenant must give the same answer as an id that does not exist, so the
  // caller cannot tell the two apart.
  for (const std::string& id : {std::string("alert-missing"), foreign->ID}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(svc.MarkAlertRead(ctx, id, "alice").err() == persistence::ErrRecordNotFound);
    EXPECT_TRUE(svc.ResolveAlert(ctx, id, "alice").err() == persistence::ErrRecordNotFound);
    EXPECT_TRUE(svc.MuteAlert(ctx, id, "alice", 1h).err() == persistence::ErrRecordNotFound);
  }
  EXPECT_TRUE(audits().empty());
  EXPECT_TRUE(audits("tenant-b").empty());
  // Read through the owning tenant, because the error alone would not show that the row was left
  // unchanged.
  auto untouched = store().Alert(ctx, "tenant-b", foreign->ID);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->Status, "OPEN");
  EXPECT_FALSE(untouched->ReadAt);
}

// The alert has already moved when its audit entry is refused. An error here would invite a retry,
// which would then find nothing left to resolve.
TEST_F(ServiceTest, AlertActionSucceedsWhenItsAuditEntryFails) {
  Service svc = service();
  auto alert = svc.CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "t"});
  ASSERT_TRUE(alert);
  refuseInserts("audit_entries");
  auto resolved = svc.ResolveAlert(ctx, alert->ID, "alice");
  ASSERT_TRUE(resolved) << ErrText(resolved.err());
  EXPECT_EQ(resolved->Status, "RESOLVED");
}

TEST_F(ServiceTest, MuteDurationBounds) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    nanoseconds duration;
    bool accepted;
    // Minutes expected in the audit entry. Refused cases keep the default, which is not looked at
    // for them.
    int64_t minutes = 0;
  };
  // Accepted are durations above zero and up to thirty days, which is 2592000 s or 43200 minutes.
  // The wrapping case matters because 307445735 minutes in nanoseconds exceeds 2^64 by about 26.3
  // s worth: plain 64-bit arithmetic would turn it into a short mute that passes. MuteMinutes
  // returns the largest duration instead, and that is refused.
  std::vector<Case> cases = {
      {"zero", 0ns, false},
      {"negative", -1ns, false},
      {"most negative", nanoseconds::min(), false},
      {"largest", nanoseconds::max(), false},
      {"thirty days and one nanosecond", nanoseconds(kMaxMuteDuration) + 1ns, false},
      {"thirty days and one minute", MuteMinutes(43201), false},
      {"minutes that wrap around when multiplied", MuteMinutes(307445735), false},
      {"largest minute count", MuteMinutes(std::numeric_limits<int64_t>::max()), false},
      {"smallest minute count", MuteMinutes(std::numeric_limits<int64_t>::min()), false},
      {"one nanosecond", 1ns, true, 0},
      {"one minute", MuteMinutes(1), true, 1},
      {"thirty days exactly", 2592000s, true, 43200},
      {"thirty days in minutes", MuteMinutes(43200), true, 43200},
  };
  Service svc = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance(1);  // one audit entry per second keeps them in order
    // Every case needs its own open alert, as an accepted mute changes the status that the refused
    // cases check.
    auto alert = svc.CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "t"});
    ASSERT_TRUE(alert);
    // Accepted cases leave entries behind in the same tenant, so the count is compared with the
    // one just before the call.
    size_t before = audits().size();
    auto muted = svc.MuteAlert(ctx, alert->ID, "alice", c.duration);
    if (!c.accepted) {
      ASSERT_FALSE(muted);
      EXPECT_EQ(codeOf(muted.error()), "INVALID_MUTE_DURATION");
      auto stored = store().Alert(ctx, "tenant-a", alert->ID);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->Status, "OPEN");
      EXPECT_FALSE(stored->MutedUntil);
      EXPECT_EQ(audits().size(), before);
      continue;
    }
    ASSERT_TRUE(muted) << ErrText(muted.err());
    // The end of the mute is cut to a whole second after the addition, so the expectation has to
    // do the same; the uncut sum for 1 ns would carry a fraction that is not kept.
    EXPECT_EQ(muted->MutedUntil, current().Add(c.duration).TruncateToSecond());
    auto entries = audits();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().Metadata, R"({"minutes":)" + std::to_string(c.minutes) + "}");
  }
}

TEST(MuteMinutes, SaturatesInsteadOfWrapping) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(MuteMinutes(60), std::chrono::hours(1));
  EXPECT_EQ(MuteMinutes(-2), -std::chrono::minutes(2));
  // The largest count that fits: the int64 maximum divided by 60'000'000'000 is 153722867 and a
  // remainder. One minute more saturates, and the negative side mirrors this.
  EXPECT_EQ(MuteMinutes(153722867), nanoseconds(153722867LL * 60'000'000'000LL));
  EXPECT_EQ(MuteMinutes(153722868), nanoseconds::max());
  EXPECT_EQ(MuteMinutes(-153722868), nanoseconds::min());
}

// The created argument, in seconds, sets both the age and the due time: a plan with created 3 and
// a next run dates from At(3) and is due at At(100003). The tenant is the one that service() uses
// when called without a name.
domain::BackupPlan plan(const std::string& id, int64_t created, bool enabled, bool nextRun) {
  domain::BackupPlan p;
  p.ID = id;
  p.TenantUID = "tenant-a";
  p.Name = id;
  p.TargetKind = "EXPLICIT";
  domain::PlanTarget t;
  t.DeployID = "dep-1";
  t.Scope = domain::DefaultScope();
  p.Targets = {t};
  p.ScheduleType = "DAILY";
  p.ExecutionTime = "02:00";
  p.Timezone = "UTC";
  p.Enabled = enabled;
  p.MaxCatchUpSeconds = 3600;
  p.Retry = {2, 60};
  p.Retention = {7, 7, 4, 3, 168};
  p.CreatedAt = At(created);
  p.UpdatedAt = At(created);
  // Due soonest is the oldest plan: the overview must not sort by it.
  if (nextRun) p.NextRunAt = At(100000 + created);
  return p;
}

TEST_F(ServiceTest, OverviewListsTheNewestFivePlansWithANextRunAndRecentActivity) {
  Service svc = service();
  auto empty = svc.Overview(ctx);
  ASSERT_TRUE(empty) << ErrText(empty.err());
  EXPECT_FALSE(empty->NextPlans.has_value());  // JSON null
  // Present but empty, unlike the plans above, which are absent altogether. Callers see two
  // different forms of "nothing".
  ASSERT_TRUE(empty->RecentActivity.has_value());
  EXPECT_TRUE(empty->RecentActivity->empty());

  // Seven plans qualify and five are shown, so both the cut and the order are tested.
  for (int i = 1; i <= 7; ++i) ASSERT_FALSE(store().CreatePlan(ctx, plan("plan-" + std::to_string(i), i, true, true)));
  // This plan and the next are the newest of all. If the filter on enabled plans or on a next run
  // were lost, they would head the list.
  ASSERT_FALSE(store().CreatePlan(ctx, plan("plan-disabled", 100, false, true)));
  ASSERT_FALSE(store().CreatePlan(ctx, plan("plan-unscheduled", 101, true, false)));
  // One entry more than the overview shows. With 13 entries, plan-0 to plan-12, the oldest drops
  // out and the list runs from plan-12 down to plan-1.
  for (int i = 0; i < 13; ++i) {
    ASSERT_FALSE(svc.Record(ctx, {"plan.updated", "alice", "plan", "plan-" + std::to_string(i)}));
    advance(1);
  }
  ASSERT_TRUE(svc.CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "t"}));

  auto overview = svc.Overview(ctx);
  ASSERT_TRUE(overview) << ErrText(overview.err());
  ASSERT_TRUE(overview->NextPlans.has_value());
  std::vector<std::string> ids;
  for (auto& p : *overview->NextPlans) ids.push_back(p.ID);
  // Newest creation first. Sorting by due time would start with plan-1 instead.
  EXPECT_EQ(ids, (std::vector<std::string>{"plan-7", "plan-6", "plan-5", "plan-4", "plan-3"}));
  ASSERT_EQ(overview->RecentActivity->size(), 12u);
  EXPECT_EQ(overview->RecentActivity->front().EntityID, "plan-12");
  EXPECT_EQ(overview->RecentActivity->back().EntityID, "plan-1");
  EXPECT_EQ(overview->AlertCount, 1);
  EXPECT_EQ(overview->UnreadAlerts, 1);

  // Another tenant sees none of it.
  auto other = svc.ForTenant("tenant-b").Overview(ctx);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->NextPlans.has_value());
  EXPECT_TRUE(other->RecentActivity->empty());
  EXPECT_EQ(other->AlertCount, 0);
}

TEST_F(ServiceTest, ReadsAreBoundToTheCopysTenant) {
  Service a = service("tenant-a");
  // ForTenant leaves the original as it is: a goes on writing and reading for tenant-a while b
  // works for tenant-b.
  Service b = a.ForTenant("tenant-b");
  EXPECT_EQ(b.TenantUID(), "tenant-b");
  ASSERT_FALSE(a.Record(ctx, {"plan.created", "alice", "plan", "p"}));
  ASSERT_TRUE(a.CreateAlert(ctx, {"WARNING", "TASK_FAILURE", "X", "t", "m", "task", "t"}));
  domain::Settings s = validSettings();
  ASSERT_TRUE(b.UpdateSettings(ctx, "bob", s));

  auto aPage = a.AlertsPage(ctx, "", 10, "ALL");
  auto bPage = b.AlertsPage(ctx, "", 10, "");
  ASSERT_TRUE(aPage && bPage);
  EXPECT_EQ(aPage->Items->size(), 1u);
  EXPECT_TRUE(bPage->Items->empty());
  auto aAudit = a.AuditsPage(ctx, "", 10);
  auto bAudit = b.AuditsPage(ctx, "", 10);
  ASSERT_TRUE(aAudit && bAudit);
  EXPECT_EQ(aAudit->Items->size(), 1u);
  ASSERT_EQ(bAudit->Items->size(), 1u);
  EXPECT_EQ((*bAudit->Items)[0].Action, "settings.updated");
  auto aSettings = a.Settings(ctx);
  ASSERT_TRUE(aSettings);
  EXPECT_EQ(aSettings->Locale, "zh-CN");  // built-in
  auto aEvents = a.EventsAfter(ctx, 0, 100);
  auto bEvents = b.EventsAfter(ctx, 0, 100);
  ASSERT_TRUE(aEvents && bEvents);
  // Two for the first tenant, from the audit entry and from the alert; the second has only the
  // event of its settings audit entry.
  EXPECT_EQ(aEvents->size(), 2u);
  EXPECT_EQ(bEvents->size(), 1u);
  auto bLatest = b.LatestEventID(ctx);
  ASSERT_TRUE(bLatest);
  EXPECT_EQ(*bLatest, (*bEvents)[0].ID);
  // A cursor that cannot be read is an error and not a silent return to the first page.
  EXPECT_TRUE(core::Is(b.AlertsPage(ctx, "bogus", 10, "").err(), persistence::ErrInvalidCursor));
}

}  // namespace
}  // namespace operations
