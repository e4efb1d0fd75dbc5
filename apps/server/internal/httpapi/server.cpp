#include "httpapi/server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "core/encoding.h"
#include "core/json.h"
#include "httpapi/frame.h"
#include "tenant/scope.h"

namespace httpapi {

// ---- Helpers shared by every handler ----------------------------------------

namespace {

// Set when a header value was refused on this thread during the current
// handler; the frame then answers 500 instead of what the handler wrote.
thread_local bool tlHeaderRefused = false;
// The request the frame dispatched on this thread, so that the error hook can
// tell our own answers from the library's.
thread_local const httplib::Request* tlDispatched = nullptr;
// The id of the request in dispatch on this thread, for the exception hook.
thread_local std::string tlRequestID;
// This connection is beyond the cap: every request on it is answered 503.
thread_local bool tlOverCap = false;

bool hasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

void writeJSONText(Response& w, int status, std::string text) {
  setHeader(w, "Cache-Control", "no-store");
  w.status = status;
  text.push_back('\n');
  w.set_content(std::move(text), "application/json; charset=utf-8");
}

std::string envelope(std::string_view code, std::string_view message, std::string_view requestID) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  body["requestId"] = requestID;
  return core::EncodeJSON(body);
}

void writeEnvelope(Response& w, int status, std::string_view code, std::string_view message,
                   std::string_view requestID) {
  writeJSONText(w, status, envelope(code, message, requestID));
}

std::string newRequestID() {
  auto bytes = core::RandomBytes(8);
  if (!bytes) return std::string(16, '0');  // the random source does not fail in practice
  return core::HexEncode(*bytes);
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const { return http.get_param_value(std::string(name)); }

std::string Request::Header(std::string_view name) const { return http.get_header_value(std::string(name)); }

bool setHeader(Response& w, std::string_view name, std::string_view value) {
  if (name.empty() || hasBreak(name) || hasBreak(value)) {
    tlHeaderRefused = true;
    return false;
  }
  w.set_header(std::string(name), std::string(value));
  return true;
}

void writeJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void writeJSON(Response& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void errorJSON(Response& w, const Request& r, int status, std::string_view code, std::string_view message) {
  writeEnvelope(w, status, code, message, r.requestID);
}

std::string externalURL(const Request& r, std::string_view path) {
  std::string scheme = "https";
  std::string proto = r.Header("X-Forwarded-Proto");
  std::string first = proto.substr(0, proto.find(','));
  if (first == "http" || first == "https") scheme = first;
  return scheme + "://" + r.Header("Host") + std::string(path);
}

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

std::vector<std::string> cookieHeaders(const Request& r) {
  std::vector<std::string> cookies;
  size_t n = r.http.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) cookies.push_back(r.http.get_header_value("Cookie", i));
  return cookies;
}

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

void addCookie(Response& w, const std::string& cookie) {
  if (hasBreak(cookie)) {
    tlHeaderRefused = true;
    return;
  }
  w.headers.emplace("Set-Cookie", cookie);
}

void redirect(Response& w, std::string_view location, int status) {
  if (setHeader(w, "Location", location)) w.status = status;
}

// ---- The HTTP layer -------------------------------------------------------------

namespace {

// One thread per connection, so that long event streams never starve other
// requests. Beyond the cap a connection still gets a thread, which answers
// each of its requests 503 and so lives only briefly.
class connectionThreads : public httplib::TaskQueue {
 public:
  explicit connectionThreads(size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    bool over = active_ >= cap_;
    if (!over) ++active_;
    uint64_t id = next_++;
    threads_.emplace_back(id, std::thread([this, fn = std::move(fn), over, id] {
      tlOverCap = over;
      fn();
      std::lock_guard l(mu_);
      if (!over) --active_;
      finished_.push_back(id);
      cv_.notify_all();
    }));
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_.size() == threads_.size(); });
    for (auto& [id, t] : threads_) t.join();
    threads_.clear();
    finished_.clear();
  }

 private:
  void reapLocked() {
    for (uint64_t id : finished_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->first == id) {
          it->second.join();
          threads_.erase(it);
          break;
        }
      }
    }
    finished_.clear();
  }

  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  uint64_t next_ = 0;
  std::list<std::pair<uint64_t, std::thread>> threads_;
  std::vector<uint64_t> finished_;
};

