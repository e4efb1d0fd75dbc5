/*
 * Turns a request to back up an application instance into a stored job, runs such jobs, and
 * answers questions about their snapshots. StartManual stores the job through CreateJob and,
 * unless the jobs are managed from outside, pushes its id onto a bounded jobQueue; a worker thread
 * pops the id and calls ExecuteJob. Only ids travel through the queue, while the state of a job
 * lives in the persistence store. ExecuteJob holds a workClaim for its whole length, which keeps a
 * run and a removal for the same job id apart. Calls that read or write records first ask the
 * tenant holder for the current tenant.
 */
#include "backup/service.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "backup/archive.h"
#include "backup/errors.h"
#include "backup/sqlite_copy.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "domain/catalog.h"
#include "persistence/store.h"
#include "probe/plan.h"
#include "probe/scope.h"

namespace backup {

namespace {

// An instance with the shared warning may be backed up too; CreateJob refuses whatever has another
// capability status.
bool backupable(std::string_view capability) {
  return capability == domain::kCapabilityBackupable || capability == domain::kCapabilityBackupableSharedWarning;
}

}  // namespace

// Does not wait for room: false means that the queue is full or closed and the id was not taken,
// so the caller has to deal with the job.
bool jobQueue::TryPush(std::string id) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || ids_.size() >= capacity_) return false;
    ids_.push_back(std::move(id));
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex. One id needs only one worker.
  cv_.notify_one();
  return true;
}

// Blocks until there is an id or the queue is closed. Ids still waiting at Close are handed out
// first; false comes only when the queue is both closed and empty, and ends the worker's loop.
bool jobQueue::Pop(std::string* id) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !ids_.empty(); });
  if (ids_.empty()) return false;
  *id = std::move(ids_.front());
  ids_.pop_front();
  return true;
}

void jobQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // All waiting workers have to wake up to see that the queue is closed; waking one would leave
  // the others asleep and the destructor stuck in its join.
  cv_.notify_all();
}

// An instance's record together with the data folder the resolver found for it.
struct Service::probed {
  domain::ApplicationInstance instance;
  std::string dataDir;
};

// Builds the service in an order that matters: folders and storage first, then the recovery of
// open jobs, then tenant and queue, and the worker threads last, because they use all of these at
// once.
core::Result<std::unique_ptr<Service>> Service::New(persistence::Store* store, source::Resolver resolver,
                                                     EngineConfig cfg, std::shared_ptr<tenant::Scope> scope) {
  std::string tenantUID(tenant::TrimSpace(cfg.TenantUID));
  // The tenant is checked after trimming, so one made of blanks alone is refused as well.
  if (store == nullptr || tenantUID.empty()) return core::New("backup store and tenant identity are required");

  std::string cacheRoot = cfg.CacheRoot.empty() ? std::string(kDefaultCacheRoot) : cfg.CacheRoot;
  // The folder has to exist before canonical is called below, which fails on a missing path.
  if (auto err = core::MkdirAll(cacheRoot, 0700)) return core::Wrap("create backup cache root", err);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(cacheRoot).lexically_normal(), ec);
  if (!ec) absolute = std::filesystem::canonical(absolute, ec);
  if (ec) {
    return core::Wrap("resolve backup cache root", core::Errno("resolve", cacheRoot, ec.value()));
  }

  auto area = storage::Store::New(cfg.DocumentRoot);
  if (!area) return area.error();

  std::unique_ptr<Service> s(new Service());
  s->store_ = store;
  s->resolver_ = std::move(resolver);
  s->storage_ = std::move(*area);
  s->hasStorage_ = true;
  s->cacheRoot_ = absolute.string();
  // Zero or a negative timeout selects the default, so a job cannot run without a deadline.
  s->timeout_ = cfg.Timeout > std::chrono::nanoseconds::zero() ? cfg.Timeout : kDefaultJobTimeout;
  s->managedByQueue_ = cfg.ManagedByQueue;
  s->clock_ = cfg.Clock ? std::move(cfg.Clock) : core::SystemClock();
  // Kept as a replaceable function; this default calls writeArchive without passing any options.
  s->writeArchive_ = [](core::Context ctx, const storage::Store& area, const std::string& partialFolder,
                        const std::string& archivePath, const std::string& workDir, const probe::ProbePlan& plan,
                        const manifest& m) {
    return writeArchive(ctx, area, partialFolder, archivePath, workDir, plan, m);
  };

  if (!s->managedByQueue_) {
    // Nothing runs the jobs a previous process left open: fail them so that
    // their instances can be backed up again.
    if (auto err = store->InterruptOpenBackupJobs(core::Background(), tenantUID, s->now())) {
      return core::Wrap("recover interrupted manual backup jobs", err);
    }
  }

  s->tenant_ = std::make_unique<tenant::Holder>(tenantUID, std::move(scope));
  s->jobs_ = std::make_unique<jobQueue>(cfg.QueueSize > 0 ? static_cast<size_t>(cfg.QueueSize) : kDefaultQueueSize);

  if (!s->managedByQueue_) {
    // Keeps the number of threads at one or two: 0 becomes 1, and 5 becomes 2.
    int workers = std::clamp(cfg.Workers, 1, 2);
    // The threads keep a plain pointer to the service. It stays valid when the unique_ptr is moved
    // to the caller, and the destructor joins the threads before the members go away.
    for (int i = 0; i < workers; ++i) s->workers_.emplace_back([svc = s.get()] { svc->worker(); });
  }
  return s;
}

