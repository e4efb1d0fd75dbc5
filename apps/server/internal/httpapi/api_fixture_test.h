// The fixture of the JSON interface's tests: every real service over a
// control database, an application data root and a documents folder in one
// temp dir, a Server on 127.0.0.1 with a free port, and a signed-in session
// made straight in the store's sign-in records (the sign-in itself has its
// own tests).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "backup/service.h"
#include "catalog/service.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/signin.h"
#include "httpapi/server.h"
#include "operations/service.h"
#include "persistence/store.h"
#include "plans/service.h"
#include "platform/catalog.h"
#include "queue/service.h"
#include "snapshots/service.h"
#include "tenant/scope.h"
#include "testutil/sqlite_exec.h"
#include "testutil/testutil.h"

namespace httpapi::apitest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One id serves as the tenant in every service's configuration, as the gateway user of the default
// session and as the owner of the listed applications. A test that wants another user passes a
// different gatewayUID to SignIn.
inline constexpr const char* kTenant = "tenant-1";
inline constexpr const char* kSubject = "subject-of-alice";
inline constexpr const char* kOwnAppID = "cloud.vorrel.app.backup";
inline constexpr const char* kSessionCookie = "vorrel_backup_session";
inline constexpr const char* kGatewayHeader = "X-ZR-User-ID";

// Empty text stands for success, so a test can compare the outcome with "" and see the error's own
// words when the comparison fails. The error is read only when there is no value.
template <class T>
std::string errText(const core::Result<T>& r) {
  return r ? "" : r.error().Text();
}
// SignIn compares this with "" for a call that returns a bare error, so it relies on the no-error
// value having empty text.
inline std::string errText(const core::Error& err) { return err.Text(); }

// One answer as the test reads it.
struct Reply {
  // Stays 0 when no answer arrived, because Read then returns an untouched Reply. An expectation
  // on any real status therefore also catches a failed connection.
  int status = 0;
  std::string body;
  httplib::Headers headers;
  Json json;  // the body parsed, or discarded

