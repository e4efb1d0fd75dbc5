// The web front: one Server holds every service by reference, routes each
// request through the middlewares (request id, the read time-out of API
// reads, the session checks) to its handler, and answers JSON or HTML.
//
// The HTTP layer is cpp-httplib; this header only forward-declares it, so
// that handler files pull in <httplib.h> themselves where they need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "domain/signin.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace auth {
class Manager;
}
namespace catalog {
class Service;
}
namespace backup {
class Service;
}
namespace plans {
class Service;
}
namespace queue {
class Service;
}
namespace snapshots {
class Service;
}
namespace operations {
class Service;
}
namespace tenant {
class Scope;
}

namespace httpapi {

// The response a handler writes: status, headers and body (or a content
// provider, for the event stream).
using Response = httplib::Response;

// Keys of the values a request's context carries.
inline constexpr std::string_view kRequestIDKey = "requestID";
inline constexpr std::string_view kSessionKey = "session";

// What a handler is given besides the response. Built by the frame for each
// request; handlers only read it.
struct Request {
  // The request as received (method, path, headers, query, body). It stays
  // valid for as long as the handler runs, also after a time-out answer.
  const httplib::Request& http;
  // Carries the values "requestID" and, behind the session check, "session";
  // API reads (GET, except the event stream) also carry the read deadline.
  // Cancelled when the server shuts down.
  core::Context ctx;
  // The id of the "X-Request-Id" answer header; never empty.
  std::string requestID;
  // The signed-in user; set for every route of the API group.
  std::shared_ptr<const domain::Session> session;
  // The values of the "{name}" segments of the route's path.
  std::map<std::string, std::string, std::less<>> params;

  // The path parameter name, or empty text.
  std::string Param(std::string_view name) const;
  // The first value of the query parameter name, or empty text.
  std::string Query(std::string_view name) const;
  // The first value of the header name (any letter case), or empty text.
  std::string Header(std::string_view name) const;
};

// Sets "Cache-Control: no-store" and the JSON content type, the status, and
// the value as compact JSON (through core::EncodeJSON) and a newline.
void writeJSON(Response& w, int status, const nlohmann::ordered_json& value);
void writeJSON(Response& w, int status, const nlohmann::json& value);
// writeJSON of the error envelope {code, message, requestId}.
void errorJSON(Response& w, const Request& r, int status, std::string_view code, std::string_view message);
// The absolute address of path on this service as the browser sees it.
std::string externalURL(const Request& r, std::string_view path);
// Sets a response header unless name or value holds CR, LF or NUL; then
// nothing is set and false is returned. Every header the frame sets goes
// through here.
bool setHeader(Response& w, std::string_view name, std::string_view value);

// Everything the Server is built with. Service references are not owned and
// may be null (a handler whose service is missing answers 503); they must
// outlive the Server.
struct ServerConfig {
  auth::Manager* auth = nullptr;
  catalog::Service* catalog = nullptr;
  backup::Service* backups = nullptr;
  plans::Service* plans = nullptr;
  queue::Service* queue = nullptr;
  snapshots::Service* snapshots = nullptr;
  operations::Service* operations = nullptr;
  tenant::Scope* tenantScope = nullptr;
  // The configured tenant: only this gateway user may sign in and bind the
  // tenant scope. Empty accepts any user (tests only).
  std::string tenantUID;
  // The directory of the web client's files; cleaned lexically when built.
  std::string staticRoot;
};

// Limits of the HTTP layer; the defaults are those of the running service,
// tests shorten them.
struct ServerLimits {
  // Deadline of API reads (GET of the API group, except the event stream).
  std::chrono::nanoseconds apiReadTimeout = std::chrono::seconds(12);
  // A client that sends or takes nothing for this long loses its connection.
  std::chrono::seconds socketReadTimeout{30};
  std::chrono::seconds socketWriteTimeout{30};
  std::chrono::seconds keepAliveTimeout{5};
  // Open connections served at once, one thread each; beyond it a
  // connection is answered 503.
  std::size_t maxConnections = 256;
  // Request bodies above this size are refused before any handler runs.
  std::size_t maxBodyBytes = 1 << 20;
  // The event stream polls the event log once per tick and ends each
  // connection after its lifetime.
  std::chrono::nanoseconds eventTick = std::chrono::seconds(1);
  std::chrono::nanoseconds eventLifetime = std::chrono::seconds(25);
};

class Server {
 public:
  explicit Server(ServerConfig config, ServerLimits limits = ServerLimits());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  core::Result<int> Bind(const std::string& host, int port);
  // Serves the bound socket; returns only when serving fails or after
  // Shutdown (then with no error).
  core::Error Serve();
  // Bind and Serve; start-up calls Listen("0.0.0.0", 8080).
  core::Error Listen(const std::string& host, int port);
  // Stops serving: closes the socket, cancels the contexts of running
  // requests and waits for their threads. Safe from any thread, more than
  // once.
  void Shutdown();

