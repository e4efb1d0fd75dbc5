#include "catalog/service.h"

#include <map>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

#include "core/log.h"
#include "persistence/store.h"

namespace catalog {

class syncCoordinator {
 public:
  syncCoordinator() = default;
  syncCoordinator(const syncCoordinator&) = delete;
  syncCoordinator& operator=(const syncCoordinator&) = delete;
  // No sync thread may outlive the maps it clears at its end.
  ~syncCoordinator() { Wait(); }

  // Joins every sync thread started so far. The threads are taken out under
  // mu and joined without it, since each takes mu once more at its end.
  void Wait() {
    std::map<std::string, std::jthread> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(threads);
    }
    taken.clear();
  }

  // Held while a start writes the sync state to the store, so that starts of
  // all tenants and the clean-up at the end of each sync wait for that write.
  std::mutex mu;
  std::map<std::string, bool> running;             // tenant: a sync runs
  std::map<std::string, std::string> runningScope;  // tenant: scope key of the running sync
  std::map<std::string, bool> initialSynced;        // scope key: first sync started
  std::map<std::string, std::jthread> threads;      // tenant: its latest sync thread
};

std::string scopeKey(const std::string& tenantUID) {
  std::string key = tenantUID;
  key.push_back('\0');
  key += "all-apps";
  return key;
}

Service::Service(persistence::Store& store, platform::Catalog& provider, source::Resolver resolver,
                 std::string tenantUID, bool allowSharedApps, std::string backupAppID, int workers, core::Clock clock)
    : store_(&store),
      provider_(&provider),
      resolver_(std::move(resolver)),
      tenantUID_(std::move(tenantUID)),
      allowSharedApps_(allowSharedApps),
      backupAppID_(std::move(backupAppID)),
      // Without a worker the feeder would wait for ever on its first task.
      workers_(workers < 1 ? 1 : workers),
      clock_(clock ? std::move(clock) : core::SystemClock()),
      coordinator_(std::make_shared<syncCoordinator>()) {}

Service Service::WithTenant(std::string tenantUID) const {
  Service copy = *this;
  copy.tenantUID_ = std::move(tenantUID);
  copy.allowSharedApps_ = true;
  return copy;
}

void Service::Wait() const {
  if (coordinator_) coordinator_->Wait();
}

core::Result<bool> Service::StartSyncWithStatus(core::Context ctx) {
  std::lock_guard lock(coordinator_->mu);
  return startSyncLocked(std::move(ctx));
}

core::Result<bool> Service::StartInitialSyncWithStatus(core::Context ctx) {
  const std::string key = scopeKey(tenantUID_);
  syncCoordinator& c = *coordinator_;
  std::lock_guard lock(c.mu);
  if (c.initialSynced.count(key) != 0) return false;
  if (c.running.count(tenantUID_) == 0) {
    c.initialSynced[key] = true;
    core::Result<bool> started = startSyncLocked(std::move(ctx));
    if (!started) c.initialSynced.erase(key);
    return started;
  }
  // The running sync covers the whole catalog, so it counts as the first one.
  if (c.runningScope[tenantUID_] == key) c.initialSynced[key] = true;
  return false;
}

core::Result<bool> Service::startSyncLocked(core::Context ctx) {
  syncCoordinator& c = *coordinator_;
  const std::string tenant = tenantUID_;
  if (c.running.count(tenant) != 0) return false;

  // The sync outlives the request that started it.
  core::Context detached = core::WithoutCancel(std::move(ctx));
  if (core::Error err = store_->StartSync(detached, tenant, clock_())) return err;
  c.running[tenant] = true;
  c.runningScope[tenant] = scopeKey(tenant);

  Service job = *this;
  job.coordinator_.reset();
  syncCoordinator* coord = &c;
  try {
    // The tenant's previous sync thread has cleared its flags, so it is past
    // its last use of mu and joins at once. The slot is made before the
    // thread, so that nothing can fail once the thread runs.
    std::jthread& slot = c.threads[tenant];
    slot = std::jthread([job = std::move(job), coord, detached, tenant] {
      // However run ends, the tenant may sync again.
      struct clearRunning {
        syncCoordinator* coord;
        const std::string& tenant;
        ~clearRunning() {
          std::lock_guard lock(coord->mu);
          coord->running.erase(tenant);
          coord->runningScope.erase(tenant);
        }
      } clear{coord, tenant};
      try {
        job.run(detached);
      } catch (const std::exception& e) {
        core::log::Warn("catalog sync ended by an exception", {{"tenant", tenant}, {"error", e.what()}});
      } catch (...) {
        core::log::Warn("catalog sync ended by an exception", {{"tenant", tenant}});
      }
    });
  } catch (const std::exception& e) {
    c.running.erase(tenant);
    c.runningScope.erase(tenant);
    return core::New(std::string("start catalog sync thread: ") + e.what());
  }
  return true;
}

core::Result<domain::SyncStatus> Service::SyncStatus(core::Context ctx) const {
  return store_->SyncStatus(ctx, tenantUID_);
}

core::Result<persistence::InstancePage> Service::ListInstances(core::Context ctx,
                                                               const persistence::InstanceFilter& filter) const {
  return store_->ListInstances(ctx, tenantUID_, filter);
}

core::Result<domain::ApplicationInstance> Service::Instance(core::Context ctx, const std::string& deployID) const {
  return store_->Instance(ctx, tenantUID_, deployID);
}

core::Result<std::vector<domain::ApplicationInstance>> Service::InstancesForApp(core::Context ctx,
                                                                                const std::string& appID) const {
  return store_->InstancesForApp(ctx, tenantUID_, appID);
}

}  // namespace catalog
