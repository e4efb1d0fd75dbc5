// The sign-in manager against a small provider of our own, for the faults a
// real provider never produces.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cjose/cjose.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "core/encoding.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "testutil/testutil.h"

namespace auth {
namespace {

using nlohmann::json;

std::string b64(const std::string& s) { return core::Base64URLEncode(s); }

struct signingKey {
  cjose_jwk_t* jwk = nullptr;
  std::string kid;
  ~signingKey() {
    if (jwk) cjose_jwk_release(jwk);
  }
  // The false argument leaves the private part out of the JSON. The kid is written explicitly so
  // that the published key carries the id used in token headers.
  json Public() const {
    char* text = cjose_jwk_to_json(jwk, false, nullptr);
    json j = json::parse(text);
    // The caller owns the text that cjose_jwk_to_json returns.
    free(text);
    j["kid"] = kid;
    j["use"] = "sig";
    return j;
  }
};

// The kid is only a label: two calls with the same kid give different key pairs, which the "signed
// by another key" case relies on.
std::unique_ptr<signingKey> newKey(const std::string& kid) {
  auto k = std::make_unique<signingKey>();
  cjose_err err;
  k->jwk = cjose_jwk_create_RSA_random(2048, nullptr, 0, &err);
  k->kid = kid;
  cjose_jwk_set_kid(k->jwk, kid.c_str(), kid.size(), &err);
  return k;
}

// Builds a compact JWS over any claims, so tests can sign content a proper provider would not
// issue. An empty kid leaves that header out, as the HS256 case does.
std::string sign(const cjose_jwk_t* jwk, const std::string& alg, const std::string& kid, const json& claims) {
  cjose_err err;
  cjose_header_t* h = cjose_header_new(&err);
  cjose_header_set(h, CJOSE_HDR_ALG, alg.c_str(), &err);
  if (!kid.empty()) cjose_header_set(h, CJOSE_HDR_KID, kid.c_str(), &err);
  std::string payload = claims.dump();
  cjose_jws_t* jws = cjose_jws_sign(jwk, h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
  const char* compact = nullptr;
  cjose_jws_export(jws, &compact, &err);
  // The compact text belongs to the jws object, so it must be copied before the release below.
  std::string out = compact;
  cjose_jws_release(jws);
  cjose_header_release(h);
  return out;
}

// The provider: discovery, keys, token and userinfo, each answer adjustable.
class FakeProvider {
 public:
  // The routes are registered before the listening thread starts, and the port is bound before the
  // issuer is formed, because the discovery document repeats that address.
  FakeProvider() {
    key = newKey("k1");
    server.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      // issuerClaim stays empty for a truthful document. HS256 and "none" are advertised on
      // purpose, so a test can show that such tokens are refused although the provider lists them.
      json doc{{"issuer", issuerClaim.empty() ? issuer : issuerClaim},
               {"authorization_endpoint", issuer + "/authorize"},
               {"token_endpoint", issuer + "/token"},
               {"userinfo_endpoint", issuer + "/userinfo"},
               {"jwks_uri", issuer + "/jwks"},
               {"id_token_signing_alg_values_supported", json::array({"RS256", "HS256", "none"})}};
      res.set_content(doc.dump(), "application/json");
    });
    server.Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Counted so that tests can tell a key set reload from the use of keys already held.
      ++jwksCalls;
      json keys = json::array();
      for (auto* k : published) keys.push_back(k->Public());
      res.set_content(json{{"keys", keys}}.dump(), "application/json");
    });
    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bool basic = req.has_header("Authorization");
      // Recorded before the refusal below, so refused Basic attempts show up in tokenCalls as
      // well.
      tokenCalls.push_back(basic ? "basic:" + req.get_header_value("Authorization") : "form:" + req.body);
      if (basic && refuseBasic) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      // Replaces the whole answer for both kinds of credentials, so a fault set here also meets
      // the form attempt that follows a failed Basic one.
      if (tokenHook) {
        tokenHook(res);
        return;
      }
      // idToken runs while mu is held, so a replacement must not lock mu itself.
      json answer{{"access_token", "at-1"}, {"token_type", "Bearer"}, {"id_token", idToken(lastNonce)}};
      res.set_content(answer.dump(), "application/json");
    });
    server.Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Matches the access token that /token hands out, so userinfo is served only when the
      // manager passes that token on.
      if (req.get_header_value("Authorization") != "Bearer at-1") {
        res.status = 401;
        return;
      }
      res.set_content(userinfo.dump(), "application/json");
    });
    published = {key.get()};
    port = server.bind_to_any_port("127.0.0.1");
    issuer = "http://127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] { server.listen_after_bind(); });
    userinfo = json{{"sub", "u-1"}, {"preferred_username", "alice"}, {"name", "Alice"}, {"email", "a@x"},
                    {"groups", json::array({"staff"})}};
  }
  ~FakeProvider() {
    // The server thread uses this object, so it has to end before the members are destroyed; stop
    // makes listen_after_bind return and join waits for it.
    server.stop();
    thread.join();
  }

  // A set of claims that passes verification. The fault cases start from it and change a single
  // claim, so a refusal can be traced to that change.
  json Claims(const std::string& nonce) const {
    int64_t now = core::Now().UnixSeconds();
    return json{{"iss", issuer}, {"aud", "client-1"}, {"sub", "u-1"}, {"nonce", nonce},
                {"exp", now + 3600}, {"iat", now}};
  }
  // The token the token endpoint hands out; replace to inject a fault.
  std::function<std::string(const std::string& nonce)> idToken = [this](const std::string& nonce) {
    return sign(key->jwk, "RS256", key->kid, Claims(nonce));
  };

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string issuer;
  std::string issuerClaim;
  std::unique_ptr<signingKey> key;
  // Pointers without ownership to the keys /jwks shows. They are separate from key, so a test can
  // sign with a key that is not published, or withdraw the old one.
  std::vector<signingKey*> published;
  // Handlers run on the server's threads. The key, token and userinfo handlers hold this while
  // they use the adjustable fields.
  std::mutex mu;
  int jwksCalls = 0;
  std::vector<std::string> tokenCalls;
  bool refuseBasic = false;
  std::function<void(httplib::Response&)> tokenHook;
  // The authorization address is never opened here, so the provider cannot learn the nonce by
  // itself; signIn copies it from that address.
  std::string lastNonce;
  json userinfo;
};

