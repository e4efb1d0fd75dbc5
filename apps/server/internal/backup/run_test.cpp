// The backup run end to end: real data (plain files, a live WAL database, a
// link, a FIFO), a real control database and storage area, and archives
// read back by unzip, Python's zipfile and libzip. Every failure must end
// the job FAILED with its code and leave none of the run's folders behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <mutex>
#include <regex>
#include <set>

#include "backup/archive.h"
#include "backup/engine_fixture_test.h"
#include "backup/errors.h"
#include "backup/service.h"
#include "core/log.h"
#include "testutil/testutil.h"

namespace backup {
namespace {

using namespace enginetest;
using ziptest::PythonZipInfo;
using ziptest::Quote;
using ziptest::RunCommand;

// Its members are public because the arrange functions of the failure cases are free lambdas that
// get a RunTest& and reach into it. The engine has to be started before wrapWriter is called,
// since that method reads the engine's current writer.
class RunTest : public EngineTest {
 public:
  // The instance "notes"/"deploy-1" with every kind of entry the probe
  // meets; its database keeps being written by writer.
  void makeFixture() {
    addInstance("notes", "deploy-1");
    std::string d = dataDir("notes");
    fs::create_directories(d + "/docs/nested");
    fs::create_directories(d + "/media");
    fs::create_directories(d + "/data");
    WriteFile(d + "/docs/readme.txt", repeated("compressible line of text\n", 200000));
    WriteFile(d + "/docs/nested/empty.cfg", "");
    // In spite of its upper-case extension this entry must end up stored (method 0) in the
    // archive, as FullBackupOfALiveInstance checks.
    WriteFile(d + "/media/photo.JPG", randomBytes(300000, 1));
    WriteFile(d + "/media/clip.mp4", randomBytes(100000, 2));
    WriteFile(d + "/media/x.tar.gz", randomBytes(5000, 3));
    // WAL mode is kept in the database file, so connections opened later use it too. The row
    // 'first' gets id 1, which lets a test find it again however many rows a writer adds after it.
    testutil::ExecSQL(d + "/data/app.db",
               "PRAGMA journal_mode=WAL; CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT);"
               "INSERT INTO events(body) VALUES ('first');");
    // The target is relative to the link's own folder, so it leads to the readme above. The run
    // must skip the link, not follow it into a second copy.
    fs::create_symlink("docs/readme.txt", d + "/link-to-readme");
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, so a run
    // that read this entry like a plain file would hang rather than fail. A failed ASSERT here
    // only leaves makeFixture; the calling test goes on.
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  }

  // Wraps the engine's archive writer: before(attempt, ctx) runs before the
  // real write of each attempt (1, 2), after(attempt) once it returned.
  void wrapWriter(std::function<void(int, core::Context)> before, std::function<void(int)> after = nullptr) {
    // Fetched before the replacement is set, because the wrapper would otherwise call itself, and
    // captured by value, because it has to outlive this method.
    ArchiveWriter real = ServiceTestPeer::writer(*engine);
    ServiceTestPeer::setWriter(*engine, [this, real, before, after](core::Context c, const storage::Store& s,
                                                                    const std::string& p, const std::string& a,
                                                                    const std::string& w, const probe::ProbePlan& plan,
                                                                    const manifest& m) {
      // Nothing sets the counter back between runs: after a job that needed two writes, the first
      // write of a second job in the same test would be number 3.
      int n = ++attempts;
      if (before) before(n, c);
      core::Error err = real(c, s, p, a, w, plan, m);
      // Called whether or not the write succeeded, so that a hook can undo after a failed first
      // attempt what it set up before it.
      if (after) after(n);
      return err;
    });
  }

  // A file whose read takes long enough (incompressible data is deflated
  // slowly) that a toucher running beside it always changes it mid-read.
  std::string busyFile() {
    std::string path = dataDir("notes") + "/docs/busy.bin";
    // The 16 MiB (16 << 20 bytes) are written on the first call. Later calls only return the path,
    // so they do not themselves change a file that a run may be reading.
    if (!fs::exists(path)) WriteFile(path, randomBytes(16 << 20, 9));
    return path;
  }

  // Asserts that a finished run left none of its folders.
  void expectNoFolders(const domain::BackupJob& job) {
    EXPECT_FALSE(fs::exists(partialOf(job.ID))) << "partial folder";
    EXPECT_FALSE(fs::exists(workOf(job.ID))) << "working folder";
  }

