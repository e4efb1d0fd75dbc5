// What killed runs leave behind, and its removal once their job has ended:
// real snapshots made by real runs, a real control database and storage
// area, and the leftovers of a run killed after its commit made as such a
// run makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/engine_fixture_test.h"
#include "core/files.h"
#include "core/log.h"
#include "core/moment.h"
#include "persistence/conventions.h"
#include "testutil/testutil.h"

namespace backup {
namespace {

using namespace enginetest;

class LeftoversTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* deploy : {"deploy-1", "deploy-2", "deploy-3"}) {
      const std::string app = std::string("app-") + deploy;
      addInstance(app, deploy);
      WriteFile(dataDir(app) + "/notes.txt", std::string("notes of ") + deploy);
    }
    startEngine();
  }

  // A job of the instance that ran to a recorded snapshot.
  domain::BackupJob succeeded(const std::string& deployID) {
    auto job = queueJob(deployID);
    EXPECT_EQ(errText(engine->ExecuteJob(ctx, job.ID)), "");
    return storedJob(job.ID);
  }

  // Removes the snapshot folder of the job in a child process, which
  // onMoment ends (with status 7) at the moment it chooses: a real kill.
  // The folder is judged as a sweep judges it: its identity now.
  void removeInAKilledChild(const std::string& folder, const std::string& jobID,
                            std::function<void(std::string_view)> onMoment) {
    const std::string relative = folder.substr(storageBase().size() + 1);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const storage::FolderIdentity judged{st.st_dev, st.st_ino};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testutil::MomentWatch watch(std::move(onMoment));
      auto area = storage::Store::New(docs)->ForTenant(kTenant);
      (void)area->DiscardSnapshotFolder(relative, jobID, &judged);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the child did not reach the moment";
  }
};

TEST_F(LeftoversTest, AnEndedJobTakesWhatItsKilledRunsLeftAndNothingARecordHolds) {
  auto done = succeeded("deploy-1");
  const std::string kept = recordedFolder(done);

  // Killed after its commit, run again (QUEUED), and then cancelled or
  // failed for good: the job has ended without a snapshot.
  auto cancelled = queueJob("deploy-1");
  const std::string left = killedRunsOf(cancelled, 1);
  const std::string leftEarlier = killedRunsOf(cancelled, 2, false);
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, cancelled.ID, "BACKUP_CANCELLED", now)), "");

  ASSERT_EQ(errText(engine->RemoveLeftovers(ctx, cancelled.ID)), "");
  expectNoLeftovers(cancelled, left);
  EXPECT_FALSE(fs::exists(leftEarlier));
  EXPECT_TRUE(fs::exists(kept + "/snapshot.zip"));

  ASSERT_EQ(errText(engine->RemoveLeftovers(ctx, done.ID)), "");
  EXPECT_TRUE(fs::exists(kept + "/snapshot.zip")) << "the recorded folder of the job itself";
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, "backup-unknown"), persistence::ErrRecordNotFound));
  expectUsageOfRecords();

  // A later backup of the instance succeeds beside the kept snapshot.
  auto later = succeeded("deploy-1");
  EXPECT_EQ(later.Status, "SUCCEEDED");
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 2u);
  expectUsageOfRecords();
}