// An absent name gives empty text. Without a "?" find returns npos, npos + 1 wraps to 0, and the
// whole text is parsed as a query.
std::string queryValue(const std::string& url, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Each test gets its own provider and database. No browser takes part: signIn reads state and
// nonce from the authorization address and calls CompleteLogin directly.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = persistence::Store::Open(dir.Join("control.sqlite"));
    ASSERT_TRUE(store);
    this->store = std::move(*store);
  }

  // TransactionScope is left empty, so these tests run on the TenantUID fallback, and SessionTTL
  // stays 0, which selects the 8 hours. The secret contains characters that form encoding has to
  // change.
  Config config() const {
    Config cfg;
    cfg.TenantUID = "tenant-1";
    cfg.ClientID = "client-1";
    cfg.ClientSecret = "p@ss word+&";
    cfg.IssuerURL = idp.issuer;
    return cfg;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. Failure gives a null
  // pointer, which callers check with ASSERT_TRUE.
  std::unique_ptr<Manager> manager(ProviderLimits limits = ProviderLimits()) {
    auto m = Manager::New(core::Background(), store.get(), config(), limits);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  // Starts a sign-in and completes it with the provider's current answers.
  core::Result<Completed> signIn(Manager& m, const std::string& gateway = "gw-1") {
    // The binding "b" has to be the same in both calls, or the pending sign-in would not be found.
    auto url = m.startLogin(core::Background(), "https://app/auth/oidc/callback", "/", "b");
    if (!url) return url.error();
    {
      // The lock must be released before CompleteLogin. The /token handler takes the same mutex,
      // so holding it across the call would block the answer.
      std::lock_guard lock(idp.mu);
      idp.lastNonce = queryValue(*url, "nonce");
    }
    // This provider does not look at the code, so any text that is not empty will do.
    return m.CompleteLogin(core::Background(), gateway, queryValue(*url, "state"), "code-1", "b");
  }

  testutil::TempDir dir;
  FakeProvider idp;
  std::unique_ptr<persistence::Store> store;
};

TEST_F(ManagerTest, RefusesIncompleteConfigurationAndForeignIssuer) {
  Config cfg = config();
  cfg.ClientSecret.clear();
  auto m = Manager::New(core::Background(), store.get(), cfg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "OIDC configuration is incomplete");
  // The store is checked first, so the null pointer is reported without any call to the provider.
  EXPECT_EQ(Manager::New(core::Background(), nullptr, config()).error().Text(), "control store is required");

  // The document is served from the right address but names another issuer, and discovery must
  // refuse it.
  idp.issuerClaim = "https://other.example";
  auto foreign = Manager::New(core::Background(), store.get(), config());
  ASSERT_FALSE(foreign);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // detail after it open.
  EXPECT_EQ(foreign.error().Text().rfind("discover OIDC provider: ", 0), 0u) << foreign.error().Text();
}

TEST_F(ManagerTest, RefusesTokensThatDoNotProveTheSignIn) {
  auto m = manager();
  ASSERT_TRUE(m);
  auto other = newKey("k1");  // same kid, another key
  cjose_err err;
  std::string secret = "p@ss word+&";
  // A symmetric key made from the client secret. An ID token signed with it must be refused even
  // though its MAC would be correct and the provider lists HS256.
  cjose_jwk_t* hmac = cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), &err);
  // Every entry breaks one thing, and want is the start of the expected error. The wrong nonce and
  // the missing subject pass Verify and are refused by CompleteLogin afterwards, hence their
  // different messages.
  struct {
    const char* name;
    std::function<std::string(const std::string&)> token;
    const char* want;
  } cases[] = {
      {"wrong issuer",
       [&](const std::string& n) { auto c = idp.Claims(n); c["iss"] = "https://evil"; return sign(idp.key->jwk, "RS256", "k1", c); },
       "verify OIDC id_token"},
      {"wrong audience",
       [&](const std::string& n) { auto c = idp.Claims(n); c["aud"] = json::array({"other"}); return sign(idp.key->jwk, "RS256", "k1", c); },
       "verify OIDC id_token"},
      {"expired",
       [&](const std::string& n) { auto c = idp.Claims(n); c["exp"] = core::Now().UnixSeconds() - 10; return sign(idp.key->jwk, "RS256", "k1", c); },
       "verify OIDC id_token"},
      {"wrong nonce",
       [&](const std::string&) { return sign(idp.key->jwk, "RS256", "k1", idp.Claims("other-nonce")); },
       "OIDC nonce mismatch"},
      {"signed by another key",
       [&](const std::string& n) { return sign(other->jwk, "RS256", "k1", idp.Claims(n)); },
       "verify OIDC id_token"},
      {"unknown kid",
       [&](const std::string& n) { return sign(other->jwk, "RS256", "k9", idp.Claims(n)); },
       "verify OIDC id_token"},
      {"alg none",
       [&](const std::string& n) { return b64(R"({"alg":"none"})") + "." + b64(idp.Claims(n).dump()) + "."; },
       "verify OIDC id_token"},
      {"HS256 with the client secret",
       [&](const std::string& n) { return sign(hmac, "HS256", "", idp.Claims(n)); },
       "verify OIDC id_token"},
      {"no subject",
       [&](const std::string& n) { auto c = idp.Claims(n); c.erase("sub"); return sign(idp.key->jwk, "RS256", "k1", c); },
       "OIDC id_token has no subject"},
  };
  for (const auto& c : cases) {
    idp.idToken = c.token;
    // One manager serves all cases, but each signIn begins a new pending sign-in, since a failed
    // completion has used up its record.
    auto done = signIn(*m);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << done.error().Text();
  }
  cjose_jwk_release(hmac);
}

