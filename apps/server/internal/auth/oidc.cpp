/*
 * Talks to an OpenID provider over HTTP and checks the ID tokens it issues. discover fetches the
 * configuration document and fills a provider with its endpoints and accepted algorithms; the key
 * set is not fetched until the first Verify needs it. Get and PostForm both go through
 * httpClient::call, which runs one libcurl transfer with limits on time and size. Verify picks
 * keys that fit the token, checks the signature, then the claims. The loaded keys and their load
 * time are shared between calls and guarded by mu_.
 */
#include "auth/oidc.h"

#include <curl/curl.h>

#include <cjose/jwk.h>
#include <cjose/jws.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "core/encoding.h"

namespace auth {

namespace {

// curl_global_init is not thread-safe; run it once before any handle.
void curlInitOnce() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the lambda has returned.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// State that one transfer shares with its callbacks: onData fills body and sets tooLarge,
// onProgress reads ctx. It has to outlive curl_easy_perform, because libcurl holds a plain pointer
// to it.
struct transfer {
  std::string body;
  std::size_t cap = 0;
  bool tooLarge = false;
  const core::Context* ctx = nullptr;
};

// Takes a chunk whole or not at all. With cap 10 and 8 bytes held, a chunk of 2 still fits and a
// chunk of 3 is refused. Returning a number other than len is what tells libcurl to stop.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

// A non-zero return makes libcurl abort, so a cancelled context also ends a transfer that is
// receiving nothing.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Frees both on every return from call. The header list must live until the transfer is over,
// since libcurl keeps the pointer and does not copy the strings.
struct curlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~curlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// Form encoding byte by byte: "a b/c~" becomes "a+b%2Fc~". Bytes are read as unsigned char so that
// 0xC3 splits into 12 and 3, giving "%C3"; a negative char would index outside hex.
std::string formEncode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// True when each '%' is followed by two hex digits; nothing is decoded. "%2F" passes, "%zz" fails,
// and so does "%2", where i + 2 equals the size. The size test comes first so that no digit is
// read past the end.
bool wellFormedEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

// The match is exact and case-sensitive, so "rs256" is refused. discover filters the provider's
// list with it and Verify tests the token header with it.
bool asymmetricAlgorithm(std::string_view alg) {
  static const char* const kAllowed[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return alg == a; });
}

core::Result<httpAnswer> httpClient::Get(const core::Context& ctx, const std::string& url,
                                         const std::vector<std::string>& headers) const {
  return call(ctx, url, headers, nullptr);
}

core::Result<httpAnswer> httpClient::PostForm(const core::Context& ctx, const std::string& url,
                                              const std::vector<std::string>& headers, const std::string& form) const {
  return call(ctx, url, headers, &form);
}

// A null form means GET; any other form, even an empty one, means POST. The status is not judged
// here: a 404 or a redirect comes back as an ordinary answer, so callers have to check it.
core::Result<httpAnswer> httpClient::call(const core::Context& ctx, const std::string& url,
                                          const std::vector<std::string>& headers, const std::string* form) const {
  if (core::Error err = ctx.Err()) return err;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return core::New("unsupported URL scheme");
  }
  curlInitOnce();
  curlHandle c;
  if (!c.h) return core::New("cannot create HTTP client");

  // The whole call is bounded by the shorter of the call time-out and the
  // context's deadline.
  auto timeout = limits_.callTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // A deadline already reached is answered here, because libcurl reads a time-out of 0 as no
    // time-out.
    if (left <= std::chrono::milliseconds(0)) return core::ErrDeadlineExceeded;
    // With a call time-out of 10 s and 3 s left on the context, the transfer gets 3 s.
    timeout = std::min(timeout, left);
  }

  transfer t;
  t.cap = limits_.maxAnswerBytes;
  t.ctx = &ctx;
  for (const std::string& h : headers) c.headers = curl_slist_append(c.headers, h.c_str());

  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // Stops at once when the server announces a body that is too large; onData catches the ones that
  // announce no length.
  curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxAnswerBytes));
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  // libcurl does not call the progress function while NOPROGRESS is on, and cancellation depends
  // on that call.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
  if (c.headers) curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  if (form) {
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so form must stay alive until the transfer ends.
    // The explicit size lets a body with a NUL byte go out whole.
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }

  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    // Tested first, because a stop from onData surfaces as a plain write error that would hide the
    // reason.
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return core::New("answer exceeds " + std::to_string(t.cap) + " bytes");
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Err()) return ctx.Err();
    return core::New(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  }
  httpAnswer answer;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  return answer;
}