  // Empty for a missing answer, for a body that is not JSON and for an object without the field.
  // The is_object check has to come first, since a discarded value has no members; a field that is
  // not a string throws from get.
  std::string code() const { return json.is_object() && json.contains("code") ? json["code"].get<std::string>() : ""; }
  std::string message() const {
    return json.is_object() && json.contains("message") ? json["message"].get<std::string>() : "";
  }
  // httplib compares header names without regard to case. When a header is repeated, just one of
  // its values comes back.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Which services the Server is given; all by default.
struct Wiring {
  // A false field makes StartServer pass a null pointer for that service, which is how a test
  // reaches the "unavailable" answers. The fixture still owns the service itself.
  bool catalog = true;
  bool backups = true;
  bool plans = true;
  bool queue = true;
  bool snapshots = true;
  bool operations = true;
};

// The services refer to one another through raw pointers: the queue to the store and engine, the
// plans to the store and queue, the Server to all it is given. SetUp therefore builds from the
// store upwards and TearDown takes things down from the Server. A new service has to find its
// place in both orders.
class ApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but googletest still runs TearDown, which must cope
  // with members that were never built.
  void SetUp() override {
    appvar_ = tmp_.Join("appvar");
    docs_ = tmp_.Join("docs");
    fs::create_directories(appvar_);
    fs::create_directories(docs_);
    auto opened = persistence::Store::Open(tmp_.Join("control.db"));
    ASSERT_TRUE(opened) << errText(opened);
    store_ = std::move(*opened);
    // The engine, snapshot library, queue, plans and Server all receive this same object, so a
    // user bound through one of them is the user the others see.
    scope_ = std::make_shared<tenant::Scope>();

    applicationsFile_ = tmp_.Join("applications.json");
    // The file exists, with an empty list, before the provider is pointed at it. Later writes go
    // to the same path and show up at the next sync.
    WriteApplications(Json::array());
    provider_ = std::make_unique<platform::FixtureCatalog>(applicationsFile_);
    const source::Resolver resolver{appvar_, true};
    catalog_ = std::make_unique<catalog::Service>(*store_, *provider_, resolver, kTenant, true, kOwnAppID, 2);

    backup::EngineConfig engineConfig;
    engineConfig.TenantUID = kTenant;
    engineConfig.DocumentRoot = docs_;
    engineConfig.CacheRoot = tmp_.Join("cache");
    engineConfig.ManagedByQueue = true;
    auto engine = backup::Service::New(store_.get(), resolver, engineConfig, scope_);
    ASSERT_TRUE(engine) << errText(engine);
    engine_ = std::move(*engine);

    auto library = snapshots::Service::New(store_.get(), docs_, kTenant, scope_);
    ASSERT_TRUE(library) << errText(library);
    // The library comes by value where the engine, queue and plans come as pointers, so it is
    // copied to the heap to give the Server's configuration a stable address.
    snapshots_ = std::make_unique<snapshots::Service>(*library);

    operations::Options opsOptions;
    opsOptions.Store = store_.get();
    opsOptions.TenantUID = kTenant;
    ops_ = std::make_shared<operations::Service>(opsOptions);

    queue::QueueOptions queueOptions;
    queueOptions.TenantUID = kTenant;
    queueOptions.Workers = 1;
    queueOptions.Poll = std::chrono::milliseconds(10);
    // The callbacks hold their own shared pointer instead of the fixture's this, so the operations
    // service lives as long as the queue options that call it.
    auto ops = ops_;
    queueOptions.OnTaskUpdated = [ops](core::Context ctx, const domain::BackupTask& t) { ops->TaskUpdated(ctx, t); };
    queueOptions.OnBatchUpdated = [ops](core::Context ctx, const domain::BackupBatch& b) { ops->BatchUpdated(ctx, b); };
    auto tasks = queue::Service::New(store_.get(), engine_.get(), queueOptions, scope_);
    ASSERT_TRUE(tasks) << errText(tasks);
    queue_ = std::move(*tasks);

    auto planService = plans::Service::New(store_.get(), queue_.get(), kTenant, scope_);
    ASSERT_TRUE(planService) << errText(planService);
    plans_ = std::move(*planService);

    // The order is fixed: StartServer takes the address of the manager made here, and SignIn shows
    // its new session to a server that is already running.
    ASSERT_NO_FATAL_FAILURE(MakeAuth());
    ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
    token_ = SignIn(kTenant, core::Now().AddSeconds(3600));
  }

  // Requests end first, since handlers use the services through raw pointers. Then the queue's
  // work and a running sync are brought to a stop while the store and engine still exist. The null
  // checks cover a SetUp that stopped half way.
  void TearDown() override {
    StopServer();
    if (queue_) queue_->Stop();
    if (catalog_) catalog_->Wait();
    // Each of these holds a pointer to the next one, so the user goes before what it uses. The
    // remaining members follow in reverse order of declaration.
    plans_.reset();
    queue_.reset();
    engine_.reset();
  }

  // ---- The server.

