// The body of one sync and the probe of one instance.
#include <cerrno>
#include <exception>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "catalog/queues.h"
#include "catalog/service.h"
#include "persistence/store.h"
#include "probe/plan.h"

namespace catalog {
namespace {

// The unit handed to a probe worker.
struct task {
  platform::Application app;
  bool ambiguous = false;
};

Classification classified(std::string_view status, std::string_view code) {
  return Classification{std::string(status), std::string(code)};
}

// Runs fn when the scope ends, on every way out.
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

// The fields of an instance that come from the platform's entry alone.
domain::ApplicationInstance instanceOf(const std::string& tenant, const platform::Application& app) {
  domain::ApplicationInstance inst;
  inst.TenantUID = tenant;
  inst.AppID = app.AppID;
  inst.Name = app.Name;
  inst.Version = app.Version;
  inst.Icon = app.Icon;
  inst.DeployID = app.DeployID;
  inst.MultiInstance = app.MultiInstance;
  return inst;
}

// A provider is not ours: whatever it throws is a failed list.
core::Result<std::vector<platform::Application>> listSafely(platform::Catalog& provider, core::Context ctx,
                                                            const std::string& tenant, const std::string& ownAppID) {
  try {
    return provider.List(std::move(ctx), tenant, ownAppID);
  } catch (const std::exception& e) {
    return core::New(std::string("list applications: ") + e.what());
  } catch (...) {
    return core::New("list applications: unknown exception");
  }
}

}  // namespace

Classification classifySourceError(const core::Error& err) {
  const source::Error* coded = core::As<source::Error>(err);
  if (coded == nullptr) return classified(kCodeProbeFailed, kCodeProbeFailed);
  const std::string& code = coded->Code;
  // The platform does not show this service the data at all: no backup can
  // work, whatever the instance holds.
  if (code == source::kCodePermissionDenied || code == source::kCodeProjectionNotVisible ||
      code == source::kCodeProjectionUnavailable || code == source::kCodeNotReady) {
    return classified(domain::kCapabilitySystemUnsupported, code);
  }
  return classified(code, code);
}

Classification classifyProbeError(const core::Error& err) {
  if (core::Is(err, ::probe::ErrEntryLimitExceeded)) {
    return classified(domain::kCapabilitySystemUnsupported, kCodeEntryLimitExceeded);
  }
  if (core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) {
    return classified(kCodeProbeFailed, kCodeProbeTimeout);
  }
  const int number = core::ErrnoOf(err);
  if (number == EACCES || number == EPERM) {
    return classified(domain::kCapabilitySystemUnsupported, source::kCodePermissionDenied);
  }
  // A missing path, or any other failed operation on a file.
  if (core::As<core::SysError>(err) != nullptr) {
    return classified(domain::kCapabilitySystemUnsupported, source::kCodeProjectionUnavailable);
  }
  return classified(kCodeProbeFailed, kCodeProbeFailed);
}

domain::ApplicationInstance Service::probe(core::Context ctx, bool ambiguous, const platform::Application& app) const {
  domain::ApplicationInstance inst = instanceOf(tenantUID_, app);
  auto record = [&](const Classification& c) {
    inst.CapabilityStatus = c.CapabilityStatus;
    inst.ProbeErrorCode = c.ProbeErrorCode;
    return inst;
  };

  // Which of several instances owns the application's one data directory
  // cannot be told, so none of them is read.
  if (ambiguous) return record(classified(kCodeSourceMappingAmbiguous, kCodeSourceMappingAmbiguous));

  source::SourceRequest req;
  req.TenantUID = tenantUID_;
  req.AppID = app.AppID;
  req.DeployID = app.DeployID;
  req.OwnerUID = app.OwnerUID;
  req.AllowSharedApps = allowSharedApps_;
  req.SkipOwnerCheck = false;
  auto resolved = resolver_.Resolve(req);
  if (!resolved) return record(classifySourceError(resolved.error()));
  inst.ReadOnlyMode = resolved->ReadOnlyMode;

  auto plan = ::probe::BuildPlan(ctx, resolved->DataDir, app.MultiInstance);
  if (!plan) return record(classifyProbeError(plan.error()));
  inst.CapabilityStatus = plan->Status;
  inst.TotalBytes = plan->TotalBytes;
  inst.FileCount = plan->FileCount;
  inst.SQLiteCount = plan->SQLiteCount;
  inst.SkippedCount = plan->SkippedCount;
  inst.DatabaseFindings = std::move(plan->Findings);
  inst.LastProbedAt = clock_();
  return inst;
}

void Service::run(core::Context ctx) const {
  const std::string& tenant = tenantUID_;
  auto listed = listSafely(*provider_, ctx, tenant, backupAppID_);
  if (!listed) {
    // The stored instances stay as they were.
    (void)store_->FinishSync(ctx, tenant, std::string(domain::kSyncFailed), std::string(kCodeCatalogUnavailable),
                             clock_());
    return;
  }
  const std::vector<platform::Application>& apps = *listed;

  // Entries that are not eligible are dropped here and end up inactive.
  std::vector<const platform::Application*> eligible;
  std::map<std::string, int> perApp;
  for (const auto& app : apps) {
    if (app.OwnerUID.empty() || app.DeployID.empty() || app.AppID.empty() || app.AppID == backupAppID_) continue;
    eligible.push_back(&app);
    ++perApp[app.AppID];
  }

  std::vector<domain::ApplicationInstance> instances;
  {
    handoffQueue<task> tasks;
    resultQueue<domain::ApplicationInstance> results;
    std::latch workersDone(workers_);
    std::vector<std::jthread> threads;
    // Declared after the threads, so it runs first: should anything below
    // throw, every thread is released before it is joined.
    atExit release{[&] {
      tasks.Close();
      results.Close();
    }};

    auto worker = [&] {
      atExit signal{[&] { workersDone.count_down(); }};
      while (std::optional<task> t = tasks.Receive()) {
        domain::ApplicationInstance inst;
        try {
          inst = probe(ctx, t->ambiguous, t->app);
        } catch (...) {
          // One instance's failure never fails the sync.
          inst = instanceOf(tenant, t->app);
          inst.CapabilityStatus = inst.ProbeErrorCode = std::string(kCodeProbeFailed);
        }
        results.Push(std::move(inst));
      }
    };
    threads.reserve(workers_ + 1);
    for (int i = 0; i < workers_; ++i) {
      try {
        threads.emplace_back(worker);
      } catch (...) {
        // The feeder never waits for workers that do not exist.
        workersDone.count_down(workers_ - i);
        throw;
      }
    }
    threads.emplace_back([&] {
      for (const platform::Application* app : eligible) {
        if (!tasks.Send(task{*app, perApp.at(app->AppID) > 1})) break;
      }
      tasks.Close();
      workersDone.wait();
      results.Close();
    });

    while (std::optional<domain::ApplicationInstance> inst = results.Pop()) instances.push_back(std::move(*inst));
  }

  core::Error replaced = store_->ReplaceInstances(ctx, tenant, instances, clock_());
  if (replaced) {
    // The previous instances remain.
    (void)store_->FinishSync(ctx, tenant, std::string(domain::kSyncFailed), std::string(kCodeDatabaseWriteFailed),
                             clock_());
    return;
  }
  (void)store_->FinishSync(ctx, tenant, std::string(domain::kSyncSucceeded), std::string(), clock_());
}

}  // namespace catalog
