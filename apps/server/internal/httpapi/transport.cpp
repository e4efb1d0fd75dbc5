// The HTTP/1.1 transport: Boost.Beast's request parser over Asio sockets.
//
// One thread (the caller of Serve) runs every connection as a coroutine;
// handlers run on a bounded pool of threads, the pieces of open streams on
// a small one of their own, and hand their results back to that thread. A connection costs its socket and its buffers, never a
// thread, whether it is idle, slow or holding an event stream open.
//
// Each request goes: wait for its first byte (idle), read the head within
// the head deadline and size, let the router pick the body rule, read or
// drop the body under its limit, take a slot of the in-service cap, run the
// router, write the answer under the write deadline. Anything the parser
// refuses (bad framing, two lengths, a head too large) is answered by the
// transport and the connection closed.
#include "httpapi/transport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <list>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "httpapi/api_body.h"
#include "httpapi/frame.h"

namespace httpapi {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using namespace net::experimental::awaitable_operators;
using steady = std::chrono::steady_clock;

// Every asynchronous operation reports its error as a value.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// How long a closing connection keeps reading (and dropping) what the
// client still sends after the last answer, so that the answer is not lost
// to a reset caused by unread data.
constexpr std::chrono::seconds kLinger{2};
// The size of one read from a socket and of one piece of a file body.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// A kept body grows with what arrives, from at most this much reserved on
// its announced length: an announcement alone costs the client nothing.
constexpr size_t kBodyReserve = 64 * 1024;

// The body of a request as the parser reads it: kept when the route reads
// it, otherwise counted and dropped. The parser enforces the limit.
struct requestBody {
  struct value_type {
    std::string text;
    bool keep = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // The length was checked against the limit before the body was read.
      if (body_.keep && length) body_.text.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReserve)));
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (body_.keep) body_.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using requestParser = http::request_parser<requestBody>;

// A one-shot event of the I/O thread: Fire wakes a coroutine in Wait, or
// lets the next Wait return at once. Only the I/O thread touches it.
class oneShot {
 public:
  explicit oneShot(net::io_context& ioc) : timer_(ioc, net::steady_timer::time_point::max()) {}
  void Fire() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // Returns when fired, or when the waiting coroutine is cancelled.
  awaitable<void> Wait() {
    if (!fired_) co_await timer_.async_wait(kAwait);
  }

 private:
  net::steady_timer timer_;
  bool fired_ = false;
};

std::string statusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// The size line of one chunk of a chunked body.
std::string chunkSize(size_t n) {
  char text[32];
  int len = std::snprintf(text, sizeof text, "%zx\r\n", n);
  return std::string(text, static_cast<size_t>(len));
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A slot of the in-service cap, shared by the writer of the answer and the
// handler thread; given back when the last of them drops it.
struct serviceSlot {
  explicit serviceSlot(std::atomic<size_t>& n) : count(n) { count.fetch_add(1); }
  ~serviceSlot() { count.fetch_sub(1); }
  serviceSlot(const serviceSlot&) = delete;
  serviceSlot& operator=(const serviceSlot&) = delete;
  std::atomic<size_t>& count;
};

class connection;

}  // namespace

struct Transport::impl {
  impl(Router& r, const ServerLimits& l, core::Context rootContext)
      : router(r),
        limits(l),
        root(std::move(rootContext)),
        pool(std::max<size_t>(1, l.handlerThreads)),
        streamPool(std::max<size_t>(1, l.streamThreads)) {}

  awaitable<void> acceptLoop();
  // Closes the connection that has waited longest without a request in
  // service; false when every connection has one.
  bool evictOne();
  // Stops accepting and closes every connection. I/O thread only.
  void closeAll();

