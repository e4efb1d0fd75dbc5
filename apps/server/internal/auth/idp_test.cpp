// Sign-in against the real OpenID provider (npm oidc-provider) on loopback.
#include <gtest/gtest.h>

#include <map>

#include "auth/manager.h"
#include "core/context.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "testutil/idp/idp_process.h"
#include "testutil/testutil.h"

namespace auth {
namespace {

// The blank, "+", "&", "=" and "%" change meaning in a form body unless they are escaped, and ":"
// separates the two halves of Basic credentials. A sign-in with this secret therefore also
// exercises formEncode.
const std::string kSecret = "s3cr3t+/ =&%:x";
const std::string kRedirect = "http://127.0.0.1:9/auth/oidc/callback";

// A repeated name keeps its first value, because emplace does not overwrite. An address without
// "?" gives an empty map, so a later q["code"] reads as empty text.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  for (auto& [k, v] : params) out.emplace(k, v);
  return out;
}

class RealProviderTest : public ::testing::Test {
 protected:
  void StartProvider(const std::string& method, const std::string& groups = "") {
    std::vector<std::string> opts{"--client-id", "backup-web", "--client-secret", kSecret, "--auth-method", method};
    // Without groups the option is left out altogether, and the sign-in should then end with the
    // role NORMAL.
    if (!groups.empty()) opts.insert(opts.end(), {"--groups", groups});
    ASSERT_TRUE(idp_.Start(BACKUP_IDP_SCRIPT, opts)) << "node or npm ci missing?";
    auto store = persistence::Store::Open(dir_.Join("control.sqlite"));
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    Config cfg;
    cfg.TransactionScope = "tenant-1";
    cfg.ClientID = "backup-web";
    cfg.ClientSecret = kSecret;
    cfg.IssuerURL = idp_.issuer();
    // New performs discovery against the issuer, so the provider has to be running before this
    // point.
    auto m = Manager::New(core::Background(), store_.get(), cfg);
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
  }

  // Plays both ends of the flow with the same binding value, which is what lets CompleteLogin find
  // the record startLogin stored. authURL is filled before the login step, so it is set even when
  // a later step fails.
  core::Result<Completed> SignIn(const std::string& login, const std::string& gateway, std::string* authURL = nullptr) {
    auto url = manager_->startLogin(core::Background(), kRedirect, "/plans?tab=2", "binding-1");
    if (!url) return url.error();
    if (authURL) *authURL = *url;
    auto back = testutil::DevLogin(*url, login, kRedirect);
    if (!back) return core::New("development login did not come back");
    auto q = queryOf(*back);
    // A redirect that carries an error instead of a code ends here, with the whole address in the
    // message.
    if (q["code"].empty()) return core::New("provider answered " + *back);
    return manager_->CompleteLogin(core::Background(), gateway, q["state"], q["code"], "binding-1");
  }

  testutil::TempDir dir_;
  testutil::IdpProcess idp_;
  // The manager keeps a raw pointer to the store. Members are destroyed in reverse order, so
  // declaring store_ before manager_ lets the manager go first.
  std::unique_ptr<persistence::Store> store_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(RealProviderTest, SignsInWithPKCEAndNonceAndBasicCredentials) {
  StartProvider("client_secret_basic", "ADMIN,staff");
  std::string authURL;
  // The blanks around the gateway id are deliberate: CompleteLogin trims them, and the session is
  // expected to hold "gw-1".
  auto done = SignIn("alice", " gw-1 ", &authURL);
  ASSERT_TRUE(done) << done.error().Text();

  // The authorization address carries every parameter of the flow.
  ASSERT_EQ(authURL.rfind(idp_.issuer() + "/auth?", 0), 0u) << authURL;
  auto q = queryOf(authURL);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], "backup-web");
  EXPECT_EQ(q["redirect_uri"], kRedirect);
  EXPECT_EQ(q["scope"], "openid profile email groups");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // 32 random bytes are 256 bits, and at 6 bits a character that takes 43 characters without
  // padding. The challenge has the same length because a SHA-256 digest is also 32 bytes.
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["nonce"].size(), 43u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // Parameters in the order of their names.
  EXPECT_LT(authURL.find("client_id="), authURL.find("code_challenge="));
  EXPECT_LT(authURL.find("redirect_uri="), authURL.find("response_type="));
  EXPECT_LT(authURL.find("scope="), authURL.find("state="));