// ---- Keys and verification ------------------------------------------------

struct provider::key {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string crv;  // EC only
  std::string alg;  // empty when the key does not name one
  // Owned by this entry and released with it. Entries are passed around as shared_ptr, so the
  // release runs once, after the last holder lets go.
  cjose_jwk_t* jwk = nullptr;
  ~key() {
    if (jwk) cjose_jwk_release(jwk);
  }
};

namespace {

// The key type and curve an algorithm needs.
bool keyFits(std::string_view alg, const std::string& kty, const std::string& crv) {
  if (alg.substr(0, 2) == "RS" || alg.substr(0, 2) == "PS") return kty == "RSA";
  if (alg == "ES256") return kty == "EC" && crv == "P-256";
  if (alg == "ES384") return kty == "EC" && crv == "P-384";
  // The curve really is P-521; the 512 in the algorithm name is the hash size.
  if (alg == "ES512") return kty == "EC" && crv == "P-521";
  return false;
}

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string text(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Writes keys_ and loadedAt_, so the caller must hold mu_. On an error both keep their old values.
core::Error provider::loadKeys(const core::Context& ctx) {
  auto answer = http.Get(ctx, jwksURL, {"Accept: application/json"});
  if (!answer) return core::Wrap("fetch keys", answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return core::New("fetch keys: status " + std::to_string(answer->status));
  }
  // With exceptions off, bad JSON gives a discarded value, which the is_object test below turns
  // away.
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) return core::New("malformed key set");
  std::vector<std::shared_ptr<key>> loaded;
  for (const auto& k : doc["keys"]) {
    if (!k.is_object()) continue;
    std::string use = text(k, "use");
    if (!use.empty() && use != "sig") continue;
    auto entry = std::make_shared<key>();
    entry->kid = text(k, "kid");
    entry->kty = text(k, "kty");
    entry->crv = text(k, "crv");
    entry->alg = text(k, "alg");
    if (entry->kty != "RSA" && entry->kty != "EC") continue;  // no symmetric keys, ever
    std::string json = k.dump();
    cjose_err err;
    entry->jwk = cjose_jwk_import(json.data(), json.size(), &err);
    // A key that cannot be imported is left out instead of failing the whole set.
    if (!entry->jwk) continue;
    loaded.push_back(std::move(entry));
  }
  // The swap comes after the whole document is read. An empty list replaces the old one too and
  // counts as loaded.
  keys_ = std::move(loaded);
  loadedAt_ = std::chrono::steady_clock::now();
  return {};
}

core::Result<nlohmann::json> provider::Verify(const core::Context& ctx, const std::string& rawToken,
                                              const std::string& clientID) {
  // Compact form: header.payload.signature.
  size_t dot1 = rawToken.find('.');
  // For "a.b.c" the dots are at 1 and 3. "a.b" has no second dot and "a.b.c.d" has a third, so
  // both are refused.
  size_t dot2 = dot1 == std::string::npos ? std::string::npos : rawToken.find('.', dot1 + 1);
  if (dot2 == std::string::npos || rawToken.find('.', dot2 + 1) != std::string::npos) {
    return core::New("malformed jwt");
  }
  auto headerText = core::Base64URLDecode(std::string_view(rawToken).substr(0, dot1));
  if (!headerText) return core::Wrap("malformed jwt header", headerText.error());
  nlohmann::json header = nlohmann::json::parse(*headerText, nullptr, false);
  if (!header.is_object()) return core::New("malformed jwt header");
  std::string alg = text(header, "alg");
  std::string kid = text(header, "kid");
  // The token names its own algorithm; only the asymmetric ones the provider
  // announces are taken, so that "none" or an HMAC keyed with a public key
  // or the client secret can never pass.
  if (!asymmetricAlgorithm(alg) || std::find(algorithms.begin(), algorithms.end(), alg) == algorithms.end()) {
    return core::New("unexpected signature algorithm \"" + alg + "\"");
  }

  cjose_err err;
  cjose_jws_t* jws = cjose_jws_import(rawToken.data(), rawToken.size(), &err);
  if (!jws) return core::New("malformed jwt");
  // Releases the token on each return below. The payload pointer read later points into it, so it
  // must live until the claims are parsed.
  struct jwsRelease {
    cjose_jws_t* p;
    ~jwsRelease() { cjose_jws_release(p); }
  } release{jws};

  // Reads keys_, so it must run with mu_ held. A token without kid, or a key without alg, is not
  // filtered on that field; type and curve must fit in either case.
  auto candidates = [&]() {
    std::vector<std::shared_ptr<key>> out;
    for (const auto& k : keys_) {
      if (!kid.empty() && k->kid != kid) continue;
      if (!k->alg.empty() && k->alg != alg) continue;
      if (!keyFits(alg, k->kty, k->crv)) continue;
      out.push_back(k);
    }
    return out;
  };

  bool verified = false;
  {
    // Held across the download, so sign-ins arriving together wait for one load instead of each
    // starting their own.
    std::lock_guard lock(mu_);
    if (!loadedAt_) {
      if (core::Error e = loadKeys(ctx)) return e;
    }
    auto keys = candidates();
    if (keys.empty()) {
      // A key the provider started using since the last load: reload once,
      // but not more often than the refresh interval, so that tokens naming
      // made-up keys cannot turn every sign-in into a key-set download.
      auto now = std::chrono::steady_clock::now();
      // With an interval of 60 s, an unknown kid 20 s after the last load fails without a
      // download; at 60 s it causes one reload.
      if (now - *loadedAt_ >= http.limits().keyRefreshInterval) {
        if (core::Error e = loadKeys(ctx)) return e;
        keys = candidates();
      }
    }
    // Several keys can fit when the token has no kid, so they are tried until one verifies.
    for (const auto& k : keys) {
      if (cjose_jws_verify(jws, k->jwk, &err)) {
        verified = true;
        break;
      }
    }
    if (keys.empty()) return core::New("no matching key for the token");
  }
  if (!verified) return core::New("failed to verify signature");

  uint8_t* plain = nullptr;
  size_t plainLen = 0;
  if (!cjose_jws_get_plaintext(jws, &plain, &plainLen, &err)) return core::New("malformed jwt payload");
  nlohmann::json claims =
      nlohmann::json::parse(std::string(reinterpret_cast<const char*>(plain), plainLen), nullptr, false);
  if (!claims.is_object()) return core::New("malformed jwt payload");

  if (text(claims, "iss") != issuer) return core::New("id token issued by a different provider");
  // aud may be a single string or an array; one match is enough, and a missing aud leaves this
  // false.
  bool audienceOK = false;
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) audienceOK = aud->get<std::string>() == clientID;
    if (aud->is_array()) {
      for (const auto& a : *aud) audienceOK = audienceOK || (a.is_string() && a.get<std::string>() == clientID);
    }
  }
  if (!audienceOK) return core::New("expected audience \"" + clientID + "\"");
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return core::New("token has no expiry");
  double expiry = exp->get<double>();
  // The expiry second itself is already too late: with exp 1000 the token passes at 999 and fails
  // at 1000.
  if (static_cast<double>(clock().UnixSeconds()) >= expiry) return core::New("token is expired");
  return claims;
}