  // Writer calls seen by wrapWriter; stays 0 in a test that does not wrap the writer.
  std::atomic<int> attempts{0};
  // Snapshot folders a test made itself, before the run.
  std::set<std::string> premade;
  // Cancels the context of the run under way. The failure test sets it before it calls arrange, so
  // that a writer hook can use it in mid-run.
  core::CancelFunc cancel;
  // Kept in the fixture so that the toucher outlives the function that starts it and lasts until a
  // hook or the test resets it.
  std::unique_ptr<toucher> touching;
};

// Runs one job on the full fixture while its database is in use, then compares the accounts of the
// result with each other: the record in the control database, the manifest beside the archive, and
// the archive's own entries.
TEST_F(RunTest, FullBackupOfALiveInstance) {
  makeFixture();
  startEngine();
  auto job = queueJob("deploy-1");
  ASSERT_EQ(storedJob(job.ID).Status, "QUEUED");
  {
    // The block ends the writer's life before the checks start, while ExecuteJob runs entirely
    // within it.
    liveWriter writer(dataDir("notes") + "/data/app.db");
    ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  }

  auto done = storedJob(job.ID);
  EXPECT_EQ(done.Status, "SUCCEEDED");
  EXPECT_TRUE(done.ErrorCode.empty());
  EXPECT_EQ(done.StartedAt, now.TruncateToSecond()) << "the store keeps whole seconds";
  // A job id is "backup-" plus hex digits, and substr(7) drops those seven characters:
  // "backup-ab12..." gives "snapshot-ab12...".
  EXPECT_EQ(done.SnapshotID, "snapshot-" + job.ID.substr(7));
  auto snap = db->Snapshot(ctx, kTenant, done.SnapshotID);
  ASSERT_TRUE(snap) << errText(snap);
  expectNoFolders(job);

  // The record equals the manifest beside the archive.
  std::string folder = storageBase() + "/" + snap->StoragePath;
  EXPECT_EQ(snap->StoragePath, "deploy-1/" + storageTimestamp(now, "Asia/Shanghai"));
  std::string outer = ReadFile(folder + "/manifest.json");
  // Searched in the raw text because the indentation is lost once the JSON is parsed.
  EXPECT_NE(outer.find("\n  \"format_version\": \"1\""), std::string::npos) << "two-blank indentation";
  // With the last argument false, a syntax error gives a discarded value instead of an exception,
  // so the assertion below can print the text.
  auto m = nlohmann::json::parse(outer, nullptr, false);
  ASSERT_FALSE(m.is_discarded()) << outer;
  EXPECT_EQ(m["storage_path"], snap->StoragePath);
  EXPECT_EQ(m["archive_size"], snap->ArchiveSize);
  EXPECT_EQ(m["zip_bytes"], snap->ArchiveSize);
  EXPECT_EQ(m["archive_sha256"], snap->ArchiveSHA256);
  EXPECT_EQ(m["file_count"], snap->FileCount);
  EXPECT_EQ(m["directory_count"], snap->DirectoryCount);
  EXPECT_EQ(m["sqlite_count"], snap->SQLiteCount);
  EXPECT_EQ(m["skipped_count"], snap->SkippedCount);
  EXPECT_EQ(m["warning_count"], snap->WarningCount);
  EXPECT_EQ(m["original_bytes"], snap->OriginalBytes);
  EXPECT_EQ(m["job_id"], job.ID);
  EXPECT_EQ(m["tenant_uid"], kTenant);
  EXPECT_EQ(m["oidc_subject"], "subject-1");
  EXPECT_EQ(m["source_readonly_mode"], "service-enforced");
  EXPECT_EQ(m["consistency"], "sqlite-online-backup-and-file-level-strict");
  EXPECT_EQ(m["captured_at"], now.Format());
  // ExecuteJob puts the clock's own reading into the job it hands on, so the manifest keeps the
  // fraction of a second that the stored start has lost.
  EXPECT_EQ(m["started_at"], now.Format()) << "the start the run was given";
  EXPECT_EQ(m["scheduled_at"], now.TruncateToSecond().Format()) << "as stored with the job";
  EXPECT_EQ(m["shared_instance_warning"], false);

  EXPECT_EQ(snap->FileCount, 6);  // five plain files and the database
  EXPECT_EQ(snap->SQLiteCount, 1);
  EXPECT_EQ(snap->DirectoryCount, 4);  // docs, docs/nested, media, data
  EXPECT_EQ(snap->SkippedCount, 2);  // the link and the FIFO
  EXPECT_EQ(snap->WarningCount, 2);
  EXPECT_EQ(snap->Status, "COMPLETED");
  EXPECT_EQ(snap->VerificationStatus, "VERIFIED");
  EXPECT_EQ(snap->RetentionStatus, "ACTIVE");
  EXPECT_EQ(snap->ArchiveName, "snapshot.zip");
  EXPECT_EQ(snap->JobID, job.ID);
  EXPECT_FALSE(snap->SharedInstanceWarning);
  EXPECT_EQ(snap->Scope, domain::DefaultScope());

  // Independent readers accept the archive.
  std::string archive = folder + "/snapshot.zip";
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(archive)), snap->ArchiveSize);
  auto unzip = RunCommand("unzip -tqq " + Quote(archive));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  auto info = PythonZipInfo(archive);
  ASSERT_FALSE(info.contains("error")) << info.dump();
  EXPECT_TRUE(info["bad"].is_null());
  // Maps each entry name to its ZIP compression method: 8 is deflate, 0 means stored as it is.
  std::map<std::string, int> methods;
  for (const auto& e : info["entries"]) methods[e["name"]] = e["compress_type"];
  EXPECT_EQ(methods["appvar/docs/readme.txt"], 8);
  EXPECT_EQ(methods["appvar/media/photo.JPG"], 0);
  EXPECT_EQ(methods["appvar/media/clip.mp4"], 0);
  EXPECT_EQ(methods["appvar/media/x.tar.gz"], 0);
  // A name missing from the archive would read as 0, so the 8 also proves that the database entry
  // exists. The loop further down relies on that, as it checks nothing if it finds no such name.
  EXPECT_EQ(methods["appvar/data/app.db"], 8);
  // count leaves the map alone, where operator[] would add the missing name with a 0, the same
  // value as a stored entry has.
  EXPECT_EQ(methods.count("appvar/link-to-readme"), 0u);
  EXPECT_EQ(methods.count("appvar/pipe"), 0u);
  EXPECT_EQ(methods.count("_snapshot/manifest.json"), 1u);
  std::string error;
  auto entries = ziptest::LibzipRead(archive, &error);
  EXPECT_EQ(error, "");