  // Runs fn on a thread of the pool and fires done on the I/O thread once fn
  // has returned. The I/O thread keeps running until then.
  template <class Fn>
  void runOn(net::thread_pool& threads, std::shared_ptr<oneShot> done, Fn fn) {
    net::post(threads, [work = net::make_work_guard(ioc), done = std::move(done), fn = std::move(fn)]() mutable {
      fn();
      net::post(work.get_executor(), [done = std::move(done)] { done->Fire(); });
    });
  }

  Router& router;
  const ServerLimits limits;
  const core::Context root;
  // limits.maxOpenConnections, lowered at Bind to half the descriptor limit.
  size_t connectionCap = 0;

  // Every open connection, oldest first; I/O thread only. Declared before
  // the I/O context, so that connections the context still holds when it
  // goes can leave the list.
  std::list<connection*> connections;
  // Requests in service (serviceSlot); checked on the I/O thread.
  std::atomic<size_t> inService{0};

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Handlers; and the pieces of open streams apart from them, so that the
  // polls of many streams never queue ahead of a request.
  net::thread_pool pool;
  net::thread_pool streamPool;

  // Serve and Shutdown meet here.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // Shutdown has begun
  bool serving = false;   // Serve has begun
  bool served = false;    // Serve has returned
  bool poolJoined = false;
  bool closed = false;  // closeAll ran; I/O thread only
};