core::Result<std::unique_ptr<provider>> discover(const core::Context& ctx, const std::string& issuer,
                                                 httpClient client, core::Clock clock) {
  // Slashes are stripped for building the URL alone; the comparison below uses issuer as the
  // caller spelled it, trailing slash included.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto p = std::make_unique<provider>(std::move(client), std::move(clock));
  auto answer = p->http.Get(ctx, base + "/.well-known/openid-configuration", {"Accept: application/json"});
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return core::New("configuration document: status " + std::to_string(answer->status));
  }
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (!doc.is_object()) return core::New("malformed configuration document");
  p->issuer = text(doc, "issuer");
  if (p->issuer != issuer) {
    return core::New("issuer did not match the issuer returned by provider, expected \"" + issuer + "\" got \"" +
                     p->issuer + "\"");
  }
  p->authURL = text(doc, "authorization_endpoint");
  p->tokenURL = text(doc, "token_endpoint");
  p->userInfoURL = text(doc, "userinfo_endpoint");
  p->jwksURL = text(doc, "jwks_uri");
  // The key set address is the one endpoint required here. The other three stay empty when the
  // document lacks them.
  if (p->jwksURL.empty()) return core::New("configuration document names no jwks_uri");
  if (auto algs = doc.find("id_token_signing_alg_values_supported"); algs != doc.end() && algs->is_array()) {
    for (const auto& a : *algs) {
      if (a.is_string() && asymmetricAlgorithm(a.get<std::string>())) p->algorithms.push_back(a.get<std::string>());
    }
  }
  // Also reached when the provider lists algorithms but the filter above drops them all.
  if (p->algorithms.empty()) p->algorithms.push_back("RS256");
  return p;
}

}  // namespace auth