  // The database copy is a consistent database of its own.
  for (const auto& e : entries) {
    if (e.name != "appvar/data/app.db") continue;
    WriteFile(tmp / "restored.db", e.data);
    // Row 1 is the one makeFixture inserted, so the output does not depend on what the live writer
    // added: "ok" from the integrity check, then "first".
    auto check = RunCommand("sqlite3 " + Quote(tmp / "restored.db") + " 'PRAGMA integrity_check; SELECT body FROM "
                                                                        "events WHERE id = 1;'");
    EXPECT_EQ(check.output, "ok\nfirst\n");
  }
}

// Follows the trigger, plan and scheduled time of a request, and the shared warning of its
// instance, from CreateJob through the run into the snapshot record and the manifest.
TEST_F(RunTest, KeepsTheStoredScheduledInstantAndTheSharedFlag) {
  addInstance("shared", "deploy-1", false, std::string(domain::kCapabilityBackupableSharedWarning));
  WriteFile(dataDir("shared") + "/a.txt", "a");
  startEngine();
  JobRequest req;
  req.TriggerType = "scheduled";
  req.ScheduledAt = core::Time::Date(2026, 9, 1, 23, 0, 0);
  req.PlanID = "plan-1";
  req.Scope = domain::DefaultScope();
  // CreateJob only stores the record. Unlike StartManual it pushes nothing onto the queue, so the
  // ExecuteJob call below is the one run of this job.
  auto job = engine->CreateJob(ctx, "deploy-1", true, "subject-1", req);
  ASSERT_TRUE(job) << errText(job);
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job->ID)), "");
  auto snap = db->Snapshot(ctx, kTenant, "snapshot-" + job->ID.substr(7));
  ASSERT_TRUE(snap) << errText(snap);
  EXPECT_TRUE(snap->SharedInstanceWarning);
  EXPECT_EQ(snap->PlanID, "plan-1");
  EXPECT_EQ(snap->TriggerType, "scheduled");
  auto m = nlohmann::json::parse(ReadFile(storageBase() + "/" + snap->StoragePath + "/manifest.json"));
  EXPECT_EQ(m["scheduled_at"], "2026-09-01T23:00:00Z");
  EXPECT_EQ(m["started_at"], now.Format());
  // The instance holds one plain file and no database, so the text lacks the sqlite-online-backup
  // part that the full fixture gets.
  EXPECT_EQ(m["consistency"], "file-level-strict");
  EXPECT_EQ(m["shared_instance_warning"], true);
}