Service::~Service() {
  // jobs_ is still null when New gives up before creating the queue. Since Pop hands out what is
  // left after Close, the join below waits for the queued jobs as well as the running ones.
  if (jobs_) jobs_->Close();
  workers_.clear();  // joins
}

core::Time Service::now() const { return clock_(); }

std::string Service::currentTenant() const { return tenant_->CurrentTenant(); }

// Binds the storage area to the current tenant on each call. A failure to bind carries the storage
// root code, unlike the two plain errors before it.
core::Result<storage::Store> Service::storageForCurrentTenant() const {
  if (!hasStorage_) return core::New("backup storage is not configured");
  std::string tenant = currentTenant();
  if (tenant.empty()) return core::New("backup storage tenant is not bound");
  auto bound = storage_.ForTenant(tenant);
  if (!bound) return Fail(kCodeStorageRootUnavailable, bound.error());
  return bound;
}

// Looks at the storage area at the time of the call. If the area cannot be bound, the snapshot is
// marked inaccessible instead of failing the whole query.
domain::Snapshot Service::withStorageStatus(domain::Snapshot snap) const {
  auto tenantStorage = storageForCurrentTenant();
  snap.StorageStatus =
      tenantStorage ? tenantStorage->LocationStatus(snap.StoragePath) : std::string(domain::kStorageInaccessible);
  return snap;
}

void Service::worker() {
  std::string id;
  while (jobs_->Pop(&id)) {
    // The job record holds the outcome.
    (void)ExecuteJob(core::Background(), id);
  }
}

// Stores a queued job and starts nothing. The name and version of the application are copied into
// the job, so it keeps those of the moment it was created.
core::Result<domain::BackupJob> Service::CreateJob(core::Context ctx, const std::string& deployID,
                                                    bool sharedRiskAccepted, const std::string& subject,
                                                    const JobRequest& req) {
  std::string tenant = currentTenant();
  auto inst = store_->Instance(ctx, tenant, deployID);
  if (!inst) return inst.error();
  if (!backupable(inst->CapabilityStatus)) return Fail(kCodeInstanceNotBackupable, "instance is not backupable");
  auto id = randomID("backup");
  if (!id) return id.error();

  domain::BackupJob job;
  job.ID = *id;
  job.TenantUID = tenant;
  job.OIDCSubject = subject;
  job.UserRole = req.UserRole;
  job.AppID = inst->AppID;
  job.ApplicationName = inst->Name;
  job.ApplicationVersion = inst->Version;
  job.DeployID = inst->DeployID;
  job.MultiInstance = inst->MultiInstance;
  job.SharedRiskAccepted = sharedRiskAccepted;
  job.Status = std::string(domain::kJobQueued);
  job.PlanID = req.PlanID;
  job.BatchID = req.BatchID;
  job.TaskID = req.TaskID;
  job.TriggerType = req.TriggerType;
  job.Scope = req.Scope;
  job.ScheduledAt = req.ScheduledAt;
  job.CreatedAt = now();
  if (auto err = store_->CreateBackupJob(ctx, job)) return err;
  return job;
}

core::Result<domain::BackupJob> Service::StartManual(core::Context ctx, const std::string& deployID,
                                                      bool sharedRiskAccepted, const std::string& subject,
                                                      const std::string& userRole) {
  JobRequest req;
  req.UserRole = userRole;
  req.TriggerType = std::string(domain::kTriggerManual);
  req.ScheduledAt = now();
  req.Scope = domain::DefaultScope();
  auto job = CreateJob(ctx, deployID, sharedRiskAccepted, subject, req);
  // When the jobs are managed from outside, the stored job is returned still queued and somebody
  // else has to call ExecuteJob.
  if (!job || managedByQueue_) return job;
  // The record exists before the push, so when the push fails it has to be marked failed below;
  // otherwise it would stay queued with no worker to run it.
  if (jobs_->TryPush(job->ID)) return job;
  (void)store_->FailBackupJob(core::Background(), currentTenant(), job->ID, std::string(kCodeQueueFull), now());
  return Fail(kCodeQueueFull, "manual backup queue is full");
}

