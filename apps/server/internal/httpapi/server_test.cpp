// The frame over real HTTP round trips on 127.0.0.1: request ids, the read
// time-out, session checks, the tenant rule, cross-site refusals, body caps,
// ranges, the sign-in pages and the static client.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <regex>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "core/time.h"
#include "httpapi/frame.h"
#include "httpapi/raw_client_test.h"
#include "httpapi/server.h"
#include "persistence/store.h"
#include "tenant/scope.h"
#include "testutil/idp/idp_process.h"
#include "testutil/testutil.h"

namespace httpapi {
namespace {

using nlohmann::json;
using rawtest::connectLoopback;
using rawtest::rawExchange;
using rawtest::rawReply;
using rawtest::rawRequest;

// A provider that only answers discovery: enough for a Manager whose
// sessions the tests write straight into the store.
struct discoveryOnly {
  httplib::Server server;
  std::thread thread;
  std::string issuer;
  discoveryOnly() {
    int port = server.bind_to_any_port("127.0.0.1");
    issuer = "http://127.0.0.1:" + std::to_string(port);
    server.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      json doc{{"issuer", issuer}, {"authorization_endpoint", issuer + "/authorize"},
               {"token_endpoint", issuer + "/token"}, {"jwks_uri", issuer + "/jwks"}};
      res.set_content(doc.dump(), "application/json");
    });
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~discoveryOnly() {
    server.stop();
    thread.join();
  }
};

// A chunked body of n bytes in chunks of 1000, with its last chunk.
std::string chunked(size_t n) {
  std::string out;
  for (size_t done = 0; done < n; done += 1000) {
    size_t k = std::min<size_t>(1000, n - done);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", k);
    out += size + std::string(k, 'a') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The largest segment of an Ethernet path, for readers that take less than
// loopback's 64 KiB segment at a time.
constexpr int kNetworkSegment = 1460;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = persistence::Store::Open(dir.Join("control.sqlite"));
    ASSERT_TRUE(store);
    this->store = std::move(*store);
    mkdir(dir.Join("web").c_str(), 0755);
    mkdir(dir.Join("web/assets").c_str(), 0755);
    testutil::WriteFile(dir.Join("web/index.html"), "<!doctype html><title>client</title>");
    testutil::WriteFile(dir.Join("web/assets/app.js"), "console.log('0123456789');");
    testutil::WriteFile(dir.Join("web/assets/vrl-icon.png"), "\x89PNG icon");
    testutil::WriteFile(dir.Join("web/favicon.ico"), "ico");
    testutil::WriteFile(dir.Join("secret.txt"), "outside the root");
  }
  void TearDown() override { stop(); }

  void start(ServerLimits limits = ServerLimits(), std::string tenant = "gw-1") {
    auth::Config cfg;
    cfg.TenantUID = "gw-1";
    cfg.ClientID = "client-1";
    cfg.ClientSecret = "secret";
    cfg.IssuerURL = idp.issuer;
    auto m = auth::Manager::New(core::Background(), store.get(), cfg);
    ASSERT_TRUE(m) << m.error().Text();
    manager = std::move(*m);
    ServerConfig sc;
    sc.auth = manager.get();
    sc.tenantScope = &scope;
    sc.tenantUID = tenant;
    sc.staticRoot = dir.Join("web") + "/./";
    server = std::make_unique<Server>(sc, limits);
    auto p = server->Bind("127.0.0.1", 0);
    ASSERT_TRUE(p);
    port = *p;
    serving = std::thread([this] { (void)server->Serve(); });
  }
  void stop() {
    if (server) server->Shutdown();
    if (serving.joinable()) serving.join();
    server.reset();
  }

  // A stored session for gateway user gw.
  std::string session(const std::string& gw, const std::string& token = "tok-1") {
    domain::Session s;
    s.Subject = "sub-" + gw;
    s.UID = "user-" + gw;
    s.GatewayUID = gw;
    s.TenantUID = gw;
    s.Name = "User";
    s.Email = "u@example.test";
    s.Role = "NORMAL";
    s.CreatedAt = core::Now();
    s.ExpiresAt = core::Now().AddSeconds(3600);
    EXPECT_FALSE(store->CreateSession(core::Background(), token, s));
    return token;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_url_encode(false);
    c.set_read_timeout(10);
    return c;
  }
  static httplib::Headers signedIn(const std::string& token, const std::string& gw = "gw-1") {
    return {{"Cookie", "vorrel_backup_session=" + token}, {"X-ZR-User-ID", gw}};
  }
  // A raw GET of path for a session of gw-1.
  static std::string signedGet(const std::string& path, const std::string& token, std::string_view extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nCookie: vorrel_backup_session=" + token +
           "\r\nX-ZR-User-ID: gw-1\r\n" + std::string(extra) + "\r\n";
  }
  // A signed-in download of an 8 MiB file, over a network-sized segment so
  // that a slow reader opens its window again as it reads; -1 if it could
  // not be sent.
  int signedDownload(const std::string& token) {
    if (!testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(8 << 20, 'x'))) return -1;
    return sent(signedGet("/assets/large.bin", token), 0, kNetworkSegment);
  }
  // A download (get) that has begun and is not read, through a small
  // receive buffer: it holds its place to send; -1 if it did not begin
  // within 5 s.
  int heldDownload(const std::string& get) {
    int fd = sent(get, 4096);
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // A connection that has sent request (see connectLoopback); -1 if that
  // failed.
  int sent(const std::string& request, int receiveBuffer = 0, int maxSegment = 0) {
    int fd = connectLoopback(port, receiveBuffer, maxSegment);
    if (fd < 0) return -1;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      close(fd);
      return -1;
    }
    return fd;
  }

  testutil::TempDir dir;
  discoveryOnly idp;
  std::unique_ptr<persistence::Store> store;
  std::unique_ptr<auth::Manager> manager;
  tenant::Scope scope;
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;
};

const std::regex kRequestID("[0-9a-f]{16}");

// A shutdown that comes right after Serve was started, before the accept
// loop runs, still ends Serve: the library alone would drop that stop and
// leave the serving thread accepting for ever.
TEST_F(ServerTest, ShutdownRightAfterServeStartsEndsServe) {
  for (int i = 0; i < 200; ++i) {
    start();
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
      for (int k = 0; k < 500 && !joined; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!joined) {
        ADD_FAILURE() << "Serve did not end after Shutdown, round " << i;
        std::_Exit(1);
      }
    });
    stop();
    joined = true;
    watchdog.join();
  }
}