// The storage folder is the user's: people copy and rename folders there,
// and keep notes beside them. A folder goes only when it is what a killed
// run of the ended job committed, where that run put it; whatever a person
// made of a snapshot, of a leftover or of a manifest stays through every
// sweep, and a snapshot renamed away and back is whole again.
TEST_F(LeftoversTest, APersonsCopiesAndRenamedFoldersSurviveEverySweep) {
  auto first = succeeded("deploy-1");
  auto second = succeeded("deploy-1");
  const std::string firstFolder = recordedFolder(first), secondFolder = recordedFolder(second);
  auto ended = queueJob("deploy-1");
  const std::string copied = killedRunsOf(ended, 4);
  // Left by an earlier run of the job that did succeed: the job has a
  // record, so this is nothing a sweep may judge.
  const std::string ofRecordedJob = killedRunsOf(first, 9);
  // The real leftovers of ended's killed runs: with the manifest beside,
  // with only the archive's own, and under the name with the job's suffix.
  const std::vector<std::string> real{killedRunsOf(ended, 1), killedRunsOf(ended, 2, false),
                                      killedRunsOf(ended, core::Time::Date(2026, 2, 3), true, true), copied};
  ASSERT_TRUE(fs::path(real[2]).filename().string().ends_with("-" + ended.ID.substr(7, 8)));
  auto copy = [](const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
  };
  auto rename = [](const std::string& from, const std::string& to) {
    fs::rename(from, to);
    return to;
  };
  const std::string base = storageBase() + "/deploy-1/";
  struct personsFolder {
    const char* what;
    std::string path;
  };
  std::vector<personsFolder> persons{
      {"a recorded snapshot copied beside it", copy(firstFolder, firstFolder + " (copy)")},
      {"a recorded snapshot renamed", rename(secondFolder, secondFolder + "-keep")},
      {"a copy of a killed run's folder", copy(copied, copied + " (copy)")},
      {"a killed run's folder renamed", rename(killedRunsOf(ended, 5, false), base + "2026-02-05-keep")},
      {"a foreign folder with only a copy of the manifest", base + "notes"},
      {"a killed run's folder of which only the manifest is left", killedRunsOf(ended, 6)},
      {"a killed run's folder with a person's file in it", killedRunsOf(ended, 7)},
      {"a killed run's folder in the form of another zone", ""},
      {"a killed run's folder of the job that has a snapshot", ofRecordedJob},
  };
  fs::create_directories(persons[4].path);
  fs::copy_file(real[0] + "/manifest.json", persons[4].path + "/manifest.json");
  fs::remove(persons[5].path + "/snapshot.zip");
  WriteFile(persons[6].path + "/my-notes.txt", "mine");
  {
    auto settings = db->Settings(ctx, kTenant);
    ASSERT_TRUE(settings) << errText(settings);
    domain::Settings other = *settings;
    other.Timezone = "Europe/Berlin";
    ASSERT_EQ(errText(db->SaveSettings(ctx, kTenant, other)), "");
    persons[7].path = killedRunsOf(ended, 8);
    ASSERT_EQ(errText(db->SaveSettings(ctx, kTenant, *settings)), "");
  }
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, ended.ID, "BACKUP_CANCELLED", now)), "");
  std::map<std::string, std::string> before;
  for (const auto& p : persons) {
    for (const auto& e : fs::recursive_directory_iterator(p.path)) {
      if (e.is_regular_file()) before[e.path().string()] = ReadFile(e.path().string());
    }
  }
  auto missing = [&](const domain::BackupJob& job) {
    auto snap = engine->Snapshot(ctx, job.SnapshotID);
    EXPECT_TRUE(snap) << errText(snap);
    return snap ? snap->StorageStatus : "";
  };
  EXPECT_EQ(missing(second), "MISSING");

  std::vector<std::string> logged;
  core::log::SetOutput([&](const std::string& line) { logged.push_back(line); });
  // Every way in: the ended job's own removal, that of the jobs that have a
  // record, and the sweep over every ended job, twice.
  for (const auto& job : {ended, first, second}) EXPECT_EQ(errText(engine->RemoveLeftovers(ctx, job.ID)), "");
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  core::log::SetOutput(nullptr);

  for (const auto& folder : real) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_FALSE(fs::exists(partialOf(ended.ID)));
  std::map<std::string, std::string> after;
  for (const auto& p : persons) {
    EXPECT_TRUE(fs::is_directory(p.path)) << p.what;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(p.path, ec)) {
      if (e.is_regular_file()) after[e.path().string()] = ReadFile(e.path().string());
    }
  }
  EXPECT_EQ(after, before) << "every file of a person's folder is as it was";
  EXPECT_TRUE(fs::exists(firstFolder + "/snapshot.zip"));

  // One line for each folder removed, naming it and why; none else.
  std::vector<std::string> removals;
  for (const auto& line : logged) {
    if (line.find("snapshot folder") != std::string::npos) removals.push_back(line);
  }
  ASSERT_EQ(removals.size(), real.size()) << ::testing::PrintToString(logged);
  for (size_t i = 0; i < real.size(); ++i) {
    const std::string rel = real[i].substr(storageBase().size() + 1);
    EXPECT_NE(std::find_if(removals.begin(), removals.end(),
                           [&](const std::string& l) {
                             return l.find("INFO removing snapshot folder folder=" + rel + " job_id=" + ended.ID +
                                           " reason=\"a run of the ended job was killed after its commit\"") !=
                                    std::string::npos;
                           }),
              removals.end())
        << rel << "\n" << ::testing::PrintToString(removals);
  }

  // The renamed snapshot is whole again once it has its name back.
  fs::rename(secondFolder + "-keep", secondFolder);
  EXPECT_EQ(missing(second), "AVAILABLE");
  auto verified = engine->Verify(ctx, second.SnapshotID);
  EXPECT_TRUE(verified) << errText(verified);
}