core::Result<domain::BackupJob> Service::Job(core::Context ctx, const std::string& jobID) {
  return store_->BackupJob(ctx, currentTenant(), jobID);
}

// A run waits until no removal of the same job is under way and is then counted. A removal does
// not wait: it gets the claim only if there is neither a run nor another removal, and otherwise
// held_ is not set.
Service::workClaim::workClaim(Service& s, std::string jobID, kind k) : s_(s), jobID_(std::move(jobID)), kind_(k) {
  std::unique_lock lock(s_.workMu_);
  if (kind_ == run) {
    s_.workDone_.wait(lock, [&] { return s_.removing_.count(jobID_) == 0; });
    ++s_.running_[jobID_];
    held_ = true;
  } else if (s_.running_.count(jobID_) == 0 && s_.removing_.insert(jobID_).second) {
    held_ = true;
  }
}

Service::workClaim::~workClaim() {
  if (!held_) return;
  {
    std::lock_guard lock(s_.workMu_);
    if (kind_ == removal) {
      s_.removing_.erase(jobID_);
    } else if (--s_.running_[jobID_] == 0) {
      // The entry goes when the last run ends (2 becomes 1 and stays, 1 becomes 0 and is erased),
      // because the constructor takes a present key to mean that a run is active.
      s_.running_.erase(jobID_);
    }
  }
  // Runs of different jobs wait on the same condition variable, so all are woken and each checks
  // its own id again.
  s_.workDone_.notify_all();
}

// Until StartBackupJob has succeeded, an error is returned without touching the job's record.
// After that, a failed run is recorded with its code. The claim is declared first and so released
// last.
core::Error Service::ExecuteJob(core::Context ctx, const std::string& jobID) {
  const workClaim claim(*this, jobID, workClaim::run);
  auto [runCtx, cancel] = core::WithTimeout(ctx, timeout_);
  // Cancels the run's context on every way out of the function, which also frees its timer.
  struct release {
    core::CancelFunc& fn;
    ~release() { fn(); }
  } released{cancel};

  std::string tenant = currentTenant();
  auto job = store_->BackupJob(runCtx, tenant, jobID);
  if (!job) return job.error();
  core::Time started = now();
  if (auto err = store_->StartBackupJob(runCtx, tenant, jobID, started)) return err;
  job->Status = std::string(domain::kJobRunning);
  // The job was read before it was started, so both fields are brought up to date by hand for
  // execute.
  job->StartedAt = started;

  core::Error err = execute(runCtx, *job);
  if (!err) return {};
  std::string code = Code(err);
  if (core::As<sqliteBusyTimeoutError>(err)) {
    core::log::Warn("SQLite source remained locked until the snapshot deadline", {{"job_id", jobID}, {"code", code}});
  }
  // Recorded on a fresh context: the run's own may have been cancelled or
  // have expired, which is often the very failure being recorded.
  (void)store_->FailBackupJob(core::Background(), tenant, jobID, code, now());
  return err;
}

source::SourceRequest Service::sourceRequest(const std::string& tenant, const std::string& appID,
                                             const std::string& deployID) {
  source::SourceRequest req;
  req.TenantUID = tenant;
  req.AppID = appID;
  req.DeployID = deployID;
  req.OwnerUID = tenant;  // both waivers stay off
  return req;
}

// The resolver gets the ids from the stored record, so an unknown deployID ends in the lookup
// above it.
core::Result<Service::probed> Service::probeInstance(core::Context ctx, const std::string& deployID) const {
  std::string tenant = currentTenant();
  auto inst = store_->Instance(ctx, tenant, deployID);
  if (!inst) return inst.error();
  auto resolved = resolver_.Resolve(sourceRequest(tenant, inst->AppID, inst->DeployID));
  if (!resolved) return resolved.error();
  return probed{std::move(*inst), std::move(resolved->DataDir)};
}

