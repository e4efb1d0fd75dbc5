// Sign-in with OpenID Connect (authorization code flow with PKCE and a
// nonce) against the platform's identity provider, and the sessions that a
// completed sign-in leaves behind. Pending sign-ins and sessions live in the
// control database; the manager itself is read-only after New.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/signin.h"

namespace persistence {
class Store;
}

namespace auth {

// The session and the gateway identity header disagree.
inline const core::Error ErrIdentityMismatch = core::Sentinel("identity mismatch");
// The request carries no valid session.
inline const core::Error ErrSessionRequired = core::Sentinel("session required");

inline constexpr std::string_view kSessionCookie = "vorrel_backup_session";
// Ties a pending sign-in to the browser that started it, so that a callback
// address sent to somebody else cannot sign them in.
inline constexpr std::string_view kLoginCookie = "vorrel_backup_login";
inline constexpr std::string_view kGatewayHeader = "X-ZR-User-ID";

struct Config {
  std::string TransactionScope;  // tenant key of pending sign-ins
  std::string TenantUID;         // the key when TransactionScope is empty
  std::string ClientID;
  std::string ClientSecret;
  std::string IssuerURL;    // discovery starts here
  std::string AuthURL;      // replaces the discovered authorization endpoint
  std::string TokenURL;     // replaces the discovered token endpoint
  std::string UserInfoURL;  // replaces the provider's userinfo request
  std::chrono::nanoseconds SessionTTL{0};  // 8 hours when not positive
};

// How calls to the provider are bounded; tests shorten them.
struct ProviderLimits {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds callTimeout{15000};
  std::size_t maxAnswerBytes = 1 << 20;
  // An ID token naming an unknown key reloads the key set at most this often.
  std::chrono::milliseconds keyRefreshInterval{60000};
};

// What the manager reads of a request.
struct RequestIdentity {
  // The value of the first cookie "vorrel_backup_session"; absent when the
  // request has none.
  std::optional<std::string> sessionToken;
  // The "X-ZR-User-ID" header exactly as received; empty when absent.
  std::string gatewayUID;
};

// The result of a completed sign-in.
struct Completed {
  domain::Session session;
  std::string token;
  std::string returnTo;
};

struct provider;

// Safe for concurrent use by many threads after New.
class Manager {
 public:
  // Discovers the provider at IssuerURL. store must outlive the manager.
  static core::Result<std::unique_ptr<Manager>> New(core::Context ctx, persistence::Store* store, Config config,
                                                   ProviderLimits limits = ProviderLimits(),
                                                   core::Clock clock = core::SystemClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores a pending sign-in bound to the browser value (the login cookie's
  // value) and returns the provider's authorization URL.
  core::Result<std::string> startLogin(core::Context ctx, const std::string& redirectURI,
                                       const std::string& returnTo, const std::string& browserBinding) const;
  // Takes the pending sign-in of state (which only the browser holding the
  // same binding can) and signs in with the code.
  core::Result<Completed> CompleteLogin(core::Context ctx, std::string_view gatewayUID, const std::string& state,
                                        const std::string& code, const std::string& browserBinding) const;
  // The request's valid session; ErrSessionRequired, ErrIdentityMismatch
  // (after deleting the session) or a store error.
  core::Result<domain::Session> Session(core::Context ctx, const RequestIdentity& request) const;
  // Deletes the stored session of the request's cookie, if any; failures
  // are ignored.
  void Logout(core::Context ctx, const RequestIdentity& request) const;
  // The unexpired sessions, latest expiry first, at most limit, by the
  // digest of their token (TokenDigest of SessionDigest).
  core::Result<std::vector<domain::SessionKey>> LiveSessions(core::Context ctx, size_t limit) const;

 private:
  Manager() = default;

  persistence::Store* store_ = nullptr;
  Config config_;
  std::string scope_;
  core::Clock clock_;
  std::unique_ptr<provider> provider_;
};

// The digest by which a session token is stored and known.
std::string SessionDigest(std::string_view token);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
core::Result<std::string> randomValue();
// value when it is a local path fit for a redirect, "/" otherwise.
std::string safeReturnTo(std::string_view value);

// Set-Cookie values of the session cookie and of its removal.
std::string SessionCookie(std::string_view token, core::Time expiresAt, core::Time now);
std::string ClearSessionCookie();
// Set-Cookie values of the login binding cookie (10 minutes, sent only to the
// callback) and of its removal.
std::string LoginCookie(std::string_view value);
std::string ClearLoginCookie();
// The value of the first cookie named name in the Cookie header values.
std::optional<std::string> CookieValue(const std::vector<std::string>& cookieHeaders, std::string_view name);

// Form-URL encoding of one value (blank as "+"): for the token request and
// for addresses put into a query, such as a login page's return address.
std::string formEncode(std::string_view value);
// True when every "%" of text starts an escape of two hexadecimal digits:
// the check of a form-encoded text and of a return address's path.
bool wellFormedEscapes(std::string_view text);

}  // namespace auth
