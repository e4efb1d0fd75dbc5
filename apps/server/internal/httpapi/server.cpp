#include "httpapi/server.h"

#include <exception>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "httpapi/api_body.h"
#include "httpapi/frame.h"
#include "httpapi/handler_line.h"
#include "httpapi/transport.h"
#include "tenant/scope.h"

namespace httpapi {

// ---- Helpers shared by every handler ----------------------------------------

std::string templateEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> cookieHeaders(const Request& r) { return r.headers.All("Cookie"); }

auth::RequestIdentity identityOf(const Request& r) {
  auth::RequestIdentity id;
  id.sessionToken = auth::CookieValue(cookieHeaders(r), auth::kSessionCookie);
  id.gatewayUID = r.Header(auth::kGatewayHeader);
  return id;
}

std::string cleanRelative(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t climbs = 0;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        ++climbs;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (size_t i = 0; i < climbs; ++i) out += out.empty() ? ".." : "/..";
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// ---- Routing -----------------------------------------------------------------

namespace {

enum class group { open, api, catchAll };

// What a route does with a request body.
enum class bodyUse {
  none,    // read and dropped
  form,    // kept, under the general limit
  strict,  // kept, under the route's own limit, which its handler enforces
};

using handlerFn = void (Server::*)(Response&, const Request&);

struct route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" matches one non-empty segment
  handlerFn handler;
  group kind;
  bodyUse body = bodyUse::none;
  size_t bodyLimit = 0;  // of a strict body
};

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  // A leading "/" is always there; every later "/" starts a segment, so a
  // trailing "/" gives an empty last segment and another path.
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    out.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool isStandardMethod(std::string_view m) {
  for (const char* s : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"}) {
    if (m == s) return true;
  }
  return false;
}

// The key under which a checked session's downloads and streams are
// counted: the session token is a secret, so only a hash of it is kept.
std::string ownerKey(const auth::RequestIdentity& id) { return std::to_string(std::hash<std::string>()(id.sessionToken.value_or(""))); }

// How many live sessions the front remembers for its handlers' line; a
// session it has forgotten is checked again like an unknown one.
constexpr size_t kKnownSessions = 4096;

// HEAD is answered as GET without the body.
std::string_view routedMethod(std::string_view method) { return method == "HEAD" ? "GET" : method; }

}  // namespace

class Server::impl : public Router {
 public:
  explicit impl(Server& s) : server(s), transport(*this, s.limits_, rootContext()) { buildRoutes(); }

  RouteRule Rule(const Request& head) const override;
  bool AdmitSession(Request& head, std::string& owner) override;
  void Begin(Exchange& ex) override;
  void Run(Exchange& ex) override;

  void buildRoutes();
  void add(std::string method, std::string_view path, handlerFn h, group kind, bodyUse body = bodyUse::none,
           size_t bodyLimit = 0) {
    routes.push_back(route{std::move(method), splitPath(path), h, kind, body, bodyLimit});
  }

  // The whole request: the checks, routing and the middlewares.
  // owner is set to the key of the session a check admitted.
  void dispatch(Response& w, Request& r, std::string& owner);
  void runAPI(const route& rt, Response& w, Request& r, std::string& owner);
  bool crossSite(const Request& r) const;
  const route* match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>* params) const;
  // The GET reads of the API group run under the read time-out.
  bool timed(const Request& r) const;
  // The request's cookie is of a session a check has found live, for its
  // gateway user. Never blocks.
  bool knownSession(const Request& r) const;

  core::Context rootContext() {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    root = ctx;
    cancelRoot = cancel;
    return ctx;
  }

  Server& server;
  core::Context root;
  core::CancelFunc cancelRoot;
  std::vector<route> routes;
  Transport transport;
};

