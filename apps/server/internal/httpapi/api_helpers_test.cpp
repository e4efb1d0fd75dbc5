/*
 * Checks the error mappers in two ways. The mapper tests call each one directly with a table of
 * errors and compare status, code and message, with no server involved. The ApiTest cases go
 * through a running server instead and cover what needs real services: the limit parameter, a
 * failing audit write and the filling of application fields. The expected texts are written out
 * here, so a changed message in the mappers has to be changed in these tables as well.
 */
#include "httpapi/api_helpers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "backup/errors.h"
#include "core/log.h"
#include "httpapi/api_fixture_test.h"
#include "persistence/conventions.h"
#include "plans/errors.h"
#include "source/resolver.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

// What a mapper wrote for err, through a request of its own.
struct Mapped {
  // Stays 0, and the texts stay empty, when the mapper wrote nothing; the rows for ended requests
  // expect exactly that.
  int status = 0;
  std::string code, message, requestID;
  bool written = false;
};

// Builds a bare request with a fixed id and an empty response, so a mapper runs without routing or
// a session. The fixed id lets the tests check that it reaches the envelope and the log.
template <class Mapper>
Mapped Map(Mapper mapper, const core::Error& err, core::Context ctx = core::Background()) {
  Request r;
  r.ctx = ctx;
  r.requestID = "00112233aabbccdd";
  Response w;
  mapper(w, r, err);
  Mapped out;
  // An empty body is the sign that the mapper stayed silent. The status alone would not tell, so
  // it is copied only after this check.
  out.written = !w.body.empty();
  if (!out.written) return out;
  out.status = w.status;
  Json body = Json::parse(w.body, nullptr, false);
  // A missing field reads as an empty string and shows up as a mismatch. A body that is not a JSON
  // object makes value throw, which fails the test as well.
  out.code = body.value("code", "");
  out.message = body.value("message", "");
  out.requestID = body.value("requestId", "");
  return out;
}

