#include "snapshots/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/moment.h"
#include "persistence/conventions.h"
#include "persistence/store.h"

namespace snapshots {

struct Service::located {
  domain::Snapshot snapshot;
  storage::Store storage;
};

struct Service::running {
  std::mutex mu;
  std::set<std::string> exports;  // export names; guarded by mu
  int fullVerifications = 0;      // guarded by mu
  // The start-up's removal of stale work runs; guarded by mu, and swept
  // is told when it ends.
  bool sweeping = false;
  std::condition_variable swept;
};

namespace {

// Holds an export name in the running set for its lifetime, unless another
// export holds it already.
class exportClaim {
 public:
  exportClaim(std::mutex& mu, std::set<std::string>& names, std::string name)
      : mu_(mu), names_(names), name_(std::move(name)) {
    std::lock_guard lock(mu_);
    held_ = names_.insert(name_).second;
  }
  ~exportClaim() {
    if (!held_) return;
    std::lock_guard lock(mu_);
    names_.erase(name_);
  }
  exportClaim(const exportClaim&) = delete;
  exportClaim& operator=(const exportClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::mutex& mu_;
  std::set<std::string>& names_;
  std::string name_;
  bool held_ = false;
};

}  // namespace

core::Result<Service> Service::New(persistence::Store* store, const std::string& documentsFolder,
                                   const std::string& tenantID, std::shared_ptr<tenant::Scope> scope) {
  if (store == nullptr || tenantID.empty()) return core::New("snapshot store and tenant are required");
  auto area = storage::Store::New(documentsFolder);
  if (!area) return area.error();

  Service s;
  s.store_ = store;
  s.storage_ = std::make_shared<storage::Store>(std::move(*area));
  s.configuredTenant_ = std::string(tenant::TrimSpace(tenantID));
  s.running_ = std::make_shared<running>();
  if (scope) {
    s.tenantUID_ = scope->UID();
    s.scope_ = std::move(scope);
  } else {
    s.tenantUID_ = std::string(tenant::TrimSpace(tenantID));
    s.scope_ = std::make_shared<tenant::Scope>();
    (void)s.scope_->Bind(s.tenantUID_);
  }
  return s;
}

Service Service::ForTenant(const std::string& userID) const {
  if (scope_) (void)scope_->Bind(userID);
  Service copy = *this;
  copy.tenantUID_ = std::string(tenant::TrimSpace(userID));
  return copy;
}

std::string Service::currentTenant() const {
  std::string uid = tenant::UID(scope_.get());
  if (!uid.empty()) return uid;
  return std::string(tenant::TrimSpace(tenantUID_));
}

core::Result<storage::Store> Service::storageForCurrentTenant() const {
  if (!storage_) return core::New("snapshot storage is not configured");
  std::string tenant = currentTenant();
  if (tenant.empty()) return core::New("snapshot storage tenant is not bound");
  return storage_->ForTenant(tenant);
}

core::Result<Service::located> Service::locate(core::Context ctx, const std::string& snapshotID) const {
  auto snap = store_->Snapshot(ctx, currentTenant(), snapshotID);
  if (!snap) return snap.error();
  if (snap->RetentionStatus == domain::kRetentionTrashed) return persistence::ErrRecordNotFound;
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  return located{std::move(*snap), std::move(*tenantStorage)};
}

void Service::recordFailure(const std::string& tenant, const std::string& snapshotID, core::Time at) const {
  // A fresh context: a damaged snapshot is recorded even when the request
  // that found it has gone.
  (void)store_->SetSnapshotVerification(core::Background(), tenant, snapshotID,
                                        std::string(domain::kVerificationFailed), at);
}

core::Result<std::vector<domain::SnapshotFile>> Service::Files(core::Context ctx, const std::string& snapshotID) const {
  auto loc = locate(ctx, snapshotID);
  if (!loc) return loc.error();
  auto index = loc->storage.FileIndex(loc->snapshot.StoragePath, kFileListLimit);
  if (!index) return index.error();
  std::vector<domain::SnapshotFile> files;
  files.reserve(index->size());
  for (auto& line : *index) {
    files.push_back(domain::SnapshotFile{std::move(line.Path), std::move(line.Type), line.Size, line.Modified});
  }
  return files;
}

core::Result<domain::Snapshot> Service::Verify(core::Context ctx, const std::string& snapshotID, bool full) const {
  auto loc = locate(ctx, snapshotID);
  // No handle or memory left to open the storage area is no verdict
  // either.
  if (!loc) return storage::Judged(loc.error());
  const domain::Snapshot& snap = loc->snapshot;
  core::Error err;
  if (full) {
    // Its scratch folder would meet the removal of a killed one's.
    if (core::Error ended = awaitStaleWorkRemoval(ctx)) return ended;
    // Counted while it runs, so that its scratch folder is not taken for a
    // killed one.
    {
      std::lock_guard lock(running_->mu);
      ++running_->fullVerifications;
    }
    err = loc->storage.FullVerify(snap.StoragePath, snap.ArchiveSize, snap.ArchiveSHA256);
    std::lock_guard lock(running_->mu);
    --running_->fullVerifications;
  } else {
    err = loc->storage.QuickVerify(snap.StoragePath, snap.ArchiveSize, snap.ArchiveSHA256);
  }
  core::Time at = core::Now();
  std::string tenant = currentTenant();
  if (err) {
    // A verification that could not use its own working space, or ran out
    // of handles or memory, has not judged the archive: the snapshot keeps
    // its verdict.
    if (!storage::NoVerdict(err)) recordFailure(tenant, snapshotID, at);
    return err;
  }
  if (auto rec = store_->SetSnapshotVerification(ctx, tenant, snapshotID,
                                                 std::string(domain::kVerificationVerified), at)) {
    return rec;
  }
  domain::Snapshot out = std::move(loc->snapshot);
  out.VerificationStatus = std::string(domain::kVerificationVerified);
  out.VerifiedAt = at;
  return out;
}

core::Result<std::string> Service::Export(core::Context ctx, const std::string& snapshotID) const {
  auto loc = locate(ctx, snapshotID);
  if (!loc) return loc.error();
  const domain::Snapshot& snap = loc->snapshot;
  if (auto err = loc->storage.QuickVerify(snap.StoragePath, snap.ArchiveSize, snap.ArchiveSHA256)) return err;
  // A killed export's working folder may be the one being removed.
  if (core::Error ended = awaitStaleWorkRemoval(ctx)) return ended;
  const std::string name = std::string(storage::kExportPrefix) + snap.ID;
  // One export of a snapshot at a time: a working folder of the name that
  // no export holds is then what a killed one left, and the export removes
  // it.
  const exportClaim claim(running_->mu, running_->exports, name);
  if (!claim.held()) return core::New("export of this snapshot is already running");
  return loc->storage.ExportData(snap.StoragePath, name);
}

core::Error Service::RemoveStaleWork() const {
  if (!storage_) return core::New("snapshot storage is not configured");
  // Before anyone signed in the storage folder may not exist; then nothing
  // was left in it either.
  struct stat st;
  if (::lstat((storage_->root() + "/" + storage::kStorageFolder).c_str(), &st) != 0 && errno == ENOENT) return {};
  auto area = storage_->ForTenant(configuredTenant_);
  if (!area) return area.error();
  core::Moment("start.stale-work-found");
  return area->RemoveStaleScratch([this](const std::string& name) {
    std::lock_guard lock(running_->mu);
    if (name.starts_with(storage::kVerifyPrefix)) return running_->fullVerifications > 0;
    return running_->exports.count(name) != 0;
  });
}

void Service::RemoveStaleWorkInBackground(std::function<void(const core::Error&)> done) const {
  {
    std::lock_guard lock(running_->mu);
    running_->sweeping = true;
  }
  // The thread keeps its own copy, and with it the storage and the waiters'
  // state, for as long as it runs.
  std::thread([self = *this, done = std::move(done)] {
    core::Error err = self.RemoveStaleWork();
    {
      std::lock_guard lock(self.running_->mu);
      self.running_->sweeping = false;
    }
    self.running_->swept.notify_all();
    if (done) done(err);
  }).detach();
}

core::Error Service::awaitStaleWorkRemoval(core::Context ctx) const {
  {
    std::lock_guard lock(running_->mu);
    if (!running_->sweeping) return {};
  }
  // Registered before the lock is taken: it runs at once, on this thread,
  // when ctx has already ended.
  core::DoneRegistration wake = ctx.OnDone([r = running_] {
    std::lock_guard lock(r->mu);
    r->swept.notify_all();
  });
  std::unique_lock lock(running_->mu);
  running_->swept.wait(lock, [&] { return !running_->sweeping || ctx.Done(); });
  return running_->sweeping ? ctx.Err() : core::Error();
}

core::Result<domain::StorageSummary> Service::Summary(core::Context ctx) const {
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  auto all = store_->AllSnapshots(ctx, currentTenant());
  if (!all) return all.error();

  domain::StorageSummary sum;
  for (const auto& snap : *all) {
    if (snap.RetentionStatus == domain::kRetentionTrashed) continue;
    ++sum.SnapshotCount;
    if (tenantStorage->LocationStatus(snap.StoragePath) != domain::kStorageAvailable) ++sum.MissingCount;
    if (snap.VerifiedAt && (!sum.LastVerifiedAt || *snap.VerifiedAt > *sum.LastVerifiedAt)) {
      sum.LastVerifiedAt = snap.VerifiedAt;
    }
  }
  auto usage = tenantStorage->Usage();
  if (!usage) return usage.error();
  sum.ArchiveBytes = usage->ArchiveBytes;
  sum.AvailableBytes = usage->AvailableBytes;
  sum.PartialCount = usage->PartialCount;
  sum.TrashCount = usage->TrashCount;
  return sum;
}

core::Result<domain::StorageSummary> Service::Scan(core::Context ctx) const {
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return storage::Judged(tenantStorage.error());
  std::string tenant = currentTenant();
  auto all = store_->AllSnapshots(ctx, tenant);
  if (!all) return all.error();
  // A snapshot the scan could not judge keeps its verdict, and the scan,
  // which has not done what it was asked, fails once it has judged the
  // others.
  core::Error unjudged;
  for (const auto& snap : *all) {
    if (snap.RetentionStatus == domain::kRetentionTrashed) continue;
    core::Error err = tenantStorage->QuickVerify(snap.StoragePath, snap.ArchiveSize, snap.ArchiveSHA256);
    if (!err) continue;
    if (!storage::NoVerdict(err)) {
      recordFailure(tenant, snap.ID, core::Now());
    } else if (!unjudged) {
      unjudged = err;
    }
  }
  if (unjudged) return unjudged;
  return Summary(ctx);
}

}  // namespace snapshots