  const domain::Session& s = done->session;
  EXPECT_EQ(s.Subject, "alice");
  EXPECT_EQ(s.UID, "alice");
  EXPECT_EQ(s.Name, "User alice");
  EXPECT_EQ(s.Email, "alice@example.test");
  // One exact "ADMIN" among the groups is enough; "staff" has no effect on the role.
  EXPECT_EQ(s.Role, "ADMIN");
  EXPECT_EQ(s.GatewayUID, "gw-1");
  // The session's tenant is the gateway id. The configured "tenant-1" is the key of the pending
  // sign-in and does not reach the session.
  EXPECT_EQ(s.TenantUID, "gw-1");
  EXPECT_EQ(done->returnTo, "/plans?tab=2");
  EXPECT_EQ(done->token.size(), 43u);
  // The session expires with the ID token (one hour), before eight hours.
  EXPECT_LE(s.ExpiresAt.Sub(s.CreatedAt), std::chrono::seconds(3601));

  // Found again with the exact gateway id; blanks that sign-in trimmed are
  // a mismatch later on.
  auto again = manager_->Session(core::Background(), {done->token, "gw-1"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->UID, "alice");
  auto blanks = manager_->Session(core::Background(), {done->token, " gw-1 "});
  ASSERT_FALSE(blanks);
  EXPECT_TRUE(core::Is(blanks.error(), ErrIdentityMismatch));
  // The mismatch deleted the session.
  auto gone = manager_->Session(core::Background(), {done->token, "gw-1"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), ErrSessionRequired));
}

TEST_F(RealProviderTest, FallsBackToFormCredentialsWhenBasicIsRefused) {
  // This client is registered for credentials in the form body, so success depends on the second
  // attempt that CompleteLogin makes after Basic.
  StartProvider("client_secret_post");
  auto done = SignIn("bob", "gw-2");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->session.UID, "bob");
  EXPECT_EQ(done->session.Role, "NORMAL");
}

TEST_F(RealProviderTest, CallbackStateWorksOnceAndOnlyInTheStartingBrowser) {
  StartProvider("client_secret_basic");
  auto url = manager_->startLogin(core::Background(), kRedirect, "/", "browser-a");
  ASSERT_TRUE(url);
  auto back = testutil::DevLogin(*url, "carol", kRedirect);
  ASSERT_TRUE(back);
  auto q = queryOf(*back);
  // Another browser (another binding, or none) finds no pending sign-in.
  for (std::string other : {"browser-b", ""}) {
    // These attempts must leave the pending record in place, since the matching browser completes
    // the same sign-in below. The code stays unspent too, because the lookup fails before the
    // token request.
    auto forged = manager_->CompleteLogin(core::Background(), "gw-3", q["state"], q["code"], other);
    ASSERT_FALSE(forged);
    EXPECT_TRUE(core::Is(forged.error(), persistence::ErrRecordNotFound)) << forged.error().Text();
  }
  auto ok = manager_->CompleteLogin(core::Background(), "gw-3", q["state"], q["code"], "browser-a");
  ASSERT_TRUE(ok) << ok.error().Text();
  // The error comes from the store: the first completion took the record, so the code is not sent
  // to the provider a second time.
  auto replay = manager_->CompleteLogin(core::Background(), "gw-3", q["state"], q["code"], "browser-a");
  ASSERT_FALSE(replay);
  EXPECT_TRUE(core::Is(replay.error(), persistence::ErrRecordNotFound));
}

}  // namespace
}  // namespace auth