namespace {

// One client connection, driven by its coroutine on the I/O thread.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(Transport::impl& t, tcp::socket s)
      : t_(t), socket_(std::move(s)), deadline_(t.ioc), buffer_(t.limits.maxHeadBytes + kReadChunk) {
    self_ = t_.connections.insert(t_.connections.end(), this);
    since_ = steady::now();
  }
  ~connection() { t_.connections.erase(self_); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  awaitable<void> run();

  // Closes the socket; every pending operation of the connection fails.
  void close() {
    closing_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
  }
  // May be closed to make room: nothing of it is in service.
  bool evictable() const { return !closing_ && !serving_; }
  steady::time_point since() const { return since_; }

 private:
  enum class outcome { keepAlive, close, gone };

  // A deadline for the operations that follow: when it passes, the
  // socket's pending operations are cancelled (the socket stays open, so
  // that the client can still be answered).
  void arm(std::chrono::nanoseconds d);
  void disarm();

  awaitable<outcome> serveOne(bool first);
  awaitable<bool> readBody(requestParser& parser, const RouteRule& rule, bool& tooLarge);
  awaitable<outcome> handle(std::shared_ptr<Exchange> ex, const RouteRule& rule, bool keepAlive, int version);
  // Writes the answer (head only for a HEAD request); false when the client
  // did not take it. Clears keepAlive when the answer ends the connection.
  awaitable<bool> answer(const Response& w, bool head, bool& keepAlive, int version);
  awaitable<bool> sendFile(const FileBody& file);
  awaitable<bool> sendStream(std::shared_ptr<BodyStream> source, bool chunked);
  // One gathered write of up to three buffers.
  awaitable<bool> write(net::const_buffer a, net::const_buffer b = {}, net::const_buffer c = {});
  // An answer of the transport itself, then the connection closes.
  awaitable<void> refuse(int status, std::string_view code, std::string_view message);
  // Returns when the client has gone: end of input or a failed socket. A
  // client that has sent more (a pipelined request) is still there; then it
  // returns only when cancelled.
  awaitable<void> peerGone();
  // Stops sending, drops what the client still sends for a short while, and
  // closes.
  awaitable<void> lingerClose();

  void setServing(bool on) {
    serving_ = on;
    if (!on) since_ = steady::now();
  }

  Transport::impl& t_;
  tcp::socket socket_;
  net::steady_timer deadline_;
  uint64_t deadlineGen_ = 0;
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::list<connection*>::iterator self_;
  steady::time_point since_;
  bool serving_ = false;
  bool closing_ = false;
};

void connection::arm(std::chrono::nanoseconds d) {
  uint64_t gen = ++deadlineGen_;
  timedOut_ = false;
  deadline_.expires_after(d);
  deadline_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->deadlineGen_) return;
    self->timedOut_ = true;
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void connection::disarm() {
  ++deadlineGen_;
  deadline_.cancel();
}

awaitable<void> connection::run() {
  bool first = true;
  while (!closing_) {
    outcome o = co_await serveOne(first);
    first = false;
    if (o == outcome::gone) break;
    if (o == outcome::close) {
      // Answered: nothing of it is in service any more.
      setServing(false);
      co_await lingerClose();
      break;
    }
  }
  disarm();
  close();
}

awaitable<connection::outcome> connection::serveOne(bool first) {
  setServing(false);
  // Idle until the next request begins. A new connection must deliver its
  // whole head within the head deadline; a kept-alive one waits up to the
  // idle time for the first byte, and then has the head deadline.
  if (buffer_.size() == 0) {
    arm(first ? t_.limits.headTimeout : t_.limits.idleTimeout);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    if (ec) co_return outcome::gone;
    buffer_.commit(n);
    if (!first) arm(t_.limits.headTimeout);
  } else {
    arm(t_.limits.headTimeout);
  }

  requestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(t_.limits.maxHeadBytes));
  // The general limit: an announced length beyond it fails with the head.
  parser.body_limit(t_.limits.maxBodyBytes);
  {
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, kAwait);
    if (ec) {
      if (ec == http::error::body_limit) {
        co_await refuse(413, "REQUEST_TOO_LARGE", "请求内容过大");
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(431, "REQUEST_HEADER_TOO_LARGE", "请求头过大");
      } else if (timedOut_) {
        co_await refuse(408, "REQUEST_READ_TIMEOUT", "请求发送超时");
      } else if (ec == http::error::end_of_stream || ec == http::error::partial_message || closing_ ||
                 ec == net::error::operation_aborted || ec == net::error::connection_reset ||
                 ec == net::error::eof) {
        // The client went away; there is nobody to answer.
      } else {
        co_await refuse(400, "BAD_REQUEST", "请求无效");
      }
      co_return outcome::gone;
    }
  }

  auto& msg = parser.get();
  // The head arrives whole before the parser makes its fields, so a flood
  // of tiny fields is refused here, before it is held any longer.
  if (static_cast<size_t>(std::distance(msg.begin(), msg.end())) > t_.limits.maxHeaderFields) {
    co_await refuse(431, "REQUEST_HEADER_TOO_LARGE", "请求头过大");
    co_return outcome::gone;
  }
  // A coding other than chunked last leaves the body's end unknown; a
  // proxy in front may frame it otherwise, and what it takes for a body
  // would be read here as the next request.
  if (msg.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    co_await refuse(400, "BAD_REQUEST", "请求无效");
    co_return outcome::gone;
  }

  auto ex = std::make_shared<Exchange>();
  ex->request.method = std::string(msg.method_string());
  ex->request.SetTarget(std::string(msg.target()));
  // The header section only: fields of a chunked body's trailer come after
  // whatever checked the head in front of us.
  for (const auto& field : msg) ex->request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  const RouteRule rule = t_.router.Rule(ex->request.method, ex->request.path);

  bool tooLarge = false;
  if (!co_await readBody(parser, rule, tooLarge)) co_return outcome::gone;
  disarm();
  if (tooLarge && !rule.handlerRefusesLargeBody) {
    co_await refuse(413, "REQUEST_TOO_LARGE", "请求内容过大");
    co_return outcome::gone;
  }

  // What is left of an unread body would be taken for the next request.
  const bool keepAlive = parser.keep_alive() && !tooLarge;
  const int version = static_cast<int>(msg.version());
  ex->request.body = std::move(msg.body().text);
  ex->request.bodyTooLarge = tooLarge;
  co_return co_await handle(std::move(ex), rule, keepAlive, version);
}