enum class group { open, api, catchAll };

using handlerFn = void (Server::*)(Response&, const Request&);

struct route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" matches one non-empty segment
  handlerFn handler;
  group kind;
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

}  // namespace

class Server::impl {
 public:
  explicit impl(Server& s) : server(s) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    root = ctx;
    cancelRoot = cancel;
    buildRoutes();
  }

  void buildRoutes();
  void add(std::string method, std::string_view path, handlerFn h, group kind) {
    routes.push_back(route{std::move(method), splitPath(path), h, kind});
  }

  // The whole request: request id, the checks, routing and the middlewares.
  void dispatch(const httplib::Request& http, Response& w);
  void runAPI(const route& rt, Response& w, Request& r);
  void runTimed(const route& rt, Response& w, Request& r);
  bool crossSite(const Request& r) const;
  const route* match(const std::string& method, const std::string& path, std::map<std::string, std::string, std::less<>>& params) const;

  Server& server;
  std::vector<route> routes;
  httplib::Server http;
  core::Context root;
  core::CancelFunc cancelRoot;
  std::atomic<bool> stopping{false};
  bool bound = false;
  // Serve and Shutdown meet here: the library drops a stop that comes before
  // its accept loop runs, so Shutdown waits for that loop to be running (or
  // for Serve to be over) before it stops it.
  std::mutex serveMu;
  bool serving = false;
  std::atomic<bool> served{false};

  // Handlers that outlived their time-out answer; Shutdown waits for them.
  std::mutex timedMu;
  std::condition_variable timedCv;
  size_t timedRunning = 0;
};

void Server::impl::buildRoutes() {
  using S = Server;
  add("GET", "/api/health", &S::health, group::open);
  add("GET", "/assets/vrl-icon.png", &S::loginIcon, group::open);
  add("GET", "/auth/login", &S::loginPage, group::open);
  add("POST", "/auth/login", &S::login, group::open);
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
  add("POST", "/api/instances/{deployID}/backup", &S::startBackup, group::api);
  add("GET", "/api/backup-jobs/{jobID}", &S::backupJob, group::api);
  add("GET", "/api/backups", &S::listBackups, group::api);
  add("GET", "/api/backups/{snapshotID}", &S::snapshot, group::api);
  add("POST", "/api/backups/{snapshotID}/verify", &S::verifySnapshot, group::api);
  add("GET", "/api/plans", &S::listPlans, group::api);
  add("POST", "/api/plans", &S::createPlan, group::api);
  add("GET", "/api/plans/{planID}", &S::plan, group::api);
  add("PUT", "/api/plans/{planID}", &S::updatePlan, group::api);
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
  add("POST", "/api/alerts/{alertID}/mute", &S::muteAlert, group::api);
  add("GET", "/api/settings", &S::settings, group::api);
  add("PUT", "/api/settings", &S::updateSettings, group::api);
  add("GET", "/api/audit", &S::audit, group::api);
  add("GET", "/api/events", &S::events, group::api);
}

const route* Server::impl::match(const std::string& method, const std::string& path,
                                 std::map<std::string, std::string, std::less<>>& params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  std::vector<std::string> segs = splitPath(path);
  for (const route& rt : routes) {
    if (rt.method != method || rt.segments.size() != segs.size()) continue;
    std::map<std::string, std::string, std::less<>> found;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = rt.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        // The library has decoded the path already: a parameter never holds
        // a path step of its own.
        ok = !segs[i].empty() && segs[i] != "." && segs[i] != "..";
        if (ok) found[want.substr(1, want.size() - 2)] = segs[i];
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      params = std::move(found);
      return &rt;
    }
  }
  return nullptr;
}

