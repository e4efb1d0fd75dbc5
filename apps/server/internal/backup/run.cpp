// The backup run: one RUNNING job becomes a verified, recorded snapshot.
//
// Storage moves through: partial folder with a growing archive -> archive
// moved into its snapshot folder -> "manifest.json" beside it -> record
// stored (which marks the job SUCCEEDED). A failure at any point leaves no
// partial folder, no working folder and no snapshot folder of this run;
// only what holds a person's files is kept (storage::Store::RemovePartial).
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>

#include "backup/archive.h"
#include "backup/errors.h"
#include "backup/service.h"
#include "core/files.h"
#include "core/log.h"
#include "core/moment.h"
#include "domain/catalog.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "probe/plan.h"
#include "probe/scope.h"

namespace backup {

namespace {

// Runs fn when it goes out of scope unless dismissed.
template <class F>
class cleanup {
 public:
  explicit cleanup(F fn) : fn_(std::move(fn)) {}
  ~cleanup() {
    if (armed_) fn_();
  }
  cleanup(const cleanup&) = delete;
  cleanup& operator=(const cleanup&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

std::string withoutBackupPrefix(const std::string& jobID) {
  constexpr std::string_view prefix = "backup-";
  if (jobID.compare(0, prefix.size(), prefix) == 0) return jobID.substr(prefix.size());
  return jobID;
}

// What the manifest and the snapshot record both take from the job.
template <class T>
void copyJobIdentity(const domain::BackupJob& job, const std::string& tenant, T* out) {
  out->TenantUID = tenant;
  out->JobID = job.ID;
  out->AppID = job.AppID;
  out->ApplicationName = job.ApplicationName;
  out->ApplicationVersion = job.ApplicationVersion;
  out->DeployID = job.DeployID;
  out->MultiInstance = job.MultiInstance;
  out->SharedInstanceWarning = !job.MultiInstance;
  out->TriggerType = job.TriggerType;
  out->Scope = job.Scope;
}

// The manifest's figures of the plan.
void fillCounts(const probe::ProbePlan& plan, manifest* m) {
  m->FileCount = static_cast<int>(plan.Files.size() + plan.SQLite.size());
  m->DirectoryCount = static_cast<int>(plan.Directories.size());
  m->SQLiteCount = static_cast<int>(plan.SQLite.size());
  m->SkippedCount = plan.SkippedCount;
  m->WarningCount = static_cast<int>(plan.Warnings.size());
  m->OriginalBytes = archiveSourceBytes(plan);
  m->Consistency = plan.SQLite.empty() ? "file-level-strict" : "sqlite-online-backup-and-file-level-strict";
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows links
}

// Takes a snapshot folder of the job out of the storage area. The line
// naming it and why comes first, so that a removal a kill cuts short (and
// the next pass finishes) is in the log too; a failure adds a second one.
core::Error discardSnapshotFolder(const storage::Store& tenantStorage, const std::string& folder,
                                  const std::string& jobID, std::string_view why,
                                  const storage::FolderIdentity* judged = nullptr) {
  core::log::Info("removing snapshot folder", {{"folder", folder}, {"job_id", jobID}, {"reason", why}});
  core::Error err = tenantStorage.DiscardSnapshotFolder(folder, jobID, judged);
  if (err) core::log::Warn("snapshot folder not removed", {{"folder", folder}, {"error", err.Text()}});
  return err;
}

// Whether the folder is one that a run of the job committed and left where
// it put it: the storage area is the user's, who renames and copies
// folders there, and a folder that only looks like a snapshot of the job is
// a person's. So the folder holds the archive and nothing but what a run
// writes beside it; its manifest names the job and its instance; its name
// is the one the run gives (the capture instant stamped in the tenant's
// zone, with the job's suffix when that was taken); and the storage path
// in manifest.json, where the run got as far as writing it, is where the
// folder is. A copy, a renamed folder, a folder with a person's files in
// it, or a stamp of a zone since changed all stay: in doubt, nothing goes.
bool committedByKilledRun(const storage::JobFolder& f, const domain::BackupJob& job, const std::string& zone) {
  if (f.JobID != job.ID || !f.RunFilesOnly || f.DeployID != job.DeployID || !f.CapturedAt) return false;
  if (!f.ArchiveManifestOnly && f.StoragePath != f.Folder) return false;
  const std::string stamp = storageTimestamp(*f.CapturedAt, zone);
  const std::string prefix = job.DeployID + "/";
  return f.Folder == prefix + stamp || f.Folder == prefix + stamp + "-" + withoutBackupPrefix(job.ID).substr(0, 8);
}

}  // namespace

core::Error Service::execute(core::Context ctx, const domain::BackupJob& job) {
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  std::string tenant = currentTenant();

  auto resolved = resolver_.Resolve(sourceRequest(tenant, job.AppID, job.DeployID));
  if (!resolved) return resolved.error();

  // The probe, the scope and the status check; run again before a rewrite.
  auto preparePlan = [&]() -> core::Result<probe::ProbePlan> {
    auto probed = probe::BuildPlan(ctx, resolved->DataDir, job.MultiInstance);
    if (!probed) return Fail(kCodePrecheckFailed, probed.error());
    probe::ProbePlan plan = std::move(*probed);
    if (!job.Scope.Mode.empty() && job.Scope.Mode != domain::kScopeFull) {
      auto scoped = probe::ApplyScope(std::move(plan), job.Scope);
      if (!scoped) return Fail(kCodeScopePathMissing, scoped.error());
      plan = std::move(*scoped);
    }
    if (plan.Status == domain::kCapabilityNoData) return Fail(kCodeNoApplicationData, "source has no backupable data");
    if (plan.Status == domain::kCapabilityUnsupportedDatabase) {
      return Fail(kCodeUnsupportedDatabase, "source contains a blocked database");
    }
    if (plan.Status != domain::kCapabilityBackupable && plan.Status != domain::kCapabilityBackupableSharedWarning) {
      return Fail(kCodeInstanceNotBackupable, "source preflight rejected instance");
    }
    return plan;
  };
  auto prepared = preparePlan();
  if (!prepared) return prepared.error();
  probe::ProbePlan plan = std::move(*prepared);

  auto partial = tenantStorage->CreatePartial(job.ID);
  if (!partial) return Fail(kCodeStorageWriteFailed, partial.error());
  cleanup removePartial([&] { (void)tenantStorage->RemovePartial(job.ID); });
  // A job run again after the process died mid-run keeps its id: its own
  // earlier archive may still be here, and the exclusive create of the new
  // one would fail every retry.
  if (auto err = tenantStorage->DiscardArchive(partial->Archive)) return Fail(kCodeStorageWriteFailed, err);
  // Killed after its archive was committed and before the record was stored,
  // such a run left a whole snapshot that no record names; the run again
  // would make a second one. A folder a record names is never taken.
  if (auto rec = recordedState(ctx, tenant)) {
    (void)removeUnrecordedFolders(*tenantStorage, job, *rec, "an earlier run of the job was killed after its commit");
  }

  // The job id came through CreatePartial's segment check, so the working
  // folder is a direct child of the cache root.
  std::string workDir = cacheRoot_ + "/" + job.ID;
  removeTree(workDir);  // the same job's leftovers, as above
  if (auto err = core::MkdirAll(workDir, 0700)) return Fail(kCodeCacheUnavailable, err);
  cleanup removeWork([&] { removeTree(workDir); });

  core::Time captured = now();
  manifest m;
  copyJobIdentity(job, tenant, &m);
  m.OIDCSubject = job.OIDCSubject;
  m.UserRole = job.UserRole;
  m.ScheduledAt = job.ScheduledAt.value_or(captured);
  m.StartedAt = job.StartedAt.value_or(captured);
  m.CapturedAt = captured;
  m.SourceReadonlyMode = resolved->ReadOnlyMode;
  fillCounts(plan, &m);

  if (auto err = writeWithRetry(ctx, *tenantStorage, partial->Folder, partial->Archive, workDir, preparePlan, plan, m)) {
    return err;
  }
  if (auto err = tenantStorage->SyncArchive(partial->Archive)) return Fail(kCodeStorageWriteFailed, err);
  auto digest = tenantStorage->Digest(partial->Archive);
  if (!digest) return Fail(kCodeArchiveDigestFailed, digest.error());
  auto settings = store_->Settings(ctx, tenant);
  if (!settings) return Fail(kCodeSettingsLookupFailed, settings.error());

  std::string folderName = storageTimestamp(captured, settings->Timezone);
  auto committed =
      tenantStorage->CommitArchive(partial->Archive, folderName, job.DeployID, withoutBackupPrefix(job.ID).substr(0, 8));
  if (!committed) return Fail(kCodeStorageCommitFailed, committed.error());
  cleanup removeSnapshot([&] {
    (void)discardSnapshotFolder(*tenantStorage, committed->Folder, job.ID, "the run failed after its commit");
  });

  core::Time finished = now();
  m.ArchiveSize = digest->Size;
  m.ZipBytes = digest->Size;
  m.ArchiveSHA256 = digest->SHA256;
  m.FinishedAt = finished;
  m.StoragePath = committed->Folder;
  auto text = encodeManifest(m, true);
  if (!text) return Fail(kCodeManifestWriteFailed, text.error());
  if (auto err = tenantStorage->WriteManifest(committed->Folder, committed->Archive, *text)) {
    return Fail(kCodeManifestWriteFailed, err);
  }
  core::Moment("backup.manifest-written");
  if (auto err = tenantStorage->QuickVerify(committed->Folder, digest->Size, digest->SHA256)) {
    return Fail(kCodeSnapshotVerificationFailed, err);
  }

  domain::Snapshot snap;
  snap.ID = "snapshot-" + withoutBackupPrefix(job.ID);
  copyJobIdentity(job, tenant, &snap);
  snap.Status = std::string(domain::kSnapshotCompleted);
  snap.StoragePath = committed->Folder;
  snap.ArchiveName = m.ArchiveName;
  snap.ArchiveSize = digest->Size;
  snap.ArchiveSHA256 = digest->SHA256;
  snap.OriginalBytes = m.OriginalBytes;
  snap.FileCount = m.FileCount;
  snap.DirectoryCount = m.DirectoryCount;
  snap.SQLiteCount = m.SQLiteCount;
  snap.SkippedCount = m.SkippedCount;
  snap.WarningCount = m.WarningCount;
  snap.CapturedAt = captured;
  snap.FinishedAt = finished;
  snap.VerificationStatus = std::string(domain::kVerificationVerified);
  snap.VerifiedAt = now();
  snap.PlanID = job.PlanID;
  snap.BatchID = job.BatchID;
  snap.TaskID = job.TaskID;
  snap.RetentionStatus = std::string(domain::kRetentionActive);
  if (auto err = store_->CommitSnapshot(ctx, snap)) return Fail(kCodeControlDatabaseWriteFailed, err);

  removeSnapshot.dismiss();
  return {};
}

core::Result<Service::recorded> Service::recordedState(core::Context ctx, const std::string& tenant) const {
  auto all = store_->AllSnapshots(ctx, tenant);
  if (!all) return all.error();
  auto settings = store_->Settings(ctx, tenant);
  if (!settings) return settings.error();
  recorded rec;
  for (const auto& snap : *all) {
    rec.folders.insert(snap.StoragePath);
    rec.jobs.insert(snap.JobID);
  }
  rec.zone = settings->Timezone;
  return rec;
}

core::Error Service::removeUnrecordedFolders(const storage::Store& tenantStorage, const domain::BackupJob& job,
                                             const recorded& rec, std::string_view why) const {
  // A job with a snapshot record ran to its end: a folder that names it
  // and no record holds is a person's copy or a renamed folder.
  if (rec.jobs.count(job.ID) != 0) return {};
  auto folders = tenantStorage.UnrecordedFolders(job.DeployID, rec.folders);
  if (!folders) return folders.error();
  core::Error first;
  for (const storage::JobFolder& f : *folders) {
    if (!committedByKilledRun(f, job, rec.zone)) continue;
    core::Error err = discardSnapshotFolder(tenantStorage, f.Folder, job.ID, why, &f.Identity);
    if (err && !first) first = err;
  }
  return first;
}

core::Error Service::removeLeftovers(core::Context ctx, const std::string& tenant,
                                     const storage::Store& tenantStorage, const std::string& jobID) {
  const workClaim claim(*this, jobID, workClaim::removal);
  if (!claim.held()) return persistence::ErrConflictingRecord;
  // Read under the claim, which no run of the job shares: a job that is
  // open now starts no run before the removal has ended, and the records
  // read now include whatever a run that ended just before recorded.
  auto job = store_->BackupJob(ctx, tenant, jobID);
  if (!job) return job.error();
  if (job->Status != domain::kJobSucceeded && job->Status != domain::kJobFailed) {
    return persistence::ErrConflictingRecord;
  }
  // The same segment check as the run's own folders: both are direct
  // children of their roots.
  if (auto err = storage::safeSegment(job->ID)) return err;
  auto rec = recordedState(ctx, tenant);
  if (!rec) return rec.error();
  core::Error first =
      removeUnrecordedFolders(tenantStorage, *job, *rec, "a run of the ended job was killed after its commit");
  // Also finishes the removal of a snapshot folder that a kill cut short
  // once it was out of the tree (storage::Store::DiscardSnapshotFolder).
  if (core::Error err = tenantStorage.RemovePartial(job->ID); err && !first) first = err;
  removeTree(cacheRoot_ + "/" + job->ID);
  return first;
}

core::Error Service::RemoveLeftovers(core::Context ctx, const std::string& jobID) {
  const std::string tenant = currentTenant();
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  return removeLeftovers(ctx, tenant, *tenantStorage, jobID);
}

core::Error Service::RemoveLeftoversOfEndedJobs(core::Context ctx) {
  const std::string tenant = currentTenant();
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  auto rec = recordedState(ctx, tenant);
  if (!rec) return rec.error();

  // Every job that something may be left of, by where its runs put things.
  // A name that is no job of the tenant (a verification's scratch folder, a
  // user's folder) finds no job and stays.
  std::set<std::string> jobs;
  auto partials = tenantStorage->PartialFolders();
  if (!partials) return partials.error();
  jobs.insert(partials->begin(), partials->end());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cacheRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    jobs.insert(it->path().filename().string());
  }
  auto unrecorded = tenantStorage->UnrecordedFolders("", rec->folders);
  if (!unrecorded) return unrecorded.error();
  for (const storage::JobFolder& f : *unrecorded) jobs.insert(f.JobID);