TEST_F(ManagerTest, UserinfoMustBeAboutTheSameUser) {
  auto m = manager();
  ASSERT_TRUE(m);
  // The ID token still says "u-1", so the two subjects differ.
  idp.userinfo["sub"] = "someone-else";
  auto done = signIn(*m);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "OIDC userinfo subject does not match the id_token");

  // Without "sub" the ID token's subject is taken; groups are case-sensitive.
  idp.userinfo.erase("sub");
  idp.userinfo["groups"] = json::array({"admin"});
  auto ok = signIn(*m);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->session.Subject, "u-1");
  EXPECT_EQ(ok->session.Role, "NORMAL");

  // "sub" is still missing but is filled from the ID token. The UID has no such substitute, so it
  // alone makes the answer incomplete.
  idp.userinfo.erase("preferred_username");
  auto incomplete = signIn(*m);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Text(), "OIDC userinfo is incomplete");
}

TEST_F(ManagerTest, ReloadsKeysOnceWhenTheProviderRotates) {
  ProviderLimits limits;
  // An interval of zero allows an immediate reload; with the default of one minute the rotated key
  // would be refused at this point.
  limits.keyRefreshInterval = std::chrono::milliseconds(0);
  auto m = manager(limits);
  ASSERT_TRUE(m);
  ASSERT_TRUE(signIn(*m));
  EXPECT_EQ(idp.jwksCalls, 1);
  // The provider starts signing with a new key.
  auto rotated = newKey("k2");
  // The old key is withdrawn, so the sign-in can succeed only with a key set fetched after the
  // change.
  idp.published = {rotated.get()};
  idp.idToken = [&](const std::string& n) { return sign(rotated->jwk, "RS256", "k2", idp.Claims(n)); };
  auto done = signIn(*m);
  ASSERT_TRUE(done) << done.error().Text();
  // One load for the first sign-in and one for the unknown "k2".
  EXPECT_EQ(idp.jwksCalls, 2);
}

