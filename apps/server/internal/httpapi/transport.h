// The HTTP/1.1 transport under the router: it accepts connections, reads
// requests within the limits, hands each to the router and writes the
// answers. The router never sees the HTTP library; the library is only in
// transport.cpp. Internal to the package.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "httpapi/server.h"

namespace httpapi {

// How the transport treats a request once its head is in; the router
// decides it from the method, the path and the session cookie.
struct RouteRule {
  // The body may be at most this long.
  size_t bodyLimit = 0;
  // The body is kept in Request::body; otherwise it is read and dropped.
  bool keepBody = false;
  // A longer body is not read and the request still goes to its handler
  // with Request::bodyTooLarge set, which refuses it; otherwise the
  // transport answers 413 itself.
  bool handlerRefusesLargeBody = false;
  // The router answers at once without blocking: Run is called on the
  // transport's own thread instead of a handler thread.
  bool runInline = false;
  // The route keeps bodies, but only a known session's: this request's is
  // read and dropped (keepBody is false) and Request::bodyDropped set.
  bool dropBody = false;
  // ... unless Router::AdmitSession admits its cookie, which the transport
  // asks before it reads a body: the request carries a session cookie that
  // no check has admitted yet.
  bool checkSessionFirst = false;
  // The head carries the cookie of a session a check has found live: the
  // request may take any place in the handlers' line (otherwise only the
  // anonymous share), and its connection is a session's.
  bool knownSession = false;
  // With knownSession: the session's key, as Exchange::owner has it.
  std::string owner;
};

// One request on its way through the frame. The transport fills the
// request; Begin and Run fill the rest. Shared between the transport and a
// handler thread while the handler runs.
struct Exchange {
  Request request;
  Response response;
  // Set by Begin for a request under the read time-out: the answer when the
  // request's context ends before Run returns. Without it the transport
  // always waits for Run.
  std::optional<Response> timeoutAnswer;
  // Called once when the exchange is over (answer written, or the client
  // gone): releases what Begin derived from the request's context.
  core::CancelFunc release;
  // Who a file or stream answer counts against: a key of the signed-in
  // session that Run checked, empty for none. Set by Run.
  std::string owner;
};

class Router {
 public:
  virtual ~Router() = default;
  // From the request's head (method, target, header fields), on the
  // transport's thread before the body is read. Never blocks.
  virtual RouteRule Rule(const Request& head) const = 0;
  // On a handler thread, for a head whose rule says checkSessionFirst:
  // the route's session check of its cookie, true when it admits it (the
  // session is known from then on), with owner set to the session's key
  // as Exchange::owner has it. Never throws.
  virtual bool AdmitSession(Request& head, std::string& owner) = 0;
  // On the transport's thread once the whole request is in: request id,
  // context values, the read time-out. Never blocks.
  virtual void Begin(Exchange& ex) = 0;
  // The middlewares and the handler, on a handler thread (inline when the
  // rule says so). Never throws.
  virtual void Run(Exchange& ex) = 0;
};

// The transport runs every connection on one thread of its own (the thread
// that calls Serve), the router's Run on a bounded pool of handler threads
// and the pieces of stream bodies on a small pool of their own. Idle
// connections, slow clients and open streams cost memory, not a thread.
class Transport {
 public:
  // The router must outlive the transport. root is the parent of every
  // request's context.
  Transport(Router& router, const ServerLimits& limits, core::Context root);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Listens on host:port (port 0 picks a free one) without SO_REUSEPORT,
  // with the system's largest backlog; returns the bound port.
  core::Result<int> Bind(const std::string& host, int port);
  // Serves until Shutdown (then no error) or until accepting fails for good.
  core::Error Serve();
  // Closes the listening socket and every connection, and waits until Serve
  // has returned and no handler runs. Safe from any thread, more than once.
  void Shutdown();

  // Defined in transport.cpp.
  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace httpapi