// Bare and wrapped errors are mixed on purpose, to show that wrapping does not change the answer.
// The plan codes cover both outcomes of a validation error, 409 and 400, and the last two rows
// reach the fallback.
TEST(ErrorMappers, Phase4InTableOrder) {
  struct Case {
    core::Error err;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {persistence::ErrInvalidCursor, 400, "INVALID_CURSOR", "分页游标无效"},
      {core::Wrap("list tasks", persistence::ErrInvalidCursor), 400, "INVALID_CURSOR", "分页游标无效"},
      {core::Wrap("read plan", persistence::ErrRecordNotFound), 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {persistence::ErrConflictingRecord, 409, "OPERATION_CONFLICT", "当前资源状态不允许该操作"},
      {core::Wrap("create plan", plans::Invalid("SHARED_INSTANCE_CONFIRMATION_REQUIRED")), 409,
       "SHARED_INSTANCE_CONFIRMATION_REQUIRED", "计划配置不符合当前应用状态"},
      {plans::Invalid(plans::kInstanceNotBackupable), 409, "INSTANCE_NOT_BACKUPABLE", "计划配置不符合当前应用状态"},
      {plans::Invalid(plans::kInvalidPlanName), 400, "INVALID_PLAN_NAME", "计划配置不符合当前应用状态"},
      // Operations' validation is not the plans' kind.
      {core::Make<operations::ValidationError>("INVALID_LOCALE"), 500, "PHASE4_OPERATION_FAILED", "操作未完成"},
      {core::New("disk on fire"), 500, "PHASE4_OPERATION_FAILED", "操作未完成"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(phase4Error, c.err);
    EXPECT_EQ(m.status, c.status) << c.err.Text();
    EXPECT_EQ(m.code, c.code) << c.err.Text();
    EXPECT_EQ(m.message, c.message) << c.err.Text();
    EXPECT_EQ(m.requestID, "00112233aabbccdd");
  }
}

TEST(ErrorMappers, Phase5SilentWhenTheRequestEndedAndLogsTheUnexpected) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The log goes to a local list for the length of this test. The lock covers lines that other
  // threads may log meanwhile.
  core::log::SetOutput([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });

  struct Case {
    core::Error err;
    bool written;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {core::ErrCanceled, false, 0, "", ""},
      {core::Wrap("read overview", core::ErrDeadlineExceeded), false, 0, "", ""},
      {persistence::ErrInvalidCursor, true, 400, "INVALID_CURSOR", "分页游标无效"},
      {persistence::ErrRecordNotFound, true, 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {core::Make<operations::ValidationError>("INVALID_MUTE_DURATION"), true, 400, "INVALID_MUTE_DURATION",
       "设置或告警操作无效"},
      // A conflict has no row of its own here.
      {persistence::ErrConflictingRecord, true, 500, "PHASE5_OPERATION_FAILED", "操作未完成"},
      {plans::Invalid(plans::kInvalidPlanName), true, 500, "PHASE5_OPERATION_FAILED", "操作未完成"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(phase5Error, c.err);
    EXPECT_EQ(m.written, c.written) << c.err.Text();
    EXPECT_EQ(m.status, c.status) << c.err.Text();
    EXPECT_EQ(m.code, c.code) << c.err.Text();
    EXPECT_EQ(m.message, c.message) << c.err.Text();
  }
  // Must come before the ASSERT below: the sink refers to locals of this function, and an early
  // return would leave the logger calling into them.
  core::log::SetOutput(nullptr);

  // The two lines come from the last two rows, the conflict and the plan validation error, which
  // both answer 500. This is an ASSERT because the next check indexes the list.
  ASSERT_EQ(lines.size(), 2u) << "one line per 500, none for the other rows";
  // The rows run in order, so the first line belongs to the conflicting record. It carries the
  // request id from Map and the error text that the client does not get.
  EXPECT_NE(lines[0].find("ERROR phase5 operation failed request_id=00112233aabbccdd error=\"conflicting record\""),
            std::string::npos)
      << lines[0];
}

// The first two rows are store errors and get codes of their own. The others answer with the code
// the engine gives for the error, and the last three show that a 500 keeps that code too:
// BACKUP_FAILED is what an error without any code turns into.
TEST(ErrorMappers, BackupByJobErrorCode) {
  struct Case {
    core::Error err;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {persistence::ErrRecordNotFound, 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {core::Wrap("create job", persistence::ErrConflictingRecord), 409, "BACKUP_ALREADY_RUNNING",
       "该实例已有正在进行的备份"},
      {backup::Fail(backup::kCodeQueueFull, "full"), 429, "BACKUP_QUEUE_FULL", "备份队列暂时繁忙"},
      {backup::Fail(backup::kCodeNoApplicationData, "empty"), 409, "NO_APPLICATION_DATA", "当前实例不能完成该备份操作"},
      {backup::Fail(backup::kCodeUnsupportedDatabase, "x"), 409, "UNSUPPORTED_DATABASE", "当前实例不能完成该备份操作"},
      {backup::Fail(backup::kCodeInstanceNotBackupable, "x"), 409, "INSTANCE_NOT_BACKUPABLE",
       "当前实例不能完成该备份操作"},
      {backup::Fail(backup::kCodeSnapshotVerificationFailed, "x"), 409, "SNAPSHOT_VERIFICATION_FAILED",
       "当前实例不能完成该备份操作"},
      {backup::Fail("SHARED_INSTANCE_CONFIRMATION_REQUIRED", "x"), 409, "SHARED_INSTANCE_CONFIRMATION_REQUIRED",
       "当前实例不能完成该备份操作"},
      {backup::Fail(backup::kCodeTimedOut, "x"), 500, "BACKUP_TIMED_OUT", "备份操作未完成"},
      {core::Make<source::Error>("SOURCE_INSTANCE_NOT_FOUND", core::New("gone")), 500, "SOURCE_INSTANCE_NOT_FOUND",
       "备份操作未完成"},
      {core::New("anything"), 500, "BACKUP_FAILED", "备份操作未完成"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(backupError, c.err);
    EXPECT_EQ(m.status, c.status) << c.err.Text();
    EXPECT_EQ(m.code, c.code) << c.err.Text();
    EXPECT_EQ(m.message, c.message) << c.err.Text();
  }
}

// Runs listLimit through a real route whose maximum is 200, with 1, 200, 0 and 201 marking both
// edges. "+7" passes while "%207", a leading space, is refused, so a plus sign in the query is not
// taken for a space. 4294967297 would turn into 1 if it were cut to 32 bits before the range
// check.
TEST_F(ApiTest, ListLimitOnTheTaskList) {
  struct Case {
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"", 200},
      {"?limit=", 200},
      {"?limit=1", 200},
      {"?limit=200", 200},
      {"?limit=+7", 200},
      {"?limit=0", 400},
      {"?limit=-1", 400},
      {"?limit=201", 400},
      {"?limit=abc", 400},
      {"?limit=7x", 400},
      {"?limit=%207", 400},
      {"?limit=1.5", 400},
      {"?limit=4294967297", 400},
      {"?limit=99999999999999999999999", 400},
  };
  for (const Case& c : cases) {
    Reply reply = Get("/api/tasks" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    // The wording belongs to listLimit; pageLimit refuses with the same code but another message,
    // so this also shows which of the two the route uses.
    if (c.status == 400) {
      EXPECT_EQ(reply.code(), "INVALID_LIMIT");
      EXPECT_EQ(reply.message(), "limit 超出允许范围");
    }
  }
}

TEST_F(ApiTest, AFailedAuditWriteLeavesTheAnswerAlone) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{"cloud.vorrel.app.notes", "deploy-notes"}}));
  // The table is removed under the running server, so the audit write for the new plan has nowhere
  // to go. The sync comes first because the plan's target has to exist for the request to succeed.
  testutil::ExecSQL(tmp_.Join("control.db"), "DROP TABLE audit_entries");
  Reply created = Post("/api/plans", R"({"name":"nightly","targetKind":"EXPLICIT",)"
                                     R"("targets":[{"deployId":"deploy-notes","scope":{"mode":"FULL"}}],)"
                                     R"("scheduleType":"MANUAL"})");
  // 201 shows that the plan was created and that the failed audit entry did not turn the answer
  // into an error.
  EXPECT_EQ(created.status, 201) << created.body;
}

TEST_F(ApiTest, DecorationKeepsStoredNamesOfARemovedInstance) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{"cloud.vorrel.app.notes", "deploy-notes"}}));
  // With the queue stopped, the request is still accepted and leaves a task to look at, but no
  // worker runs it, so the record does not change during the test.
  queue_->Stop();
  Reply started = Post("/api/instances/deploy-notes/backup");
  ASSERT_EQ(started.status, 202) << started.body;

  Reply listed = Get("/api/tasks");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json["items"].size(), 1u);
  // While the instance exists, the icon is filled in from the catalog when the list is read.
  EXPECT_EQ(listed.json["items"][0]["icon"], "https://icons.example/cloud.vorrel.app.notes.png");
  const std::string taskID = listed.json["items"][0]["id"];

  // The application is uninstalled: the next sync drops its instance.
  WriteApplications(Json::array());
  // The same steps as in Catalog, but with an empty list and no data folders: after this sync the
  // deploy id has no active instance.
  catalog::Service copy = catalog_->WithTenant(apitest::kTenant);
  ASSERT_TRUE(copy.StartSyncWithStatus(core::Background()));
  catalog_->Wait();

  Reply one = Get("/api/tasks/" + taskID);
  ASSERT_EQ(one.status, 200) << one.body;
  // The id and name were stored with the task when it was created, so they outlast the instance.
  EXPECT_EQ(one.json["task"]["appid"], "cloud.vorrel.app.notes");
  EXPECT_EQ(one.json["task"]["applicationName"], "Name of cloud.vorrel.app.notes");
  // The icon came only from the live instance. With the lookup answering nothing, the field is
  // left out of the answer altogether.
  EXPECT_FALSE(one.json["task"].contains("icon")) << one.body;
}

}  // namespace
}  // namespace httpapi
