// The calls to the OpenID provider and the ID-token verifier. Internal to the
// package.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "core/context.h"
#include "core/result.h"
#include "core/time.h"

namespace auth {

// One answer of the provider, read whole (up to the size cap).
struct httpAnswer {
  long status = 0;
  std::string body;
};

// Bounded HTTP calls: connect and whole-call time-outs, the context's
// deadline and cancellation, a size cap, no redirects, http and https only.
class httpClient {
 public:
  explicit httpClient(ProviderLimits limits) : limits_(limits) {}
  core::Result<httpAnswer> Get(const core::Context& ctx, const std::string& url,
                               const std::vector<std::string>& headers) const;
  core::Result<httpAnswer> PostForm(const core::Context& ctx, const std::string& url,
                                    const std::vector<std::string>& headers, const std::string& form) const;
  const ProviderLimits& limits() const { return limits_; }

 private:
  core::Result<httpAnswer> call(const core::Context& ctx, const std::string& url,
                                const std::vector<std::string>& headers, const std::string* form) const;
  ProviderLimits limits_;
};


// The algorithms an ID token may be signed with: asymmetric ones only.
bool asymmetricAlgorithm(std::string_view alg);

// The provider found by discovery, with its key set loaded on demand.
struct provider {
  provider(httpClient client, core::Clock clock) : http(std::move(client)), clock(std::move(clock)) {}

  httpClient http;
  core::Clock clock;
  std::string issuer;
  std::string authURL;
  std::string tokenURL;
  std::string userInfoURL;
  std::string jwksURL;
  // The asymmetric algorithms the provider signs ID tokens with (RS256 when
  // it names none).
  std::vector<std::string> algorithms;

  // Checks signature, algorithm, issuer, audience and expiry; returns the
  // claims.
  core::Result<nlohmann::json> Verify(const core::Context& ctx, const std::string& rawToken,
                                      const std::string& clientID);

 private:
  struct key;
  core::Error loadKeys(const core::Context& ctx);

  std::mutex mu_;
  std::vector<std::shared_ptr<key>> keys_;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;
};

// Discovery at issuer: the configuration document must name the same issuer.
core::Result<std::unique_ptr<provider>> discover(const core::Context& ctx, const std::string& issuer,
                                                 httpClient client, core::Clock clock);

}  // namespace auth