bool Server::impl::crossSite(const Request& r) const {
  const std::string& m = r.http.method;
  if (m == "GET" || m == "HEAD") return false;
  const std::string& p = r.http.path;
  if (p.rfind("/api/", 0) != 0 && p != "/api" && p != "/auth/logout") return false;
  if (r.http.has_header("Sec-Fetch-Site")) {
    std::string site = r.Header("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  if (r.http.has_header("Origin")) return r.Header("Origin") != externalURL(r, "");
  return false;
}

bool Server::admits(const domain::Session& s) const {
  // Only the configured tenant may bind the process: snapshots always go to
  // that user's documents folder.
  if (!tenantUID_.empty() && s.GatewayUID != tenantUID_) return false;
  return !tenantScope_ || !tenantScope_->Bind(s.GatewayUID);
}

void Server::impl::dispatch(const httplib::Request& http, Response& w) {
  tlDispatched = &http;
  tlHeaderRefused = false;
  // Byte ranges are ours to answer, and only for static files; the library
  // would otherwise cut every answer, JSON included. Compression is left
  // out, so that event streams are not held back in a compressor either.
  auto& mutableReq = const_cast<httplib::Request&>(http);
  mutableReq.ranges.clear();
  mutableReq.headers.erase("Accept-Encoding");

  Request r{http, root, newRequestID(), nullptr, {}};
  tlRequestID = r.requestID;
  r.ctx = core::WithValue(root, std::string(kRequestIDKey), r.requestID);
  w.set_header("X-Request-Id", r.requestID);

  auto finish = [&] {
    if (tlHeaderRefused) {
      Response fresh;
      fresh.set_header("X-Request-Id", r.requestID);
      writeEnvelope(fresh, 500, "INTERNAL_ERROR", "服务内部错误", r.requestID);
      w = std::move(fresh);
    }
  };

  if (tlOverCap) {
    writeEnvelope(w, 503, "SERVER_BUSY", "服务繁忙，请稍后重试。", r.requestID);
    return;
  }
  if (http.path.find('\0') != std::string::npos || http.path.empty() || http.path[0] != '/') {
    writeEnvelope(w, 400, "INVALID_PATH", "请求路径无效", r.requestID);
    return;
  }
  if (!isStandardMethod(http.method)) {
    writeEnvelope(w, 405, "METHOD_NOT_ALLOWED", "请求方法不受支持", r.requestID);
    return;
  }
  if (crossSite(r)) {
    writeEnvelope(w, 403, "CROSS_SITE_REQUEST", "跨站请求已被拒绝", r.requestID);
    return;
  }

  std::string method = http.method == "HEAD" ? "GET" : http.method;
  const route* rt = match(method, http.path, r.params);
  if (rt && rt->kind == group::open) {
    (server.*(rt->handler))(w, r);
    finish();
    return;
  }
  if (rt && rt->kind == group::api) {
    if (http.method == "GET" && http.path != "/api/events") {
      runTimed(*rt, w, r);
    } else {
      runAPI(*rt, w, r);
    }
    finish();
    return;
  }

  // Catch-all: a signed-in browser gets the web client, others the login.
  r.params.clear();
  if (!server.auth_) {
    redirect(w, "/auth/login?return_to=" + auth::formEncode(http.target.empty() ? "/" : http.target), 302);
    return;
  }
  auto s = server.auth_->Session(r.ctx, identityOf(r));
  if (!s) {
    if (core::Is(s.error(), auth::ErrIdentityMismatch)) {
      addCookie(w, auth::ClearSessionCookie());
      redirect(w, "/auth/login?reason=identity_mismatch&return_to=/", 303);
    } else {
      redirect(w, "/auth/login?return_to=" + auth::formEncode(http.target.empty() ? "/" : http.target), 302);
    }
    finish();
    return;
  }
  server.serveStatic(w, r);
  finish();
}

// requireAPI, then the handler.
void Server::impl::runAPI(const route& rt, Response& w, Request& r) {
  if (!server.auth_) {
    errorJSON(w, r, 500, "SESSION_LOOKUP_FAILED", "无法读取登录会话");
    return;
  }
  auto s = server.auth_->Session(r.ctx, identityOf(r));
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
    addCookie(w, auth::ClearSessionCookie());
    errorJSON(w, r, 403, "IDENTITY_MISMATCH", "当前登录会话与沃瑞尔账号不一致");
    return;
  }
  r.session = std::make_shared<const domain::Session>(std::move(*s));
  r.ctx = core::WithValue(r.ctx, std::string(kSessionKey), r.session);
  (server.*(rt.handler))(w, r);
}

// The read time-out: the handler runs on a thread of its own against a
// private response, and its answer is copied only if it finishes in time.
void Server::impl::runTimed(const route& rt, Response& w, Request& r) {
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "Content-Type", "application/json; charset=utf-8");
  std::string timeoutBody = envelope("REQUEST_TIMEOUT", "请求等待超时，请重新加载。", r.requestID);

  struct shared {
    httplib::Request http;  // a copy: the original goes with the connection
    Response res;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool inTime = false;  // finished before the deadline
    bool headerRefused = false;
  };
  auto st = std::make_shared<shared>();
  st->http = r.http;
  auto [ctx, cancel] = core::WithTimeout(r.ctx, server.limits_.apiReadTimeout);

  {
    std::lock_guard lock(timedMu);
    ++timedRunning;
  }
  std::string requestID = r.requestID;
  auto params = r.params;
  std::thread([this, st, ctx = ctx, requestID, params, &rt]() mutable {
    Request inner{st->http, ctx, requestID, nullptr, std::move(params)};
    tlHeaderRefused = false;
    tlRequestID = requestID;
    Response local;
    try {
      runAPI(rt, local, inner);
    } catch (...) {
      local = Response();
      writeEnvelope(local, 500, "INTERNAL_ERROR", "服务内部错误", requestID);
    }
    {
      std::lock_guard lock(st->mu);
      st->res = std::move(local);
      st->headerRefused = tlHeaderRefused;
      st->done = true;
      st->inTime = !ctx.Done();
    }
    st->cv.notify_all();
    std::lock_guard lock(timedMu);
    --timedRunning;
    timedCv.notify_all();
  }).detach();

  auto wake = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
  // An answer that came after the deadline counts as none.
  if (st->done && st->inTime) {
    if (st->headerRefused) tlHeaderRefused = true;
    for (auto it = st->res.headers.begin(); it != st->res.headers.end();) {
      w.headers.erase(it->first);
      auto range = st->res.headers.equal_range(it->first);
      for (auto j = range.first; j != range.second; ++j) w.headers.emplace(j->first, j->second);
      it = range.second;
    }
    w.status = st->res.status == -1 ? 200 : st->res.status;
    w.body = std::move(st->res.body);
  } else if (core::Is(ctx.Err(), core::ErrDeadlineExceeded)) {
    w.status = 503;
    w.body = std::move(timeoutBody);
  } else {
    w.status = 503;
  }
  lock.unlock();
  cancel();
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
      limits_(limits) {
  if (!config.staticRoot.empty()) {
    bool absolute = config.staticRoot[0] == '/';
    staticRoot_ = cleanRelative(config.staticRoot);
    staticRoot_ = absolute ? "/" + staticRoot_ : (staticRoot_.empty() ? "." : staticRoot_);
  }
  impl_ = std::make_unique<impl>(*this);
  httplib::Server& h = impl_->http;
  size_t cap = limits_.maxConnections;
  h.new_task_queue = [cap] { return new connectionThreads(cap); };
  h.set_payload_max_length(limits_.maxBodyBytes);
  h.set_read_timeout(limits_.socketReadTimeout);
  h.set_write_timeout(limits_.socketWriteTimeout);
  h.set_keep_alive_timeout(limits_.keepAliveTimeout.count());
  // The accept loop wakes up now and then, so that Shutdown is seen even
  // when closing the listening socket does not interrupt a blocked accept.
  h.set_idle_interval(0, 100000);
  // Headers and body leave in separate writes: without this, the body of
  // each further answer on a kept-alive connection waits for the client's
  // delayed acknowledgement (about 40 ms).
  h.set_tcp_nodelay(true);
  impl* self = impl_.get();
  auto handler = [self](const httplib::Request& req, Response& res) { self->dispatch(req, res); };
  // Every standard method the library routes comes here; the router is ours.
  h.Get(".*", handler);
  h.Post(".*", handler);
  h.Put(".*", handler);
  h.Patch(".*", handler);
  h.Delete(".*", handler);
  h.Options(".*", handler);
  // A throwing handler is answered with the envelope, never with its text.
  h.set_exception_handler([](const httplib::Request&, Response& res, std::exception_ptr) {
    Response fresh;
    std::string id = tlRequestID.empty() ? newRequestID() : tlRequestID;
    fresh.set_header("X-Request-Id", id);
    writeEnvelope(fresh, 500, "INTERNAL_ERROR", "服务内部错误", id);
    res = std::move(fresh);
  });
  // Answers the library writes on its own (a malformed request, a body over
  // the cap, a method it does not route) get the envelope and a request id.
  h.set_error_handler(httplib::Server::HandlerWithResponse([self](const httplib::Request& req, Response& res) {
    if (tlDispatched == &req) return httplib::Server::HandlerResponse::Unhandled;
    auto& mutableReq = const_cast<httplib::Request&>(req);
    // A Range header that the library could not parse: ignored, like any
    // other Range outside the static files.
    if ((res.status == 416 && (req.method == "GET" || req.method == "HEAD")) ||
        (res.status == 400 && (req.method == "TRACE" || req.method == "CONNECT") && !req.path.empty())) {
      res = Response();
      self->dispatch(req, res);
      tlDispatched = nullptr;
      mutableReq.ranges.clear();
      return httplib::Server::HandlerResponse::Handled;
    }
    mutableReq.ranges.clear();
    mutableReq.headers.erase("Accept-Encoding");
    std::string id = newRequestID();
    int status = res.status;
    Response fresh;
    fresh.set_header("X-Request-Id", id);
    if (status == 400 && !req.method.empty() && !isStandardMethod(req.method)) {
      writeEnvelope(fresh, 405, "METHOD_NOT_ALLOWED", "请求方法不受支持", id);
    } else if (status == 413) {
      writeEnvelope(fresh, 413, "REQUEST_TOO_LARGE", "请求内容过大", id);
    } else if (status == 414) {
      writeEnvelope(fresh, 414, "URI_TOO_LONG", "请求地址过长", id);
    } else {
      writeEnvelope(fresh, status >= 400 ? status : 400, "BAD_REQUEST", "请求无效", id);
    }
    res = std::move(fresh);
    return httplib::Server::HandlerResponse::Handled;
  }));
}

Server::~Server() { Shutdown(); }

core::Result<int> Server::Bind(const std::string& host, int port) {
  httplib::Server& h = impl_->http;
  if (port == 0) {
    int p = h.bind_to_any_port(host);
    if (p < 0) return core::New("listen " + host + ": cannot bind");
    impl_->bound = true;
    return p;
  }
  if (!h.bind_to_port(host, port)) return core::New("listen " + host + ":" + std::to_string(port) + ": cannot bind");
  impl_->bound = true;
  return port;
}

core::Error Server::Serve() {
  if (!impl_->bound) return core::New("serve: not bound");
  {
    std::lock_guard lock(impl_->serveMu);
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  bool ok = impl_->http.listen_after_bind();
  impl_->served = true;
  if (impl_->stopping) return {};
  return ok ? core::Error() : core::New("serve: accepting connections failed");
}

core::Error Server::Listen(const std::string& host, int port) {
  auto bound = Bind(host, port);
  if (!bound) return bound.error();
  return Serve();
}

void Server::Shutdown() {
  if (!impl_) return;
  bool serving;
  {
    std::lock_guard lock(impl_->serveMu);
    impl_->stopping = true;
    serving = impl_->serving;
  }
  impl_->cancelRoot();
  // A Serve that began before stopping was set is stopped once its accept
  // loop runs; one that did not begin never will.
  while (serving && !impl_->served) {
    if (impl_->http.is_running()) {
      impl_->http.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock lock(impl_->timedMu);
  impl_->timedCv.wait(lock, [&] { return impl_->timedRunning == 0; });
}

void Server::health(Response& w, const Request&) {
  nlohmann::ordered_json body;
  body["status"] = "ok";
  writeJSON(w, 200, body);
}

}  // namespace httpapi