  // (Re)starts the Server with the services of wiring and the limits.
  void StartServer(const Wiring& wiring, ServerLimits limits = ServerLimits()) {
    // Assigning a new std::thread to serving_ while the old one is still joinable would end the
    // process, so the previous server is stopped and joined before anything else.
    StopServer();
    // The fixture's two event times overwrite those in the limits argument. A test that needs
    // others sets eventTick_ or eventLifetime_ before it calls StartServer.
    limits.eventTick = eventTick_;
    limits.eventLifetime = eventLifetime_;
    ServerConfig cfg;
    cfg.auth = auth_.get();
    cfg.catalog = wiring.catalog ? catalog_.get() : nullptr;
    cfg.backups = wiring.backups ? engine_.get() : nullptr;
    cfg.plans = wiring.plans ? plans_.get() : nullptr;
    cfg.queue = wiring.queue ? queue_.get() : nullptr;
    cfg.snapshots = wiring.snapshots ? snapshots_.get() : nullptr;
    cfg.operations = wiring.operations ? ops_.get() : nullptr;
    cfg.tenantScope = scope_.get();
    cfg.staticRoot = tmp_.Join("web");
    server_ = std::make_unique<Server>(cfg, limits);
    // Port 0 lets the system choose a free port. The chosen one is stored before the thread
    // starts, so Client has it as soon as StartServer returns, and it may differ after each
    // restart.
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << errText(port);
    port_ = *port;
    // The thread reads server_ through this, so server_ may not be replaced or reset until the
    // thread is joined.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Shutdown makes Serve return, the join waits for that, and only then is the Server destroyed. A
  // second call finds no server and does nothing.
  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    // There is a server but no thread when Bind failed in StartServer, hence the check.
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // A session of the gateway user stored directly; returns its token.
  std::string SignIn(const std::string& gatewayUID, core::Time expiresAt, const std::string& subject = kSubject) {
    domain::Session session;
    session.Subject = subject;
    session.UID = "uid-" + subject;
    session.GatewayUID = gatewayUID;
    session.Name = "Alice";
    session.Role = std::string(domain::kRoleAdmin);
    // The tenant stays kTenant whatever gatewayUID says, so another gatewayUID gives a session
    // whose gateway user differs from its tenant.
    session.TenantUID = kTenant;
    session.CreatedAt = core::Now().TruncateToSecond();
    session.ExpiresAt = expiresAt;
    // The counter keeps tokens distinct when one subject signs in twice: the first default session
    // gets "token-subject-of-alice-1", the next one ends in "-2".
    const std::string token = "token-" + subject + "-" + std::to_string(++sessions_);
    // An ASSERT needs a function that returns void, so a failed write is recorded here and the
    // function goes on.
    EXPECT_EQ(errText(store_->CreateSession(core::Background(), token, session)), "");
    // The running front learns of it as it would of a sign-in: the login
    // page checks the session (and neither binds the scope nor deletes it).
    if (server_) {
      // The answer is dropped, as only the server's own look at the session matters. The header
      // carries this session's gateway user, unlike Headers, which sends kTenant.
      httplib::Client client = Client();
      (void)client.Get("/auth/login", {{"Cookie", std::string(kSessionCookie) + "=" + token}, {kGatewayHeader, gatewayUID}});
    }
    return token;
  }

  // The gateway header is kTenant for any token. A session of another gateway user sent with these
  // headers therefore arrives with a user id that differs from its own.
  httplib::Headers Headers(const std::string& token) const {
    return {{"Cookie", std::string(kSessionCookie) + "=" + token}, {kGatewayHeader, kTenant}};
  }

  // A new client for each call reads port_ at that moment, so the helpers keep working after a
  // restart on another port. An answer that takes over 30 seconds is given up, and Read reports
  // status 0.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }

  static Reply Read(const httplib::Result& res) {
    Reply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    reply.headers = res->headers;
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value, and
    // the test can still look at the status and the raw text.
    reply.json = Json::parse(res->body, nullptr, false);
    return reply;
  }

  // Get, Post and Put act as whoever token_ stands for, so a test changes the user of all three by
  // assigning token_.
  Reply Get(const std::string& path) {
    auto client = Client();
    return Read(client.Get(path, Headers(token_)));
  }
  Reply Post(const std::string& path, const std::string& body = "") {
    auto client = Client();
    return Read(client.Post(path, Headers(token_), body, "application/json"));
  }
  Reply Put(const std::string& path, const std::string& body) {
    auto client = Client();
    return Read(client.Put(path, Headers(token_), body, "application/json"));
  }

  // ---- Data.

  void WriteApplications(const Json& apps) { ASSERT_TRUE(testutil::WriteFile(applicationsFile_, apps.dump())); }

  // Tests spell out the name and icon built here, such as "Name of cloud.vorrel.app.notes", so a
  // change of either pattern has to be made in them too.
  static Json App(const std::string& appID, const std::string& deployID, bool multi = true) {
    return {{"appid", appID},         {"name", "Name of " + appID},
            {"version", "1.0"},       {"icon", "https://icons.example/" + appID + ".png"},
            {"deploy_id", deployID},  {"owner_uid", kTenant},
            {"multi_instance", multi}};
  }

  // An application data directory with a text file and a live-format
  // SQLite database.
  void MakeAppData(const std::string& appID) {
    // The folder is named after the application id, not the deploy id. The table is created
    // without IF NOT EXISTS, so call this once per application in a test.
    const std::string dir = appvar_ + "/" + appID;
    fs::create_directories(dir + "/data");
    ASSERT_TRUE(testutil::WriteFile(dir + "/data/notes.txt", "notes of " + appID + "\n"));
    ASSERT_TRUE(testutil::WriteFile(dir + "/config.json", "{\"theme\":\"dark\"}\n"));
    testutil::ExecSQL(dir + "/data/app.db",
                      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1,'a');");
  }

  // Lists the applications in the catalog file, makes their data and runs
  // one sync to its end.
  void Catalog(const std::vector<std::pair<std::string, std::string>>& apps) {
    // The list replaces the file's whole content. An application named in an earlier call but not
    // in this one loses its instance at the sync.
    Json list = Json::array();
    for (const auto& [appID, deployID] : apps) {
      list.push_back(App(appID, deployID));
      MakeAppData(appID);
    }
    WriteApplications(list);
    // The sync starts on a tenant copy and is awaited on catalog_, which works because both share
    // one sync coordinator. The data folders are in place before it starts.
    catalog::Service copy = catalog_->WithTenant(kTenant);
    auto started = copy.StartSyncWithStatus(core::Background());
    ASSERT_TRUE(started) << errText(started);
    catalog_->Wait();
  }

  // Waits, up to a generous bound, for pred; false when it never held.
  static bool Eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) {
    // A steady clock keeps the bound right when the system time is changed. The predicate runs
    // many times, so it must be repeatable.
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the bound: a condition that came true during the final sleep still
    // counts.
    return pred();
  }