TEST_F(RunTest, RunAgainAfterACrashClearsItsOwnLeftovers) {
  makeFixture();
  startEngine();
  auto job = queueJob("deploy-1");
  // What a process that died mid-run leaves: its partial archive and its
  // working files, under the same job id.
  fs::create_directories(partialOf(job.ID));
  WriteFile(partialOf(job.ID) + "/snapshot.zip", "half an archive");
  fs::create_directories(workOf(job.ID) + "/sqlite");
  WriteFile(workOf(job.ID) + "/file-index.jsonl", "{}\n");
  WriteFile(workOf(job.ID) + "/sqlite/0.sqlite", "half a copy");
  // Another job's partial folder is not this run's to touch.
  fs::create_directories(partialOf("backup-other"));
  WriteFile(partialOf("backup-other") + "/snapshot.zip", "running elsewhere");

  // The same job id leads the run to the same two folders. It has to clear them, yet go by its own
  // id alone, which the untouched folder of backup-other shows.
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  EXPECT_EQ(storedJob(job.ID).Status, "SUCCEEDED");
  expectNoFolders(job);
  EXPECT_EQ(ReadFile(partialOf("backup-other") + "/snapshot.zip"), "running elsewhere");
}

TEST_F(RunTest, RunAgainAfterAKillPastTheCommitRemovesItsUnrecordedSnapshot) {
  makeFixture();
  startEngine();
  auto job = queueJob("deploy-1");
  // A run of this job killed after its commit, and another job's snapshot.
  const std::string leftover = killedRunsOf(job, 1);
  const std::string other = storageBase() + "/deploy-1/2026-01-02_00-00-00.000_UTC";
  fs::create_directories(other);
  WriteFile(other + "/snapshot.zip", "a whole archive");
  // The job_id in the manifest tells whose snapshot a folder is. This one names another job, so it
  // has to survive although it lies in the same deploy-1 folder as the leftover.
  WriteFile(other + "/manifest.json", nlohmann::json{{"job_id", "backup-other"}}.dump());
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  EXPECT_EQ(storedJob(job.ID).Status, "SUCCEEDED");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(ReadFile(other + "/snapshot.zip"), "a whole archive");
  // These are the other job's folder and the new snapshot.
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 2u);
}

// Killed after the commit of its archive and before the manifest beside
// it, a run leaves a folder that only the archive's own manifest names; the
// run again removes it instead of keeping a second copy no scan sees.
TEST_F(RunTest, RunAgainAfterAKillBeforeTheManifestRemovesItsUnrecordedSnapshot) {
  makeFixture();
  startEngine();
  auto job = queueJob("deploy-1");
  // A complete run comes first, so that the leftover is a real archive with this job's manifest
  // inside. Taking away the outer manifest and the records then turns it into what a kill at that
  // point leaves.
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  auto snap = db->Snapshot(ctx, kTenant, storedJob(job.ID).SnapshotID);
  ASSERT_TRUE(snap) << errText(snap);
  const std::string leftover = storageBase() + "/" + snap->StoragePath;
  ASSERT_TRUE(fs::remove(leftover + "/manifest.json"));
  // Puts the control database back to where it was before the run: no snapshot record, and the job
  // queued under the same id with its snapshot, start and finish cleared. With the record still
  // there, the folder would not be an unrecorded one.
  core::Error err = db->WithConn(ctx, [](persistence::Conn& conn) -> core::Error {
    if (auto r = conn.Exec("DELETE FROM snapshots"); !r) return r.error();
    return conn
        .Exec("UPDATE backup_jobs SET status = 'QUEUED', snapshot_id = '', started_at = NULL, finished_at = NULL")
        .err();
  });
  ASSERT_EQ(errText(err), "");
  // Folders without manifest.json that are not this job's stay: another
  // job's archive, and one that is no archive at all.
  const std::string other = storageBase() + "/deploy-1/2026-01-02_00-00-00.000_UTC";
  const std::string junk = storageBase() + "/deploy-1/2026-01-03_00-00-00.000_UTC";
  fs::create_directories(other);
  fs::create_directories(junk);
  // With -c, sys.argv[0] is "-c" and argv[1] is the path given after the script. The result is a
  // valid ZIP whose inner manifest names backup-other, so the job_id inside has to be read to tell
  // it from the leftover.
  auto made = RunCommand("python3 -c " +
                         Quote("import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    z.writestr('_snapshot/manifest.json', '{\"job_id\": \"backup-other\"}')\n") +
                         " " + Quote(other + "/snapshot.zip"));
  ASSERT_EQ(made.status, 0) << made.output;
  WriteFile(junk + "/snapshot.zip", "not an archive");

  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  auto again = db->Snapshot(ctx, kTenant, storedJob(job.ID).SnapshotID);
  ASSERT_TRUE(again) << errText(again);
  // The new snapshot took the leftover's name once it was gone.
  EXPECT_EQ(again->StoragePath, snap->StoragePath);
  // Same path, new folder: the manifest deleted above is back. Had the old folder still been in
  // the way, the new one would have got the job suffix, as both runs see the same clock.
  EXPECT_TRUE(fs::exists(leftover + "/manifest.json"));
  // Counted are the new snapshot, the other job's archive and the junk folder.
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 3u);
  EXPECT_TRUE(fs::exists(other + "/snapshot.zip"));
  EXPECT_EQ(ReadFile(junk + "/snapshot.zip"), "not an archive");
}