 private:
  class impl;
  friend class impl;

  // ---- Open routes.
  void health(Response& w, const Request& r);
  void loginIcon(Response& w, const Request& r);
  void loginPage(Response& w, const Request& r);
  void login(Response& w, const Request& r);
  void callback(Response& w, const Request& r);
  void authError(Response& w, const Request& r);

  // ---- API group (behind the session check).
  void session(Response& w, const Request& r);
  void logout(Response& w, const Request& r);

  void listApplications(Response& w, const Request& r);
  void syncApplications(Response& w, const Request& r);
  void application(Response& w, const Request& r);
  void instance(Response& w, const Request& r);
  void backupScope(Response& w, const Request& r);
  void probeInstance(Response& w, const Request& r);
  void startBackup(Response& w, const Request& r);
  void backupJob(Response& w, const Request& r);
  void listBackups(Response& w, const Request& r);
  void snapshot(Response& w, const Request& r);
  void verifySnapshot(Response& w, const Request& r);

  void listPlans(Response& w, const Request& r);
  void createPlan(Response& w, const Request& r);
  void plan(Response& w, const Request& r);
  void updatePlan(Response& w, const Request& r);
  void runPlan(Response& w, const Request& r);
  void pausePlan(Response& w, const Request& r);
  void resumePlan(Response& w, const Request& r);
  void listBatches(Response& w, const Request& r);
  void batch(Response& w, const Request& r);
  void listTasks(Response& w, const Request& r);
  void task(Response& w, const Request& r);
  void cancelTask(Response& w, const Request& r);
  void retryTask(Response& w, const Request& r);

  void snapshotFiles(Response& w, const Request& r);
  void exportSnapshot(Response& w, const Request& r);
  void storageSummary(Response& w, const Request& r);
  void scanStorage(Response& w, const Request& r);

  void overview(Response& w, const Request& r);
  void listAlerts(Response& w, const Request& r);
  void readAlert(Response& w, const Request& r);
  void resolveAlert(Response& w, const Request& r);
  void muteAlert(Response& w, const Request& r);
  void settings(Response& w, const Request& r);
  void updateSettings(Response& w, const Request& r);
  void audit(Response& w, const Request& r);

  void events(Response& w, const Request& r);

  // ---- Catch-all: the web client (the static files).
  void serveStatic(Response& w, const Request& r);

  // ---- Helpers of the sign-in pages and the static client.
  void renderLoginPage(Response& w, const Request& r, std::string_view reason, std::string_view returnTo);
  static void renderAuthError(Response& w, int status, std::string_view code, std::string_view message);
  static void setStaticCacheHeaders(Response& w, std::string_view relativePath);
  void sendFile(Response& w, const Request& r, const std::string& path);

  // The tenant rule of a session, for the API group and the sign-in
  // callback: only the configured tenant (any user when none is configured)
  // may use the service, and then only if it binds the tenant scope, when
  // there is one. Bind is called only for a user the first check admits.
  bool admits(const domain::Session& s) const;

  // Read-only after construction.
  auth::Manager* auth_;
  catalog::Service* catalog_;
  backup::Service* backups_;
  plans::Service* plans_;
  queue::Service* queue_;
  snapshots::Service* snapshots_;
  operations::Service* operations_;
  tenant::Scope* tenantScope_;
  std::string tenantUID_;
  std::string staticRoot_;
  ServerLimits limits_;

  std::unique_ptr<impl> impl_;
};

}  // namespace httpapi