  // A manual backup through the API, waited for until its task succeeded;
  // returns the snapshot id.
  std::string Backup(const std::string& deployID) {
    Reply started = Post("/api/instances/" + deployID + "/backup");
    EXPECT_EQ(started.status, 202) << started.body;
    // The EXPECT above does not stop the function, and an error answer has no job id to read.
    if (started.status != 202) return "";
    const std::string jobID = started.json["job"]["id"];
    std::string snapshotID;
    EXPECT_TRUE(Eventually([&] {
      auto job = store_->BackupJob(core::Background(), kTenant, jobID);
      // An unreadable job gives false and is polled again. A failed job gives true, which ends the
      // wait at once instead of after 30 seconds; the check after the loop then reports it.
      if (!job || job->Status == "FAILED") return job && job->Status == "FAILED";
      snapshotID = job->SnapshotID;
      return job->Status == "SUCCEEDED";
    }));
    // The wait also ends on failure, so the job is read again to tell the two apart and to put its
    // error code in the message.
    auto job = store_->BackupJob(core::Background(), kTenant, jobID);
    EXPECT_TRUE(job && job->Status == "SUCCEEDED") << (job ? job->Status + " " + job->ErrorCode : errText(job));
    // The task finishes right after its job.
    EXPECT_TRUE(Eventually([&] {
      persistence::TaskFilter filter;
      filter.Limit = 200;
      auto page = store_->TasksPage(core::Background(), kTenant, filter);
      if (!page || !page->Items) return false;
      for (const auto& t : *page->Items) {
        // Only success ends this wait. A task that ends otherwise, or is not within the 200 read,
        // uses up the whole bound and fails the expectation.
        if (t.BackupJobID == jobID) return t.Status == "SUCCEEDED";
      }
      return false;
    }));
    return snapshotID;
  }