TEST_F(ServerTest, EveryAnswerCarriesAFreshRequestID) {
  start();
  auto c = client();
  std::string last;
  for (const char* path : {"/api/health", "/api/session", "/plans", "/auth/login"}) {
    auto res = c.Get(path, {{"X-Request-Id", "client-chosen"}});
    ASSERT_TRUE(res) << path;
    std::string id = res->get_header_value("X-Request-Id");
    EXPECT_TRUE(std::regex_match(id, kRequestID)) << path << ": " << id;
    EXPECT_NE(id, last);
    last = id;
  }
  auto denied = c.Get("/api/session");
  json body = json::parse(denied->body);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(body["code"], "SESSION_REQUIRED");
  EXPECT_EQ(body["message"], "登录会话已失效");
  EXPECT_EQ(body["requestId"], denied->get_header_value("X-Request-Id"));
  EXPECT_EQ(denied->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(denied->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(denied->body.back(), '\n');

  auto health = c.Get("/api/health");
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
}

TEST_F(ServerTest, SlowAPIReadsAnswerTimeoutButWritesAndTheStreamAreNotCut) {
  ServerLimits limits;
  limits.apiReadTimeout = std::chrono::nanoseconds(0);  // every wrapped read is late
  start(limits);
  std::string token = session("gw-1");
  auto c = client();
  auto res = c.Get("/api/session", signedIn(token));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  json body = json::parse(res->body);
  EXPECT_EQ(body["code"], "REQUEST_TIMEOUT");
  EXPECT_EQ(body["message"], "请求等待超时，请重新加载。");
  EXPECT_EQ(body["requestId"], res->get_header_value("X-Request-Id"));
  EXPECT_EQ(res->body.back(), '}');  // no newline after the prepared body

  // The event stream is not wrapped: it answers on its own.
  auto events = c.Get("/api/events", signedIn(token));
  ASSERT_TRUE(events);
  EXPECT_NE(events->body.find("PHASE5_SERVICE_UNAVAILABLE"), std::string::npos) << events->body;
  // Nor is a POST.
  auto logout = c.Post("/auth/logout", signedIn(token), "", "text/plain");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 204);
}

TEST_F(ServerTest, SessionChecksOfTheAPIGroup) {
  start();
  auto c = client();
  // No cookie, a never issued one, and logout without a session.
  EXPECT_EQ(c.Get("/api/session")->status, 401);
  EXPECT_EQ(c.Get("/api/session", signedIn("never-issued"))->status, 401);
  EXPECT_EQ(c.Post("/auth/logout", "", "text/plain")->status, 401);
  EXPECT_EQ(scope.UID(), "");

  std::string token = session("gw-1");
  auto ok = c.Get("/api/session", signedIn(token));
  ASSERT_EQ(ok->status, 200) << ok->body;
  json s = json::parse(ok->body);
  EXPECT_EQ(s["identityVerified"], true);
  EXPECT_EQ(s["tenantUid"], "gw-1");
  EXPECT_EQ(s["uid"], "user-gw-1");
  EXPECT_EQ(s["role"], "NORMAL");
  EXPECT_EQ(scope.UID(), "gw-1");  // bound by the first signed-in API request

  // Another gateway identity: 403, cookie expired, session deleted.
  auto mismatch = c.Get("/api/session", signedIn(token, "gw-2"));
  EXPECT_EQ(mismatch->status, 403);
  EXPECT_EQ(json::parse(mismatch->body)["code"], "IDENTITY_MISMATCH");
  EXPECT_NE(mismatch->get_header_value("Set-Cookie").find("vorrel_backup_session=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.Get("/api/session", signedIn(token))->status, 401);

  // Logout expires the cookie; the old cookie is then refused.
  std::string second = session("gw-1", "tok-2");
  auto out = c.Post("/auth/logout", signedIn(second), "", "text/plain");
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(out->body, "");
  EXPECT_NE(out->get_header_value("Set-Cookie").find("vorrel_backup_session=;"), std::string::npos);
  EXPECT_EQ(c.Post("/auth/logout", signedIn(second), "", "text/plain")->status, 401);
}

TEST_F(ServerTest, OnlyTheConfiguredTenantMayUseTheService) {
  start(ServerLimits(), "gw-1");
  auto c = client();
  // A session of another user of the box: refused, the scope stays unbound.
  std::string other = session("gw-9", "tok-9");
  auto res = c.Get("/api/session", signedIn(other, "gw-9"));
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body)["code"], "IDENTITY_MISMATCH");
  EXPECT_EQ(scope.UID(), "");
  // The browser catch-all never binds either.
  std::string mine = session("gw-1");
  EXPECT_EQ(c.Get("/plans", signedIn(mine))->status, 200);
  EXPECT_EQ(scope.UID(), "");
}

TEST_F(ServerTest, BrowserRequestsWithoutSessionGoToTheLoginPage) {
  start();
  auto c = client();
  // Read raw: the library's client decodes Location.
  std::string raw = rawRequest(port, "GET /plans?tab=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Location: /auth/login?return_to=%2Fplans%3Ftab%3D2\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.rfind("HTTP/1.1 302", 0), 0u);
  // The icon is open.
  auto icon = c.Get("/assets/vrl-icon.png");
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  EXPECT_FALSE(icon->has_header("Cache-Control"));

  // A session of another gateway user: cleared, and the notice is asked for.
  std::string token = session("gw-1");
  auto mismatch = c.Get("/plans", signedIn(token, "gw-2"));
  EXPECT_EQ(mismatch->status, 303);
  EXPECT_EQ(mismatch->get_header_value("Location"), "/auth/login?reason=identity_mismatch&return_to=/");
}

TEST_F(ServerTest, UnlistedAPIPathsServeTheClient) {
  start();
  std::string token = session("gw-1");
  auto c = client();
  for (const char* method : {"GET", "DELETE"}) {
    auto res = std::string(method) == "GET" ? c.Get("/api/nothing", signedIn(token)) : c.Delete("/api/plans", signedIn(token));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<!doctype html><title>client</title>");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  EXPECT_EQ(c.Get("/api/nothing")->status, 302);
}

TEST_F(ServerTest, CrossSiteWritesAreRefused) {
  start();
  auto c = client();
  struct {
    httplib::Headers headers;
    int want;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 401},
      {{{"Sec-Fetch-Site", "none"}}, 401},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"X-Forwarded-Proto", "http"}}, 401},
      {{}, 401},  // neither header: not a browser
  };
  for (const auto& k : cases) {
    auto res = c.Post("/auth/logout", k.headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.want) << (k.headers.empty() ? "" : k.headers.begin()->second);
    if (k.want == 403) {
      EXPECT_EQ(json::parse(res->body)["code"], "CROSS_SITE_REQUEST");
    }
  }
  // Reads pass whatever they carry.
  EXPECT_EQ(c.Get("/api/health", {{"Sec-Fetch-Site", "cross-site"}})->status, 200);
}

