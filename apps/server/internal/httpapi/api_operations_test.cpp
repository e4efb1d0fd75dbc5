/*
 * Drives the alert, settings, overview and audit routes over HTTP and compares status, error code
 * and message with what a client should see. Alerts and audit entries are first put in place
 * through the service itself, and the requests then act on them. Tables of cases cover input at
 * and past the limits, and the audit trail is read back afterwards to show that refused requests
 * changed nothing. Two tests break the surroundings on purpose, by removing the documents folder
 * or dropping a table, to see how the routes answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "core/log.h"
#include "httpapi/api_fixture_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

class OperationsApiTest : public ApiTest {
 protected:
  // Creates an open alert directly through the service and returns its ID. Calls with this same
  // code and reference still give separate alerts, which the list test depends on. A failure is
  // recorded without ending the test, and the caller then gets an empty ID.
  std::string NewAlert() {
    operations::AlertRequest req;
    req.Level = "WARNING";
    req.Type = "TASK_FAILURE";
    req.Code = "BACKUP_FAILED";
    req.Title = "t";
    req.Message = "m";
    req.ReferenceType = "task";
    req.ReferenceID = "task-1";
    auto alert = ops_->CreateAlert(core::Background(), req);
    EXPECT_TRUE(alert) << apitest::errText(alert);
    return alert ? alert->ID : "";
  }
};

TEST_F(OperationsApiTest, AlertListStatusIsNormalisedAndCheckedFirst) {
  const std::string open = NewAlert();
  const std::string resolved = NewAlert();
  // Leaves one alert open and one resolved, so the filters below must give 2 for all, 1 for open,
  // 1 for resolved and 0 for muted.
  ASSERT_EQ(Post("/api/alerts/" + resolved + "/resolve").status, 200);

  struct Case {
    std::string query;
    int status;
    size_t count;
    std::string code;
  };
  // The row with both CLOSED and limit=0 has two faults and fixes which is reported first. The
  // limit 201 is one past the cap of 200.
  const Case cases[] = {
      {"", 200, 2, ""},
      {"?status=all", 200, 2, ""},
      {"?status=%20open%20", 200, 1, ""},
      {"?status=Resolved", 200, 1, ""},
      {"?status=MUTED", 200, 0, ""},
      {"?status=CLOSED", 400, 0, "INVALID_ALERT_STATUS"},
      {"?status=CLOSED&limit=0", 400, 0, "INVALID_ALERT_STATUS"},
      {"?limit=201", 400, 0, "INVALID_LIMIT"},
      {"?cursor=bogus", 400, 0, "INVALID_CURSOR"},
  };
  for (const Case& c : cases) {
    Reply reply = Get("/api/alerts" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.query;
    // An error reply has no list to count, so the size is compared for successful rows only.
    if (c.status == 200) {
      EXPECT_EQ(reply.json["items"].size(), c.count) << c.query;
    }
  }
  EXPECT_EQ(Get("/api/alerts?status=CLOSED").message(), "告警状态无效");
  // A count of 1 would also fit the wrong alert; this checks that the one left is the alert that
  // was never resolved.
  EXPECT_EQ(Get("/api/alerts?status=%20open").json["items"][0]["id"], open);
}

TEST_F(OperationsApiTest, AlertActions) {
  const std::string id = NewAlert();
  Reply read = Post("/api/alerts/" + id + "/read");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(read.json.contains("readAt"));

  // No body is sent, so this covers the default duration.
  Reply muted = Post("/api/alerts/" + id + "/mute");
  ASSERT_EQ(muted.status, 200) << muted.body;
  EXPECT_EQ(muted.json["status"], "MUTED");
  auto until = core::ParseTime(muted.json["mutedUntil"].get<std::string>());
  ASSERT_TRUE(until);
  // Some time passes between the mute and this reading, so a mute of one hour leaves slightly
  // under 60 minutes. The range 58 to 60 leaves room for that and for rounding.
  auto minutes = until->Sub(core::Now()) / std::chrono::minutes(1);
  EXPECT_GE(minutes, 58);
  EXPECT_LE(minutes, 60);
  int mutedEntries = 0;
  // The comparison adds 1 for a matching entry and 0 otherwise. Matching on the ID as well ties
  // the entry to this alert.
  for (const auto& a : Audits()) mutedEntries += a.Action == "alert.muted" && a.EntityID == id;
  EXPECT_EQ(mutedEntries, 1);

  // 43200 minutes, or 30 days of 1440 minutes, is the longest mute accepted; 43201 is refused in
  // the next test. The alert is already muted here, so a mute may also be replaced.
  Reply longest = Post("/api/alerts/" + id + "/mute", R"({"minutes":43200})");
  EXPECT_EQ(longest.status, 200) << longest.body;

  // The mute path is posted without a body, which decodes, so the unknown ID is what decides and
  // the answer is 404 and not 400.
  for (const std::string path :
       {"/api/alerts/alert-none/read", "/api/alerts/alert-none/resolve", "/api/alerts/alert-none/mute"}) {
    Reply reply = Post(path);
    EXPECT_EQ(reply.status, 404) << path << " " << reply.body;
    EXPECT_EQ(reply.code(), "RESOURCE_NOT_FOUND");
  }
}

// A count of minutes whose nanoseconds, multiplied in 64 bits, wrap round to
// a short positive duration.
int64_t WrappingMinutes() {
  const uint64_t perMinute = 60'000'000'000ull;
  // Starts at the first count whose product no longer fits in 64 bits: 307445734 + 1 = 307445735.
  // Its product exceeds 2^64 by 26290448384, about 26 seconds in nanoseconds, so the first
  // candidate already qualifies.
  for (uint64_t m = (UINT64_MAX / perMinute) + 1; m < uint64_t(INT64_MAX); ++m) {
    // The product is taken in unsigned arithmetic, where wrapping is defined; overflow in a signed
    // type would be undefined behaviour.
    int64_t wrapped = static_cast<int64_t>(m * perMinute);
    if (wrapped > 0 && wrapped <= int64_t(3600) * 1'000'000'000) return static_cast<int64_t>(m);
  }
  // Signals that no count was found; the caller's check against 43200 then fails the test.
  return -1;
}

TEST_F(OperationsApiTest, MuteDurations) {
  const std::string id = NewAlert();
  const int64_t wrapping = WrappingMinutes();
  ASSERT_GT(wrapping, 43200);
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // Both refusals carry the same code, and the message tells them apart: this one comes from the
  // service for a whole number out of range, the next from the handler for a body it cannot
  // decode.
  const std::string invalid = "设置或告警操作无效";
  const std::string malformed = "静默时长无效";
  // The extremes of a signed 64-bit number still decode and are refused by range, while the
  // twenty-digit number does not fit and counts as malformed. The padded row is 13 bytes of JSON
  // and 1012 spaces, 1025 in all, and is refused although the same JSON without padding is
  // accepted in the last row.
  const Case cases[] = {
      {R"({"minutes":0})", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":-1})", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":43201})", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":9223372036854775807})", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":-9223372036854775808})", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":)" + std::to_string(wrapping) + "}", 400, "INVALID_MUTE_DURATION", invalid},
      {R"({"minutes":"60"})", 400, "INVALID_MUTE_DURATION", malformed},
      {R"({"minutes":1.5})", 400, "INVALID_MUTE_DURATION", malformed},
      {R"({"minutes":99999999999999999999})", 400, "INVALID_MUTE_DURATION", malformed},
      {R"({"minutes":5,"why":"x"})", 400, "INVALID_MUTE_DURATION", malformed},
      {R"({"minutes":5})" + std::string(1012, ' '), 400, "INVALID_MUTE_DURATION", malformed},
      {R"({"minutes":5})", 200, "", ""},
  };
  for (const Case& c : cases) {
    Reply reply = Post("/api/alerts/" + id + "/mute", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60) << " " << reply.body;
    if (c.status == 200) continue;
    EXPECT_EQ(reply.code(), c.code) << c.body.substr(0, 60);
    EXPECT_EQ(reply.message(), c.message) << c.body.substr(0, 60);
  }
  // Counts mutes over the whole trail, so a refused row that still took effect would show up as a
  // second entry.
  int mutes = 0;
  for (const auto& a : Audits()) mutes += a.Action == "alert.muted";
  EXPECT_EQ(mutes, 1) << "only the valid mute was carried out";
}

TEST_F(OperationsApiTest, SettingsAreReplacedWhole) {
  Reply defaults = Get("/api/settings");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.json["locale"], "zh-CN");

  // A PUT replaces the whole record, so the test edits a complete copy of the current settings
  // instead of sending one member.
  Json body = defaults.json;
  body["notifySuccess"] = true;
  Reply saved = Put("/api/settings", body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["notifySuccess"], true);

  // The stored value is true at this point, so reading false afterwards proves that the omitted
  // member was reset and not kept.
  body.erase("notifySuccess");
  saved = Put("/api/settings", body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["notifySuccess"], false) << "an omitted member is stored as zero";
  EXPECT_EQ(Get("/api/settings").json["notifySuccess"], false);

  struct Case {
    std::string body;
    std::string code, message;
  };
  // Each copy adds a single fault to a body that was just accepted, so the refusal can only come
  // from that fault.
  Json unknown = body;
  unknown["theme"] = "dark";
  Json badLocale = body;
  badLocale["locale"] = "zh-cn";
  // The first three rows fail while decoding. The last is well formed but "zh-cn" differs in case
  // from "zh-CN", so the service refuses it with its own code and message.
  const Case cases[] = {
      {"", "INVALID_SETTINGS", "设置内容无效"},
      {unknown.dump(), "INVALID_SETTINGS", "设置内容无效"},
      {"{\"locale\":5}", "INVALID_SETTINGS", "设置内容无效"},
      {badLocale.dump(), "INVALID_LOCALE", "设置或告警操作无效"},
  };
  for (const Case& c : cases) {
    Reply reply = Put("/api/settings", c.body);
    EXPECT_EQ(reply.status, 400) << c.body << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.body;
    EXPECT_EQ(reply.message(), c.message) << c.body;
  }
  int updates = 0;
  for (const auto& a : Audits()) updates += a.Action == "settings.updated";
  // Two replacements succeeded, and the four refused bodies add no entry.
  EXPECT_EQ(updates, 2);
}

TEST_F(OperationsApiTest, OverviewTakesTheLibrarysStorageFigures) {
  Reply overview = Get("/api/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(overview.json["storage"]["snapshotCount"], 0);
  // The library measures the documents folder; the store cannot.
  EXPECT_GT(overview.json["storage"]["availableBytes"].get<int64_t>(), 0) << overview.body;

  // Without a reachable storage area the overview still answers. The
  // worker's first pass after the sign-in may still be making the tenant's
  // folder; it is the only other writer there, so it stops first.
  queue_->Stop();
  fs::remove_all(docs_);
  Reply unreachable = Get("/api/overview");
  EXPECT_EQ(unreachable.status, 200) << unreachable.body;
  EXPECT_EQ(unreachable.json["storage"]["availableBytes"], 0) << unreachable.body;
}

TEST_F(OperationsApiTest, AnUnexpectedStoreFailureIsLoggedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback may run on another thread, hence the lock. It holds references to the local mutex
  // and vector, so it has to be removed before they go out of scope.
  core::log::SetOutput([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  // Takes the table away beneath the running store, so the audit query fails for a reason that is
  // not the client's and must end in a 500.
  testutil::ExecSQL(tmp_.Join("control.db"), "DROP TABLE audit_entries");
  Reply reply = Get("/api/audit");
  // Comes before the checks so that the lines can be read below without the lock.
  core::log::SetOutput(nullptr);

  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.code(), "PHASE5_OPERATION_FAILED");
  EXPECT_EQ(reply.message(), "操作未完成");
  // The ID in the reply must also stand in the log line, which lets an operator go from a client's
  // report to the logged cause.
  const std::string requestID = reply.json["requestId"];
  int matching = 0;
  for (const std::string& line : lines) {
    if (line.find("ERROR phase5 operation failed") != std::string::npos) {
      ++matching;
      EXPECT_NE(line.find("request_id=" + requestID), std::string::npos) << line;
    }
  }
  EXPECT_EQ(matching, 1);
}

TEST_F(OperationsApiTest, AuditTrailPages) {
  // Three entries with a page size of 2 give pages of 2 and 1, so the second request shows that
  // the cursor neither repeats nor skips an entry.
  for (int i = 0; i < 3; ++i) {
    operations::AuditRecord entry{"plan.created", apitest::kSubject, "plan", "plan-" + std::to_string(i)};
    // Record gives back an error, so false means the entry was stored.
    ASSERT_FALSE(ops_->Record(core::Background(), entry));
  }
  Reply page = Get("/api/audit?limit=2");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json["items"].size(), 2u);
  const std::string cursor = page.json["nextCursor"];
  Reply rest = Get("/api/audit?limit=2&cursor=" + cursor);
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.json["items"].size(), 1u);
  EXPECT_EQ(Get("/api/audit?limit=0").code(), "INVALID_LIMIT");
}

}  // namespace
}  // namespace httpapi