// The toucher lives exactly as long as the first write, from the before hook to the after hook.
// That write has to notice a change, and the second one finds the file at rest.
TEST_F(RunTest, AFileChangedOnlyDuringTheFirstWriteIsTakenFromTheSecond) {
  makeFixture();
  std::string busy = busyFile();
  startEngine();
  wrapWriter([&](int n, core::Context) {
    if (n == 1) touching = std::make_unique<toucher>(busy);
  }, [&](int n) {
    if (n == 1) touching.reset();
  });
  auto job = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  // Two writer calls mean one rewrite; a count of 1 would mean that the change went unnoticed.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(storedJob(job.ID).Status, "SUCCEEDED");
  expectNoFolders(job);
  auto snap = db->Snapshot(ctx, kTenant, storedJob(job.ID).SnapshotID);
  ASSERT_TRUE(snap);
  auto unzip = RunCommand("unzip -tqq " + Quote(storageBase() + "/" + snap->StoragePath + "/snapshot.zip"));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
}

// Swaps the database between the probe and the first write, so the plan describes a file that no
// longer has that name. The rewrite must deliver the new database, not fail and not mix the two.
TEST_F(RunTest, ADatabaseReplacedAfterTheProbeIsTakenByTheRewrite) {
  makeFixture();
  startEngine();
  const std::string appDB = dataDir("notes") + "/data/app.db";
  wrapWriter([&](int n, core::Context) {
    if (n != 1) return;
    // A restore: the new database is renamed over the one the probe saw.
    testutil::ExecSQL(appDB + ".new", "CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT);"
                                   "INSERT INTO events(body) VALUES ('restored'), ('second');");
    // rename replaces the name in one step: the path does not vanish in between, but from now on
    // it leads to a different file from the one the probe saw.
    ASSERT_EQ(::rename((appDB + ".new").c_str(), appDB.c_str()), 0);
  });
  auto job = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(storedJob(job.ID).Status, "SUCCEEDED");
  auto snap = db->Snapshot(ctx, kTenant, storedJob(job.ID).SnapshotID);
  ASSERT_TRUE(snap) << errText(snap);
  const std::string copy = tmp / "restored.db";
  // With -p unzip writes the bytes of the entry to standard output, and the shell sends them into
  // the copy.
  auto unzip = RunCommand("unzip -p " + Quote(storageBase() + "/" + snap->StoragePath + "/snapshot.zip") +
                          " appvar/data/app.db > " + Quote(copy));
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  // group_concat joins the rows with commas. The row 'first' of the old database must not turn up.
  auto rows = RunCommand("sqlite3 " + Quote(copy) + " 'SELECT group_concat(body) FROM events'");
  EXPECT_EQ(rows.output, "restored,second\n");
}

// Both runs read the same now from the clock, so the first takes the plain timestamp as its folder
// name and the second has to step aside. Its suffix is the eight characters after "backup-": an id
// "backup-0123456789..." gives "-01234567".
TEST_F(RunTest, ASecondFolderOfTheSameMillisecondGetsTheJobSuffix) {
  makeFixture();
  startEngine();
  auto first = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, first.ID)), "");
  auto second = queueJob("deploy-1");
  ASSERT_EQ(errText(engine->ExecuteJob(ctx, second.ID)), "");
  auto snap = db->Snapshot(ctx, kTenant, storedJob(second.ID).SnapshotID);
  ASSERT_TRUE(snap) << errText(snap);
  EXPECT_EQ(snap->StoragePath, "deploy-1/" + storageTimestamp(now, "Asia/Shanghai") + "-" + second.ID.substr(7, 8));
}