// Killed between the move of a leftover out of the snapshot tree and its
// removal, the process leaves no snapshot folder behind; the next sweep
// finishes the removal. The kill is real: a child process ends itself at
// that moment.
TEST_F(LeftoversTest, AKillBetweenTheMoveAndTheRemovalLeavesNoSnapshotFolder) {
  auto ended = queueJob("deploy-1");
  const std::string left = killedRunsOf(ended, 1);
  fs::remove_all(partialOf(ended.ID));
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, ended.ID, "BACKUP_CANCELLED", now)), "");
  removeInAKilledChild(left, ended.ID, [](std::string_view name) {
    if (name == "storage.snapshot-folder-moved") ::_exit(7);
  });
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(left)) << "no snapshot folder after the kill";
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 0u);
  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator(partialOf(ended.ID))) moved.push_back(e.path().filename().string());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("removed-" + fs::path(left).filename().string() + "@")) << moved[0];
  EXPECT_TRUE(fs::exists(partialOf(ended.ID) + "/" + moved[0] + "/snapshot.zip")) << "out of the tree, not yet removed";

  ASSERT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  EXPECT_FALSE(fs::exists(partialOf(ended.ID)));
  expectUsageOfRecords();
}

// Between the judgement of a killed run's folder and its move out of the
// tree a person may put a file into it or swap a copy in for it, and may
// take its name again once it has moved; a program that has the folder
// open (a shell in it) may write into it even after the look that follows
// the move. What the move took is then more than the run's folder: it goes
// back under its name or, where that is taken or the run's files are gone
// already, stays aside in the job's partial folder, told once in the log.
// A kill after the move leaves a folder whose name says which one was
// judged: a copy swapped in is kept. Nothing of the person's is removed,
// by that removal or any later one.
TEST_F(LeftoversTest, WhatAPersonChangesDuringTheRemovalIsNeverRemoved) {
  enum class Then { nothing, nameTaken, killed, writtenAfterTheLook };
  struct Case {
    const char* what;
    bool fileIn, copySwappedIn;  // before the move
    Then then;                   // after it
    bool back;                   // under its name again, else kept aside
  } cases[] = {
      {"a file put in", true, false, Then::nothing, true},
      {"a file put in, the name taken", true, false, Then::nameTaken, false},
      {"a copy swapped in, the name taken", false, true, Then::nameTaken, false},
      {"a file put in, the process killed after the move", true, false, Then::killed, false},
      {"a copy swapped in, the process killed after the move", false, true, Then::killed, false},
      {"a file written through an open handle after the look", false, false, Then::writtenAfterTheLook, false},
  };
  auto relativeFiles = [&](const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : filesIn(folder)) out[fs::relative(path, folder).string()] = bytes;
    return out;
  };
  int day = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ended = queueJob("deploy-1");
    const std::string left = killedRunsOf(ended, ++day);
    ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, ended.ID, "BACKUP_CANCELLED", now)), "");
    const std::string name = fs::path(left).filename().string();
    const std::string kept = partialOf(ended.ID) + "/kept-" + name;
    auto want = relativeFiles(left);
    if (c.fileIn) want["my-notes.txt"] = "mine";
    // The run's files go by their names; what was written after the look
    // stays.
    if (c.then == Then::writtenAfterTheLook) want = {{"my-late.txt", "late"}};
    const std::string renamed = left + "-mine";  // the folder judged, renamed by the person
    core::UniqueFd open;  // the person's handle on the folder (a shell in it)
    bool moving = false, moved = false, looked = false;
    auto person = [&](std::string_view moment) {
      if (moment == "storage.snapshot-folder-checked" && !looked && c.then == Then::writtenAfterTheLook) {
        looked = true;
        core::UniqueFd f(::openat(open.get(), "my-late.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(f.valid());
        ASSERT_EQ(::write(f.get(), "late", 4), 4);
      }
      if (moment == "storage.snapshot-folder-moving" && !moving) {
        moving = true;
        open = core::UniqueFd(::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (c.fileIn) WriteFile(left + "/my-notes.txt", "mine");
        if (c.copySwappedIn) {
          fs::rename(left, renamed);
          fs::copy(renamed, left, fs::copy_options::recursive);
        }
      }
      if (moment == "storage.snapshot-folder-moved" && !moved) {
        moved = true;
        if (c.then == Then::nameTaken) {
          fs::create_directories(left);
          WriteFile(left + "/new.txt", "new");
        }
        if (c.then == Then::killed) ::_exit(7);
      }
    };

    testutil::CapturedLog log;
    if (c.then == Then::killed) {
      removeInAKilledChild(left, ended.ID, person);
      if (HasFatalFailure()) return;
    } else {
      testutil::MomentWatch watch(person);
      (void)engine->RemoveLeftovers(ctx, ended.ID);
      ASSERT_TRUE(moved) << "the folder was not moved";
      ASSERT_EQ(looked, c.then == Then::writtenAfterTheLook) << "no moment between the look and the removal";
    }
    // Every later way in, twice.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(errText(engine->RemoveLeftovers(ctx, ended.ID)), "");
      EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
    }

    const std::string where = c.back ? left : kept;
    EXPECT_EQ(relativeFiles(where), want) << where;
    if (c.then == Then::nameTaken) {
      EXPECT_EQ(relativeFiles(left), (std::map<std::string, std::string>{{"new.txt", "new"}}));
    }
    if (c.copySwappedIn) {
      EXPECT_EQ(relativeFiles(renamed), want) << "the judged folder, renamed";
    }
    if (c.back) {
      EXPECT_FALSE(fs::exists(partialOf(ended.ID)));
      EXPECT_EQ(log.With({"WARN snapshot folder not removed folder=deploy-1/" + name,
                          "snapshot folder holds more than a run's files"})
                    .size(),
                1u)
          << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_EQ(fs::path(kept).parent_path(), fs::path(partialOf(ended.ID)));
      EXPECT_EQ(log.With({"WARN", kept}).size(), 1u) << "told once where it is\n"
                                                     << ::testing::PrintToString(log.Lines());
    }
  }
}

