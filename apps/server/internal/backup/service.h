// The backup engine: creates backup jobs for application instances, runs one
// job under its time limit and records the outcome, and answers the web
// front's questions about scopes, jobs and snapshots.
//
// Two modes. Managed by the queue (what start-up uses): no threads, open jobs
// are left to the queue's own recovery, and the queue calls CreateJob,
// ExecuteJob, Job, ValidateScope and Code. Standalone: an in-memory queue of
// job ids fed by StartManual and drained by one or two worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/jobs.h"
#include "domain/scope.h"
#include "source/resolver.h"
#include "storage/store.h"
#include "tenant/scope.h"

namespace persistence {
class Store;
}
namespace probe {
struct ProbePlan;
}

namespace backup {

struct manifest;

inline constexpr std::string_view kDefaultCacheRoot = "/vrlapp/cache/jobs";
inline constexpr std::chrono::nanoseconds kDefaultJobTimeout = std::chrono::hours(2);
inline constexpr int kDefaultQueueSize = 16;

// The settings of New. Start-up fills the tenant, the documents folder, the
// cache root and ManagedByQueue and leaves the numbers at 0 (the defaults).
struct EngineConfig {
  std::string TenantUID;
  std::string DocumentRoot;  // the tenant's documents folder
  std::string CacheRoot;     // root of the jobs' working folders; empty: kDefaultCacheRoot
  int Workers = 0;           // standalone threads, clamped to 1..2
  int QueueSize = 0;         // standalone queue capacity; 0 or less: 16
  std::chrono::nanoseconds Timeout{0};  // time limit of one job; 0 or less: 2 hours
  bool ManagedByQueue = false;
  // The source of "now"; empty: the system clock.
  core::Clock Clock;
};

// Options of CreateJob.
struct JobRequest {
  std::string UserRole;
  std::string PlanID;
  std::string BatchID;
  std::string TaskID;
  std::string TriggerType;  // "manual" or "scheduled"
  core::Time ScheduledAt;
  domain::BackupScope Scope;
};

// A bounded, closable queue of job ids shared by StartManual and the workers.
class jobQueue {
 public:
  explicit jobQueue(size_t capacity) : capacity_(capacity) {}
  // Adds the id unless the queue is full or closed; never waits.
  bool TryPush(std::string id);
  // Waits for an id; false once the queue is closed and empty.
  bool Pop(std::string* id);
  void Close();
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ids_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

// Writes one archive; the archive writer in production, a wrapper in tests.
using ArchiveWriter = std::function<core::Error(core::Context, const storage::Store&, const std::string& partialFolder,
                                                const std::string& archivePath, const std::string& workDir,
                                                const probe::ProbePlan&, const manifest&)>;

// Built once by New and never changed afterwards, except that the shared
// tenant scope it points to gets bound. Every member may be called from any
// thread. The store must outlive the engine. Destroying a standalone engine
// closes its queue and joins its workers after their current jobs.
class Service {
 public:
  // store and the configured tenant are required. scope is the process-wide
  // tenant scope; without it the engine keeps a scope of its own bound to the
  // configured tenant.
  static core::Result<std::unique_ptr<Service>> New(persistence::Store* store, source::Resolver resolver,
                                                    EngineConfig cfg, std::shared_ptr<tenant::Scope> scope = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A QUEUED job for the tenant's active, backupable instance. The store
  // refuses a second open job of one instance (ErrConflictingRecord).
  core::Result<domain::BackupJob> CreateJob(core::Context ctx, const std::string& deployID, bool sharedRiskAccepted,
                                            const std::string& subject, const JobRequest& req);
  // A manual job with the full scope; standalone, it is also queued for the
  // workers ("BACKUP_QUEUE_FULL" when the queue is full, the job then FAILED).
  core::Result<domain::BackupJob> StartManual(core::Context ctx, const std::string& deployID,
                                              bool sharedRiskAccepted, const std::string& subject,
                                              const std::string& userRole);
  // The tenant's job as stored; ErrRecordNotFound when absent.
  core::Result<domain::BackupJob> Job(core::Context ctx, const std::string& jobID);
  // Runs one QUEUED job under the job time limit. A failure of the run is
  // recorded as FAILED with its code, even after ctx ended, and returned.
  core::Error ExecuteJob(core::Context ctx, const std::string& jobID);
  // Removes what runs of the ended job (SUCCEEDED or FAILED) left behind
  // when their process died before their own clean-up: its partial folder
  // in the storage area, its working folder in the cache, and the snapshot
  // folders that its killed runs committed and no record holds, each still
  // as and where the run left it. A copy, a renamed folder or anything else
  // a person made of one stays, and so does every folder of a job that has
  // a snapshot record. A job still QUEUED or RUNNING, or one that runs in
  // this process, is left alone (ErrConflictingRecord); a job the tenant
  // does not have is ErrRecordNotFound.
  core::Error RemoveLeftovers(core::Context ctx, const std::string& jobID);
  // RemoveLeftovers for every ended job of the tenant that the storage area
  // or the cache still holds something of. Folders that name no job of the
  // tenant are never touched. The first failure is returned after the
  // other jobs were tried.
  core::Error RemoveLeftoversOfEndedJobs(core::Context ctx);
  // Nothing when the scope still fits the instance's data; else a
  // probe::ScopeValidationError or the failure of a step.
  core::Error ValidateScope(core::Context ctx, const std::string& deployID, const domain::BackupScope& scope);
  core::Result<domain::BackupScopeCatalog> ScopeCatalog(core::Context ctx, const std::string& deployID,
                                                        std::string_view query, std::string_view cursor, int limit);
  core::Result<domain::SnapshotPage> SnapshotsPage(core::Context ctx, const std::string& cursor, int limit);
  core::Result<domain::Snapshot> Snapshot(core::Context ctx, const std::string& snapshotID);
  // Quick verification of a stored snapshot, recorded either way.
  core::Result<domain::Snapshot> Verify(core::Context ctx, const std::string& snapshotID);

  // The job error code of any error.
  static std::string Code(const core::Error& err);

 private:
  Service() = default;
  friend struct ServiceTestPeer;

  std::string currentTenant() const;
  core::Result<storage::Store> storageForCurrentTenant() const;
  domain::Snapshot withStorageStatus(domain::Snapshot snap) const;
  void worker();
  core::Time now() const;
  // The data directory request for an instance of the tenant, which owns it.
  static source::SourceRequest sourceRequest(const std::string& tenant, const std::string& appID,
                                             const std::string& deployID);
  // The active instance and its resolved data directory.
  struct probed;
  core::Result<probed> probeInstance(core::Context ctx, const std::string& deployID) const;

  // What the clean-up of killed runs judges folders by: the folders the
  // tenant's snapshot records hold and the jobs they belong to, whatever
  // their state, and the zone that runs stamp folder names in.
  struct recorded {
    std::set<std::string> folders;
    std::set<std::string> jobs;
    std::string zone;
  };
  core::Result<recorded> recordedState(core::Context ctx, const std::string& tenant) const;
  // Removes the job's snapshot folders that a killed run of the job itself
  // committed, and nothing a person may have made of them (see
  // committedByKilledRun in run.cpp); one log line with why for each.
  core::Error removeUnrecordedFolders(const storage::Store& tenantStorage, const domain::BackupJob& job,
                                      const recorded& rec, std::string_view why) const;
  core::Error removeLeftovers(core::Context ctx, const std::string& tenant, const storage::Store& tenantStorage,
                              const std::string& jobID);
  // Marks a run or a leftover removal of the job as under way for the
  // claim's lifetime (see running_). A run waits for a removal of its job to
  // end; a removal gives way to a run or another removal under way, and
  // then holds nothing.
  class workClaim {
   public:
    enum kind { run, removal };
    workClaim(Service& s, std::string jobID, kind k);
    ~workClaim();
    workClaim(const workClaim&) = delete;
    workClaim& operator=(const workClaim&) = delete;
    bool held() const { return held_; }

   private:
    Service& s_;
    std::string jobID_;
    kind kind_;
    bool held_ = false;
  };

  // The run of one RUNNING job; backup run in run.cpp.
  core::Error execute(core::Context ctx, const domain::BackupJob& job);
  // Writes the archive, and once more from reprobe's plan (which replaces
  // plan, and m's figures) when a source changed under the first write.
  core::Error writeWithRetry(core::Context ctx, const storage::Store& tenantStorage, const std::string& partialFolder,
                             const std::string& archivePath, const std::string& workDir,
                             const std::function<core::Result<probe::ProbePlan>()>& reprobe, probe::ProbePlan& plan,
                             manifest& m);

  persistence::Store* store_ = nullptr;
  source::Resolver resolver_;
  std::unique_ptr<tenant::Holder> tenant_;
  storage::Store storage_;
  bool hasStorage_ = false;
  std::string cacheRoot_;
  std::chrono::nanoseconds timeout_{kDefaultJobTimeout};
  std::unique_ptr<jobQueue> jobs_;
  bool managedByQueue_ = false;
  core::Clock clock_;
  ArchiveWriter writeArchive_;
  // The jobs whose run or leftover removal is under way in this process.
  // A removal never overlaps a run of its job, so it cannot take what the
  // run writes or has just recorded.
  std::mutex workMu_;
  std::condition_variable workDone_;
  std::map<std::string, int> running_;  // guarded by workMu_
  std::set<std::string> removing_;      // guarded by workMu_
  std::vector<std::jthread> workers_;
};

// The snapshot folder's name: the instant in the zone as
// "YYYY-MM-DD_hh-mm-ss.mmm_" followed by the zone name with "/" and "_"
// turned into "-". A zone that cannot be loaded gives UTC named "UTC"; the
// empty name is UTC and keeps the empty name.
std::string storageTimestamp(core::Time t, std::string_view zone);

// prefix, "-" and 32 lower-case hexadecimal digits of 16 random bytes.
core::Result<std::string> randomID(std::string_view prefix);

}  // namespace backup