// An empty or full scope passes at once, without looking up the instance. Any other is applied to
// a fresh plan of the data as it is now, and only the error is kept; a path can still disappear
// before the run.
core::Error Service::ValidateScope(core::Context ctx, const std::string& deployID, const domain::BackupScope& scope) {
  if (scope.Mode.empty() || scope.Mode == domain::kScopeFull) return {};
  auto found = probeInstance(ctx, deployID);
  if (!found) return found.error();
  auto plan = probe::BuildPlan(ctx, found->dataDir, found->instance.MultiInstance);
  if (!plan) return plan.error();
  return probe::ApplyScope(*plan, scope).err();
}

core::Result<domain::BackupScopeCatalog> Service::ScopeCatalog(core::Context ctx, const std::string& deployID,
                                                               std::string_view query, std::string_view cursor,
                                                               int limit) {
  auto found = probeInstance(ctx, deployID);
  if (!found) return found.error();
  return probe::ScopeCatalog(ctx, found->dataDir, deployID, found->instance.MultiInstance, query, cursor, limit);
}

core::Result<domain::SnapshotPage> Service::SnapshotsPage(core::Context ctx, const std::string& cursor, int limit) {
  auto page = store_->ListSnapshotsPage(ctx, currentTenant(), cursor, limit);
  if (!page) return page.error();
  if (page->Items) {
    for (auto& snap : *page->Items) snap = withStorageStatus(std::move(snap));
  }
  return page;
}

core::Result<domain::Snapshot> Service::Snapshot(core::Context ctx, const std::string& snapshotID) {
  auto snap = store_->Snapshot(ctx, currentTenant(), snapshotID);
  if (!snap) return snap.error();
  return withStorageStatus(std::move(*snap));
}

// Checks the stored archive against the size and hash in its record and writes down the verdict.
// When the check fails, a failure to record that is ignored, as the check's own error matters
// more; a good verdict that cannot be recorded is returned as an error.
core::Result<domain::Snapshot> Service::Verify(core::Context ctx, const std::string& snapshotID) {
  std::string tenant = currentTenant();
  auto snap = store_->Snapshot(ctx, tenant, snapshotID);
  if (!snap) return snap.error();
  auto tenantStorage = storageForCurrentTenant();
  if (!tenantStorage) return tenantStorage.error();
  core::Error err = tenantStorage->QuickVerify(snap->StoragePath, snap->ArchiveSize, snap->ArchiveSHA256);
  core::Time at = now();
  if (err) {
    // One that ran out of handles or memory judged nothing: the snapshot
    // keeps its verdict.
    if (!storage::NoVerdict(err)) {
      (void)store_->SetSnapshotVerification(ctx, tenant, snapshotID, std::string(domain::kVerificationFailed), at);
    }
    return Fail(kCodeSnapshotVerificationFailed, err);
  }
  if (auto rec = store_->SetSnapshotVerification(ctx, tenant, snapshotID, std::string(domain::kVerificationVerified), at)) {
    return rec;
  }
  snap->VerificationStatus = std::string(domain::kVerificationVerified);
  snap->VerifiedAt = at;
  return snap;
}

std::string Service::Code(const core::Error& err) { return backup::Code(err); }

// Makes the folder name from local time, cut to milliseconds, and the zone: 2026-09-01T23:00:00Z
// in Asia/Shanghai gives "2026-09-02_07-00-00.000_Asia-Shanghai". An unknown zone falls back to
// UTC in time and name; an empty one gives UTC time with nothing after the last underscore.
std::string storageTimestamp(core::Time t, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  std::string name(zone);
  if (zone.empty()) {
    name.clear();
  } else {
    try {
      tz = date::locate_zone(zone);
    } catch (...) {
      tz = nullptr;
      name = "UTC";
    }
  }
  using namespace std::chrono;
  auto sys = time_point_cast<milliseconds>(t.ToSys());
  date::local_time<milliseconds> local;
  if (tz != nullptr) {
    try {
      local = tz->to_local(sys);
    } catch (...) {
      local = date::local_time<milliseconds>(sys.time_since_epoch());
    }
  } else {
    local = date::local_time<milliseconds>(sys.time_since_epoch());
  }
  // floor rounds down also for times before 1970, so the time of day taken from it below is not
  // negative.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<milliseconds> hms(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u_%02d-%02d-%02d.%03d_", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  // A slash would split the name into two folders, and underscores separate date, time and zone,
  // so both become hyphens: "America/New_York" gives "America-New-York".
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '_', '-');
  return buf + name;
}

// Sixteen random bytes become 32 hex digits, so the prefix "backup" gives an id of 39 characters
// whose random part starts at index 7.
core::Result<std::string> randomID(std::string_view prefix) {
  auto bytes = core::RandomBytes(16);
  if (!bytes) return bytes.error();
  return std::string(prefix) + "-" + core::HexEncode(*bytes);
}

}  // namespace backup