void Server::impl::buildRoutes() {
  using S = Server;
  add("GET", "/api/health", &S::health, group::open);
  add("GET", "/assets/vrl-icon.png", &S::loginIcon, group::open);
  add("GET", "/auth/login", &S::loginPage, group::open);
  add("POST", "/auth/login", &S::login, group::open, bodyUse::strict, kLoginBodyLimit);
  add("GET", "/auth/oidc/callback", &S::callback, group::open);
  add("GET", "/auth/error", &S::authError, group::open);

  add("GET", "/api/session", &S::session, group::api);
  add("POST", "/auth/logout", &S::logout, group::api);
  add("GET", "/api/applications", &S::listApplications, group::api);
  add("POST", "/api/applications/sync", &S::syncApplications, group::api);
  add("GET", "/api/applications/{appid}", &S::application, group::api);
  add("GET", "/api/instances/{deployID}", &S::instance, group::api);
  add("GET", "/api/instances/{deployID}/backup-scope", &S::backupScope, group::api);
  add("POST", "/api/instances/{deployID}/probe", &S::probeInstance, group::api);
  add("POST", "/api/instances/{deployID}/backup", &S::startBackup, group::api, bodyUse::strict, kBackupBodyLimit);
  add("GET", "/api/backup-jobs/{jobID}", &S::backupJob, group::api);
  add("GET", "/api/backups", &S::listBackups, group::api);
  add("GET", "/api/backups/{snapshotID}", &S::snapshot, group::api);
  add("POST", "/api/backups/{snapshotID}/verify", &S::verifySnapshot, group::api);
  add("GET", "/api/plans", &S::listPlans, group::api);
  add("POST", "/api/plans", &S::createPlan, group::api, bodyUse::strict, kPlanBodyLimit);
  add("GET", "/api/plans/{planID}", &S::plan, group::api);
  add("PUT", "/api/plans/{planID}", &S::updatePlan, group::api, bodyUse::strict, kPlanBodyLimit);
  add("POST", "/api/plans/{planID}/run", &S::runPlan, group::api);
  add("POST", "/api/plans/{planID}/pause", &S::pausePlan, group::api);
  add("POST", "/api/plans/{planID}/resume", &S::resumePlan, group::api);
  add("GET", "/api/batches", &S::listBatches, group::api);
  add("GET", "/api/batches/{batchID}", &S::batch, group::api);
  add("GET", "/api/tasks", &S::listTasks, group::api);
  add("GET", "/api/tasks/{taskID}", &S::task, group::api);
  add("POST", "/api/tasks/{taskID}/cancel", &S::cancelTask, group::api);
  add("POST", "/api/tasks/{taskID}/retry", &S::retryTask, group::api);
  add("GET", "/api/backups/{snapshotID}/files", &S::snapshotFiles, group::api);
  add("POST", "/api/backups/{snapshotID}/export", &S::exportSnapshot, group::api);
  add("GET", "/api/storage", &S::storageSummary, group::api);
  add("POST", "/api/storage/scan", &S::scanStorage, group::api);
  add("GET", "/api/overview", &S::overview, group::api);
  add("GET", "/api/alerts", &S::listAlerts, group::api);
  add("POST", "/api/alerts/{alertID}/read", &S::readAlert, group::api);
  add("POST", "/api/alerts/{alertID}/resolve", &S::resolveAlert, group::api);
  add("POST", "/api/alerts/{alertID}/mute", &S::muteAlert, group::api, bodyUse::strict, kMuteBodyLimit);
  add("GET", "/api/settings", &S::settings, group::api);
  add("PUT", "/api/settings", &S::updateSettings, group::api, bodyUse::strict, kSettingsBodyLimit);
  add("GET", "/api/audit", &S::audit, group::api);
  add("GET", "/api/events", &S::events, group::api);
}

const route* Server::impl::match(std::string_view method, std::string_view path,
                                 std::map<std::string, std::string, std::less<>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  std::vector<std::string> segs = splitPath(path);
  for (const route& rt : routes) {
    if (rt.method != method || rt.segments.size() != segs.size()) continue;
    std::map<std::string, std::string, std::less<>> found;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = rt.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        // The path is decoded already: a parameter never holds a path step
        // of its own.
        ok = !segs[i].empty() && segs[i] != "." && segs[i] != "..";
        if (ok) found[want.substr(1, want.size() - 2)] = segs[i];
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      if (params) *params = std::move(found);
      return &rt;
    }
  }
  return nullptr;
}

RouteRule Server::impl::Rule(const Request& head) const {
  const size_t general = server.limits_.maxBodyBytes;
  RouteRule rule;
  rule.bodyLimit = general;
  // Only a cookie that a check has admitted counts: a forged one, or any
  // cookie at all, is no reason to let a request ahead.
  rule.knownSession = knownSession(head);
  if (rule.knownSession) rule.owner = ownerKey(identityOf(head));
  const route* rt = match(routedMethod(head.method), head.path, nullptr);
  if (!rt) return rule;
  rule.runInline = rt->handler == &Server::health;
  if (rt->body == bodyUse::none) return rule;
  // A route behind the session check keeps only a known session's body:
  // whoever has none cannot make the front hold bodies while it waits for
  // them. A cookie no check has seen yet is checked before the body is
  // read, so that a live session is served all the same.
  rule.keepBody = rt->kind != group::api || rule.knownSession;
  rule.dropBody = !rule.keepBody;
  rule.checkSessionFirst = rule.dropBody && identityOf(head).sessionToken.has_value();
  // A route's own limit is refused by its handler, with the handler's
  // answer; the general limit always comes first.
  if (rt->body == bodyUse::strict && rt->bodyLimit <= general) {
    rule.bodyLimit = rt->bodyLimit;
    rule.handlerRefusesLargeBody = true;
  }
  return rule;
}

