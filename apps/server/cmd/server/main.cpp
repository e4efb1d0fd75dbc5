// The backup service's process entry: reads the configuration, builds every
// service once in a fixed order, binds the queue's callbacks, starts the
// background work and serves HTTP until serving fails. There is no orderly
// shutdown: every way out is stop(), which ends the process without running
// a destructor, so nothing built here is ever released.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "auth/manager.h"
#include "backup/service.h"
#include "catalog/service.h"
#include "config.h"
#include "core/context.h"
#include "core/files.h"
#include "core/log.h"
#include "httpapi/server.h"
#include "operations/service.h"
#include "persistence/store.h"
#include "plans/service.h"
#include "platform/catalog.h"
#include "platform/sdk_adapter.h"
#include "queue/service.h"
#include "scheduler/service.h"
#include "scope_paused.h"
#include "snapshots/service.h"
#include "source/resolver.h"
#include "tenant/scope.h"

namespace {

[[noreturn]] void fail(const char* message, const core::Error& err) {
  server::stop(server::Stop{message, core::log::Field("error", err.Text())});
}

}  // namespace

int main() {
  using server::stop;

  // glibc gives each thread that allocates an arena of its own (up to eight
  // per core) and each arena keeps what was freed in it; over the forty
  // threads here the resident memory grew with every backup and request
  // flood and never came back. Two arenas, set before any thread starts,
  // keep it flat. An operator's own choice in the environment stands.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && (tunables == nullptr || !std::strstr(tunables, "arena_max"))) {
    mallopt(M_ARENA_MAX, 2);
  }
  core::RaiseOpenFileLimit();
  server::StartupConfig cfg = server::loadConfig();
  const server::TestKnobs knobs = server::loadTestKnobs();
  server::installTestHold(knobs.HoldAt, knobs.HoldRelease);

  if (auto s = server::checkTenant(cfg.TenantUID)) stop(*s);
  if (auto s = server::checkLayout(cfg.AppVarLayout)) stop(*s);
  const std::string documents = server::tenantDocumentsFolder(cfg.DocumentRoot, cfg.TenantUID);

  auto opened = persistence::Store::Open(cfg.ControlDB);
  if (!opened) fail("open control database", opened.error());
  persistence::Store* store = opened->get();

  auth::Config authConfig;
  authConfig.TransactionScope = cfg.Auth.TransactionScope;
  authConfig.TenantUID = cfg.Auth.TenantUID;
  authConfig.ClientID = cfg.Auth.ClientID;
  authConfig.ClientSecret = cfg.Auth.ClientSecret;
  authConfig.IssuerURL = cfg.Auth.IssuerURL;
  authConfig.AuthURL = cfg.Auth.AuthURL;
  authConfig.TokenURL = cfg.Auth.TokenURL;
  authConfig.UserInfoURL = cfg.Auth.UserInfoURL;
  auto signIn = auth::Manager::New(core::Background(), store, authConfig);
  if (!signIn) fail("configure OIDC", signIn.error());

  const bool dev = server::devMode();
  std::unique_ptr<platform::Catalog> applications;
  if (!cfg.ApplicationsFile.empty()) {
    if (auto s = server::checkApplicationSource(cfg.ApplicationsFile, dev)) stop(*s);
    applications = std::make_unique<platform::FixtureCatalog>(cfg.ApplicationsFile);
  } else {
    applications = std::make_unique<platform::SDKCatalog>();
  }

  const source::Resolver resolver{cfg.AppVarRoot, dev};
  catalog::Service catalogService(*store, *applications, resolver, cfg.TenantUID, /*allowSharedApps=*/true, cfg.AppID,
                                  /*workers=*/4);

  // One scope for every service that does tenant work; the first sign-in binds it.
  auto scope = std::make_shared<tenant::Scope>();

  backup::EngineConfig engineConfig;
  engineConfig.TenantUID = cfg.TenantUID;
  engineConfig.DocumentRoot = documents;
  engineConfig.CacheRoot = cfg.CacheRoot;
  engineConfig.ManagedByQueue = true;
  auto engine = backup::Service::New(store, resolver, engineConfig, scope);
  if (!engine) fail("configure backup engine", engine.error());

  auto library = snapshots::Service::New(store, documents, cfg.TenantUID, scope);
  if (!library) fail("configure backup library", library.error());

  if (cfg.TenantUID.empty()) {
    fail("configure operations service", core::New("operations store and tenant are required"));
  }
  operations::Options opsOptions;
  opsOptions.Store = store;
  opsOptions.TenantUID = cfg.TenantUID;
  opsOptions.Notifier = std::make_shared<platform::SDKNotifier>();
  const auto ops = std::make_shared<const operations::Service>(opsOptions);

  queue::QueueOptions queueOptions;
  queueOptions.TenantUID = cfg.TenantUID;
  queueOptions.Lease = knobs.QueueLease;
  queueOptions.OnTaskUpdated = [ops](core::Context ctx, const domain::BackupTask& task) { ops->TaskUpdated(ctx, task); };
  queueOptions.OnBatchUpdated = [ops](core::Context ctx, const domain::BackupBatch& batch) {
    ops->BatchUpdated(ctx, batch);
  };
  queueOptions.OnScopeInvalid = [ops, scope](core::Context ctx, const domain::PlanPauseReason& reason) {
    server::onPlanScopePaused(*ops, scope, ctx, reason);
  };
  auto tasks = queue::Service::New(store, engine->get(), queueOptions, scope);
  if (!tasks) fail("configure persistent backup queue", tasks.error());

  auto planService = plans::Service::New(store, tasks->get(), cfg.TenantUID, scope);
  if (!planService) fail("configure backup plans", planService.error());

  scheduler::Options schedulerOptions;
  schedulerOptions.Interval = knobs.SchedulerInterval;
  auto planScheduler = scheduler::Service::New(planService->get(), schedulerOptions);
  if (!planScheduler) fail("configure backup plans", planScheduler.error());
  (*planScheduler)->Start(core::Background());

  operations::Service opsForWeb = *ops;
  httpapi::ServerConfig web;
  web.auth = signIn->get();
  web.catalog = &catalogService;
  web.backups = engine->get();
  web.plans = planService->get();
  web.queue = tasks->get();
  web.snapshots = &*library;
  web.operations = &opsForWeb;
  web.tenantScope = scope.get();
  web.tenantUID = cfg.TenantUID;
  web.staticRoot = source::CleanPath(cfg.WebRoot);
  httpapi::Server http(web);

  const std::string address = ":" + std::to_string(knobs.Port);
  core::log::Info("starting backup V1 server", {core::log::Field("address", address)});
  auto bound = http.Bind("0.0.0.0", knobs.Port);
  if (!bound) fail("server stopped", bound.error());
  // The port is this process's: no other one of the service serves the
  // tenant, and nothing has been asked of this one yet. So every export and
  // verification found under way was cut short by a process that died, and
  // is removed. That may take a while (a killed export of many files), and
  // a platform restarts a service whose health check goes unanswered: the
  // removal runs beside the serving, and the exports and full verifications
  // asked meanwhile wait for it. (The queue's worker waits for the first
  // sign-in; it cleans after the jobs on its own.)
  library->RemoveStaleWorkInBackground([](const core::Error& stale) {
    if (stale) core::log::Warn("remove stale exports and verifications", {core::log::Field("error", stale.Text())});
  });
  core::Error err = http.Serve();
  if (!err) err = core::New("server closed");
  fail("server stopped", err);
}
