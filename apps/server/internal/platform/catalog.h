// The platform adapter's view of installed applications.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace platform {

// One installed application instance as the platform reports it.
struct Application {
  std::string AppID;
  std::string Name;
  std::string Version;
  std::string Icon;
  std::string DeployID;
  std::string OwnerUID;
  bool MultiInstance = false;
};

// The source of the tenant's installed applications. Implementations hold no
// shared state; List may be called from any thread.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual core::Result<std::vector<Application>> List(core::Context ctx, const std::string& tenantUID,
                                                      const std::string& ownAppID) = 0;
};

// The application list read from a JSON file instead of the platform, for
// development: an object with "applications" or a bare array.
class FixtureCatalog : public Catalog {
 public:
  explicit FixtureCatalog(std::string path) : Path(std::move(path)) {}
  core::Result<std::vector<Application>> List(core::Context ctx, const std::string& tenantUID,
                                              const std::string& ownAppID) override;

  std::string Path;
};

// Decodes a fixture file's text (both shapes), before any filtering.
core::Result<std::vector<Application>> decodeFixtureCatalog(const std::string& text);

// A display name made from an application id: "cloud.vorrel.app.photo-album"
// gives "Photo album".
std::string fallbackApplicationName(const std::string& appID);

// The platform's icon address for an application, derived from the issuer
// address in OIDC_ISSUER_URI (read at every call); empty when there is none.
std::string platformIconURL(const std::string& appID);
// The same from a given issuer address.
std::string iconURLFromIssuer(const std::string& issuer, const std::string& appID);

// Escapes text as one URL path segment.
std::string escapePathSegment(const std::string& text);

}  // namespace platform