awaitable<bool> connection::readBody(requestParser& parser, const RouteRule& rule, bool& tooLarge) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > rule.bodyLimit) {
    tooLarge = true;
    co_return true;
  }
  // A client that waits for our word before sending the body gets it.
  auto& msg = parser.get();
  if (msg.version() == 11 && equalFoldASCII(msg[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write(net::buffer(kContinue.data(), kContinue.size()))) co_return false;
  }
  parser.body_limit(rule.bodyLimit);
  parser.get().body().keep = rule.keepBody;
  arm(t_.limits.bodyTimeout);
  auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, kAwait);
  if (!ec) co_return true;
  if (ec == http::error::body_limit) {
    tooLarge = true;
    co_return true;
  }
  if (timedOut_) {
    co_await refuse(408, "REQUEST_READ_TIMEOUT", "请求发送超时");
  } else if (!closing_ && ec != http::error::end_of_stream && ec != http::error::partial_message &&
             ec != net::error::operation_aborted && ec != net::error::connection_reset && ec != net::error::eof) {
    co_await refuse(400, "BAD_REQUEST", "请求无效");
  }
  co_return false;
}

awaitable<connection::outcome> connection::handle(std::shared_ptr<Exchange> ex, const RouteRule& rule,
                                                  bool keepAlive, int version) {
  const bool head = ex->request.method == "HEAD";
  if (t_.inService.load() >= t_.limits.maxConnections) {
    Response busy = frameAnswer(503, "SERVER_BUSY", "服务繁忙，请稍后重试。");
    if (!co_await answer(busy, head, keepAlive, version)) co_return outcome::gone;
    co_return keepAlive ? outcome::keepAlive : outcome::close;
  }
  setServing(true);
  auto slot = std::make_shared<serviceSlot>(t_.inService);

  // The request's context ends when the client goes away, when the server
  // stops, and once the exchange is over; the router derives the rest.
  auto [ctx, cancel] = core::WithCancel(t_.root);
  ex->request.ctx = ctx;
  struct releaser {
    std::shared_ptr<Exchange> ex;
    core::CancelFunc cancel;
    ~releaser() {
      if (ex->release) ex->release();
      cancel();
    }
  } release{ex, cancel};
  t_.router.Begin(*ex);
  // The handler changes its request as it goes; this thread keeps to its
  // own copy of the context from here on.
  const core::Context requestCtx = ex->request.ctx;

  const Response* reply = &ex->response;
  if (rule.runInline) {
    t_.router.Run(*ex);
  } else {
    auto done = std::make_shared<oneShot>(t_.ioc);
    Router& router = t_.router;
    const bool timed = ex->timeoutAnswer.has_value();
    t_.runOn(t_.pool, done, [ex, slot, &router, timed, requestCtx] {
      // A read whose time-out has been answered is not worth doing.
      if (timed && requestCtx.Done()) return;
      router.Run(*ex);
    });
    if (timed) {
      // The handler, the end of its context (the deadline), or the client.
      auto ended = std::make_shared<oneShot>(t_.ioc);
      net::io_context& ioc = t_.ioc;
      core::DoneRegistration onEnd =
          requestCtx.OnDone([ended, &ioc] { net::post(ioc, [ended] { ended->Fire(); }); });
      auto which = co_await (done->Wait() || ended->Wait() || peerGone());
      if (which.index() == 2) co_return outcome::gone;
      if (!done->fired() || requestCtx.Done()) {
        // An answer that comes after the deadline counts as none.
        reply = &*ex->timeoutAnswer;
        if (!core::Is(requestCtx.Err(), core::ErrDeadlineExceeded)) ex->timeoutAnswer->body.clear();
      }
    } else {
      auto which = co_await (done->Wait() || peerGone());
      if (which.index() == 1) co_return outcome::gone;
    }
  }
  // A text answer waits for the client, not for a handler: a client that
  // does not read must not keep others from being served. A file or a
  // stream goes on working while it is sent, and keeps its slot.
  if (!reply->file && !reply->stream) slot.reset();
  if (!co_await answer(*reply, head, keepAlive, version)) co_return outcome::gone;
  co_return keepAlive ? outcome::keepAlive : outcome::close;
}

