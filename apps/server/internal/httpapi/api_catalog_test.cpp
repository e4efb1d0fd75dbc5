/*
 * Exercises the application and instance routes through HTTP requests and checks statuses, error
 * codes, messages and JSON bodies. The first test writes its source data itself and lets a listing
 * trigger the sync, while the others begin from a catalog filled by the fixture. Syncs run in the
 * background, so catalog_->Wait() has to come between starting one and relying on its result.
 */
#include <gtest/gtest.h>

#include "domain/codec.h"
#include "httpapi/api_fixture_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

TEST_F(ApiTest, FirstListingStartsTheInitialSyncAndAnswersFromTheStore) {
  WriteApplications(Json::array({App("cloud.vorrel.app.notes", "deploy-notes")}));
  MakeAppData("cloud.vorrel.app.notes");

  Reply first = Get("/api/applications");
  ASSERT_EQ(first.status, 200) << first.body;
  // Nothing was stored yet; the sync runs on its own.
  EXPECT_EQ(first.json["items"], Json::array());
  EXPECT_EQ(first.json["nextCursor"], "");
  // The sync runs alongside the request, so it may already have finished when the state is read;
  // both outcomes are correct.
  EXPECT_TRUE(first.json["sync"]["state"] == "RUNNING" || first.json["sync"]["state"] == "SUCCEEDED") << first.body;
  // Without this wait the second listing could run before the sync has stored the instance.
  catalog_->Wait();

  Reply second = Get("/api/applications");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(second.json["items"].size(), 1u) << second.body;
  EXPECT_EQ(second.json["items"][0]["deployId"], "deploy-notes");
  EXPECT_EQ(second.json["sync"]["state"], "SUCCEEDED");
  // Had the second listing wrongly started a sync, this wait would let it finish and leave its
  // mark on the stored status before the comparison.
  catalog_->Wait();
  // With SUCCEEDED stored, the listing started no further sync: the stored
  // state is still the first sync's.
  auto status = store_->SyncStatus(core::Background(), apitest::kTenant);
  ASSERT_TRUE(status);
  // Compares the whole status and not just its state, because a second successful sync would also
  // read SUCCEEDED.
  EXPECT_EQ(Json::parse(domain::Encode(*status)), second.json["sync"]);
}