TEST_F(RunTest, ALockedDatabaseFailsTheJobWithOneWarning) {
  makeFixture();
  startEngine();
  ServiceTestPeer::setWriter(*engine, [](core::Context c, const storage::Store& s, const std::string& p,
                                         const std::string& a, const std::string& w, const probe::ProbePlan& plan,
                                         const manifest& m) {
    // The options have to reach writeArchive itself, which is why the writer is replaced here and
    // not wrapped. With a busy limit of 300 ms the copy gives up on the lock quickly.
    ArchiveOptions opts;
    opts.SQLite.BusyLimit = std::chrono::milliseconds(300);
    opts.SQLite.BackoffBase = std::chrono::milliseconds(10);
    opts.SQLite.BusyTimeout = std::chrono::milliseconds(20);
    return writeArchive(c, s, p, a, w, plan, m, opts);
  });
  std::vector<std::string> lines;
  // Guards lines in case log lines arrive from more than one thread.
  std::mutex linesMu;
  core::log::SetOutput([&](const std::string& line) {
    std::lock_guard lock(linesMu);
    lines.push_back(line);
  });
  // An exclusive lock held by another connection keeps every reader out.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir("notes") + "/data/app.db").c_str(), &holder), SQLITE_OK);
  // In WAL mode a writer does not keep readers out, so the journal mode is changed first; only
  // then does BEGIN EXCLUSIVE block them. The inserted row is not committed and goes away with the
  // rollback.
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; INSERT INTO events(body) VALUES ('held');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto job = queueJob("deploy-1");
  core::Error err = engine->ExecuteJob(ctx, job.ID);
  // The lock is held for the whole of ExecuteJob and given up before the checks.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // Detached while lines and linesMu, which the lambda holds by reference, still exist.
  core::log::SetOutput(nullptr);

  EXPECT_EQ(Code(err), "SQLITE_SOURCE_LOCKED") << errText(err);
  auto failed = storedJob(job.ID);
  EXPECT_EQ(failed.Status, "FAILED");
  EXPECT_EQ(failed.ErrorCode, "SQLITE_SOURCE_LOCKED");
  expectNoFolders(job);
  int warnings = 0;
  for (const auto& l : lines) {
    // ExecuteJob logs this line after the run has failed, so it must appear once for the job
    // however many tries at the lock came before.
    if (l.find("WARN SQLite source remained locked until the snapshot deadline job_id=" + job.ID +
                " code=SQLITE_SOURCE_LOCKED") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(lines);
}

// SQLite opens no database whose path is longer than 504 bytes (its limit
// of 512 less the "-journal" it appends). Such a database fails the whole
// backup of its instance, and the job keeps only the code: the log names
// the database, as the service reaches it, and why it was not copied.
TEST_F(RunTest, ADatabaseWhosePathSQLiteCannotOpenFailsTheJobAndTheLogNamesIt) {
  startEngine();
  testutil::CapturedLog log;
  // A path length in bytes, and whether a database at a path of that length is expected in the
  // backup.
  struct Row {
    size_t length;
    bool copied;
  };
  // The two sides of the limit: 504 plus the 8 characters of "-journal" is exactly 512, and 505 is
  // one too many.
  for (const Row row : {Row{504, true}, Row{505, false}}) {
    SCOPED_TRACE(row.length);
    // Each length gets an instance of its own, so that the second run does not meet the first
    // database.
    const std::string app = "long" + std::to_string(row.length);
    addInstance(app, "deploy-" + app);
    std::string path = dataDir(app);
    while (row.length - path.size() > 240) path += "/" + std::string(199, 'd');
    // Fills up to the exact length. With a data folder of 60 characters and a target of 504, the
    // loop adds two folders of 200 (slash included) and stops at 460; "/" plus 40 times "x" plus
    // ".db" adds the last 44. Stopping at 240 or less keeps the file name within 239 characters,
    // below the usual limit of 255.
    path += "/" + std::string(row.length - path.size() - 4, 'x') + ".db";
    ASSERT_EQ(path.size(), row.length);
    fs::create_directories(fs::path(path).parent_path());
    // Made where SQLite can write it, then moved into place.
    const std::string made = tmp / (app + ".db");
    testutil::ExecSQL(made, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    fs::rename(made, path);

    auto job = queueJob("deploy-" + app);
    core::Error err = engine->ExecuteJob(ctx, job.ID);
    // The path goes through the logger's own quoting, so the search text matches the log line even
    // where quoting changes the path.
    const std::vector<std::string> named = log.With(
        {" WARN SQLite database not copied job_id=" + job.ID + " database=" + core::log::QuoteValue(path) + " error="});
    if (row.copied) {
      EXPECT_EQ(errText(err), "");
      EXPECT_EQ(storedJob(job.ID).Status, "SUCCEEDED");
      EXPECT_TRUE(named.empty()) << ::testing::PrintToString(named);
    } else {
      EXPECT_EQ(Code(err), "SQLITE_SNAPSHOT_FAILED") << errText(err);
      EXPECT_EQ(storedJob(job.ID).ErrorCode, "SQLITE_SNAPSHOT_FAILED");
      ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(log.Lines());
      // SQLite's own message for a file it cannot open has to come through into the log line.
      EXPECT_NE(named[0].find("unable to open database file"), std::string::npos) << named[0];
    }
    expectNoFolders(job);
  }
}

// One failure path: how to arrange it, the job's scope, and the code the
// job must end with.
struct FailureCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  // Runs after the job is queued and just before ExecuteJob, so the job is created while all is
  // still well and its id is known.
  std::function<void(RunTest&, const domain::BackupJob&)> arrange;
  // The expected error code. BACKUP_TIMED_OUT also makes the test start the engine with a short
  // timeout.
  std::string code;
  domain::BackupScope scope = domain::DefaultScope();
  // Runs once the engine is up and before the job is queued; null means there is nothing to do at
  // that point.
  std::function<void(RunTest&)> beforeJob = nullptr;
};

class RunFailureTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

// After the run, the returned error, the job record, the snapshot records and the folders on disk
// must all tell of the same failure.
TEST_P(RunFailureTest, EndsFailedWithItsCodeAndLeavesNoFolders) {
  const FailureCase& c = GetParam();
  makeFixture();
  EngineConfig cfg = config();
  // The run's deadline must pass in the writer, which waits for it: what
  // comes before (the probe, the copies) must fit even on a busy machine.
  if (c.code == "BACKUP_TIMED_OUT") cfg.Timeout = std::chrono::seconds(3);
  startEngine(cfg);
  if (c.beforeJob) c.beforeJob(*this);
  auto job = queueJob("deploy-1", c.scope);
  auto [runCtx, cancelRun] = core::WithCancel(ctx);
  // Set before arrange, because the hook that the Cancelled case installs calls it during the run.
  cancel = cancelRun;
  c.arrange(*this, job);

  core::Error err = engine->ExecuteJob(runCtx, job.ID);
  // Stopped before the first ASSERT that could leave the test early. In the cases without a
  // toucher the pointer is null and reset does nothing.
  touching.reset();
  cancelRun();
  ASSERT_TRUE(err) << "the run must fail";
  EXPECT_EQ(Code(err), c.code) << errText(err);
  auto failed = storedJob(job.ID);
  EXPECT_EQ(failed.Status, "FAILED");
  EXPECT_EQ(failed.ErrorCode, c.code);
  EXPECT_TRUE(failed.SnapshotID.empty());
  // This is the id a successful run would have used. A record under it would promise a snapshot
  // that does not exist.
  EXPECT_TRUE(core::Is(db->Snapshot(ctx, kTenant, "snapshot-" + job.ID.substr(7)).err(),
                       persistence::ErrRecordNotFound));
  expectNoFolders(job);
  // Folders the test put there itself may stay but have to be empty: the run must not have written
  // into a folder it did not make.
  for (const auto& name : snapshotFolders("deploy-1")) {
    EXPECT_TRUE(premade.count(name)) << "snapshot folder left behind: " << name;
    EXPECT_TRUE(fs::is_empty(storageBase() + "/deploy-1/" + name)) << name;
  }
}

// Takes away the data folder itself, not just its contents. Two further cases build on this and
// put something else in its place.
void removeDataDir(RunTest& t, const domain::BackupJob&) { fs::remove_all(t.dataDir("notes")); }

INSTANTIATE_TEST_SUITE_P(
    Paths, RunFailureTest,
    ::testing::Values(
        FailureCase{"MissingDataDirectory", removeDataDir, "SOURCE_PROJECTION_UNAVAILABLE"},
        FailureCase{"DataDirectoryIsAFile",
                    [](RunTest& t, const domain::BackupJob& j) {
                      removeDataDir(t, j);
                      // A path that exists but is no directory has to give a different code from a
                      // path that is missing.
                      WriteFile(t.dataDir("notes"), "not a directory");
                    },
                    "SOURCE_INSTANCE_NOT_FOUND"},
        FailureCase{"EmptyData",
                    [](RunTest& t, const domain::BackupJob& j) {
                      removeDataDir(t, j);
                      // The data folder is there and holds folders, but not one file to back up.
                      fs::create_directories(t.dataDir("notes") + "/only/folders");
                    },
                    "NO_APPLICATION_DATA"},
        FailureCase{"BlockedDatabase",
                    [](RunTest& t, const domain::BackupJob&) { WriteFile(t.dataDir("notes") + "/dump.rdb", "REDIS"); },
                    "UNSUPPORTED_DATABASE"},
        FailureCase{"CoreScopeWithoutDatabases",
                    [](RunTest& t, const domain::BackupJob&) { fs::remove(t.dataDir("notes") + "/data/app.db"); },
                    "BACKUP_SCOPE_PATH_MISSING", domain::BackupScope{"CORE", {}, {}, 1, ""}},
        FailureCase{"CustomScopePathGone",
                    [](RunTest& t, const domain::BackupJob&) { fs::remove_all(t.dataDir("notes") + "/docs"); },
                    "BACKUP_SCOPE_PATH_MISSING", domain::BackupScope{"CUSTOM", {"docs"}, {}, 1, ""}},
        FailureCase{"FileChangesDuringBothWrites",
                    [](RunTest& t, const domain::BackupJob&) {
                      // Nothing resets the toucher until ExecuteJob has returned, so the file
                      // changes during the rewrite as well, and the second attempt cannot save the
                      // run.
                      t.touching = std::make_unique<toucher>(t.busyFile());
                    },
                    "SOURCE_FILE_CHANGED"},
        FailureCase{"BothFolderNamesTaken",
                    [](RunTest& t, const domain::BackupJob& j) {
                      std::string stamp = storageTimestamp(t.now, "Asia/Shanghai");
                      // These are the two names a run can choose: the plain timestamp and the one
                      // with the job suffix. With only the first taken the run would succeed, as
                      // ASecondFolderOfTheSameMillisecondGetsTheJobSuffix shows.
                      for (const std::string& name : {stamp, stamp + "-" + j.ID.substr(7, 8)}) {
                        fs::create_directories(t.storageBase() + "/deploy-1/" + name);
                        // Noted so that the check for leftover folders accepts them.
                        t.premade.insert(name);
                      }
                    },
                    "STORAGE_COMMIT_FAILED"},
        FailureCase{"RecordStoreFails",
                    [](RunTest& t, const domain::BackupJob&) {
                      // The trigger refuses the insert of the snapshot record, so the failure
                      // comes late in the run, and the snapshot's folder must be gone again all
                      // the same.
                      ASSERT_EQ(errText(t.db->WithConn(t.ctx,
                                                       [](persistence::Conn& c) {
                                                         return c
                                                             .Exec("CREATE TRIGGER refuse BEFORE INSERT ON snapshots "
                                                                   "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                                                             .err();
                                                       })),
                                "");
                    },
                    "CONTROL_DATABASE_WRITE_FAILED"},
        FailureCase{"SettingsUnreadable",
                    [](RunTest& t, const domain::BackupJob&) {
                      // Dropped only after the engine has started and the job is queued, so it is
                      // the run that finds the table missing.
                      ASSERT_EQ(errText(t.db->WithConn(
                                    t.ctx, [](persistence::Conn& c) { return c.Exec("DROP TABLE settings").err(); })),
                                "");
                    },
                    "SETTINGS_LOOKUP_FAILED"},
        FailureCase{"Cancelled",
                    [](RunTest& t, const domain::BackupJob&) {
                      // Cancels first and then lets the real writer go ahead, which therefore gets
                      // a context that is already cancelled.
                      t.wrapWriter([&t](int, core::Context) { t.cancel(); });
                    },
                    "BACKUP_CANCELLED"},
        FailureCase{"TimedOut",
                    [](RunTest& t, const domain::BackupJob&) {
                      // An hour is far beyond the three seconds this case is given, so the wait
                      // ends when the context expires. Its result is dropped because the real
                      // writer meets the expired context next.
                      t.wrapWriter([](int, core::Context c) { (void)c.Sleep(std::chrono::hours(1)); });
                    },
                    "BACKUP_TIMED_OUT"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace backup