TEST_F(ManagerTest, UnknownKeysDoNotReloadTheKeySetOnEveryToken) {
  auto m = manager();  // default: at most one reload a minute
  ASSERT_TRUE(m);
  ASSERT_TRUE(signIn(*m));
  auto stranger = newKey("k7");
  idp.idToken = [&](const std::string& n) { return sign(stranger->jwk, "RS256", "k7", idp.Claims(n)); };
  // Three tokens naming "k7" leave the count at 1. The first load already counts towards the
  // interval, so not even the first of them causes a reload.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(signIn(*m));
  EXPECT_EQ(idp.jwksCalls, 1);
}

TEST_F(ManagerTest, TriesBasicThenFormCredentialsOnEveryExchange) {
  auto m = manager();
  ASSERT_TRUE(m);
  idp.refuseBasic = true;
  ASSERT_TRUE(signIn(*m));
  ASSERT_TRUE(signIn(*m));
  // Two sign-ins with two attempts each: Basic, form, Basic, form.
  ASSERT_EQ(idp.tokenCalls.size(), 4u);
  // Each part of the Basic credentials is form-encoded first.
  EXPECT_EQ(idp.tokenCalls[0], "basic:Basic " + std::string("Y2xpZW50LTE6cCU0MHNzK3dvcmQlMkIlMjY="));
  EXPECT_EQ(idp.tokenCalls[1].rfind("form:", 0), 0u);
  // The blank becomes "+" and the literal plus "%2B", so the two stay distinct. Both parameters
  // follow the rest of the form.
  EXPECT_NE(idp.tokenCalls[1].find("client_id=client-1&client_secret=p%40ss+word%2B%26"), std::string::npos);
  // The second sign-in starts with Basic again, so the manager does not remember which form of
  // credentials worked.
  EXPECT_EQ(idp.tokenCalls[2].rfind("basic:", 0), 0u);
}

TEST_F(ManagerTest, ProviderAnswersAreBounded) {
  ProviderLimits limits;
  // The limit covers discovery, keys and userinfo as well, so it must leave room for those, while
  // the 8192 bytes below go beyond it.
  limits.maxAnswerBytes = 4096;
  auto m = manager(limits);
  ASSERT_TRUE(m);
  // Too large, and a redirect that is not followed.
  idp.tokenHook = [](httplib::Response& res) { res.set_content(std::string(8192, 'x'), "application/json"); };
  auto big = signIn(*m);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("exceeds"), std::string::npos) << big.error().Text();
  idp.tokenHook = [](httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/token", 307); };
  auto moved = signIn(*m);
  ASSERT_FALSE(moved);
  // Seeing 307 in the message shows that the redirect itself was taken as the answer and its
  // target was not contacted.
  EXPECT_NE(moved.error().Text().find("status 307"), std::string::npos) << moved.error().Text();
  // An access token alone passes parseTokenAnswer, so there is no form attempt; CompleteLogin then
  // refuses the missing ID token.
  idp.tokenHook = [](httplib::Response& res) { res.set_content(R"({"access_token":"at-1"})", "application/json"); };
  auto noID = signIn(*m);
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "OIDC provider omitted id_token");
}

TEST_F(ManagerTest, ProviderThatNeverAnswersTimesOut) {
  // Accepts connections (the kernel does) and never says a word.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose, so the actual number has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config cfg = config();
  cfg.IssuerURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ProviderLimits limits;
  // The connection itself succeeds through the listen backlog, so the time limit of the whole call
  // has to end this one, not the connect timeout.
  limits.callTimeout = std::chrono::milliseconds(200);
  auto m = Manager::New(core::Background(), store.get(), cfg, limits);
  // Closed only after New has returned. Closing it earlier would end the connection and hide the
  // timeout.
  close(fd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text().rfind("discover OIDC provider: ", 0), 0u) << m.error().Text();

  // A cancelled context ends the call too.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the call and with a provider that does answer, so the cancellation is the
  // only reason to fail. core::Is must still find it under the discovery message.
  cancel();
  auto cancelled = Manager::New(ctx, store.get(), config());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled));
}