  // Audit entries of the tenant, newest first.
  std::vector<domain::AuditEntry> Audits() {
    auto page = store_->AuditsPage(core::Background(), kTenant, "", 200);
    EXPECT_TRUE(page) << errText(page);
    // A page can be read and still carry no list, so both are checked before the list is
    // dereferenced. A failed read is recorded and the test goes on with an empty list.
    return page && page->Items ? *page->Items : std::vector<domain::AuditEntry>();
  }
  // Events of the tenant, oldest first.
  std::vector<domain::Event> Events(int64_t after = 0) {
    auto events = store_->EventsAfter(core::Background(), kTenant, after, 100);
    EXPECT_TRUE(events) << errText(events);
    return events ? *events : std::vector<domain::Event>();
  }
  std::vector<domain::Alert> Alerts() {
    auto page = store_->AlertsPage(core::Background(), kTenant, "", 200, "ALL");
    EXPECT_TRUE(page) << errText(page);
    return page && page->Items ? *page->Items : std::vector<domain::Alert>();
  }

  // The sign-in manager, discovered from a loopback stand-in of the identity
  // provider that serves only its configuration document: the tests here
  // sign in through the store, so the provider is never asked anything else.
  void MakeAuth() {
    httplib::Server discovery;
    // The issuer address contains the port, so the socket is bound before the configuration
    // document can be written.
    const int port = discovery.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string issuer = "http://127.0.0.1:" + std::to_string(port);
    discovery.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& res) {
      // OpenID Connect discovery requires the issuer in the document to equal the address it was
      // asked under, so this and config.IssuerURL come from the same string.
      Json doc = {{"issuer", issuer},
                  {"authorization_endpoint", issuer + "/auth"},
                  {"token_endpoint", issuer + "/token"},
                  {"jwks_uri", issuer + "/jwks"}};
      res.set_content(doc.dump(), "application/json");
    });
    // The handler refers to locals of this function, which is fine as the thread is joined before
    // they go. The manager is created only once the listener runs, because New fetches the
    // document.
    std::thread serving([&] { discovery.listen_after_bind(); });
    while (!discovery.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auth::Config config;
    config.TenantUID = kTenant;
    config.ClientID = "backup-web";
    config.ClientSecret = "secret";
    config.IssuerURL = issuer;
    auto manager = auth::Manager::New(core::Background(), store_.get(), config);
    // Stopping and joining come before the ASSERT: an early return past a joinable thread would
    // end the process.
    discovery.stop();
    serving.join();
    ASSERT_TRUE(manager) << errText(manager);
    auth_ = std::move(*manager);
  }

  // Declared first and so destroyed last, after the store that keeps its database file in this
  // folder.
  testutil::TempDir tmp_;
  std::string appvar_, docs_, applicationsFile_;
  std::unique_ptr<persistence::Store> store_;
  std::shared_ptr<tenant::Scope> scope_;
  std::unique_ptr<platform::FixtureCatalog> provider_;
  std::unique_ptr<catalog::Service> catalog_;
  std::unique_ptr<backup::Service> engine_;
  std::unique_ptr<snapshots::Service> snapshots_;
  std::shared_ptr<operations::Service> ops_;
  std::unique_ptr<queue::Service> queue_;
  std::unique_ptr<plans::Service> plans_;
  std::unique_ptr<auth::Manager> auth_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  int sessions_ = 0;
  std::string token_;
  // Short times let a test see an event stream through to its end: one lifetime of 300 ms spans 15
  // ticks of 20 ms. A new value takes effect at the next StartServer.
  std::chrono::nanoseconds eventTick_ = std::chrono::milliseconds(20);
  std::chrono::nanoseconds eventLifetime_ = std::chrono::milliseconds(300);
};

}  // namespace httpapi::apitest