awaitable<bool> connection::answer(const Response& w, bool head, bool& keepAlive, int version) {
  const bool noBody = bodyless(w.status);
  const bool streaming = w.stream && !head && !noBody;
  const bool chunked = streaming && version >= 11;
  // Over HTTP/1.0 the end of a stream is the end of the connection.
  if (streaming && !chunked) keepAlive = false;
  if (t_.closed) keepAlive = false;

  std::string text = statusLine(w.status);
  bool connectionSet = false;
  for (const auto& [name, value] : w.headers().Fields()) {
    // The framing is ours; a handler's "Connection" stands only while the
    // connection stays open.
    if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding")) continue;
    if (equalFoldASCII(name, "Connection")) {
      if (!keepAlive) continue;
      connectionSet = true;
    }
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (!keepAlive) {
    text += "Connection: close\r\n";
  } else if (version < 11 && !connectionSet) {
    text += "Connection: keep-alive\r\n";
  }
  if (!noBody) {
    if (chunked) {
      text += "Transfer-Encoding: chunked\r\n";
    } else if (w.file) {
      text += "Content-Length: " + std::to_string(w.file->length) + "\r\n";
    } else if (!w.stream) {
      text += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
    }
  }
  text += "\r\n";

  const bool textBody = !noBody && !head && !w.file && !w.stream;
  net::const_buffer body;
  if (textBody) body = net::buffer(w.body);
  if (!co_await write(net::buffer(text), body)) co_return false;
  if (noBody || head) co_return true;
  if (w.file) co_return co_await sendFile(*w.file);
  if (w.stream) co_return co_await sendStream(w.stream, chunked);
  co_return true;
}

awaitable<bool> connection::sendFile(const FileBody& file) {
  std::vector<char> piece(kFileChunk);
  int64_t sent = 0;
  while (sent < file.length) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), file.length - sent));
    ssize_t got = ::pread(file.file->get(), piece.data(), n, static_cast<off_t>(file.offset + sent));
    // A file that shrank under us cannot give the length announced.
    if (got <= 0) co_return false;
    if (!co_await write(net::buffer(piece.data(), static_cast<size_t>(got)))) co_return false;
    sent += got;
  }
  co_return true;
}

awaitable<bool> connection::sendStream(std::shared_ptr<BodyStream> source, bool chunked) {
  net::steady_timer next(t_.ioc);
  while (true) {
    auto done = std::make_shared<oneShot>(t_.ioc);
    auto piece = std::make_shared<BodyStream::Piece>();
    t_.runOn(t_.streamPool, done, [source, piece] {
      try {
        *piece = source->Next();
      } catch (...) {
        *piece = BodyStream::Piece();  // a source that throws has ended
      }
    });
    auto which = co_await (done->Wait() || peerGone());
    if (which.index() == 1) co_return false;
    if (!piece->text.empty()) {
      if (chunked) {
        const std::string size = chunkSize(piece->text.size());
        if (!co_await write(net::buffer(size), net::buffer(piece->text), net::buffer("\r\n", 2))) co_return false;
      } else if (!co_await write(net::buffer(piece->text))) {
        co_return false;
      }
    }
    if (!piece->next) break;
    next.expires_at(*piece->next);
    auto waited = co_await (next.async_wait(kAwait) || peerGone());
    if (waited.index() == 1) co_return false;
  }
  if (chunked) co_return co_await write(net::buffer("0\r\n\r\n", 5));
  co_return true;
}

awaitable<bool> connection::write(net::const_buffer a, net::const_buffer b, net::const_buffer c) {
  const std::array<net::const_buffer, 3> buffers{a, b, c};
  arm(t_.limits.writeTimeout);
  auto [ec, n] = co_await net::async_write(socket_, buffers, kAwait);
  disarm();
  co_return !ec;
}