TEST_F(LeftoversTest, AJobStillQueuedOrRunningKeepsEverything) {
  auto job = queueJob("deploy-1");
  const std::string left = killedRunsOf(job, 1);
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  expectLeftovers(job, left);
  ASSERT_EQ(errText(db->StartBackupJob(ctx, kTenant, job.ID, now)), "");
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectLeftovers(job, left);
}

// The job's record may already say FAILED while its run still winds down
// in this process (its failure is recorded before the run has returned):
// the removal waits for nothing and takes nothing of a run under way.
TEST_F(LeftoversTest, ARunUnderWayIsNeverCleanedUnderItsFeet) {
  auto job = queueJob("deploy-1");
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  ArchiveWriter real = ServiceTestPeer::writer(*engine);
  ServiceTestPeer::setWriter(*engine, [&, real](core::Context c, const storage::Store& s, const std::string& p,
                                                const std::string& a, const std::string& w,
                                                const probe::ProbePlan& plan, const manifest& m) {
    core::Error err = real(c, s, p, a, w, plan, m);
    writing.set_value();
    released.wait();
    return err;
  });
  auto run = std::async(std::launch::async, [&] { return engine->ExecuteJob(ctx, job.ID); });
  writing.get_future().wait();
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, job.ID, "BACKUP_FAILED", now)), "");
  EXPECT_TRUE(core::Is(engine->RemoveLeftovers(ctx, job.ID), persistence::ErrConflictingRecord));
  EXPECT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  EXPECT_TRUE(fs::exists(partialOf(job.ID) + "/snapshot.zip"));
  EXPECT_TRUE(fs::exists(workOf(job.ID)));
  release.set_value();
  EXPECT_EQ(Service::Code(run.get()), "CONTROL_DATABASE_WRITE_FAILED");
  EXPECT_FALSE(fs::exists(partialOf(job.ID)));
  EXPECT_EQ(snapshotFolders("deploy-1").size(), 0u);
}