TEST_F(ServerTest, LibraryAnswersGetTheEnvelope) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  start(limits);
  auto c = client();
  auto big = c.Post("/api/plans", std::string(4096, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(json::parse(big->body)["code"], "REQUEST_TOO_LARGE");
  EXPECT_TRUE(std::regex_match(big->get_header_value("X-Request-Id"), kRequestID));

  std::string odd = rawRequest(port, "BREW /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(odd.rfind("HTTP/1.1 405", 0), 0u) << odd;
  EXPECT_NE(odd.find("METHOD_NOT_ALLOWED"), std::string::npos);

  std::string nul = rawRequest(port, "GET /assets/a%00b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nul.rfind("HTTP/1.1 400", 0), 0u) << nul;
  EXPECT_NE(nul.find("INVALID_PATH"), std::string::npos);
}

// How a request is framed decides how it is read: each case on a fresh
// connection, with the status of its first answer and whether the server
// then closed the connection.
TEST_F(ServerTest, RequestFraming) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  start(limits);
  const std::string login = "POST /auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: http\r\n";
  std::string manyHeaders = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": value\r\n";
  manyHeaders += "\r\n";
  // Small enough in bytes, too many in number.
  std::string manyFields = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";
  // A head of exactly the limit passes; one byte more does not.
  const std::string healthHead = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const size_t pad = limits.maxHeadBytes - healthHead.size() - 4;
  const std::string fullHead = healthHead + std::string(pad, 'p') + "\r\n\r\n";
  const std::string overHead = healthHead + std::string(pad + 1, 'p') + "\r\n\r\n";
  std::string manyTrailers = login + "Transfer-Encoding: chunked\r\n\r\n0\r\n";
  for (int i = 0; i < 101; ++i) manyTrailers += "t: v\r\n";
  manyTrailers += "\r\n";
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
  // A chunk's size line and the trailer are bounded like the head.
  const std::string chunkedLogin = login + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string longTrailer = chunkedLogin + "0\r\nX-T: " + std::string(70000, 'v') + "\r\n\r\n";
  const std::string longExtension = chunkedLogin + "1;e=" + std::string(70000, 'v') + "\r\na\r\n0\r\n\r\n";
  const std::string fairExtension = chunkedLogin + "1;e=" + std::string(60000, 'v') + "\r\na\r\n0\r\n\r\n";
  // ... and so are a body's chunk extensions all together: each chunk's
  // line alone would let many tiny chunks bring any amount of them.
  const std::string twoExtensions = chunkedLogin + "1;e=" + std::string(40000, 'v') + "\r\na\r\n1;e=" +
                                    std::string(40000, 'v') + "\r\na\r\n0\r\n\r\n";
  std::string tinyChunks = chunkedLogin;
  for (int i = 0; i < 100; ++i) tinyChunks += "1;e=" + std::string(700, 'v') + "\r\na\r\n";
  tinyChunks += "0\r\n\r\n";
  struct Case {
    std::string name, request, status;
    bool closes;
    int answers = 1;
  };
  const Case cases[] = {
      // Neither a length nor chunking: the body is empty, and the sign-in
      // starts (a redirect to the provider).
      {"no length", login + "\r\n", "302", false},
      {"empty chunked body", login + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "302", false},
      {"two lengths", login + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400", true},
      {"length and chunked", login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400", true},
      {"bad chunk size", login + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400", true},
      {"chunked past the cap", "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(4096),
       "413", true},
      // Answered from the head alone: not one byte of the body is sent.
      {"announced length past the cap", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "413",
       true},
      {"20,000 header fields", manyHeaders, "431", true},
      {"101 tiny header fields", manyFields, "431", true},
      // A coding after chunked leaves the body's end to whoever guesses:
      // what follows must not be served as a request of its own.
      {"chunked, then another coding",
       login + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "400", true},
      {"another coding with a length", login + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400", true},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "400", true},
      {"a head of exactly the limit", fullHead, "200", false},
      {"a head one byte over the limit", overHead, "431", true},
      // Two equal lengths are one length.
      {"the same length twice", login + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "302", false},
      {"101 trailer fields", manyTrailers, "431", true},
      {"a trailer field of 70,000 bytes", longTrailer, "431", true},
      {"a chunk extension of 70,000 bytes", longExtension, "431", true},
      {"a chunk extension of 60,000 bytes", fairExtension, "302", false},
      {"two chunk extensions of 40,000 bytes", twoExtensions, "431", true},
      {"100 chunks of 700 bytes of extensions", tinyChunks, "431", true},
      // HTTP/1.0 has no transfer codings: whatever framed this body did it
      // otherwise, and what follows it is never served.
      {"HTTP/1.0 with chunking",
       "POST /x HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "400", true},
      {"a coding the front does not implement", login + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501",
       true},
      {"chunked twice", login + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "400", true},
      // The front's own absolute addresses are built from Host.
      {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", "400", true},
      {"two Hosts", "GET /api/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", true},
      {"a Host that is no host", "GET /api/health HTTP/1.1\r\nHost: a b/c\r\n\r\n", "400", true},
      {"an empty Host", "GET /api/health HTTP/1.1\r\nHost:\r\n\r\n", "400", true},
      {"a Host with a port", "GET /api/health HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "200", false},
      {"HTTP/1.0 without Host", "GET /api/health HTTP/1.0\r\n\r\n", "200", true},
      {"an absolute target", "GET http://127.0.0.1:8080/api/health HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"an absolute target with a bad authority", "GET http://a b/api/health HTTP/1.1\r\nHost: x\r\n\r\n", "400",
       true},
      {"an empty line before the request", "\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"an empty line after a body",
       login + "Content-Length: 3\r\n\r\nabc\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "302", false, 2},
  };
  for (const Case& c : cases) {
    // A connection that stays open is seen as such only once the wait has
    // passed, so that wait is short; one that closes ends its wait at once,
    // so only a server that fails to close it pays a long one.
    rawReply reply = rawExchange(port, c.request, c.closes ? 10 : 2);
    EXPECT_EQ(reply.text.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << reply.text.substr(0, 300);
    EXPECT_EQ(reply.closed, c.closes) << c.name;
    size_t answers = 0;
    for (size_t at = reply.text.find("HTTP/1.1 "); at != std::string::npos; at = reply.text.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, static_cast<size_t>(c.answers)) << c.name << ": " << reply.text.substr(0, 600);
    if (c.status == "413" || c.status == "431" || c.status == "400") {
      EXPECT_NE(reply.text.find("\"requestId\":\""), std::string::npos) << c.name;
      EXPECT_NE(reply.text.find("X-Request-Id: "), std::string::npos) << c.name;
    }
  }
}

// Requests sent back to back in one write are all answered, in order.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  rawReply reply = rawExchange(port,
                               "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                               "POST /auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                               "GET /auth/error?code=LAST HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = reply.text.find("HTTP/1.1 200");
  size_t second = reply.text.find("HTTP/1.1 401");
  size_t third = reply.text.find("HTTP/1.1 400");
  ASSERT_NE(first, std::string::npos) << reply.text;
  ASSERT_NE(second, std::string::npos) << reply.text;
  ASSERT_NE(third, std::string::npos) << reply.text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(reply.text.find("{\"status\":\"ok\"}"), std::string::npos);
  EXPECT_NE(reply.text.find("SESSION_REQUIRED"), std::string::npos);
  EXPECT_NE(reply.text.find("登录验证失败：LAST"), std::string::npos);
  EXPECT_TRUE(reply.closed);
}

// A client that waits for the word to send its body gets it, and then its
// answer; a body announced past the cap gets the refusal instead.
TEST_F(ServerTest, ExpectContinue) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  start(limits);
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: http\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 13\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(write(fd, "return_to=%2F", 13), 13);
  n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 12), "HTTP/1.1 302");
  close(fd);

  rawReply refused = rawExchange(
      port, "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.text.substr(0, 12), "HTTP/1.1 413") << refused.text;
  EXPECT_EQ(refused.text.find("100 Continue"), std::string::npos);
}

// The sign-in form carries only its return address: a larger body is
// refused like a malformed form, from the head alone when its length is
// announced, and never kept.
TEST_F(ServerTest, TheSignInFormHasALimitOfItsOwn) {
  start();
  const std::string form =
      "POST /auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: http\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string fits = "return_to=%2F&pad=" + std::string(kLoginBodyLimit - 18, 'p');
  struct Case {
    std::string name, request, status;
    bool closes;
  };
  const Case cases[] = {
      {"a form of exactly the limit", form + "Content-Length: " + std::to_string(fits.size()) + "\r\n\r\n" + fits,
       "302", false},
      {"one byte more", form + "Content-Length: " + std::to_string(fits.size() + 1) + "\r\n\r\n" + fits + "p", "400",
       true},
      {"a large announced body, not sent", form + "Content-Length: 1000000\r\n\r\n", "400", true},
      {"a chunked body past the limit", form + "Transfer-Encoding: chunked\r\n\r\n" + chunked(8000), "400", true},
  };
  for (const Case& c : cases) {
    rawReply reply = rawExchange(port, c.request, c.closes ? 10 : 3);
    EXPECT_EQ(reply.text.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << reply.text.substr(0, 300);
    EXPECT_EQ(reply.closed, c.closes) << c.name;
    if (c.status == "400") {
      EXPECT_NE(reply.text.find("登录请求无效：OIDC_LOGIN_INVALID"), std::string::npos) << c.name;
    }
  }
}

// Requests without a session known to be live take only their share of the
// handlers' line; with no share at all they are refused, while a session
// stored before the start, known from the first request, is served. A
// forged cookie is no session, and one signed out is known no more.
TEST_F(ServerTest, OnlyKnownSessionsPassAFullAnonymousShare) {
  const std::string token = session("gw-1", "tok-known");
  ServerLimits limits;
  limits.anonymousQueuedRequests = 0;
  start(limits);
  auto c = client();
  auto me = c.Get("/api/session", signedIn(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_EQ(c.Get("/plans", signedIn(token))->status, 200);
  for (const httplib::Headers& h : {httplib::Headers{}, signedIn("forged-token"), signedIn(token, "gw-2")}) {
    auto busy = c.Get("/auth/login", h);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(json::parse(busy->body)["code"], "SERVER_BUSY");
  }
  EXPECT_EQ(c.Get("/api/health")->status, 200);  // needs no handler thread
  EXPECT_EQ(c.Post("/auth/logout", signedIn(token), "", "text/plain")->status, 204);
  EXPECT_EQ(c.Get("/api/session", signedIn(token))->status, 503);
}

// A route behind the session check keeps the body of a known session only.
// A cookie no check has seen yet is checked before its body is read: a
// live session is served at once, with its body; any other cookie is
// answered by the session check, its body dropped.
TEST_F(ServerTest, BodiesOfUnknownSessionsAreCheckedFirst) {
  start();
  auto c = client();
  // Stored once the front serves (and has loaded the sessions stored
  // before): no check has seen them yet.
  ASSERT_EQ(c.Get("/api/health")->status, 200);
  const std::string token = session("gw-1", "tok-late");
  const std::string chunkedToken = session("gw-1", "tok-chunked");
  const std::string body = "{\"name\":\"p\"}";
  auto first = c.Post("/api/plans", signedIn(token), body, "application/json");
  ASSERT_TRUE(first);
  // The handler's own answer (this front has no plans service): a body
  // that was dropped would have been answered SERVER_BUSY.
  EXPECT_EQ(json::parse(first->body)["code"], "PHASE4_SERVICE_UNAVAILABLE") << first->body;
  const std::string chunkedPost = "POST /api/plans HTTP/1.1\r\nHost: x\r\nCookie: vorrel_backup_session=" +
                                  chunkedToken + "\r\nX-ZR-User-ID: gw-1\r\nContent-Type: application/json\r\n" +
                                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                  "c\r\n" + body + "\r\n0\r\n\r\n";
  const std::string chunkedReply = rawRequest(port, chunkedPost);
  EXPECT_NE(chunkedReply.find("PHASE4_SERVICE_UNAVAILABLE"), std::string::npos) << chunkedReply;
  // Without a session the answer is the session check's, as always.
  EXPECT_EQ(c.Post("/api/plans", body, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/api/plans", signedIn("forged"), body, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/api/plans", signedIn(token, "gw-2"), body, "application/json")->status, 403);
}

TEST_F(ServerTest, AHeadThatTakesTooLongIsAnswered408) {
  ServerLimits limits;
  limits.headTimeout = std::chrono::seconds(1);
  start(limits);
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One byte at a time keeps the connection busy, but the deadline is for
  // the whole head. The client stops once it is answered.
  const std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string got;
  auto started = std::chrono::steady_clock::now();
  for (char c : partial) {
    pollfd answered{fd, POLLIN, 0};
    if (poll(&answered, 1, 0) != 0) break;
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
  EXPECT_NE(got.find("REQUEST_READ_TIMEOUT"), std::string::npos);
  // Well before the whole head (11 s at that pace) could have been sent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
}

// Idle connections and clients still sending their head hold no slot of the
// cap: the service answers others all the same. At the limit of open
// connections the longest idle one makes room; a connection that has just
// been made, and sent nothing yet, is left a moment to send its request.
TEST_F(ServerTest, SlowAndIdleClientsDoNotShutOutOthers) {
  ServerLimits limits;
  limits.maxQueuedRequests = 2;
  limits.maxOpenConnections = 8;
  start(limits);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      const std::string partial = "GET /api/health HTTP/1.1\r\nHo";
      ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    }
    held.push_back(fd);
    // Each is seen by the server before the next, so the order is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A new connection has a moment to send its request before it can be
  // closed to make room.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int i = 0; i < 3; ++i) {
    std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok;
  }
  // The first (oldest) was closed to make room.
  timeval tv{5, 0};
  setsockopt(held[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(read(held[0], &c, 1), 0);
  for (int fd : held) close(fd);
}

// A client that pipelines requests and never reads their answers holds no
// place in the handlers' line while its answers wait: the others are still
// served.
TEST_F(ServerTest, AClientThatDoesNotReadHoldsNoSlot) {
  ServerLimits limits;
  limits.maxQueuedRequests = 1;
  start(limits);
  int fd = connectLoopback(port, 4096);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const bool stuck = rawtest::pipelineUntilStuck(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stuck);
  for (int i = 0; i < 3; ++i) {
    std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);
  }
  close(fd);
}

// A connection that has had its last answer and only waits for the client
// to close can make room like an idle one: at the limit of open
// connections, a newcomer is still served.
TEST_F(ServerTest, ClosingConnectionsMakeRoom) {
  ServerLimits limits;
  limits.maxOpenConnections = 2;
  start(limits);
  std::vector<int> lingering;
  for (int i = 0; i < 2; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    char buf[4096];
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    lingering.push_back(fd);  // answered, and left open on this side
  }
  std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 300);
  for (int fd : lingering) close(fd);
}

// A fresh /api/health probe: empty when answered 200 within a liveness
// probe's wait, else what happened, named what.
std::string lateProbe(int port, const std::string& what) {
  const auto t = std::chrono::steady_clock::now();
  rawReply probe = rawExchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  if (probe.text.rfind("HTTP/1.1 200", 0) == 0 && took < std::chrono::seconds(5)) return "";
  return what + ": '" + probe.text.substr(0, 12) + "' after " + std::to_string(took.count()) + " ms";
}

// At the limit of open connections, clients without a session give way to
// newcomers, however quickly they ask again: a keep-alive client is closed
// between its requests (only a new connection has a moment to send its
// first), while a signed-in user's idle kept-alive connection stays.
TEST_F(ServerTest, AtTheLimitClientsWithoutASessionGiveWay) {
  ServerLimits limits;
  limits.maxOpenConnections = 8;
  start(limits);
  const std::string token = session("gw-1");
  int mine = sent(signedGet("/api/session", token));
  ASSERT_GE(mine, 0);
  ASSERT_EQ(rawtest::readAnswer(mine, 10), "HTTP/1.1 200 OK");

  // The rest of the limit, and more: each asks again the moment it is
  // answered, on a new connection once its own is closed.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 10; ++i) {
    flood.emplace_back([&] {
      const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
      while (!done) {
        int fd = connectLoopback(port);
        if (fd < 0) continue;
        while (!done && write(fd, health.data(), health.size()) == static_cast<ssize_t>(health.size()) &&
               !rawtest::readAnswer(fd, 10).empty()) {
          ++answered;
        }
        close(fd);
      }
    });
  }
  const auto within = std::chrono::seconds(5);
  std::vector<std::string> late;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (std::string failed = lateProbe(port, "probe " + std::to_string(i)); !failed.empty()) late.push_back(failed);
    // The signed-in user's connection, idle meanwhile, is still served.
    const auto t = std::chrono::steady_clock::now();
    const std::string again = signedGet("/api/session", token);
    const bool wrote = write(mine, again.data(), again.size()) == static_cast<ssize_t>(again.size());
    const std::string status = wrote ? rawtest::readAnswer(mine, 20) : "";
    const auto took = std::chrono::steady_clock::now() - t;
    if (status != "HTTP/1.1 200 OK" || took >= within) {
      late.push_back("kept-alive session " + std::to_string(i) + ": '" + status + "' after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
    }
  }
  done = true;
  for (std::thread& t : flood) t.join();
  close(mine);
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late);
  EXPECT_GT(answered.load(), 0);
}

// The same for clients without a session whose answers move, however
// slowly: one asked to give way ends after its answer, or is closed when
// it reads too slowly to end soon. A signed-in user's slow download is
// kept all the while.
TEST_F(ServerTest, AtTheLimitSlowAnswersWithoutASessionEnd) {
  ServerLimits limits;
  limits.maxOpenConnections = 6;
  limits.giveWayGrace = std::chrono::seconds(1);
  start(limits);
  const std::string token = session("gw-1");
  int download = signedDownload(token);
  ASSERT_GE(download, 0);
  rawtest::pacedRead got;
  std::thread reader([&] {
    got = rawtest::readPaced(download, 64 << 10, std::chrono::milliseconds(500), std::chrono::seconds(8));
  });

  // Clients that pipeline the sign-in page and read about 10 KB a second
  // through a small receive buffer: each answer moves, none ever ends.
  std::atomic<bool> done{false};
  std::atomic<int> cut{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      const std::string page = "GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string many;
      for (int k = 0; k < 20; ++k) many += page;
      while (!done) {
        int fd = connectLoopback(port, 2048);
        if (fd < 0) continue;
        char buf[1024];
        while (!done) {
          (void)send(fd, many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++cut;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> late;
  for (int i = 0; i < 4; ++i) {
    if (std::string failed = lateProbe(port, "probe " + std::to_string(i)); !failed.empty()) late.push_back(failed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  done = true;
  for (std::thread& t : slow) t.join();
  reader.join();
  close(download);
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late);
  EXPECT_GT(cut.load(), 0);
  EXPECT_TRUE(got.complete()) << got.got << " of " << got.length;
}

// Shutdown ends every wait of a connection: here a download waiting for
// its session's place to send, with a pipelined request behind it.
TEST_F(ServerTest, ShutdownEndsAWaitForAPlaceToSend) {
  ServerLimits limits;
  limits.perSessionShare = 1;
  start(limits);
  const std::string token = session("gw-1");
  ASSERT_TRUE(testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(16 << 20, 'x')));
  const std::string get = signedGet("/assets/large.bin", token);
  int first = heldDownload(get);
  ASSERT_GE(first, 0) << "the first download began";
  int second = sent(get + signedGet("/api/session", token), 4096);
  ASSERT_GE(second, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in line, the next request read
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    for (int k = 0; k < 3000 && !stopped; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stopped) {
      ADD_FAILURE() << "Shutdown did not return";
      std::_Exit(1);
    }
  });
  stop();
  stopped = true;
  watchdog.join();
  close(first);
  close(second);
}

// Open connections and files being sent stay within half the descriptors
// the process may hold, so that they can never leave the backups without
// any: of the 50 here, a quarter (12) for files, 38 for connections.
TEST_F(ServerTest, OpenConnectionsStayWithinHalfTheDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> held;
  for (int i = 0; i < 39; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The 39th made room by closing the oldest.
  timeval tv{5, 0};
  setsockopt(held[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(read(held[0], &c, 1), 0);
  pollfd second{held[1], POLLIN, 0};
  EXPECT_EQ(poll(&second, 1, 200), 0) << "the second connection was closed too";
  for (int fd : held) close(fd);
}

// The time limits of a connection: an idle kept-alive one is closed, a body
// that does not arrive is answered 408, and an answer the client does not
// take ends its connection.
TEST_F(ServerTest, TimeLimitsOfAConnection) {
  ServerLimits limits;
  limits.idleTimeout = std::chrono::seconds(1);
  limits.bodyTimeout = std::chrono::seconds(1);
  limits.writeTimeout = std::chrono::seconds(1);
  start(limits);
  using clock = std::chrono::steady_clock;

  // Idle after one answer.
  rawReply idle = rawExchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", 10);
  EXPECT_EQ(idle.text.substr(0, 12), "HTTP/1.1 200") << idle.text;
  EXPECT_TRUE(idle.closed);

  // A body that stops half way.
  auto t = clock::now();
  rawReply body = rawExchange(port, "POST /auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", 10);
  EXPECT_EQ(body.text.substr(0, 12), "HTTP/1.1 408") << body.text;
  EXPECT_NE(body.text.find("REQUEST_READ_TIMEOUT"), std::string::npos);
  EXPECT_TRUE(body.closed);
  EXPECT_LT(clock::now() - t, std::chrono::seconds(8));

  // A large answer nobody reads.
  std::string token = session("gw-1");
  ASSERT_TRUE(testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(16 << 20, 'x')));
  int fd = connectLoopback(port, 4096);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string get = "GET /assets/large.bin HTTP/1.1\r\nHost: x\r\nCookie: vorrel_backup_session=" + token +
                          "\r\nX-ZR-User-ID: gw-1\r\n\r\n";
  ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // Five write times: a loaded machine may cut the answer late, but must
  // have cut it before the client starts to take it.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
  const bool ended = n == 0 || (n < 0 && errno == ECONNRESET);
  close(fd);
  EXPECT_TRUE(ended) << std::strerror(errno);
  EXPECT_LT(got, size_t{16} << 20);
}

// The write time counts from the last time the client took anything, not
// from the last time the kernel had room: a reader that takes a piece now
// and then, far less than the send buffer, keeps its download for as long
// as it goes on, and gets it whole.
TEST_F(ServerTest, ASlowReaderIsNotCutWhileItTakesSomething) {
  ServerLimits limits;
  limits.writeTimeout = std::chrono::seconds(5);
  start(limits);
  const std::string token = session("gw-1");
  int fd = signedDownload(token);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // 64 KiB a second for three write times, then the rest: five reads to a
  // write time, so that a read after which the kernel does not open its
  // window again, or a reader that a loaded machine runs late, still leaves
  // seconds. The send buffer (over a MiB) has room again only once about a
  // third of it was taken, longer than a write time at this pace.
  const rawtest::pacedRead got =
      rawtest::readPaced(fd, 64 << 10, std::chrono::seconds(1), std::chrono::seconds(15));
  close(fd);
  EXPECT_EQ(got.head.substr(0, 12), "HTTP/1.1 200") << got.head;
  EXPECT_EQ(got.length, size_t{8} << 20);
  EXPECT_TRUE(got.complete()) << got.got << " of " << got.length;
}

// At the limit of open connections, a download that moves slowly is never
// closed to make room, however long it takes and however many newcomers
// come; they make room among themselves.
TEST_F(ServerTest, AtTheLimitAMovingDownloadIsKept) {
  ServerLimits limits;
  limits.maxOpenConnections = 3;
  limits.stalledWriteGrace = std::chrono::seconds(3);
  start(limits);
  const std::string token = session("gw-1");
  int fd = signedDownload(token);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // 64 KiB a second for three graces, with newcomers all along: three
  // reads to a grace, so that a read after which the kernel does not open
  // its window again, or a reader that a loaded machine runs late, still
  // leaves a second. The send buffer has room again only once about a
  // third of it was taken, longer than a grace at this pace.
  rawtest::pacedRead got;
  std::thread reader([&] {
    got = rawtest::readPaced(fd, 64 << 10, std::chrono::seconds(1), std::chrono::seconds(9));
  });
  std::vector<int> idle;
  int answered = 0;
  for (int i = 0; i < 36; ++i) {
    int newcomer = connectLoopback(port);
    if (newcomer >= 0) idle.push_back(newcomer);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (i % 6 == 5) {
      std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      if (ok.rfind("HTTP/1.1 200", 0) == 0) ++answered;
    }
  }
  reader.join();
  close(fd);
  for (int c : idle) close(c);
  EXPECT_EQ(answered, 6) << "newcomers were served meanwhile";
  EXPECT_TRUE(got.complete()) << got.got << " of " << got.length;
}

// When only sessions' connections fill the limit, a signed-in download
// that moves slowly is still kept: each newcomer closes the signed-in
// connection that has been idle since its answer, though the download's
// client took nothing for longer. The same when the download's cookie was
// not known at its head, and only its handler's check made it a session's.
TEST_F(ServerTest, AtTheLimitOfSessionsAMovingDownloadIsKeptAndAnIdleOneGoes) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const bool checkedByItsHandler : {false, true}) {
    SCOPED_TRACE(checkedByItsHandler ? "the download's session checked by its handler" : "known at its head");
    const std::string row = checkedByItsHandler ? "checked" : "known";
    const std::string newcomers = session("gw-1", "tok-newcomers-" + row);
    const std::string downloader = "tok-download-" + row;
    if (!checkedByItsHandler) session("gw-1", downloader);
    ServerLimits limits;
    limits.maxOpenConnections = 2;
    // The download's client takes a piece every 2 s: far from stalled.
    limits.stalledWriteGrace = std::chrono::seconds(10);
    limits.giveWayGrace = std::chrono::seconds(1);
    start(limits);
    // Stored once the front serves (and has loaded the sessions stored
    // before): no check has seen it when the download's head comes.
    ASSERT_EQ(rawRequest(port, health).rfind("HTTP/1.1 200", 0), 0u);
    if (checkedByItsHandler) session("gw-1", downloader);
    int fd = signedDownload(downloader);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    rawtest::pacedRead got;
    std::thread reader([&] {
      got = rawtest::readPaced(fd, 64 << 10, std::chrono::seconds(2), std::chrono::seconds(8));
    });
    std::vector<std::string> failures;
    int idle = -1;
    for (int i = 0; i < 11; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      const auto t = std::chrono::steady_clock::now();
      int next = sent(signedGet("/api/session", newcomers));
      const std::string status = next >= 0 ? rawtest::readAnswer(next, 20) : "";
      const auto took = std::chrono::steady_clock::now() - t;
      if (status != "HTTP/1.1 200 OK" || took >= std::chrono::seconds(5)) {
        failures.push_back("newcomer " + std::to_string(i) + ": '" + status + "' after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
      }
      if (idle >= 0) {
        if (!rawtest::closedByServer(idle, 5000)) failures.push_back("idle " + std::to_string(i - 1) + " was kept");
        close(idle);
      }
      idle = next;
    }
    reader.join();
    close(fd);
    if (idle >= 0) close(idle);
    stop();
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
    EXPECT_EQ(got.head.substr(0, 12), "HTTP/1.1 200") << got.head;
    EXPECT_TRUE(got.complete()) << got.got << " of " << got.length;
  }
}

// At the limit, when nothing else can make room, the download that came
// last to the line for a place is answered 503, never just closed; the
// newcomer is served.
TEST_F(ServerTest, AtTheLimitTheLastInLineIsAnswered503) {
  ServerLimits limits;
  limits.maxOpenConnections = 2;
  limits.perSessionShare = 1;
  limits.stalledWriteGrace = std::chrono::seconds(30);
  start(limits);
  const std::string token = session("gw-1");
  ASSERT_TRUE(testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(16 << 20, 'x')));
  const std::string get = signedGet("/assets/large.bin", token);
  int first = heldDownload(get);
  ASSERT_GE(first, 0) << "the first download began";
  int second = sent(get, 4096);
  ASSERT_GE(second, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in line
  std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok.substr(0, 300);
  const std::string refused = rawtest::readToEnd(second, 5);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("SERVER_BUSY"), std::string::npos) << refused;
  close(first);
  close(second);
}

// A download that waits for its place holds no descriptor of its file: it
// is opened once the place comes, and only if it is still the file that
// was looked up; a file replaced meanwhile is answered 503, not sent under
// the old one's head.
TEST_F(ServerTest, AFileIsOpenedOnlyWhenItsPlaceComes) {
  ServerLimits limits;
  limits.perSessionShare = 1;
  start(limits);
  const std::string token = session("gw-1");
  const std::string large = dir.Join("web/assets/large.bin");
  ASSERT_TRUE(testutil::WriteFile(large, std::string(16 << 20, 'x')));
  const std::string get = signedGet("/assets/large.bin", token);
  auto descriptors = [] {
    auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
  };
  int first = heldDownload(get);
  ASSERT_GE(first, 0) << "the first download began";
  const int before = descriptors();
  constexpr int kWaiting = 10;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = sent(get, 4096);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all in line, even on a loaded machine
  // Each costs its two ends of the connection, in this process.
  EXPECT_LE(descriptors() - before, 2 * kWaiting + 2);

  // The file is replaced while they wait.
  ASSERT_TRUE(testutil::WriteFile(large + ".new", std::string(16 << 20, 'y')));
  ASSERT_EQ(rename((large + ".new").c_str(), large.c_str()), 0);
  close(first);
  const std::string refused = rawtest::readToEnd(waiting[0], 5);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused.substr(0, 300);
  EXPECT_NE(refused.find("SERVER_BUSY"), std::string::npos) << refused.substr(0, 300);
  for (int fd : waiting) close(fd);
  // Asked again, the new file is sent.
  int again = sent(get);
  ASSERT_GE(again, 0);
  const rawtest::pacedRead whole = rawtest::readPaced(again, 0, {}, {});
  close(again);
  EXPECT_EQ(whole.head.substr(0, 12), "HTTP/1.1 200") << whole.head;
  EXPECT_TRUE(whole.complete());
}

// A large file that shrinks while it is sent cannot give the length its
// head announced: the download is cut, at once, and the service goes on.
TEST_F(ServerTest, ALargeFileThatShrinksWhileSentIsCut) {
  start();
  const std::string token = session("gw-1");
  const std::string large = dir.Join("web/assets/large.bin");
  ASSERT_TRUE(testutil::WriteFile(large, std::string(32 << 20, 'x')));
  int fd = sent(signedGet("/assets/large.bin", token), 4096);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the download began";
  ASSERT_EQ(truncate(large.c_str(), 1 << 20), 0);
  const auto t = std::chrono::steady_clock::now();
  const rawtest::pacedRead got = rawtest::readPaced(fd, 0, {}, {});
  close(fd);
  EXPECT_EQ(got.head.substr(0, 12), "HTTP/1.1 200") << got.head;
  EXPECT_EQ(got.length, size_t{32} << 20);
  EXPECT_LT(got.got, got.length);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(10));
  std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
}

// A small file is read whole before its head is made: one that shrinks and
// grows while it is asked for is always answered, with a length that
// matches what is sent.
TEST_F(ServerTest, ASmallFileThatChangesIsAnsweredWhole) {
  start();
  const std::string token = session("gw-1");
  const std::string flip = dir.Join("web/assets/flip.bin");
  ASSERT_TRUE(testutil::WriteFile(flip, std::string(60000, 'a')));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string big(60000, 'a'), small(100, 'b');
    while (!stop) {
      int fd = open(flip.c_str(), O_WRONLY);
      if (fd < 0) continue;
      (void)!ftruncate(fd, 100);
      (void)!pwrite(fd, small.data(), small.size(), 0);
      (void)!pwrite(fd, big.data(), big.size(), 0);
      close(fd);
    }
  });
  const std::string requests[] = {
      signedGet("/assets/flip.bin", token, "Connection: close\r\n"),
      signedGet("/assets/flip.bin", token, "Range: bytes=50-\r\nConnection: close\r\n"),
  };
  int faults = 0;
  std::string example;
  for (int i = 0; i < 200; ++i) {
    rawReply reply = rawExchange(port, requests[i % 2], 5);
    std::smatch length;
    const size_t bodyAt = reply.text.find("\r\n\r\n");
    const bool whole = (reply.text.rfind("HTTP/1.1 200", 0) == 0 || reply.text.rfind("HTTP/1.1 206", 0) == 0) &&
                       bodyAt != std::string::npos &&
                       std::regex_search(reply.text, length, std::regex("Content-Length: ([0-9]+)\r\n")) &&
                       reply.text.size() - bodyAt - 4 == std::stoul(length[1].str());
    if (!whole) {
      ++faults;
      example = reply.text.substr(0, 300);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(faults, 0) << example;
}

// A header value with a line break would let whoever chose it add headers
// of their own: such a value is refused and nothing of it is written.
TEST(HeaderTest, ValuesWithLineBreaksAreNeverWritten) {
  struct Case {
    std::string name, value;
    bool written;
  };
  const Case cases[] = {
      {"X-Plain", "ok", true},
      {"X-Split", "a\r\nSet-Cookie: stolen=1", false},
      {"X-Newline", "a\nb", false},
      {"X-Return", "a\rb", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Bad\r\nName", "v", false},
      {"", "v", false},
  };
  for (const auto& c : cases) {
    Response w;
    EXPECT_EQ(setHeader(w, c.name, c.value), c.written) << c.name;
    EXPECT_EQ(w.HasHeader(c.name), c.written) << c.name;
    EXPECT_FALSE(w.HasHeader("Set-Cookie")) << c.name;
  }
  Response w;
  addCookie(w, "vorrel_backup_session=x\r\nX-Other: y");
  EXPECT_FALSE(w.HasHeader("Set-Cookie"));
  addCookie(w, "vorrel_backup_session=x; Path=/");
  EXPECT_EQ(w.HeaderValue("Set-Cookie"), "vorrel_backup_session=x; Path=/");
}

// A client that stops sending in the middle of its request must not hold
// its thread for ever: the connection is closed after the read time-out.
TEST_F(ServerTest, StalledClientLosesItsConnection) {
  ServerLimits limits;
  limits.headTimeout = std::chrono::seconds(1);
  start(limits);
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Far longer than the server's limit, so only a server that never lets
  // go runs into it.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  int err = errno;
  close(fd);
  EXPECT_EQ(n, 0) << "connection still open: " << std::strerror(err);
}

TEST_F(ServerTest, RangeIsIgnoredOutsideStaticFiles) {
  start();
  auto c = client();
  for (const char* range : {"bytes=0-3", "bytes=x-y", "bytes=5-1"}) {
    auto res = c.Get("/api/health", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n") << range;
    EXPECT_FALSE(res->has_header("Content-Range"));
  }
}

TEST_F(ServerTest, StaticClientFiles) {
  start();
  std::string token = session("gw-1");
  auto c = client();
  auto h = signedIn(token);
  auto deep = c.Get("/plans/p1", h);
  EXPECT_EQ(deep->status, 200);
  EXPECT_EQ(deep->body, "<!doctype html><title>client</title>");
  EXPECT_EQ(deep->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(deep->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto js = c.Get("/assets/app.js", h);
  EXPECT_EQ(js->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(c.Get("/favicon.ico", h)->get_header_value("Cache-Control"), "no-cache");
  for (const char* p : {"/", "/assets/", "/../secret.txt", "/assets/../../secret.txt"}) {
    auto res = c.Get(p, h);
    EXPECT_EQ(res->body, "<!doctype html><title>client</title>") << p;
  }

  // Ranges, conditional requests and HEAD.
  httplib::Headers ranged = h;
  ranged.emplace("Range", "bytes=13-22");
  auto part = c.Get("/assets/app.js", ranged);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "0123456789");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 13-22/26");
  httplib::Headers past = h;
  past.emplace("Range", "bytes=100-");
  EXPECT_EQ(c.Get("/assets/app.js", past)->status, 416);
  httplib::Headers stale = ranged;
  stale.emplace("If-Range", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(c.Get("/assets/app.js", stale)->status, 200);
  std::string modified = js->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  httplib::Headers cond = h;
  cond.emplace("If-Modified-Since", modified);
  auto notModified = c.Get("/assets/app.js", cond);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_EQ(notModified->body, "");
  auto head = c.Head("/assets/app.js", h);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "26");
  EXPECT_EQ(head->body, "");

  // ".../index.html" goes to its folder by a relative address only.
  for (const char* p : {"/index.html", "//evil.example/index.html"}) {
    auto res = c.Get(p, h);
    EXPECT_EQ(res->status, 301) << p;
    EXPECT_EQ(res->get_header_value("Location"), "./") << p;
  }

  // Without the entry page a path that names no file is 404.
  unlink(dir.Join("web/index.html").c_str());
  auto missing = c.Get("/plans/p1", h);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_TRUE(std::regex_match(missing->get_header_value("X-Request-Id"), kRequestID));
}

// The cap counts requests in service. One is held here by a large file
// whose reader takes nothing (its answer cannot be written), so the cap of
// one is full.
// A request is refused only when the handlers' line is full; the health
// answer needs no handler thread and is always given.
TEST_F(ServerTest, AFullLineOfHandlersIsAnswered503) {
  ServerLimits limits;
  limits.maxQueuedRequests = 0;
  start(limits);
  std::string busy = rawRequest(port, "GET /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  EXPECT_NE(busy.find("SERVER_BUSY"), std::string::npos) << busy;
  std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;

  // A client that pipelines gets one refusal, and its connection ends with
  // it: refused one by one as fast as they come, its requests would keep
  // the transport's thread from everyone else.
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += "GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n";
  const rawReply refused = rawExchange(port, pipelined);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text.rfind("HTTP/1.1 503", 0), 0u) << refused.text;
  EXPECT_EQ(refused.text.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << refused.text;
  EXPECT_NE(refused.text.find("Connection: close\r\n"), std::string::npos) << refused.text;
}

// Large files are sent within places of their own, a share for each
// session: a session that holds its share waits for one of its own
// downloads to end, while another session, small files and the other
// answers are served at once.
TEST_F(ServerTest, LargeFilesWaitForTheirSessionsShare) {
  ServerLimits limits;
  limits.maxFileSends = 4;
  limits.perSessionShare = 1;
  start(limits);
  const std::string a = session("gw-1", "tok-a");
  const std::string b = session("gw-1", "tok-b");
  ASSERT_TRUE(testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(16 << 20, 'x')));
  auto get = [](const std::string& path, const std::string& token, std::string_view extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nCookie: vorrel_backup_session=" + token +
           "\r\nX-ZR-User-ID: gw-1\r\n" + std::string(extra) + "\r\n";
  };
  // The status line of a download that nobody reads further, within wait.
  auto started = [this, &get](const std::string& token, int waitMillis, int& fd) {
    fd = connectLoopback(port, 4096);
    if (fd < 0) return std::string();
    const std::string request = get("/assets/large.bin", token);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMillis) != 1) return std::string();
    char head[12];
    ssize_t n = read(fd, head, sizeof head);
    return n > 0 ? std::string(head, static_cast<size_t>(n)) : std::string();
  };
  int first = -1, second = -1, other = -1;
  EXPECT_EQ(started(a, 5000, first), "HTTP/1.1 200");
  EXPECT_EQ(started(a, 500, second), "") << "a second download of the same session did not wait";
  EXPECT_EQ(started(b, 5000, other), "HTTP/1.1 200");
  std::string small = rawRequest(port, get("/assets/app.js", a, "Connection: close\r\n"));
  EXPECT_EQ(small.rfind("HTTP/1.1 200", 0), 0u) << small.substr(0, 300);
  std::string ok = rawRequest(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  // The session's first download ends: its second one goes.
  close(first);
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char head[12];
  ASSERT_EQ(read(second, head, sizeof head), 12);
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  close(second);
  close(other);
}

// Every place to send a large file held, a session with fewer places than
// the one holding the most minus one gets one of that session's: the
// download of it that began last is cut, and the place goes to the waiter.
// The session that gave it up then waits for its turn as any other.
TEST_F(ServerTest, ASessionWithFewerPlacesToSendTakesOneOfTheSessionHoldingTheMost) {
  ServerLimits limits;
  limits.maxFileSends = 2;
  limits.perSessionShare = 2;
  start(limits);
  const std::string a = session("gw-1", "tok-a");
  const std::string b = session("gw-1", "tok-b");
  ASSERT_TRUE(testutil::WriteFile(dir.Join("web/assets/large.bin"), std::string(16 << 20, 'x')));
  int first = heldDownload(signedGet("/assets/large.bin", a));
  int last = heldDownload(signedGet("/assets/large.bin", a));
  ASSERT_GE(first, 0);
  ASSERT_GE(last, 0);
  int other = heldDownload(signedGet("/assets/large.bin", b));
  EXPECT_GE(other, 0) << "the other session's download began";
  const std::string cut = rawtest::readToEnd(last, 10);
  EXPECT_TRUE(rawtest::closedByServer(last, 0)) << "the download that began last was cut";
  EXPECT_LT(cut.size(), size_t{16} << 20);
  EXPECT_FALSE(rawtest::closedByServer(first, 200)) << "the first one goes on";
  // Each holds one now: a waits.
  int again = sent(signedGet("/assets/large.bin", a), 4096);
  ASSERT_GE(again, 0);
  pollfd p{again, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0) << "the session that gave a place up took one back";
  close(other);
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "its turn came once the other's download ended";
  close(first);
  close(last);
  close(again);
}

// At the limit of open connections, an answer that has not moved for a
// while makes room like an idle connection: clients that pipeline requests
// and never read cannot lock newcomers out.
TEST_F(ServerTest, StalledAnswersMakeRoom) {
  ServerLimits limits;
  limits.maxOpenConnections = 4;
  limits.stalledWriteGrace = std::chrono::milliseconds(300);
  start(limits);
  std::vector<int> stuck;
  // Pages of some size, so that the server's buffers fill soon.
  const std::string get = "GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    int fd = connectLoopback(port, 4096);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(rawtest::pipelineUntilStuck(fd, get));
    stuck.push_back(fd);
  }
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) {
    auto t = clock::now();
    // Answered, and soon enough for a liveness probe on a busy machine; a
    // newcomer that is locked out waits for ever.
    std::string ok =
        rawExchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 15).text;
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok.substr(0, 300);
    EXPECT_LT(clock::now() - t, std::chrono::seconds(8));
  }
  for (int fd : stuck) close(fd);
}

// A client that has sent its request and closed its sending side still
// gets the whole answer, and then the connection closes: only a reset or a
// failed write means the client has gone.
TEST_F(ServerTest, AHalfClosedClientIsAnswered) {
  start();
  const std::string token = session("gw-1");
  const std::string requests[] = {
      "GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/session HTTP/1.1\r\nHost: x\r\nCookie: vorrel_backup_session=" + token + "\r\nX-ZR-User-ID: gw-1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    for (int i = 0; i < 20; ++i) {
      rawReply reply = rawExchange(port, request, 5, /*halfClose=*/true);
      ASSERT_EQ(reply.text.substr(0, 12), "HTTP/1.1 200") << i << ": " << reply.text.substr(0, 300);
      EXPECT_TRUE(reply.closed);
      std::smatch length;
      ASSERT_TRUE(std::regex_search(reply.text, length, std::regex("Content-Length: ([0-9]+)\r\n")));
      const size_t bodyAt = reply.text.find("\r\n\r\n") + 4;
      EXPECT_EQ(reply.text.size() - bodyAt, std::stoul(length[1].str())) << i;
    }
  }
}

TEST_F(ServerTest, LoginPage) {
  start();
  auto c = client();
  auto en = c.Get("/auth/login?return_to=/plans%3Ftab%3D2", {{"Accept-Language", "EN-GB"}});
  EXPECT_EQ(en->status, 200);
  EXPECT_EQ(en->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(en->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(en->body.find("<html lang=\"en-US\">"), std::string::npos);
  EXPECT_NE(en->body.find("Continue with Vorrel OIDC"), std::string::npos);
  EXPECT_NE(en->body.find("name=\"return_to\" value=\"/plans?tab=2\""), std::string::npos);
  EXPECT_EQ(en->body.find("class=\"notice\""), std::string::npos);

  for (httplib::Headers lang : {httplib::Headers{{"Accept-Language", "zh-CN,en;q=0.8"}}, httplib::Headers{}}) {
    auto zh = c.Get("/auth/login?reason=identity_mismatch", lang);
    EXPECT_NE(zh->body.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(zh->body.find("上一段会话与当前沃瑞尔账号不一致，已安全退出。请重新登录。"), std::string::npos);
  }
  auto other = c.Get("/auth/login?reason=other");
  EXPECT_EQ(other->body.find("<span class=\"notice-mark\">"), std::string::npos);

  auto hostile = c.Get("/auth/login?return_to=//host/x");
  EXPECT_NE(hostile->body.find("name=\"return_to\" value=\"/\""), std::string::npos);
  auto escaped = c.Get("/auth/login?return_to=/%22%3E%3Cscript%3E&x%26");
  EXPECT_EQ(escaped->body.find("<script>"), std::string::npos);
  EXPECT_NE(escaped->body.find("value=\"/&quot;&gt;&lt;script&gt;\""), std::string::npos);

  std::string token = session("gw-1");
  auto signed_in = c.Get("/auth/login", signedIn(token));
  EXPECT_EQ(signed_in->status, 303);
  EXPECT_EQ(signed_in->get_header_value("Location"), "/");
}

TEST_F(ServerTest, CallbackAndErrorPages) {
  start();
  auto c = client();
  auto refused = c.Get("/auth/oidc/callback?error=access_denied&state=s");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body,
            "<!doctype html><title>登录失败</title><p>OIDC 授权未完成：OIDC_CALLBACK_FAILED</p><a "
            "href=\"/auth/login\">重新登录</a>");
  auto unknown = c.Get("/auth/oidc/callback?state=nope&code=c", {{"X-ZR-User-ID", "gw-1"}});
  EXPECT_EQ(unknown->status, 400);
  EXPECT_NE(unknown->body.find("OIDC_STATE_INVALID"), std::string::npos);
  auto page = c.Get("/auth/error");
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("登录验证失败：OIDC_CALLBACK_FAILED"), std::string::npos);
  auto coded = c.Get("/auth/error?code=%3Cx%3E");
  EXPECT_NE(coded->body.find("登录验证失败：&lt;x&gt;"), std::string::npos);
}

// The whole sign-in through the server against the real provider.
class SignInFlowTest : public ServerTest {};

TEST_F(SignInFlowTest, SignsInThroughTheRealProvider) {
  testutil::IdpProcess provider;
  ASSERT_TRUE(provider.Start(BACKUP_IDP_SCRIPT, {"--client-id", "client-1", "--client-secret", "secret"}));
  idp.issuer = provider.issuer();  // the Manager discovers the real one
  start();
  auto c = client();
  httplib::Headers browser{{"X-Forwarded-Proto", "http"}, {"X-ZR-User-ID", "gw-1"}};
  auto login = c.Post("/auth/login", browser, "return_to=%2Fplans%3Ftab%3D2", "application/x-www-form-urlencoded");
  ASSERT_EQ(login->status, 302) << login->body;
  std::string bindingCookie = login->get_header_value("Set-Cookie");
  ASSERT_EQ(bindingCookie.rfind("vorrel_backup_login=", 0), 0u) << bindingCookie;
  EXPECT_NE(bindingCookie.find("HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  std::string binding = bindingCookie.substr(0, bindingCookie.find(';'));
  std::string callbackBase = "http://127.0.0.1:" + std::to_string(port) + "/auth/oidc/callback";
  auto back = testutil::DevLogin(login->get_header_value("Location"), "dora", callbackBase);
  ASSERT_TRUE(back);
  std::string path = back->substr(back->find("/auth/oidc/callback"));

  // The same address opened in a browser that did not start the sign-in
  // (no binding cookie) signs nobody in.
  auto forged = c.Get(path.c_str(), browser);
  EXPECT_EQ(forged->status, 400);
  EXPECT_NE(forged->body.find("OIDC_STATE_INVALID"), std::string::npos);

  httplib::Headers withBinding = browser;
  withBinding.emplace("Cookie", binding);
  auto done = c.Get(path.c_str(), withBinding);
  ASSERT_EQ(done->status, 303) << done->body;
  EXPECT_EQ(done->get_header_value("Location"), "/plans?tab=2");
  std::string sessionCookie;
  for (size_t i = 0; i < done->get_header_value_count("Set-Cookie"); ++i) {
    std::string v = done->get_header_value("Set-Cookie", i);
    if (v.rfind("vorrel_backup_session=", 0) == 0) sessionCookie = v;
  }
  ASSERT_FALSE(sessionCookie.empty());
  EXPECT_NE(sessionCookie.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(scope.UID(), "gw-1");
  std::string token = sessionCookie.substr(22, sessionCookie.find(';') - 22);
  auto me = c.Get("/api/session", signedIn(token));
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["uid"], "dora");

  // Replaying the callback address fails.
  auto replay = c.Get(path.c_str(), withBinding);
  EXPECT_NE(replay->body.find("OIDC_STATE_INVALID"), std::string::npos);
}

}  // namespace
}  // namespace httpapi