  core::Error first;
  for (const std::string& id : jobs) {
    if (storage::safeSegment(id)) continue;
    core::Error err = removeLeftovers(ctx, tenant, *tenantStorage, id);
    if (core::Is(err, persistence::ErrRecordNotFound) || core::Is(err, persistence::ErrConflictingRecord)) continue;
    if (err && !first) first = err;
  }
  return first;
}

core::Error Service::writeWithRetry(core::Context ctx, const storage::Store& tenantStorage,
                                    const std::string& partialFolder, const std::string& archivePath,
                                    const std::string& workDir,
                                    const std::function<core::Result<probe::ProbePlan>()>& reprobe,
                                    probe::ProbePlan& plan, manifest& m) {
  core::Error err = writeArchive_(ctx, tenantStorage, partialFolder, archivePath, workDir, plan, m);
  if (Code(err) != kCodeSourceFileChanged) return err;
  // A file changed while it was read, or was replaced since the probe (a
  // database restored or renamed into place): one more complete write, SQLite
  // copies included, from a fresh probe, gives the application a second
  // chance to hold still, and the manifest and index describe what that
  // write holds.
  if (auto discard = tenantStorage.DiscardArchive(archivePath)) return Fail(kCodeStorageWriteFailed, discard);
  // The first plan goes before the second is made: never two of them at once.
  plan = probe::ProbePlan{};
  auto again = reprobe();
  if (!again) return again.error();
  plan = std::move(*again);
  fillCounts(plan, &m);
  return writeArchive_(ctx, tenantStorage, partialFolder, archivePath, workDir, plan, m);
}

}  // namespace backup