TEST_F(LeftoversTest, TheSweepTakesTheLeftoversOfEveryEndedJobAndNothingElse) {
  // Recorded snapshots stay whatever their state: one failed its
  // verification, one belongs to a job whose record was later failed.
  auto verifiedBad = succeeded("deploy-1");
  ASSERT_EQ(errText(db->SetSnapshotVerification(ctx, kTenant, verifiedBad.SnapshotID, "FAILED", now)), "");
  auto oddJob = succeeded("deploy-2");
  core::Error err = db->WithConn(ctx, [&](persistence::Conn& conn) {
    return conn.Exec("UPDATE backup_jobs SET status = 'FAILED' WHERE id = ?", {oddJob.ID}).err();
  });
  ASSERT_EQ(errText(err), "");
  // Two ended jobs with leftovers, one of them without manifests beside.
  auto failed = queueJob("deploy-1");
  const std::string failedLeft = killedRunsOf(failed, 1);
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, failed.ID, "SOURCE_INSTANCE_NOT_FOUND", now)), "");
  auto superseded = queueJob("deploy-2");
  const std::string supersededLeft = killedRunsOf(superseded, 1, false);
  ASSERT_EQ(errText(db->FailBackupJob(ctx, kTenant, superseded.ID, "SCOPE_REVISION_SUPERSEDED", now)), "");
  // An open job's leftovers, and folders that name no job of the tenant.
  auto open = queueJob("deploy-3");
  const std::string openLeft = killedRunsOf(open, 1);
  domain::BackupJob stranger;
  stranger.ID = "backup-of-another-tenant";
  stranger.DeployID = "deploy-3";
  const std::string strangerLeft = killedRunsOf(stranger, 2);
  const std::string usersOwn = storageBase() + "/deploy-3/my-folder";
  fs::create_directories(usersOwn);
  WriteFile(usersOwn + "/notes.txt", "mine");
  const std::string scratch = storageBase() + "/_partial/verify-0011223344556677";
  fs::create_directories(scratch);

  ASSERT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectNoLeftovers(failed, failedLeft);
  expectNoLeftovers(superseded, supersededLeft);
  expectLeftovers(open, openLeft);
  expectLeftovers(stranger, strangerLeft);
  EXPECT_TRUE(fs::exists(usersOwn + "/notes.txt"));
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(recordedFolder(verifiedBad) + "/snapshot.zip"));
  EXPECT_TRUE(fs::exists(recordedFolder(oddJob) + "/snapshot.zip"));

  // Nothing is left to take: a second sweep changes nothing.
  ASSERT_EQ(errText(engine->RemoveLeftoversOfEndedJobs(ctx)), "");
  expectLeftovers(open, openLeft);
  EXPECT_TRUE(fs::exists(recordedFolder(oddJob) + "/snapshot.zip"));
}

}  // namespace
}  // namespace backup