awaitable<void> connection::refuse(int status, std::string_view code, std::string_view message) {
  disarm();
  bool keepAlive = false;
  const Response w = frameAnswer(status, code, message);
  if (co_await answer(w, false, keepAlive, 11)) co_await lingerClose();
  close();
}

awaitable<void> connection::peerGone() {
  if (buffer_.size() == 0) {
    while (true) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) co_return;
      char c;
      ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) co_return;
      break;
    }
  }
  // More input waits; the client's end, if it comes, lies behind it.
  net::steady_timer forever(t_.ioc, net::steady_timer::time_point::max());
  co_await forever.async_wait(kAwait);
}

awaitable<void> connection::lingerClose() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.consume(buffer_.size());
  arm(kLinger);
  while (true) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    if (ec) break;
  }
  disarm();
  close();
}

awaitable<void> serveConnection(std::shared_ptr<connection> c) { co_await c->run(); }

}  // namespace

// ---- Accepting ----------------------------------------------------------------

awaitable<void> Transport::impl::acceptLoop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (closed) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !acceptor.is_open()) co_return;
      // Out of descriptors (or memory), or a connection that died in the
      // backlog: make room, pause, and go on.
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) evictOne();
      net::steady_timer pause(ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (connections.size() >= connectionCap && !evictOne()) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    beast::error_code ignored;
    // Heads and bodies leave in one write each; nothing is gained by
    // waiting for the client's acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<connection>(*this, std::move(socket));
    net::co_spawn(ioc, serveConnection(std::move(c)), [](std::exception_ptr) {});
  }
}

bool Transport::impl::evictOne() {
  connection* oldest = nullptr;
  for (connection* c : connections) {
    if (c->evictable() && (!oldest || c->since() < oldest->since())) oldest = c;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void Transport::impl::closeAll() {
  closed = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (connection* c : connections) c->close();
}

// ---- Transport ----------------------------------------------------------------

Transport::Transport(Router& router, const ServerLimits& limits, core::Context root)
    : impl_(std::make_unique<impl>(router, limits, std::move(root))) {}

Transport::~Transport() { Shutdown(); }

core::Result<int> Transport::Bind(const std::string& host, int port) {
  const std::string where = "listen " + host + ":" + std::to_string(port);
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return core::New(where + ": " + ec.message());
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp::acceptor& a = impl_->acceptor;
  if (a.is_open()) return core::New(where + ": already listening");
  a.open(endpoint.protocol(), ec);
  if (ec) return core::New(where + ": " + ec.message());
  // Lets a restarted service listen again while connections of the last run
  // linger; on Linux it never lets a second listener share the port (that
  // would take SO_REUSEPORT, which is not set).
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return core::New(where + ": " + ec.message());
  }
  impl_->connectionCap = impl_->limits.maxOpenConnections;
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    impl_->connectionCap = std::min<size_t>(impl_->connectionCap, std::max<rlim_t>(files.rlim_cur / 2, 1));
  }
  return static_cast<int>(a.local_endpoint(ec).port());
}

core::Error Transport::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    if (!impl_->acceptor.is_open()) return core::New("serve: not bound");
    impl_->serving = true;
  }
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), [](std::exception_ptr) {});
  impl_->ioc.run();
  bool stopping;
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    stopping = impl_->stopping;
  }
  impl_->cv.notify_all();
  return stopping ? core::Error() : core::New("serve: accepting connections failed");
}

void Transport::Shutdown() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    serving = impl_->serving;
  }
  if (serving) {
    net::post(impl_->ioc, [t = impl_.get()] { t->closeAll(); });
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->served; });
  } else {
    // Serve has not begun and never will: nothing else uses the socket.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->poolJoined) return;
    impl_->poolJoined = true;
  }
  impl_->pool.join();
  impl_->streamPool.join();
}

}  // namespace httpapi
