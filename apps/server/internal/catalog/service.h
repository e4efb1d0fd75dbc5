// The catalog sync: refreshes the stored picture of the tenant's installed
// application instances from the platform catalog, probing each instance's
// data directory on a small pool of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/catalog.h"
#include "persistence/requests.h"
#include "platform/catalog.h"
#include "source/resolver.h"

namespace persistence {
class Store;
}

namespace catalog {

// Probe error codes of the sync besides the resolver's own.
inline constexpr std::string_view kCodeSourceMappingAmbiguous = "SOURCE_MAPPING_AMBIGUOUS";
inline constexpr std::string_view kCodeEntryLimitExceeded = "SOURCE_ENTRY_LIMIT_EXCEEDED";
inline constexpr std::string_view kCodeProbeTimeout = "PROBE_TIMEOUT";
inline constexpr std::string_view kCodeProbeFailed = "PROBE_FAILED";

// Error codes of a finished sync.
inline constexpr std::string_view kCodeCatalogUnavailable = "APPLICATION_CATALOG_UNAVAILABLE";
inline constexpr std::string_view kCodeDatabaseWriteFailed = "CONTROL_DATABASE_WRITE_FAILED";

// Shared by every copy of one service: which tenants have a sync running and
// which had their first sync of the process run. Defined in service.cpp.
class syncCoordinator;

// A capability status and the probe error code that goes with it.
struct Classification {
  std::string CapabilityStatus;
  std::string ProbeErrorCode;
  bool operator==(const Classification&) const = default;
};

// The key under which a tenant's syncs are recorded: the tenant, one NUL byte,
// "all-apps". Every sync covers the whole catalog.
std::string scopeKey(const std::string& tenantUID);

// A resolver failure as the instance records it: the code of the source error
// in the chain, or PROBE_FAILED when there is none.
Classification classifySourceError(const core::Error& err);
// A probe failure as the instance records it.
Classification classifyProbeError(const core::Error& err);

// The catalog service. Start-up builds one; the web front works on cheap
// copies made by WithTenant, which share its coordinator, so that at most one
// sync per tenant runs in the process. Copies may be used from any thread.
//
// store and provider must outlive the service, all its copies and every sync
// they started: the last copy to go waits for its running syncs to end.
class Service {
 public:
  // workers is the number of probe threads of a sync (at least one is used).
  // clock gives "now" in UTC.
  Service(persistence::Store& store, platform::Catalog& provider, source::Resolver resolver, std::string tenantUID,
          bool allowSharedApps, std::string backupAppID, int workers, core::Clock clock = core::SystemClock());

  // A copy for the tenant uid, with shared applications allowed, sharing
  // everything else with this service, its coordinator included.
  Service WithTenant(std::string tenantUID) const;

  // Starts a sync of the tenant unless one is running: true when it started.
  // The only error is a failed start, when nothing runs. The sync runs on its
  // own thread and outlives ctx's cancellation and deadline.
  core::Result<bool> StartSyncWithStatus(core::Context ctx);

  // Starts the tenant's first sync of the process run, once: true when it
  // started. A sync already running counts as the first one. A failed start
  // is forgotten, so the next call tries again.
  core::Result<bool> StartInitialSyncWithStatus(core::Context ctx);

  // Reads of the stored catalog for the service's tenant, for the web front.
  // Instance and InstancesForApp see active instances only; InstancesForApp
  // reports ErrRecordNotFound when the application has none.
  core::Result<domain::SyncStatus> SyncStatus(core::Context ctx) const;
  core::Result<persistence::InstancePage> ListInstances(core::Context ctx,
                                                        const persistence::InstanceFilter& filter) const;
  core::Result<domain::ApplicationInstance> Instance(core::Context ctx, const std::string& deployID) const;
  core::Result<std::vector<domain::ApplicationInstance>> InstancesForApp(core::Context ctx,
                                                                         const std::string& appID) const;

  // Blocks until every sync started through this service or its copies before
  // the call has ended (its thread joined). Must not be called from a sync.
  void Wait() const;

  // The record of one instance: its resolution and probe, or, for an
  // ambiguous one, neither. Failures become its capability status and probe
  // error code; it has no error of its own.
  domain::ApplicationInstance probe(core::Context ctx, bool ambiguous, const platform::Application& app) const;

 private:
  // The common start; the caller holds the coordinator's lock.
  core::Result<bool> startSyncLocked(core::Context ctx);
  // The body of one sync, on its own thread.
  void run(core::Context ctx) const;

  persistence::Store* store_;
  platform::Catalog* provider_;
  source::Resolver resolver_;
  std::string tenantUID_;
  bool allowSharedApps_;
  std::string backupAppID_;
  int workers_;
  core::Clock clock_;
  // Null in the copy that a sync thread runs on, so that the coordinator is
  // never released, and its threads joined, from one of its own threads.
  std::shared_ptr<syncCoordinator> coordinator_;
};

}  // namespace catalog