bool Server::impl::knownSession(const Request& r) const {
  const auth::RequestIdentity id = identityOf(r);
  return id.sessionToken && server.known_->Knows(*id.sessionToken, id.gatewayUID, core::Now());
}

bool Server::impl::AdmitSession(Request& head, std::string& owner) {
  if (!server.auth_) return false;
  head.checkedEarly = server.checkedSession(head);
  if (!*head.checkedEarly || !server.admits(**head.checkedEarly)) return false;
  owner = ownerKey(identityOf(head));
  return true;
}

bool Server::impl::timed(const Request& r) const {
  if (r.method != "GET" || r.path == "/api/events") return false;
  const route* rt = match(r.method, r.path, nullptr);
  return rt && rt->kind == group::api;
}

void Server::impl::Begin(Exchange& ex) {
  Request& r = ex.request;
  Response& w = ex.response;
  r.requestID = newRequestID();
  r.ctx = core::WithValue(r.ctx, std::string(kRequestIDKey), r.requestID);
  w.SetHeader("X-Request-Id", r.requestID);
  if (!timed(r)) return;

  // The read time-out: the handler answers into the exchange's response,
  // and only if its context is still live when it is done; once the
  // deadline has passed the prepared answer goes out instead.
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "Content-Type", "application/json; charset=utf-8");
  auto [ctx, cancel] = core::WithTimeout(r.ctx, server.limits_.apiReadTimeout);
  r.ctx = ctx;
  ex.release = cancel;
  Response late = w;
  late.status = 503;
  late.body = envelope("REQUEST_TIMEOUT", "请求等待超时，请重新加载。", r.requestID);
  ex.timeoutAnswer = std::move(late);
}

void Server::impl::Run(Exchange& ex) {
  try {
    dispatch(ex.response, ex.request, ex.owner);
  } catch (...) {
    // A throwing handler is answered with the envelope, never with its text.
    Response fresh;
    fresh.SetHeader("X-Request-Id", ex.request.requestID);
    writeEnvelope(fresh, 500, "INTERNAL_ERROR", "服务内部错误", ex.request.requestID);
    ex.response = std::move(fresh);
  }
  if (ex.response.headerRefused()) {
    Response fresh;
    fresh.SetHeader("X-Request-Id", ex.request.requestID);
    writeEnvelope(fresh, 500, "INTERNAL_ERROR", "服务内部错误", ex.request.requestID);
    ex.response = std::move(fresh);
  }
}