TEST_F(ManagerTest, SessionIsTiedToTheGatewayIdentity) {
  auto m = manager();
  ASSERT_TRUE(m);
  auto done = signIn(*m, "gw-1");
  ASSERT_TRUE(done);
  // The earlier of eight hours and the ID token's expiry (one hour).
  EXPECT_LE(done->session.ExpiresAt.Sub(done->session.CreatedAt), std::chrono::seconds(3600));
  // A request without a cookie and one with an unknown token give the same error, so a caller
  // handles both as signed out.
  EXPECT_TRUE(core::Is(m->Session(core::Background(), {std::nullopt, "gw-1"}).error(), ErrSessionRequired));
  EXPECT_TRUE(core::Is(m->Session(core::Background(), {"never-issued", "gw-1"}).error(), ErrSessionRequired));
  // Shows that the session works with the right id, so the refusal that follows is due to the
  // header alone.
  ASSERT_TRUE(m->Session(core::Background(), {done->token, "gw-1"}));
  // An empty header is a mismatch, not a missing session, and deletes it.
  EXPECT_TRUE(core::Is(m->Session(core::Background(), {done->token, ""}).error(), ErrIdentityMismatch));
  EXPECT_TRUE(core::Is(m->Session(core::Background(), {done->token, "gw-1"}).error(), ErrSessionRequired));

  auto second = signIn(*m, "gw-1");
  ASSERT_TRUE(second);
  m->Logout(core::Background(), {second->token, "gw-1"});
  EXPECT_TRUE(core::Is(m->Session(core::Background(), {second->token, "gw-1"}).error(), ErrSessionRequired));
  // Two blanks are trimmed to nothing, so CompleteLogin refuses them before it asks the provider
  // for a token.
  EXPECT_EQ(signIn(*m, "  ").error().Text(), "Vorrel gateway identity is required");
}

TEST(SafeReturnTo, KeepsOnlyLocalPaths) {
  // A refused value becomes "/", not an error. "/a%2Fb" stays as it is because a correct escape is
  // not decoded. The entry with a NUL gives its length, 4, since the literal would otherwise end
  // at that byte.
  struct {
    std::string in, want;
  } cases[] = {
      {"/plans?tab=2", "/plans?tab=2"}, {"/", "/"}, {"", "/"}, {"plans", "/"}, {"//evil.example/x", "/"},
      {"https://evil.example/", "/"}, {"/\\evil.example", "/"}, {"/a\\b", "/"}, {"/\t/evil.example", "/"},
      {"/\n/evil.example", "/"}, {"/%zz", "/"}, {"/a%2Fb", "/a%2Fb"}, {std::string("/a\0b", 4), "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeReturnTo(c.in), c.want) << c.in;
}

TEST(WellFormedEscapes, EveryPercentStartsTwoHexDigits) {
  for (std::string_view ok : {"", "a+b", "%41", "a%2Fb%2f", "%00", "/x?y=%C3%A9"}) {
    EXPECT_TRUE(wellFormedEscapes(ok)) << ok;
  }
  // In "%%41" the first "%" is followed by "%4", which is not two hex digits, so the correct "%41"
  // after it does not help. "%41%" fails on its last character.
  for (std::string_view bad : {"%", "%4", "a%", "a%zz", "%4g", "%%41", "%41%"}) {
    EXPECT_FALSE(wellFormedEscapes(bad)) << bad;
  }
}

TEST(Cookies, SessionCookieAttributes) {
  // A fixed time makes the whole header comparable: 1700000000 is 22:13:20 GMT, and 90 seconds
  // later is the 22:14:50 expected below.
  core::Time now = core::Time::Unix(1700000000);
  EXPECT_EQ(SessionCookie("tok", now.AddSeconds(90), now),
            "vorrel_backup_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:14:50 GMT; Max-Age=90; HttpOnly; "
            "Secure; SameSite=Lax");
  EXPECT_EQ(ClearSessionCookie(), "vorrel_backup_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The name is found behind another cookie, and the first header value wins over the second.
  EXPECT_EQ(CookieValue({"a=1; vorrel_backup_session=x", "vorrel_backup_session=y"}, kSessionCookie), "x");
  // A missing cookie is nullopt, which is distinct from a cookie with an empty value.
  EXPECT_EQ(CookieValue({"a=1"}, kSessionCookie), std::nullopt);
}

}  // namespace
}  // namespace auth
