// The one thing the operations service needs from the platform: a way to
// send a user a notification. Declared here, apart from the service, so that
// the platform adapter can implement it without depending on the service.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "domain/operations.h"

namespace operations {

// Sends one notification to a platform user. Implementations may be called
// from several threads at once and may block (a network call under ctx).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual core::Error Notify(core::Context ctx, const std::string& receiver,
                             const domain::Notification& notification) = 0;
};

}  // namespace operations
