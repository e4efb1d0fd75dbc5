// The web front: one Server holds every service by reference, routes each
// request through the middlewares (request id, the read time-out of API
// reads, the session checks) to its handler, and answers JSON or HTML.
//
// Handlers see the request and response types below, which are the
// project's own; the HTTP/1.1 transport under them (Boost.Beast over Asio)
// stays inside the frame's own source files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/result.h"
#include "domain/signin.h"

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

class knownSessions;

// Header fields in the order they were received or set. Names compare
// without regard to ASCII letter case; values are kept as they are.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Count(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> All(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A body written piece by piece after the head, for as long as its source
// has more (the event stream). The frame calls Next on a handler thread,
// never twice at once, sends the text, and calls again at the time Next
// asked for; the client going away or the server stopping ends it early
// and cancels the request's context.
class BodyStream {
 public:
  struct Piece {
    std::string text;
    // When to call Next again; none: the body ends after text.
    std::optional<std::chrono::steady_clock::time_point> next;
  };
  virtual ~BodyStream() = default;
  virtual Piece Next() = 0;
};

// Which file a path named when its handler looked at it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A byte range of a regular file, sent as the body. The handler only looks
// the file up: the frame opens it once the answer may be sent (a file that
// waits for its place holds no descriptor), and sends it only while the
// path still names the same file, unchanged; otherwise it answers 503.
struct FileBody {
  std::string path;
  FileIdentity identity;
  int64_t offset = 0;
  int64_t length = 0;
};

// The answer a handler writes: status, headers and one kind of body (text,
// a file range or a stream). The frame writes the framing headers
// (Content-Length, Transfer-Encoding, Connection) itself.
class Response {
 public:
  int status = 200;
  std::string body;
  std::optional<FileBody> file;
  std::shared_ptr<BodyStream> stream;

  // Sets a header unless name or value holds CR, LF or NUL; then nothing is
  // set, false is returned and the frame answers 500 instead of this
  // response. Add keeps earlier fields of the same name.
  bool SetHeader(std::string_view name, std::string_view value);
  bool AddHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name) { headers_.Remove(name); }
  bool HasHeader(std::string_view name) const { return headers_.Has(name); }
  std::string HeaderValue(std::string_view name) const { return headers_.Get(name); }
  const Headers& headers() const { return headers_; }
  // The body as text with its content type.
  void SetContent(std::string text, std::string_view contentType);
  // A header was refused since the response was made.
  bool headerRefused() const { return headerRefused_; }

 private:
  // False, and the response marked, for a name or value with a line break.
  bool acceptHeader(std::string_view name, std::string_view value);

  Headers headers_;
  bool headerRefused_ = false;
};

// Keys of the values a request's context carries.
inline constexpr std::string_view kRequestIDKey = "requestID";
inline constexpr std::string_view kSessionKey = "session";

// What a handler is given besides the response. Built by the frame for each
// request; handlers only read it.
struct Request {
  // The method as received ("GET", "POST", ...).
  std::string method;
  // The request target as received: path and query.
  std::string target;
  // The path of the target with its escapes decoded; the query, raw.
  std::string path;
  std::string query;
  Headers headers;
  // The body; empty when the route reads none.
  std::string body;
  // The body was longer than the route allows and was not read.
  bool bodyTooLarge = false;
  // The route keeps a body, but this one was read and dropped: the request
  // came without a session known to be live.
  bool bodyDropped = false;

  // Carries the values "requestID" and, behind the session check, "session";
  // API reads (GET, except the event stream) also carry the read deadline.
  // Cancelled when the client goes away or the server shuts down.
  core::Context ctx;
  // The id of the "X-Request-Id" answer header; never empty.
  std::string requestID;
  // The signed-in user; set for every route of the API group.
  std::shared_ptr<const domain::Session> session;
  // The session check of the cookie, when it was made before the body was
  // read: the route's check takes it rather than check again.
  std::optional<core::Result<domain::Session>> checkedEarly;
  // The values of the "{name}" segments of the route's path.
  std::map<std::string, std::string, std::less<>> params;

  // Sets target, path and query from a request target.
  void SetTarget(std::string text);
  // The path parameter name, or empty text.
  std::string Param(std::string_view name) const;
  // The first value of the query parameter name, or empty text.
  std::string Query(std::string_view name) const;
  // The first value of the header name (any letter case), or empty text.
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// The name/value pairs of a form-encoded text ("a=1&b=2"), in order, with
// "+" read as a blank and percent escapes decoded (a malformed escape stays
// as it is).
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);

// Sets "Cache-Control: no-store" and the JSON content type, the status, and
// the value as compact JSON (through core::EncodeJSON) and a newline.
void writeJSON(Response& w, int status, const nlohmann::ordered_json& value);
void writeJSON(Response& w, int status, const nlohmann::json& value);
// writeJSON of the error envelope {code, message, requestId}.
void errorJSON(Response& w, const Request& r, int status, std::string_view code, std::string_view message);
// The absolute address of path on this service as the browser sees it.
std::string externalURL(const Request& r, std::string_view path);
// Response::SetHeader; every header the frame sets goes through here.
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