bool Server::impl::crossSite(const Request& r) const {
  const std::string& m = r.method;
  if (m == "GET" || m == "HEAD") return false;
  const std::string& p = r.path;
  if (p.rfind("/api/", 0) != 0 && p != "/api" && p != "/auth/logout") return false;
  if (r.headers.Has("Sec-Fetch-Site")) {
    std::string site = r.Header("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  if (r.headers.Has("Origin")) return r.Header("Origin") != externalURL(r, "");
  return false;
}

core::Result<domain::Session> Server::checkedSession(const Request& r) const {
  const auth::RequestIdentity id = identityOf(r);
  auto s = auth_->Session(r.ctx, id);
  if (id.sessionToken) {
    if (s) {
      known_->Remember(*id.sessionToken, s->GatewayUID, s->ExpiresAt);
    } else if (core::Is(s.error(), auth::ErrSessionRequired) || core::Is(s.error(), auth::ErrIdentityMismatch)) {
      // A store failure says nothing about the session: it stays as it was.
      known_->Forget(*id.sessionToken);
    }
  }
  return s;
}

bool Server::admits(const domain::Session& s) const {
  // Only the configured tenant may bind the process: snapshots always go to
  // that user's documents folder.
  if (!tenantUID_.empty() && s.GatewayUID != tenantUID_) return false;
  return !tenantScope_ || !tenantScope_->Bind(s.GatewayUID);
}

void Server::impl::dispatch(Response& w, Request& r, std::string& owner) {
  if (r.path.find('\0') != std::string::npos || r.path.empty() || r.path[0] != '/') {
    writeEnvelope(w, 400, "INVALID_PATH", "请求路径无效", r.requestID);
    return;
  }
  if (!isStandardMethod(r.method)) {
    writeEnvelope(w, 405, "METHOD_NOT_ALLOWED", "请求方法不受支持", r.requestID);
    return;
  }
  if (crossSite(r)) {
    writeEnvelope(w, 403, "CROSS_SITE_REQUEST", "跨站请求已被拒绝", r.requestID);
    return;
  }

  const route* rt = match(routedMethod(r.method), r.path, &r.params);
  if (rt && rt->kind == group::open) {
    (server.*(rt->handler))(w, r);
    return;
  }
  if (rt && rt->kind == group::api) {
    runAPI(*rt, w, r, owner);
    return;
  }

  // Catch-all: a signed-in browser gets the web client, others the login.
  r.params.clear();
  const std::string returnTo = "/auth/login?return_to=" + auth::formEncode(r.target.empty() ? "/" : r.target);
  if (!server.auth_) {
    redirect(w, returnTo, 302);
    return;
  }
  auto s = server.checkedSession(r);
  if (!s) {
    if (core::Is(s.error(), auth::ErrIdentityMismatch)) {
      addCookie(w, auth::ClearSessionCookie());
      redirect(w, "/auth/login?reason=identity_mismatch&return_to=/", 303);
    } else {
      redirect(w, returnTo, 302);
    }
    return;
  }
  owner = ownerKey(identityOf(r));
  server.serveStatic(w, r);
}

// requireAPI, then the handler.
void Server::impl::runAPI(const route& rt, Response& w, Request& r, std::string& owner) {
  if (!server.auth_) {
    errorJSON(w, r, 500, "SESSION_LOOKUP_FAILED", "无法读取登录会话");
    return;
  }
  auto s = r.checkedEarly ? std::move(*r.checkedEarly) : server.checkedSession(r);
  if (!s) {
    if (core::Is(s.error(), auth::ErrIdentityMismatch)) {
      addCookie(w, auth::ClearSessionCookie());
      errorJSON(w, r, 403, "IDENTITY_MISMATCH", "当前登录会话与沃瑞尔账号不一致");
    } else if (core::Is(s.error(), auth::ErrSessionRequired)) {
      errorJSON(w, r, 401, "SESSION_REQUIRED", "登录会话已失效");
    } else {
      errorJSON(w, r, 500, "SESSION_LOOKUP_FAILED", "无法读取登录会话");
    }
    return;
  }
  if (!server.admits(*s)) {
    if (auto token = identityOf(r).sessionToken) server.known_->Forget(*token);
    addCookie(w, auth::ClearSessionCookie());
    errorJSON(w, r, 403, "IDENTITY_MISMATCH", "当前登录会话与沃瑞尔账号不一致");
    return;
  }
  if (r.bodyDropped) {
    // Its body came before its session was known; the session is known
    // now, and the same request sent again is served.
    errorJSON(w, r, 503, "SERVER_BUSY", "服务繁忙，请稍后重试。");
    return;
  }
  r.session = std::make_shared<const domain::Session>(std::move(*s));
  r.ctx = core::WithValue(r.ctx, std::string(kSessionKey), r.session);
  owner = ownerKey(identityOf(r));
  (server.*(rt.handler))(w, r);
}

// ---- Server -------------------------------------------------------------------

Server::Server(ServerConfig config, ServerLimits limits)
    : auth_(config.auth),
      catalog_(config.catalog),
      backups_(config.backups),
      plans_(config.plans),
      queue_(config.queue),
      snapshots_(config.snapshots),
      operations_(config.operations),
      tenantScope_(config.tenantScope),
      tenantUID_(std::string(tenant::TrimSpace(config.tenantUID))),
      limits_(limits),
      known_(std::make_unique<knownSessions>(kKnownSessions)) {
  if (!config.staticRoot.empty()) {
    bool absolute = config.staticRoot[0] == '/';
    staticRoot_ = cleanRelative(config.staticRoot);
    staticRoot_ = absolute ? "/" + staticRoot_ : (staticRoot_.empty() ? "." : staticRoot_);
  }
  impl_ = std::make_unique<impl>(*this);
}

Server::~Server() { Shutdown(); }

core::Result<int> Server::Bind(const std::string& host, int port) { return impl_->transport.Bind(host, port); }

core::Error Server::Serve() {
  // Sessions signed in before this start are known from the first request:
  // a restart during a flood of anonymous requests locks nobody out. A
  // failure only leaves each session to its first check.
  if (auth_) {
    if (auto live = auth_->LiveSessions(core::Background(), kKnownSessions)) known_->Load(*live);
  }
  return impl_->transport.Serve();
}

core::Error Server::Listen(const std::string& host, int port) {
  auto bound = Bind(host, port);
  if (!bound) return bound.error();
  return Serve();
}

void Server::Shutdown() {
  if (!impl_) return;
  impl_->cancelRoot();
  impl_->transport.Shutdown();
}

void Server::health(Response& w, const Request&) {
  nlohmann::ordered_json body;
  body["status"] = "ok";
  writeJSON(w, 200, body);
}

}  // namespace httpapi