TEST_F(ApiTest, ApplicationListParameters) {
  // A fatal assertion inside a helper only leaves that helper; this wrapper stops the test too, so
  // the cases never run against a half-filled catalog.
  ASSERT_NO_FATAL_FAILURE(
      Catalog({{"cloud.vorrel.app.notes", "deploy-notes"}, {"cloud.vorrel.app.photos", "deploy-photos"}}));
  // For a 200 the code and message are expected to be empty, so one loop can check successes and
  // refusals alike.
  struct Case {
    std::string query;
    int status;
    std::string code, message;
  };
  // Limits are tried on both sides of the upper bound, 200 and 201, and just below the lower one
  // with 0. 18446744073709551617 is 2^64 + 1: a parser that wrapped at 64 bits would read it as 1
  // and accept it, so the case proves that overflow is refused.
  const Case cases[] = {
      {"?mode=single", 200, "", ""},
      {"?mode=multi", 200, "", ""},
      {"?mode=", 200, "", ""},
      {"?mode=Single", 400, "INVALID_MODE", "实例模式无效"},
      {"?mode=any", 400, "INVALID_MODE", "实例模式无效"},
      {"?limit=0", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"?limit=201", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"?limit=18446744073709551617", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"?limit=200", 200, "", ""},
      {"?cursor=not-a-cursor", 400, "INVALID_CURSOR", "分页游标无效"},
  };
  for (const Case& c : cases) {
    Reply reply = Get("/api/applications" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.query;
    EXPECT_EQ(reply.message(), c.message) << c.query;
  }

  // Paging: the first page's cursor leads to the second, which is the last.
  Reply page1 = Get("/api/applications?limit=1");
  ASSERT_EQ(page1.status, 200) << page1.body;
  ASSERT_EQ(page1.json["items"].size(), 1u);
  const std::string cursor = page1.json["nextCursor"];
  // Two instances with a limit of 1 must leave a further page. An empty cursor marks the last
  // page, so going on with one would test nothing.
  ASSERT_FALSE(cursor.empty());
  Reply page2 = Get("/api/applications?limit=1&cursor=" + cursor);
  ASSERT_EQ(page2.status, 200) << page2.body;
  ASSERT_EQ(page2.json["items"].size(), 1u);
  // Only a difference is required, so the test does not depend on which instance is listed first.
  EXPECT_NE(page2.json["items"][0]["deployId"], page1.json["items"][0]["deployId"]);
  EXPECT_EQ(page2.json["nextCursor"], "");
  // A cursor made for other filters is refused.
  Reply other = Get("/api/applications?limit=1&q=notes&cursor=" + cursor);
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(other.code(), "INVALID_CURSOR");
}

TEST_F(ApiTest, ApplicationAndInstanceLookups) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{"cloud.vorrel.app.notes", "deploy-notes"}}));

  Reply app = Get("/api/applications/cloud.vorrel.app.notes");
  ASSERT_EQ(app.status, 200) << app.body;
  EXPECT_EQ(app.json["appid"], "cloud.vorrel.app.notes");
  EXPECT_EQ(app.json["name"], "Name of cloud.vorrel.app.notes");
  EXPECT_EQ(app.json["version"], "1.0");
  ASSERT_EQ(app.json["instances"].size(), 1u);
  // Members of an answer built per request come in ascending name order.
  EXPECT_EQ(app.body.substr(0, 9), "{\"appid\":");

  Reply inst = Get("/api/instances/deploy-notes");
  ASSERT_EQ(inst.status, 200) << inst.body;
  EXPECT_EQ(inst.json["deployId"], "deploy-notes");
  EXPECT_EQ(inst.json["capabilityStatus"], "BACKUPABLE");

  struct Case {
    std::string method, path;
    std::string message;
  };
  // All three share one code, so the message is what tells a missing application from a missing
  // instance. The probe case also shows that the lookup is made before a sync is accepted.
  const Case cases[] = {
      {"GET", "/api/applications/cloud.vorrel.app.none", "应用不存在"},
      {"GET", "/api/instances/deploy-none", "应用实例不存在"},
      {"POST", "/api/instances/deploy-none/probe", "应用实例不存在"},
  };
  for (const Case& c : cases) {
    Reply reply = c.method == "GET" ? Get(c.path) : Post(c.path);
    EXPECT_EQ(reply.status, 404) << c.path << " " << reply.body;
    EXPECT_EQ(reply.code(), "RESOURCE_NOT_FOUND") << c.path;
    EXPECT_EQ(reply.message(), c.message) << c.path;
  }
}

TEST_F(ApiTest, SyncAndProbeAreAccepted) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{"cloud.vorrel.app.notes", "deploy-notes"}}));
  for (const std::string path : {"/api/applications/sync", "/api/instances/deploy-notes/probe"}) {
    Reply reply = Post(path);
    ASSERT_EQ(reply.status, 202) << path << " " << reply.body;
    EXPECT_EQ(reply.json["accepted"], true);
    // Only the type is checked, since the value depends on whether the catalog began a new sync
    // for this request.
    EXPECT_TRUE(reply.json["started"].is_boolean());
    EXPECT_TRUE(reply.json["sync"].is_object());
    // Checks the raw text, 12 characters from the brace to the colon, because member order is a
    // property of the bytes sent.
    EXPECT_EQ(reply.body.substr(0, 12), "{\"accepted\":");
    // Waiting inside the loop finishes the first path's sync before the probe asks for another,
    // and leaves none running when the test ends.
    catalog_->Wait();
  }
}

}  // namespace
}  // namespace httpapi