// Limits of the HTTP layer; the defaults are those of the running service
// (the README lists them), tests shorten them.
struct ServerLimits {
  // Deadline of API reads (GET of the API group, except the event stream).
  std::chrono::nanoseconds apiReadTimeout = std::chrono::seconds(12);
  // The request head (request line and header fields) is at most this large
  // (else 431) and must be complete this long after the connection was
  // made, or after its first byte on a kept-alive connection (else 408).
  std::size_t maxHeadBytes = 64 * 1024;
  // ... and holds at most this many header fields (else 431); the fields
  // of a chunked body's trailer count too.
  std::size_t maxHeaderFields = 100;
  std::chrono::nanoseconds headTimeout = std::chrono::seconds(10);
  // A body must be complete this long after its head (else 408).
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  // A kept-alive connection with no request for this long is closed.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // Each write of an answer must be taken by the client within this time.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // Requests waiting for a handler thread or running on one. They wait in
  // line: only a request that finds this many ahead of it is answered 503
  // (and its connection closed). A request leaves the line as soon as it
  // is no longer waited for (its client has gone, or the read's time-out
  // was answered): its place is free at once, and no thread is spent on
  // it; one already running keeps its place until its handler returns.
  // A request without the cookie of a session known to be live (no cookie,
  // or one no check has admitted yet) may hold at most
  // anonymousQueuedRequests of these places and anonymousHandlerThreads of
  // the threads. A free thread goes to a session's request first, except
  // while fewer than anonymousFirstThreads requests without a session run:
  // clients without a session cannot keep a signed-in user waiting, and
  // the sign-in page still starts at the next handler's end however many
  // sessions' requests wait. Their places are as many as connections may
  // be open, so that a burst of browsers at the sign-in page is still
  // served; the rest are kept for sessions. The sessions that wait take
  // turns, each with its requests in order: one session's requests keep
  // another's waiting for at most one start of each.
  std::size_t maxQueuedRequests = 2048;
  std::size_t anonymousQueuedRequests = 1024;
  std::size_t anonymousHandlerThreads = 8;
  std::size_t anonymousFirstThreads = 2;
  // A session that holds this many of the places (waiting or running)
  // takes another only while as many stay free for everyone else; else
  // its request is answered 503 as for a full line (and its connection
  // closed), while the others' are still let in. A quarter of the places,
  // as for connections: far beyond what a browser has in flight, and a
  // session beyond it never takes the last quarter. With the defaults the
  // line never comes to that (a connection has at most one request
  // waiting, and the open connections and the threads together are fewer
  // than three quarters of the places); it holds where the places are set
  // fewer. At most maxQueuedRequests; it is not scaled down with it.
  std::size_t perSessionQueuedRequests = 512;
  // Answers the I/O side goes on sending after their handler has returned:
  // files larger than one write, and event streams. At most this many of
  // each at once, and at most perSessionShare of each for one session
  // (behind the ingress every client has the same address, so the session
  // is the key); beyond that an answer waits in line for a place its
  // session may take. When every place is held, a session that waits while
  // it holds fewer than the session holding the most minus one takes the
  // place of that session's answer that began last: a file's connection is
  // closed, a stream ends between two pieces (its client comes back from
  // its last event). A text answer and a small file need no place.
  std::size_t maxFileSends = 256;
  std::size_t maxEventStreams = 256;
  std::size_t perSessionShare = 64;
  // Open connections of any kind. At the limit, connections whose last
  // request carried no session known to be live make room first, the
  // oldest first: one between requests (after a newcomer's moment to send
  // its first), lingering, or whose answer has not moved for
  // stalledWriteGrace is closed; one with a request in service or an
  // answer that moves is asked to end after that answer, and closed if it
  // has not within giveWayGrace; an ask stands until the connection ends,
  // and an event stream asked ends before its next piece (with its last
  // chunk). Then, in the same way, those of a session that holds more than
  // perSessionConnections, as many as it holds beyond that. Only when none
  // is left does a session's connection go, and always one of the session
  // holding the most (of equally large ones, the one that connected last),
  // so that sessions together never keep everyone else out: while nothing
  // else is about to make room, the one that has waited longest without a
  // request in service (idle, still sending its request, or lingering after
  // its last answer), whose answer has not moved for stalledWriteGrace, or
  // that was asked and has not ended within giveWayGrace; failing that, its
  // last in line for a place to send (503); failing that, as many in
  // service as newcomers wait are asked to end after their answer, of the
  // sessions holding the most. Until one has made room, new connections
  // wait in the listening queue. Never more than half the process's
  // descriptor limit at Bind, so that held connections cannot leave the
  // backup work without descriptors; the share is lowered in proportion
  // with it.
  std::size_t maxOpenConnections = 1024;
  // A quarter of the connections: room for a session's share of files
  // being sent and of event streams (64 each) and as many again for its
  // pages and API calls, far beyond what browsers open per user, while
  // three quarters stay for everyone else.
  std::size_t perSessionConnections = 256;
  std::chrono::nanoseconds stalledWriteGrace = std::chrono::seconds(3);
  std::chrono::nanoseconds giveWayGrace = std::chrono::seconds(2);
  // Threads that run handlers (they may block on the store or the network),
  // and threads that make the pieces of open streams (the event log polls),
  // kept apart so that the polls of many streams never queue ahead of a
  // request.
  std::size_t handlerThreads = 32;
  std::size_t streamThreads = 4;
  // Request bodies above this size are answered 413 before any handler
  // runs; a route with a lower limit of its own refuses through its handler.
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
  // Stops serving: closes the listening socket and every connection,
  // cancels the contexts of running requests and waits until Serve has
  // returned and no handler runs any more. Safe from any thread, more than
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
  // The request's session as the sign-in manager finds it (auth_ must be
  // set); what it finds live is remembered for the handlers' line, what it
  // refuses forgotten.
  core::Result<domain::Session> checkedSession(const Request& r) const;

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
  // Sessions the checks found live: read by the transport's thread, written
  // by the checks, sign-in and sign-out.
  std::unique_ptr<knownSessions> known_;

  std::unique_ptr<impl> impl_;
};

}  // namespace httpapi
