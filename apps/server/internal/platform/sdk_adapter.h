// Catalog and notifier through the platform's API gateway.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "domain/operations.h"
#include "operations/notifier.h"
#include "platform/catalog.h"
#include "sdk/gateway.h"

namespace platform {

// Lists the tenant's installed applications through the package manager.
// Each call opens and closes its own gateway connection.
class SDKCatalog : public Catalog {
 public:
  core::Result<std::vector<Application>> List(core::Context ctx, const std::string& tenantUID,
                                              const std::string& ownAppID) override;

  // Covers the connection and the call.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  sdk::GatewayConfig Gateway;
};

// Sends notifications as platform messages. Each call opens and closes its
// own gateway connection; nothing is retried.
class SDKNotifier : public operations::Notifier {
 public:
  core::Error Notify(core::Context ctx, const std::string& receiver,
                     const domain::Notification& notification) override;

  std::chrono::nanoseconds Timeout = std::chrono::seconds(8);
  sdk::GatewayConfig Gateway;
};

}  // namespace platform
