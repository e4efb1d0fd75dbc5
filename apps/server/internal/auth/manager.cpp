/*
 * Carries an OpenID Connect sign-in from the redirect to the provider through to a stored session,
 * and checks later requests against that session. Manager::New discovers the provider and settles
 * endpoints and defaults. startLogin stores the nonce, verifier and return path under a key built
 * from the state and the browser binding; CompleteLogin takes that record out again, exchanges the
 * code, checks the ID token and userinfo, and stores the session. The two halves meet only through
 * that record and the values the browser brings back. The cookie functions just build or parse
 * header text, so the caller has to move the values.
 */
#include "auth/manager.h"

#include <openssl/evp.h>

#include <map>

#include <nlohmann/json.hpp>

#include "auth/oidc.h"
#include "core/encoding.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "tenant/scope.h"

namespace auth {

namespace {

// Used for both the stored record's expiry and the login cookie's Max-Age, so the two run out
// together.
constexpr auto kLoginTTL = std::chrono::minutes(10);
// An upper bound: CompleteLogin shortens the session when the ID token expires earlier.
constexpr auto kDefaultSessionTTL = std::chrono::hours(8);

// The store keeps only a digest of this text, so a pending sign-in can be
// found only by a callback that carries both its state and the binding
// cookie of the browser that started it.
std::string transactionKey(const std::string& state, const std::string& browserBinding) {
  // With an empty binding the key is the state followed by a bare dot. startLogin refuses an empty
  // binding, so it stores no key of that shape.
  return state + "." + browserBinding;
}

// Reads the userinfo members; others are ignored, a member of the wrong type
// fails.
struct userInfo {
  std::string Subject, UID, Name, Email;
  std::vector<std::string> Groups;
};

// An absent or null member leaves its field empty and is not an error here; CompleteLogin decides
// which fields it cannot do without.
core::Result<userInfo> decodeUserInfo(const std::string& body) {
  // With exceptions switched off, broken JSON yields a discarded value. That is not an object
  // either, so the next check covers both broken text and valid JSON such as a list.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return core::New("malformed JSON object");
  userInfo info;
  std::pair<const char*, std::string*> texts[] = {
      {"sub", &info.Subject}, {"preferred_username", &info.UID}, {"name", &info.Name}, {"email", &info.Email}};
  for (auto& [name, field] : texts) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return core::New(std::string("member \"") + name + "\" is not a text");
    *field = it->get<std::string>();
  }
  if (auto it = doc.find("groups"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return core::New("member \"groups\" is not a list");
    for (const auto& g : *it) {
      if (!g.is_string()) return core::New("member \"groups\" holds a value that is not a text");
      info.Groups.push_back(g.get<std::string>());
    }
  }
  return info;
}

// Standard Base64 with padding, as HTTP Basic credentials are written.
std::string base64(std::string_view bytes) {
  // Four characters for every started group of three bytes: 10 bytes give 4 * (12 / 3) = 16.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock writes a NUL after the encoded text. It lands on the string's own terminator,
  // so the buffer needs no extra byte, and the returned count leaves it out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// After a successful parseTokenAnswer accessToken is not empty, while idToken may be;
// CompleteLogin refuses that case.
struct tokenAnswer {
  std::string accessToken;
  std::string idToken;
};

// Defined here because the header only forward-declares provider, and unique_ptr needs the
// complete type to delete it.
Manager::~Manager() = default;

// Checks its arguments before contacting the provider and builds the manager only after discovery
// has succeeded, so a caller gets either a complete manager or an error.
core::Result<std::unique_ptr<Manager>> Manager::New(core::Context ctx, persistence::Store* store, Config config,
                                                    ProviderLimits limits, core::Clock clock) {
  if (!store) return core::New("control store is required");
  std::string scope = !config.TransactionScope.empty() ? config.TransactionScope : config.TenantUID;
  if (scope.empty() || config.ClientID.empty() || config.ClientSecret.empty() || config.IssuerURL.empty()) {
    return core::New("OIDC configuration is incomplete");
  }
  if (config.SessionTTL <= std::chrono::nanoseconds(0)) config.SessionTTL = kDefaultSessionTTL;
  auto p = discover(ctx, config.IssuerURL, httpClient(limits), clock);
  if (!p) return core::Wrap("discover OIDC provider", p.error());
  std::unique_ptr<Manager> m(new Manager());
  m->store_ = store;
  m->scope_ = scope;
  m->clock_ = clock;
  m->provider_ = std::move(*p);
  // The overrides are applied after discovery, so the provider must be reachable even when both
  // endpoints are configured. UserInfoURL is not copied here; CompleteLogin chooses it on each
  // call.
  if (!config.AuthURL.empty()) m->provider_->authURL = config.AuthURL;
  if (!config.TokenURL.empty()) m->provider_->tokenURL = config.TokenURL;
  // Moved last, because the lines above still read config.
  m->config_ = std::move(config);
  return m;
}

// Supplies state, nonce, PKCE verifier and session token. Do not shorten it: 43 characters is the
// least a PKCE verifier may have.
core::Result<std::string> randomValue() {
  auto bytes = core::RandomBytes(32);
  if (!bytes) return bytes.error();
  return core::Base64URLEncode(*bytes);
}

std::string safeReturnTo(std::string_view value) {
  if (value.empty() || value[0] != '/') return "/";
  // Browsers drop tabs and newlines from an address and read "\" as "/", so
  // "/\t/evil.example" or "/\evil.example" would leave the site. No control
  // byte and no backslash is taken at all.
  for (unsigned char c : value) {
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
    // would be negative and count as control bytes.
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  // "//host/x" names another host without a scheme. Only the second character matters here, so
  // "/a//b" is kept.
  if (value.size() > 1 && value[1] == '/') return "/";
  // A URL reference without a scheme: the path part has only valid escapes.
  if (!wellFormedEscapes(value.substr(0, value.find_first_of("?#")))) return "/";
  // Returned exactly as received. Escapes after "?" or "#" are not checked: "/a?x=%zz" is kept
  // because only "/a" is examined, while "/%zz" gives "/".
  return std::string(value);
}

// The record is stored before the address is built, so a returned address has a pending sign-in
// behind it.
core::Result<std::string> Manager::startLogin(core::Context ctx, const std::string& redirectURI,
                                              const std::string& returnTo, const std::string& browserBinding) const {
  auto state = randomValue();
  if (!state) return state.error();
  auto nonce = randomValue();
  if (!nonce) return nonce.error();
  auto verifier = randomValue();
  if (!verifier) return verifier.error();
  // An empty binding would store a key that a callback without the cookie could also compute.
  if (browserBinding.empty()) return core::New("browser binding is required");

  core::Time now = clock_();
  domain::LoginTransaction tx;
  tx.TenantUID = scope_;
  tx.Nonce = *nonce;
  // The browser sees only the SHA-256 challenge made from this. The verifier itself is sent in the
  // token request, where the provider can compare the two.
  tx.Verifier = *verifier;
  // Reduced to a local path before it is stored, which is why CompleteLogin can hand it back
  // without another check.
  tx.ReturnTo = safeReturnTo(returnTo);
  // Kept because the token request must repeat the redirect address of the authorization request.
  tx.RedirectURI = redirectURI;
  tx.ExpiresAt = now.Add(kLoginTTL);
  // The expired pending sign-ins go in the same transaction that stores
  // this one: one commit and one sync to disk, also when the purge deletes.
  if (core::Error err = store_->PurgeAndCreateLoginTransaction(ctx, transactionKey(*state, browserBinding), tx, now)) {
    return err;
  }

  // Ordered by name, as a form encoder writes them.
  std::map<std::string, std::string> params{
      {"client_id", config_.ClientID},
      {"code_challenge", core::Base64URLEncode(core::SHA256(*verifier))},
      {"code_challenge_method", "S256"},
      {"nonce", *nonce},
      {"redirect_uri", redirectURI},
      {"response_type", "code"},
      {"scope", "openid profile email groups"},
      {"state", *state},
  };
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += formEncode(k) + "=" + formEncode(v);
  }
  const std::string& endpoint = provider_->authURL;
  // A configured or discovered endpoint may already have a query; one ending in "?p=1" is
  // continued with "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;
}

namespace {

// Fails on a status outside 200 to 299, which includes redirects, and on a missing access token;
// exchange answers such a failure of the Basic attempt with the form attempt. A missing id_token
// is left to the caller, so it does not cause a second request.
core::Result<tokenAnswer> parseTokenAnswer(const httpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) {
    return core::New("token endpoint answered status " + std::to_string(answer.status));
  }
  nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (!doc.is_object()) return core::New("malformed token answer");
  tokenAnswer t;
  if (auto it = doc.find("access_token"); it != doc.end() && it->is_string()) t.accessToken = it->get<std::string>();
  if (t.accessToken.empty()) return core::New("server response missing access_token");
  if (auto it = doc.find("id_token"); it != doc.end() && it->is_string()) t.idToken = it->get<std::string>();
  return t;
}

}  // namespace

// The order of the checks matters. An empty code or gateway is refused before the pending record
// is taken, so that sign-in can still be completed. Once the record is consumed, any later failure
// means starting again from startLogin.
core::Result<Completed> Manager::CompleteLogin(core::Context ctx, std::string_view gatewayUID,
                                               const std::string& state, const std::string& code,
                                               const std::string& browserBinding) const {
  if (code.empty()) return core::New("authorization code is required");
  // The trimmed id is what the session stores, whereas Session compares the header as received. "
  // gw-1 " can therefore sign in, but is a mismatch on a later request.
  std::string gateway(tenant::TrimSpace(gatewayUID));
  if (gateway.empty()) return core::New("Vorrel gateway identity is required");

  // A callback without the binding cookie finds nothing: the key it
  // computes is not the stored one.
  auto tx = store_->ConsumeLoginTransaction(ctx, transactionKey(state, browserBinding), scope_, clock_());
  if (!tx) return tx.error();

  // The code exchange: HTTP Basic first (each part form-encoded), then once
  // more with the credentials as form parameters.
  std::string form = "grant_type=authorization_code&code=" + formEncode(code) +
                     "&redirect_uri=" + formEncode(tx->RedirectURI) + "&code_verifier=" + formEncode(tx->Verifier);
  // Encoding each part first keeps the separator unambiguous: a secret "a:b" becomes "a%3Ab", so
  // the only bare colon is the one added here.
  std::string basic = base64(formEncode(config_.ClientID) + ":" + formEncode(config_.ClientSecret));
  const std::vector<std::string> accept{"Accept: application/json"};
  auto exchange = [&]() -> core::Result<tokenAnswer> {
    std::vector<std::string> headers = accept;
    headers.push_back("Authorization: Basic " + basic);
    auto first = provider_->http.PostForm(ctx, provider_->tokenURL, headers, form);
    // A transport failure, a refused status and an unusable body all fall through to the form
    // attempt. The first error is dropped, and the caller sees the second one's.
    if (first) {
      auto parsed = parseTokenAnswer(*first);
      if (parsed) return parsed;
    }
    auto second = provider_->http.PostForm(ctx, provider_->tokenURL, accept,
                                           form + "&client_id=" + formEncode(config_.ClientID) +
                                               "&client_secret=" + formEncode(config_.ClientSecret));
    if (!second) return second.error();
    return parseTokenAnswer(*second);
  };
  auto token = exchange();
  if (!token) return core::Wrap("exchange OIDC authorization code", token.error());
  if (token->idToken.empty()) return core::New("OIDC provider omitted id_token");

  // No claim is read before Verify succeeds. The nonce comparison further down then ties the token
  // to this particular sign-in.
  auto claims = provider_->Verify(ctx, token->idToken, config_.ClientID);
  if (!claims) return core::Wrap("verify OIDC id_token", claims.error());
  // An absent or null claim reads as empty text. A token without a nonce thus fails the comparison
  // with the stored one, and one without a subject fails the check after it.
  auto claimText = [&](const char* name) -> core::Result<std::string> {
    auto it = claims->find(name);
    if (it == claims->end() || it->is_null()) return std::string();
    if (!it->is_string()) return core::New(std::string("decode ID token claim \"") + name + "\": not a text");
    return it->get<std::string>();
  };
  auto nonce = claimText("nonce");
  if (!nonce) return nonce.error();
  auto idSubject = claimText("sub");
  if (!idSubject) return idSubject.error();
  if (*nonce != tx->Nonce) return core::New("OIDC nonce mismatch");
  if (idSubject->empty()) return core::New("OIDC id_token has no subject");

  // userinfo.
  std::string userInfoURL = !config_.UserInfoURL.empty() ? config_.UserInfoURL : provider_->userInfoURL;
  // Userinfo is required, because the UID is taken from its preferred_username and has no fallback
  // in the ID token.
  if (userInfoURL.empty()) return core::New("load OIDC userinfo: provider has no userinfo endpoint");
  auto answer = provider_->http.Get(ctx, userInfoURL, {"Accept: application/json", "Authorization: Bearer " + token->accessToken});
  if (!answer) return core::Wrap("load OIDC userinfo", answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return core::New("load OIDC userinfo: status " + std::to_string(answer->status));
  }
  auto info = decodeUserInfo(answer->body);
  if (!info) return core::Wrap("decode OIDC userinfo", info.error());
  // The userinfo answer must be about the user of the ID token.
  if (!info->Subject.empty() && info->Subject != *idSubject) {
    return core::New("OIDC userinfo subject does not match the id_token");
  }

  // Whichever side is chosen, the value equals the ID token's subject, since a differing one was
  // refused above.
  std::string subject = !info->Subject.empty() ? info->Subject : *idSubject;
  if (subject.empty() || info->UID.empty()) return core::New("OIDC userinfo is incomplete");
  domain::Role role(domain::kRoleNormal);
  for (const auto& g : info->Groups) {
    // The comparison is exact, so "admin" leaves the role at normal.
    if (g == domain::kRoleAdmin) role = domain::kRoleAdmin;
  }

  core::Time now = clock_();
  core::Time expires = now.Add(config_.SessionTTL);
  // The earlier end wins: with the default of 8 hours and a token that expires in one hour, the
  // session lasts one hour. An absent or non-numeric exp leaves the configured lifetime.
  if (auto exp = claims->find("exp"); exp != claims->end() && exp->is_number()) {
    core::Time tokenExpiry = core::Time::Unix(static_cast<int64_t>(exp->get<double>()));
    if (tokenExpiry < expires) expires = tokenExpiry;
  }
  auto sessionToken = randomValue();
  if (!sessionToken) return sessionToken.error();

  domain::Session s;
  s.Subject = subject;
  s.UID = info->UID;
  s.GatewayUID = gateway;
  s.Name = info->Name;
  s.Email = info->Email;
  s.Groups = info->Groups;
  s.Role = role;
  s.TenantUID = gateway;
  s.CreatedAt = now;
  s.ExpiresAt = expires;
  // The token is handed out only after the session has been stored.
  if (core::Error err = store_->CreateSession(ctx, *sessionToken, s)) return err;
  return Completed{std::move(s), std::move(*sessionToken), tx->ReturnTo};
}

core::Result<domain::Session> Manager::Session(core::Context ctx, const RequestIdentity& request) const {
  if (!request.sessionToken || request.sessionToken->empty()) return ErrSessionRequired;
  auto s = store_->Session(ctx, *request.sessionToken, clock_());
  if (!s) {
    // Only "not found" becomes ErrSessionRequired. Other store errors pass through, so a database
    // failure does not look like a signed-out user.
    if (core::Is(s.error(), persistence::ErrRecordNotFound)) return ErrSessionRequired;
    return s.error();
  }
  // An empty id on either side counts as a mismatch, so two empty values do not match each other.
  // The deletion's result is ignored and the caller gets ErrIdentityMismatch either way.
  if (request.gatewayUID.empty() || s->GatewayUID.empty() || request.gatewayUID != s->GatewayUID) {
    (void)store_->DeleteSession(ctx, *request.sessionToken);
    return ErrIdentityMismatch;
  }
  return s;
}

// The gateway id is not compared here; the session token alone decides what is deleted.
void Manager::Logout(core::Context ctx, const RequestIdentity& request) const {
  if (request.sessionToken) (void)store_->DeleteSession(ctx, *request.sessionToken);
}

core::Result<std::vector<domain::SessionKey>> Manager::LiveSessions(core::Context ctx, size_t limit) const {
  return store_->LiveSessions(ctx, clock_(), limit);
}

std::string SessionDigest(std::string_view token) { return core::SHA256Hex(token); }

// The token is inserted unescaped, so it must hold no ";" or control characters; values from
// randomValue meet that. Fractions of a second are cut off, and an expiry in the past gives
// Max-Age=0, which makes the browser drop the cookie.
std::string SessionCookie(std::string_view token, core::Time expiresAt, core::Time now) {
  int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(expiresAt.Sub(now)).count();
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; Path=/; Expires=" + core::FormatHTTPDate(expiresAt.UnixSeconds()) +
         "; Max-Age=" + std::to_string(maxAge > 0 ? maxAge : 0) + "; HttpOnly; Secure; SameSite=Lax";
}

// The path must equal the one in SessionCookie, or the browser would keep the original cookie.
std::string ClearSessionCookie() {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
}

// SameSite=Lax is needed because the callback is a top-level navigation coming from the provider's
// site, where Strict would hold the cookie back. Max-Age comes to 600 seconds.
std::string LoginCookie(std::string_view value) {
  return std::string(kLoginCookie) + "=" + std::string(value) + "; Path=/auth/oidc/callback; Max-Age=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLoginTTL).count()) +
         "; HttpOnly; Secure; SameSite=Lax";
}

std::string ClearLoginCookie() {
  return std::string(kLoginCookie) + "=; Path=/auth/oidc/callback; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
}

// Goes through the header values in order and returns the first match. For "a=1; b=2" and the name
// "b", the first part does not match, the rest " b=2" is trimmed, and the result is "2". A cookie
// with an empty value gives empty text, not nullopt.
std::optional<std::string> CookieValue(const std::vector<std::string>& cookieHeaders, std::string_view name) {
  for (const std::string& header : cookieHeaders) {
    std::string_view rest(header);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = tenant::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (tenant::TrimSpace(part.substr(0, eq)) != name) continue;
      // Only the first "=" separates name and value, so a value may itself contain "=".
      std::string_view value = part.substr(eq + 1);
      // Removes one surrounding pair of quotes. The length check keeps a lone quote from being
      // taken as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace auth
