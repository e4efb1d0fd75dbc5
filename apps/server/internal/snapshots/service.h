// The snapshot library: the web front's access to stored snapshots beyond the
// backup engine. It lists what a snapshot holds, verifies one quickly or
// fully, exports its data, sums up the storage area and scans every snapshot
// for damage. Trashed snapshots count as absent for every operation that
// takes an id, and are left out of the summary and the scan.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/jobs.h"
#include "storage/store.h"
#include "tenant/scope.h"

namespace persistence {
class Store;
}

namespace snapshots {

// At most this many files of one snapshot are listed.
inline constexpr int kFileListLimit = 10000;

// A plain value: New builds it once, ForTenant makes a copy per request.
// Copies share the store, the storage area and the scope, and never change,
// so any thread may use any copy. The store must outlive every copy.
class Service {
 public:
  Service() = default;

  // scope is the process-wide tenant scope; without it the library keeps a
  // scope of its own bound to the tenant id.
  static core::Result<Service> New(persistence::Store* store, const std::string& documentsFolder,
                                   const std::string& tenantID, std::shared_ptr<tenant::Scope> scope = nullptr);

  // Binds the shared scope to the user (a refusal is ignored) and returns a
  // copy for that user. The scope's tenant still wins: a copy made for
  // another user serves the bound one.
  Service ForTenant(const std::string& userID) const;

  // The snapshot's file index, in index order; never absent.
  core::Result<std::vector<domain::SnapshotFile>> Files(core::Context ctx, const std::string& snapshotID) const;
  // A failed verification is recorded even when ctx was cancelled. One that
  // judged nothing (storage::NoVerdict: its scratch folder failed, or it ran
  // out of handles or memory) records nothing: the snapshot's status stays
  // as it was, and the error is returned.
  core::Result<domain::Snapshot> Verify(core::Context ctx, const std::string& snapshotID, bool full) const;
  // The export folder relative to the storage area. A completed export of
  // the snapshot is refused ("export destination already exists"), and so
  // is a second one while the first runs.
  core::Result<std::string> Export(core::Context ctx, const std::string& snapshotID) const;
  core::Result<domain::StorageSummary> Summary(core::Context ctx) const;
  // Quick verification of every snapshot; records the failures, then sums
  // up. A snapshot it could not judge (storage::NoVerdict) is not recorded,
  // and the scan then answers that error once the others are judged.
  core::Result<domain::StorageSummary> Scan(core::Context ctx) const;
  // Removes the working folders of exports and the scratch folders of full
  // verifications that no export or verification of this library runs:
  // what a killed process left. The storage folder is not made for it.
  core::Error RemoveStaleWork() const;
  // RemoveStaleWork on a thread of its own, so that the service answers
  // (its health check first of all) while a large leftover goes. From this
  // call until that removal has ended, every export and full verification
  // of any copy waits for it, or for its own context to end. done runs on
  // that thread with the removal's error. Start-up calls it once, before it
  // serves.
  void RemoveStaleWorkInBackground(std::function<void(const core::Error&)> done) const;

 private:
  std::string currentTenant() const;
  core::Result<storage::Store> storageForCurrentTenant() const;
  // The tenant's snapshot that is not trashed, and the tenant's storage.
  struct located;
  core::Result<located> locate(core::Context ctx, const std::string& snapshotID) const;
  void recordFailure(const std::string& tenant, const std::string& snapshotID, core::Time at) const;
  // Waits while the start-up's removal of stale work runs; ctx's error when
  // ctx ends first.
  core::Error awaitStaleWorkRemoval(core::Context ctx) const;

  persistence::Store* store_ = nullptr;
  std::shared_ptr<storage::Store> storage_;
  std::string tenantUID_;
  // The tenant New was given, for work before any user is bound.
  std::string configuredTenant_;
  std::shared_ptr<tenant::Scope> scope_;
  // The exports and full verifications under way, shared by every copy.
  struct running;
  std::shared_ptr<running> running_;
};

}  // namespace snapshots
