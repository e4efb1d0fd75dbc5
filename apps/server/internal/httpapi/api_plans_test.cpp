/*
 * Follows plans, batches and tasks through the HTTP routes, from creation to cancel and retry. The
 * catalog is filled with sample applications first, since plans and backups refer to deployed
 * instances. Where a test needs tasks to stay queued it stops the queue before posting anything,
 * and the one test that needs a finished backup leaves it running. The audit trail is then
 * compared with the requests that succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "httpapi/api_fixture_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

constexpr const char* kNotes = "cloud.vorrel.app.notes";

// Joins the body as raw text so that a test can send forms a JSON library would not write, such as
// 1e3 or an unknown member. Nothing is escaped, and extra has to begin with a comma because it
// goes in just before the closing brace.
std::string PlanBody(const std::string& name, const std::string& deployID, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","targetKind":"EXPLICIT","targets":[{"deployId":")" + deployID +
         R"(","scope":{"mode":"FULL"}}],"scheduleType":"MANUAL")" + extra + "}";
}

TEST_F(ApiTest, PlanLifecycleIsAuditedAndTargetsAreDecorated) {
  // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  // With the queue stopped, the batch requested further down is not worked on while the plan and
  // its audit trail are being checked.
  queue_->Stop();

  Reply created = Post("/api/plans", PlanBody("nightly", "deploy-notes"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string planID = created.json["id"];
  EXPECT_FALSE(created.json["targets"][0].contains("icon")) << "a created plan is returned as stored";

  Reply read = Get("/api/plans/" + planID);
  ASSERT_EQ(read.status, 200) << read.body;
  // The body named only the deploy ID; the application's ID, name and icon are filled in from the
  // catalog.
  EXPECT_EQ(read.json["targets"][0]["appid"], kNotes);
  EXPECT_EQ(read.json["targets"][0]["applicationName"], "Name of cloud.vorrel.app.notes");
  EXPECT_EQ(read.json["targets"][0]["icon"], "https://icons.example/cloud.vorrel.app.notes.png");

  Reply list = Get("/api/plans");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_EQ(list.json["items"][0]["targets"][0]["icon"], "https://icons.example/cloud.vorrel.app.notes.png");

  Reply updated = Put("/api/plans/" + planID, PlanBody("nightly two", "deploy-notes"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["name"], "nightly two");

  Reply paused = Post("/api/plans/" + planID + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  Reply resumed = Post("/api/plans/" + planID + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  Reply run = Post("/api/plans/" + planID + "/run");
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(run.json["accepted"], true);
  EXPECT_TRUE(run.json["batch"]["id"].is_string());
  // Looks at the raw text, since member order is part of the check: {"accepted": is exactly 12
  // characters.
  EXPECT_EQ(run.body.substr(0, 12), "{\"accepted\":");

  // Entries of one second have no order among themselves.
  std::vector<std::string> actions;
  for (const auto& a : Audits()) {
    actions.push_back(a.Action);
    EXPECT_EQ(a.EntityType, "plan");
    EXPECT_EQ(a.EntityID, planID);
    EXPECT_EQ(a.Subject, apitest::kSubject);
  }
  // Sorting removes the dependence on entry order, so the expected names below stand in
  // alphabetical order and not in the order of the requests.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"plan.created", "plan.paused", "plan.resumed", "plan.run_requested",
                                               "plan.updated"}));
}

TEST_F(ApiTest, PlanRefusals) {
  // An application without data of its own is no backup target.
  WriteApplications(Json::array({App(kNotes, "deploy-notes"), App("cloud.vorrel.app.empty", "deploy-empty")}));
  // Only the notes application gets data. The other one gets a bare folder, so it is known to the
  // catalog but cannot be backed up.
  MakeAppData(kNotes);
  fs::create_directories(appvar_ + "/cloud.vorrel.app.empty");
  catalog::Service copy = catalog_->WithTenant(apitest::kTenant);
  // The sync runs in the background, so the test has to wait for it before plans can refer to the
  // instances.
  ASSERT_TRUE(copy.StartSyncWithStatus(core::Background()));
  catalog_->Wait();
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::string bad = "计划配置无效";
  const std::string invalid = "计划配置不符合当前应用状态";
  // The rows follow the path of a request. Bodies that fail to decode come first, including an
  // exponent number for a whole-number member and extra text after the object. Then come a blank
  // name (400), an instance without data (409) and unknown IDs (404). The PUT with an empty body
  // to an unknown plan gets 400 because decoding precedes the lookup.
  const Case cases[] = {
      {"POST", "/api/plans", "", 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("n", "deploy-notes", R"(,"owner":"x")"), 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("n", "deploy-notes") + R"( {"a":1})", 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("n", "deploy-notes") + " 5", 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("n", "deploy-notes") + " [", 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("n", "deploy-notes", R"(,"maxCatchUpSeconds":1e3)"), 400, "INVALID_PLAN_REQUEST",
       bad},
      {"POST", "/api/plans", std::string(65537, ' '), 400, "INVALID_PLAN_REQUEST", bad},
      {"PUT", "/api/plans/plan-none", "", 400, "INVALID_PLAN_REQUEST", bad},
      {"POST", "/api/plans", PlanBody("   ", "deploy-notes"), 400, "INVALID_PLAN_NAME", invalid},
      {"POST", "/api/plans", PlanBody("n", "deploy-empty"), 409, "INSTANCE_NOT_BACKUPABLE", invalid},
      {"POST", "/api/plans", PlanBody("n", "deploy-none"), 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"PUT", "/api/plans/plan-none", PlanBody("n", "deploy-notes"), 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"GET", "/api/plans/plan-none", "", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"POST", "/api/plans/plan-none/pause", "", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"POST", "/api/plans/plan-none/resume", "", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"POST", "/api/plans/plan-none/run", "", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
  };
  for (const Case& c : cases) {
    // Any method other than GET and PUT is sent as a POST, and a GET ignores the body of its row.
    Reply reply = c.method == "GET" ? Get(c.path) : c.method == "PUT" ? Put(c.path, c.body) : Post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 200) << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.body.substr(0, 200);
    EXPECT_EQ(reply.message(), c.message) << c.body.substr(0, 200);
  }
  // Has to come before the accepted bodies below, because each plan they create adds an entry.
  EXPECT_TRUE(Audits().empty()) << "no refusal is audited";

  // Trailing empty object or null, and members in another letter case, pass.
  for (const std::string& body :
       std::vector<std::string>{PlanBody("a", "deploy-notes") + " {}", PlanBody("b", "deploy-notes") + "\nnull",
                                R"({"NAME":"c","Targets":[{"DeployId":"deploy-notes"}],"scheduletype":"MANUAL"})"}) {
    Reply reply = Post("/api/plans", body);
    EXPECT_EQ(reply.status, 201) << body << " " << reply.body;
  }
}

TEST_F(ApiTest, TasksAndBatches) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}, {"cloud.vorrel.app.photos", "deploy-photos"}}));
  // Keeps both tasks queued, so the cancel and retry steps below do not race with a worker that
  // could finish them first.
  queue_->Stop();
  Reply first = Post("/api/instances/deploy-notes/backup");
  ASSERT_EQ(first.status, 202) << first.body;
  Reply second = Post("/api/instances/deploy-photos/backup");
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string batchID = first.json["job"]["batchId"];

  Reply batches = Get("/api/batches");
  ASSERT_EQ(batches.status, 200) << batches.body;
  EXPECT_EQ(batches.json["items"].size(), 2u);
  Reply batch = Get("/api/batches/" + batchID);
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json["id"], batchID);

  Reply filtered = Get("/api/tasks?batch_id=" + batchID);
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  // Two tasks exist, so a single result shows that the batch filter was applied.
  ASSERT_EQ(filtered.json["items"].size(), 1u);
  EXPECT_EQ(filtered.json["items"][0]["deployId"], "deploy-notes");
  const std::string taskID = filtered.json["items"][0]["id"];

  // With two tasks and a page size of 1 there must be a second page, hence a cursor that is not
  // empty.
  Reply page = Get("/api/tasks?limit=1");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string cursor = page.json["nextCursor"];
  ASSERT_FALSE(cursor.empty());
  // The cursor came from the unfiltered list. Adding a batch filter changes which list is being
  // paged, so the pair is refused instead of giving a page from the wrong place.
  Reply mixed = Get("/api/tasks?limit=1&batch_id=" + batchID + "&cursor=" + cursor);
  EXPECT_EQ(mixed.status, 400) << mixed.body;
  EXPECT_EQ(mixed.code(), "INVALID_CURSOR");
  EXPECT_EQ(mixed.message(), "分页游标无效");

  Reply one = Get("/api/tasks/" + taskID);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json["attempts"], Json::array()) << "a task that never ran has no attempts";
  EXPECT_EQ(one.json["task"]["icon"], "https://icons.example/cloud.vorrel.app.notes.png");
  // As for the run reply, the raw text is checked for order: {"attempts": is 12 characters long.
  EXPECT_EQ(one.body.substr(0, 12), "{\"attempts\":");

  // A queued task cannot be retried; the same request passes below once the task has been
  // cancelled, which puts it back to QUEUED.
  Reply retryQueued = Post("/api/tasks/" + taskID + "/retry");
  EXPECT_EQ(retryQueued.status, 409) << retryQueued.body;
  EXPECT_EQ(retryQueued.code(), "OPERATION_CONFLICT");
  EXPECT_EQ(retryQueued.message(), "当前资源状态不允许该操作");

  Reply cancelled = Post("/api/tasks/" + taskID + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json["status"], "CANCELLED");
  Reply retried = Post("/api/tasks/" + taskID + "/retry");
  ASSERT_EQ(retried.status, 202) << retried.body;
  EXPECT_EQ(retried.json["status"], "QUEUED");

  Reply missing = Post("/api/tasks/task-none/cancel");
  EXPECT_EQ(missing.status, 404) << missing.body;

  std::vector<std::string> actions;
  for (const auto& a : Audits()) {
    // The queue's own reaction to the cancel is audited as well.
    if (a.EntityType == "task" && a.Action.ends_with("_requested")) {
      actions.push_back(a.Action);
      EXPECT_EQ(a.EntityID, taskID);
    }
  }
  // The refused retry and the cancel of an unknown task must leave no entry, so exactly one
  // request of each kind remains.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"task.cancel_requested", "task.retry_requested"}));
}

TEST_F(ApiTest, RetryOfASucceededTaskConflicts) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  // The queue is left running here because the backup has to finish for a SUCCEEDED task to exist.
  ASSERT_FALSE(Backup("deploy-notes").empty());
  Reply tasks = Get("/api/tasks?status=SUCCEEDED");
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  ASSERT_EQ(tasks.json["items"].size(), 1u);
  const std::string taskID = tasks.json["items"][0]["id"];
  Reply retry = Post("/api/tasks/" + taskID + "/retry");
  EXPECT_EQ(retry.status, 409) << retry.body;
  EXPECT_EQ(retry.code(), "OPERATION_CONFLICT");
  Reply task = Get("/api/tasks/" + taskID);
  ASSERT_EQ(task.status, 200);
  // Still one attempt: the refused retry did not add another run to the task.
  EXPECT_EQ(task.json["attempts"].size(), 1u);
}

}  // namespace
}  // namespace httpapi
