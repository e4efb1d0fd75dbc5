/*
 * Exercises the backup, snapshot and verification routes over HTTP and compares the replies with
 * the audits, alerts, events and log lines they leave behind. Most tests put one application in
 * the catalog, take a snapshot of it, and then disturb the files on disk or the process's handles
 * before asking for a verification. The rule running through them is that a damaged archive raises
 * an alert and marks the snapshot FAILED, while a check that could not run gives the same 500
 * answer and changes neither. Tests that need a started job to stay open stop the queue first. The
 * last test wires up the catalog alone to see which error a route gives without its service.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/moment.h"
#include "httpapi/api_fixture_test.h"
#include "httpapi/raw_client_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

// The listing test expects an icon address and an application name that contain this text, so a
// change here must be made in those literals too.
constexpr const char* kNotes = "cloud.vorrel.app.notes";

// The last entry named name anywhere below root; empty when there is none.
std::string findNamed(const std::string& root, const std::string& name) {
  // The walk goes on after a match, so with several entries of one name the iteration order
  // decides which is returned; callers count on there being one. Folders match as well as files,
  // which is how _partial is found. An empty result is why callers assert on it before using the
  // path.
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) found = entry.path();
  }
  return found;
}

TEST_F(ApiTest, ManualBackupStartIsQueuedAuditedAndRefusedTwice) {
  // A fatal assertion inside a helper ends only the helper. The macro ends the test as well, so
  // nothing below runs on a half-filled catalog.
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  // No worker takes the job, so it stays open.
  queue_->Stop();

  // The strict reader refuses the whole body for the unknown member force, although
  // sharedRiskAccepted is well formed. This goes first on purpose: if the refusal left a job open,
  // the next start would answer 409 instead of 202.
  Reply refused = Post("/api/instances/deploy-notes/backup", R"({"sharedRiskAccepted":true,"force":true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.code(), "INVALID_BACKUP_REQUEST");
  EXPECT_EQ(refused.message(), "备份请求无效");

  // No body is passed here, so the job must show the flag's preset, false.
  Reply started = Post("/api/instances/deploy-notes/backup");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.json["accepted"], true);
  EXPECT_EQ(started.json["job"]["status"], "QUEUED");
  EXPECT_EQ(started.json["job"]["sharedRiskAccepted"], false);
  const std::string jobID = started.json["job"]["id"];

  auto audits = Audits();
  // Exactly one entry also shows that the refused start above wrote none. The check is fatal
  // because the next lines index entry 0.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Action, "backup.manual_queued");
  EXPECT_EQ(audits[0].EntityType, "backup_job");
  EXPECT_EQ(audits[0].EntityID, jobID);
  EXPECT_EQ(audits[0].Subject, apitest::kSubject);

  // An empty object after the value is allowed, so this body passes the reader and the request
  // gets as far as the check for an open job. A 400 here would mean the body was refused instead.
  Reply again = Post("/api/instances/deploy-notes/backup", R"({"sharedRiskAccepted":false} {})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.code(), "BACKUP_ALREADY_RUNNING");
  EXPECT_EQ(again.message(), "该实例已有正在进行的备份");

  Reply unknown = Post("/api/instances/deploy-none/backup");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.code(), "RESOURCE_NOT_FOUND");

  Reply job = Get("/api/backup-jobs/" + jobID);
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(job.json["id"], jobID);
  Reply noJob = Get("/api/backup-jobs/backup-none");
  EXPECT_EQ(noJob.status, 404) << noJob.body;
  // By now there have been a 400, a 409 and two 404 answers, and the single audit is still the one
  // of the queued start.
  EXPECT_EQ(Audits().size(), 1u) << "refusals are not audited";
}

TEST_F(ApiTest, SnapshotsAreListedWithTheirApplication) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());

  Reply list = Get("/api/backups");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_EQ(list.json["items"][0]["id"], snapshotID);
  // The icon is not part of the snapshot that a verification returns, as a later test checks, so
  // the list and the single read below each have to add it.
  EXPECT_EQ(list.json["items"][0]["icon"], "https://icons.example/cloud.vorrel.app.notes.png");
  EXPECT_FALSE(list.json.contains("nextCursor")) << "the last page has no cursor member";

  Reply one = Get("/api/backups/" + snapshotID);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json["icon"], "https://icons.example/cloud.vorrel.app.notes.png");
  EXPECT_EQ(one.json["applicationName"], "Name of cloud.vorrel.app.notes");

  struct Case {
    std::string path;
    int status;
    std::string code, message;
  };
  // The limits 0 and 201 lie just outside the two ends of the range 1 to 200. The bad queries on
  // backup-scope name an instance that exists, so that only the query can be at fault.
  const Case cases[] = {
      {"/api/backups?limit=0", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"/api/backups?limit=201", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"/api/backups?cursor=bogus", 400, "INVALID_CURSOR", "分页游标无效"},
      {"/api/backups/snapshot-none", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"/api/instances/deploy-notes/backup-scope?limit=0", 400, "INVALID_LIMIT", "limit 必须在 1 到 200 之间"},
      {"/api/instances/deploy-notes/backup-scope?cursor=bogus", 400, "INVALID_CURSOR", "分页游标无效"},
      {"/api/instances/deploy-none/backup-scope", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
  };
  for (const Case& c : cases) {
    Reply reply = Get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.path;
    EXPECT_EQ(reply.message(), c.message) << c.path;
  }

  Reply scope = Get("/api/instances/deploy-notes/backup-scope");
  ASSERT_EQ(scope.status, 200) << scope.body;
  bool sawNotes = false;
  // Scans all items, so neither their order nor further entries matter. The entry is const, and
  // operator[] on a const JSON object needs the key to exist: an item without a path must not
  // occur.
  for (const Json& entry : scope.json["items"]) sawNotes |= entry["path"] == "data/notes.txt";
  EXPECT_TRUE(sawNotes) << scope.body;
}

TEST_F(ApiTest, VerificationOfAnUnknownSnapshotRaisesNoAlert) {
  Reply reply = Post("/api/backups/snapshot-does-not-exist/verify?mode=full");
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(reply.code(), "RESOURCE_NOT_FOUND");
  EXPECT_EQ(reply.message(), "资源不存在");
  // No backup was made in this test, so the whole alert and event history is checked, not just a
  // part of it. An audit would show up here too, as an audit.created event.
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(ApiTest, VerificationIsAuditedAndAnnounced) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  // Marks the end of what the backup has logged so far, so that the events of the verifications
  // can be asked for from here on; 0 stands for an empty log.
  const int64_t before = Events().empty() ? 0 : Events().back().ID;

  // A missing mode and both spellings of full must be accepted. The reply does not tell which
  // check ran.
  for (const std::string mode : {"", "?mode=FULL", "?mode=full"}) {
    Reply reply = Post("/api/backups/" + snapshotID + "/verify" + mode);
    ASSERT_EQ(reply.status, 200) << mode << " " << reply.body;
    EXPECT_EQ(reply.json["verificationStatus"], "VERIFIED");
    EXPECT_FALSE(reply.json.contains("icon")) << "a verified snapshot is returned as stored";
  }

  // The queue's reactions to the backup may still be appending theirs.
  std::vector<domain::Event> events;
  for (const domain::Event& e : Events(before)) {
    // Leaves out events of other kinds that may be mixed in. The data is parsed only once the type
    // is known to be audit.created, since the && stops before that for other types.
    if (e.Type == "snapshot.updated" ||
        (e.Type == "audit.created" && Json::parse(e.Data)["action"] == "snapshot.verified")) {
      events.push_back(e);
    }
  }
  // Three verifications with two events each make 6. This must be fatal: the loop reads i + 1, so
  // with 5 events the round at i = 4 would read past the end.
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < events.size(); i += 2) {
    // Within each pair the audit comes first and the announcement second.
    EXPECT_EQ(events[i].Type, "audit.created");
    EXPECT_EQ(events[i + 1].Type, "snapshot.updated");
    // Compared as text, so the order of the members and the absence of blanks count as well as the
    // values.
    EXPECT_EQ(events[i + 1].Data, R"({"snapshotId":")" + snapshotID + R"(","verificationStatus":"VERIFIED"})");
  }
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(ApiTest, AFailedVerificationRaisesAnAlert) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  const std::string archive = findNamed(docs_, "snapshot.zip");
  ASSERT_FALSE(archive.empty());
  {
    // Appending keeps the original bytes and only makes the archive longer. The enclosing block
    // matters: its end closes the stream and flushes the text, without which the verification
    // could still read the intact file.
    std::ofstream out(archive, std::ios::binary | std::ios::app);
    out << "trailing garbage";
  }

  // No mode is given, so the default check has to notice the longer archive.
  Reply reply = Post("/api/backups/" + snapshotID + "/verify");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.code(), "PHASE4_OPERATION_FAILED");
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Level, "WARNING");
  EXPECT_EQ(alerts[0].Type, "SNAPSHOT_VERIFICATION");
  EXPECT_EQ(alerts[0].Code, "SNAPSHOT_VERIFICATION_FAILED");
  EXPECT_EQ(alerts[0].Title, "快照校验未通过");
  EXPECT_EQ(alerts[0].Message, "快照校验未完成，请检查网盘状态。");
  EXPECT_EQ(alerts[0].ReferenceType, "snapshot");
  EXPECT_EQ(alerts[0].ReferenceID, snapshotID);
  EXPECT_EQ(alerts[0].Status, "OPEN");
}

// A full verification that cannot make its scratch folder (_partial is a
// link) has judged nothing: an error, logged, but no alert and the snapshot
// still reads as it did. An archive that is really damaged still reads
// FAILED, with the alert.
TEST_F(ApiTest, AFullVerificationBlamesOnlyTheArchive) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  const std::string partial = findNamed(docs_, "_partial");
  const std::string archive = findNamed(docs_, "snapshot.zip");
  ASSERT_FALSE(partial.empty());
  ASSERT_FALSE(archive.empty());
  // A real folder for the link to point to. It is checked to be empty later, which shows that
  // nothing was written through the link.
  const std::string elsewhere = tmp_.Join("elsewhere");
  fs::create_directories(elsewhere);
  const std::string path = "/api/backups/" + snapshotID + "/verify?mode=full";

  // Guards logged, since lines may be logged from a server thread while the test reads them.
  std::mutex mu;
  std::vector<std::string> logged;
  core::log::SetOutput([&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  });
  // Counts the lines that hold both the message and this snapshot's ID. Each condition is a bool,
  // added as 0 or 1, so a line counts once at most.
  auto loggedNoVerdict = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& line : logged) {
      n += line.find("snapshot verification could not use its scratch folder") != std::string::npos &&
           line.find(snapshotID) != std::string::npos;
    }
    return n;
  };

  // The baseline for the blocked attempt, which may not change the verdict or even the time it was
  // reached.
  Reply before = Get("/api/backups/" + snapshotID);
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.json["verificationStatus"], "VERIFIED");

  // The folder has to go first, because a link cannot be created under a name that is taken.
  fs::remove_all(partial);
  fs::create_directory_symlink(elsewhere, partial);
  Reply blocked = Post(path);
  // The status and code are the same as for the damaged archive below; what tells the two cases
  // apart is the alerts, the stored status and the log.
  EXPECT_EQ(blocked.status, 500) << blocked.body;
  EXPECT_EQ(blocked.code(), "PHASE4_OPERATION_FAILED");
  EXPECT_EQ(blocked.message(), "操作未完成");
  EXPECT_TRUE(Alerts().empty()) << "an intact snapshot is not reported broken";
  Reply after = Get("/api/backups/" + snapshotID);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json["verificationStatus"], before.json["verificationStatus"]);
  EXPECT_EQ(after.json["verifiedAt"], before.json["verifiedAt"]);
  EXPECT_EQ(loggedNoVerdict(), 1);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes the link itself, not the folder behind it. That leaves no _partial at all, and the
  // next check must still reach a verdict.
  fs::remove(partial);
  {
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // Flips the lowest bit of the middle byte, for example byte 500 of 1000. XOR with 1 always
    // changes the byte and the length stays the same, so unlike the appended text above, comparing
    // sizes cannot find this damage.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(testutil::WriteFile(archive, bytes));
  }
  Reply damaged = Post(path);
  EXPECT_EQ(damaged.status, 500) << damaged.body;
  EXPECT_EQ(damaged.code(), "PHASE4_OPERATION_FAILED");
  core::log::SetOutput(nullptr);
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Code, "SNAPSHOT_VERIFICATION_FAILED");
  EXPECT_EQ(alerts[0].ReferenceID, snapshotID);
  EXPECT_EQ(Get("/api/backups/" + snapshotID).json["verificationStatus"], "FAILED");
  // The one line counted is still that of the blocked attempt.
  EXPECT_EQ(loggedNoVerdict(), 1) << "a verdict is not logged as one";
}

// A verification that runs out of handles has judged nothing either,
// quick or full: the same error answer as for the scratch folder, a line
// in the log, no alert, and the snapshot reads as it did. Every handle
// left is taken once the manifest is found, so that the archive cannot be
// opened.
TEST_F(ApiTest, AVerificationShortOfHandlesRaisesNoAlert) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  Reply before = Get("/api/backups/" + snapshotID);
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.json["verificationStatus"], "VERIFIED");
  // The sanitizers look up a type the first time a call goes through it,
  // with two handles of their own: the errors the failure makes are made
  // here first, while there are handles to spare.
  {
    const core::Error cause = core::Errno("open", docs_, EMFILE);
    // Runs both shapes of the failure, the bare errno error and the same error wrapped as a
    // ResourceError. The results are thrown away, as only making the calls matters.
    for (const core::Error& e : {cause, core::Make<storage::ResourceError>(cause)}) {
      core::Result<domain::Snapshot> r = e;
      (void)storage::NoVerdict(r.error());
      (void)core::As<storage::ScratchError>(r.error());
      (void)r.error().Text();
    }
  }
  testutil::CapturedLog log;
  std::mutex mu;
  std::vector<core::UniqueFd> taken;  // guarded by mu
  for (const std::string query : {"", "?mode=full"}) {
    SCOPED_TRACE(query);
    Reply reply;
    {
      // A low limit means few opens are enough to use up the handles. The limit and the watch live
      // only in this block, so the checks after it and the next round start without them.
      testutil::HandleLimit limit(64);
      testutil::MomentWatch watch([&](std::string_view name) {
        if (name != "verify.manifest-found") return;
        std::lock_guard lock(mu);
        // Opens handles until open fails and gives an invalid one, which is the sign that none are
        // left. Moving each into taken keeps it open after the callback returns. The connection
        // carrying the request exists by then, so the answer can still be sent.
        for (core::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd = core::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
          taken.push_back(std::move(fd));
        }
      });
      reply = Post("/api/backups/" + snapshotID + "/verify" + query);
      std::lock_guard lock(mu);
      EXPECT_FALSE(taken.empty()) << "the moment was reached";
      // Gives the handles back and also empties the list, so that in the second round the check
      // above speaks for that round alone.
      taken.clear();
    }
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.code(), "PHASE4_OPERATION_FAILED");
    EXPECT_EQ(reply.message(), "操作未完成");
  }
  EXPECT_TRUE(Alerts().empty()) << "an intact snapshot is not reported broken";
  Reply after = Get("/api/backups/" + snapshotID);
  EXPECT_EQ(after.json["verificationStatus"], "VERIFIED");
  EXPECT_EQ(after.json["verifiedAt"], before.json["verifiedAt"]);
  // One line for the quick round and one for the full round.
  EXPECT_EQ(log.With({"ERROR snapshot verification ran out of handles or memory", "snapshot_id=" + snapshotID,
                      "Too many open files"})
                .size(),
            2u)
      << ::testing::PrintToString(log.Lines());
}

// A POST with neither a length nor a chunked body has an empty body: the
// backup starts with the shared-risk flag off.
TEST_F(ApiTest, ABackupStartWithoutAnyBodyStarts) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  queue_->Stop();
  // Written out by hand because an HTTP client may add a Content-Length of 0 to a POST, and the
  // case tested is a request that has no such header.
  rawtest::rawReply reply = rawtest::rawExchange(
      port_, "POST /api/instances/deploy-notes/backup HTTP/1.1\r\nHost: x\r\nCookie: " +
                 std::string(apitest::kSessionCookie) + "=" + token_ + "\r\n" + apitest::kGatewayHeader + ": " +
                 apitest::kTenant + "\r\nConnection: close\r\n\r\n");
  // The status line up to the code is 12 characters long: 8 for the protocol, a blank and 3
  // digits.
  EXPECT_EQ(reply.text.substr(0, 12), "HTTP/1.1 202") << reply.text;
  EXPECT_NE(reply.text.find("\"sharedRiskAccepted\":false"), std::string::npos) << reply.text;
}

// A form-encoded body is a body and nothing more: "mode=full" in it is no
// query parameter. Here the full check cannot run (its scratch folder is
// blocked by a file) while the quick one can, which tells them apart.
TEST_F(ApiTest, AFormBodyIsNotReadAsTheQuery) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  const std::string partial = findNamed(docs_, "_partial");
  ASSERT_FALSE(partial.empty());
  fs::remove_all(partial);
  ASSERT_TRUE(testutil::WriteFile(partial, "in the way"));

  auto client = Client();
  const std::string path = "/api/backups/" + snapshotID + "/verify";
  // If the form text were taken for query parameters, this would ask for the full check, which is
  // blocked, and answer 500.
  Reply quick = Read(client.Post(path, Headers(token_), "mode=full", "application/x-www-form-urlencoded"));
  EXPECT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(quick.json["verificationStatus"], "VERIFIED");
  // The control for the answer above: it shows that the full check really is blocked, so the 200
  // can only have come from the quick one.
  Reply full = Post(path + "?mode=full");
  EXPECT_EQ(full.status, 500) << full.body;

  // Nor is a form body cut short: 10 KiB of it reach the plan reader, which
  // refuses what is no JSON.
  Reply plan = Read(client.Post("/api/plans", Headers(token_), "name=" + std::string(10240, 'x'),
                                "application/x-www-form-urlencoded"));
  // The body is 10245 bytes, well under the plan limit of 65536, so its size is no reason to
  // refuse it. The reader stops at the first letter, which begins neither an object nor null.
  EXPECT_EQ(plan.status, 400) << plan.body;
  EXPECT_EQ(plan.code(), "INVALID_PLAN_REQUEST");
}

// Several rows are wrong in a second way: limit=0, an unreadable event position, empty PUT bodies,
// made-up IDs. Getting 503 and not 400 or 404 shows that the missing service is noticed before the
// request is examined.
TEST_F(ApiTest, MissingServicesAnswer503BeforeAnythingElse) {
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring{
      .catalog = true, .backups = false, .plans = false, .queue = false, .snapshots = false, .operations = false}));
  struct Case {
    std::string method, path, code, message;
  };
  const std::string phase4 = "任务与备份库服务暂时不可用";
  const std::string engine = "备份引擎暂时不可用";
  const std::string phase5 = "运营服务暂时不可用";
  // The path alone does not tell which code to expect: under /api/backups, reading and verifying a
  // snapshot report the backup engine, while files and export report the phase 4 service.
  const Case cases[] = {
      {"GET", "/api/instances/d/backup-scope?limit=0", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/instances/d/backup", "BACKUP_ENGINE_UNAVAILABLE", engine},
      {"GET", "/api/backup-jobs/j", "BACKUP_ENGINE_UNAVAILABLE", engine},
      {"GET", "/api/backups?limit=0", "BACKUP_ENGINE_UNAVAILABLE", engine},
      {"GET", "/api/backups/s", "BACKUP_ENGINE_UNAVAILABLE", engine},
      {"POST", "/api/backups/s/verify", "BACKUP_ENGINE_UNAVAILABLE", engine},
      {"GET", "/api/plans", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/plans", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/plans/p", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"PUT", "/api/plans/p", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/plans/p/run", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/plans/p/pause", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/plans/p/resume", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/batches?limit=0", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/batches/b", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/tasks?limit=0", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/tasks/t", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/tasks/t/cancel", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/tasks/t/retry", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/backups/s/files", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/backups/s/export", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/storage", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"POST", "/api/storage/scan", "PHASE4_SERVICE_UNAVAILABLE", phase4},
      {"GET", "/api/overview", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"GET", "/api/alerts?status=CLOSED", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"POST", "/api/alerts/a/read", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"POST", "/api/alerts/a/resolve", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"POST", "/api/alerts/a/mute", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"GET", "/api/settings", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"PUT", "/api/settings", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"GET", "/api/audit?limit=0", "PHASE5_SERVICE_UNAVAILABLE", phase5},
      {"GET", "/api/events?after=abc", "PHASE5_SERVICE_UNAVAILABLE", phase5},
  };
  for (const Case& c : cases) {
    // A method other than GET or PUT is sent as POST, so a row with a new method needs a branch
    // here.
    Reply reply = c.method == "GET" ? Get(c.path) : c.method == "PUT" ? Put(c.path, "") : Post(c.path);
    EXPECT_EQ(reply.status, 503) << c.method << " " << c.path << " " << reply.body;
    EXPECT_EQ(reply.code(), c.code) << c.method << " " << c.path;
    EXPECT_EQ(reply.message(), c.message) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace httpapi
