// The HTTP/1.1 transport: Boost.Beast's request parser over Asio sockets.
//
// One thread (the caller of Serve) runs every connection as a coroutine;
// handlers run on a bounded pool of threads, the pieces of open streams on
// a small one of their own, and hand their results back to that thread. A
// connection costs its socket and its buffers, never a thread, whether it
// is idle, slow or holding an event stream open.
//
// Each request goes: wait for its first byte (idle), read the head within
// the head deadline, size and field count, let the router pick the body
// rule, read or drop the body under its limit, wait in line for a handler
// thread (a request without a known session within the anonymous share of
// the line and of the threads), run the router, take a place for a large
// file or a stream, write the answer under the write deadline. Anything the
// parser refuses (bad framing, two lengths, a head too large) is answered by
// the transport and the connection closed.
#include "httpapi/transport.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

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
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "httpapi/api_body.h"
#include "httpapi/eviction.h"
#include "httpapi/frame.h"
#include "httpapi/handler_line.h"
#include "httpapi/request_rules.h"
#include "httpapi/send_budget.h"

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
// The size of one read of a head (most heads fit in one), and of the reads
// that drop what a closing connection still receives.
constexpr size_t kHeadRead = 4 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// The most one call hands the kernel of a file being sent.
constexpr int64_t kFileSendStep = 1 << 20;
// How often a write that waits for room looks at what the client took.
constexpr std::chrono::milliseconds kWriteCheck{500};
// How long a connection may take to send its request before it can be
// closed to make room: a new connection for its first request; one that
// carries a known session, within its share, for each of its requests.
constexpr std::chrono::milliseconds kRequestOnItsWay{250};
// How often a full accept loop looks again for a connection to close, and
// how many newcomers it takes at most in one go.
constexpr std::chrono::milliseconds kRoomCheck{50};
constexpr size_t kAcceptBurst = 256;

// ---- Small pieces ---------------------------------------------------------------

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
  // Ready for the next Fire; nothing may be waiting.
  void Reset() { fired_ = false; }
  // Returns when fired, or when the waiting coroutine is cancelled.
  awaitable<void> Wait() {
    if (!fired_) co_await timer_.async_wait(kAwait);
  }

 private:
  net::steady_timer timer_;
  bool fired_ = false;
};

// A request's place in the handler line while its connection waits for
// the handler: however the wait ends (the client went, the read's time-out
// was answered, the server closes), a request that has not started leaves
// the line with it, so that its place is free at once and no thread is
// spent on it. One that has started keeps its place until it returns.
class linePlace {
 public:
  linePlace(handlerLine& line, handlerLine::place p) : line_(line), place_(p) {}
  ~linePlace() { line_.Leave(place_); }
  linePlace(const linePlace&) = delete;
  linePlace& operator=(const linePlace&) = delete;

 private:
  handlerLine& line_;
  const handlerLine::place place_;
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

// A file sent after its head, within a place of its own. (A handler answers
// a small file as text.)
bool largeFile(const Response& w) { return w.file.has_value(); }

// The head of an answer: status line, the handler's fields and the framing.
std::string headText(const Response& w, bool streaming, bool chunked, bool keepAlive, int version) {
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
  if (!bodyless(w.status)) {
    if (chunked) {
      text += "Transfer-Encoding: chunked\r\n";
    } else if (w.file) {
      text += "Content-Length: " + std::to_string(w.file->length) + "\r\n";
    } else if (!streaming) {
      text += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
    }
  }
  text += "\r\n";
  return text;
}

// How many connections wait in a listening socket's queue to be taken: the
// kernel tells it of a listening socket as its unacknowledged count. At
// least 1: the caller has one waiting.
size_t waitingToBeTaken(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 1;
  return std::max<size_t>(info.tcpi_unacked, 1);
}

// The bytes the kernel still holds for the peer: not yet sent, or sent and
// not yet acknowledged. Negative when it cannot tell.
int64_t unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

class connection;

}  // namespace

struct Transport::impl {
  impl(Router& r, const ServerLimits& l, core::Context rootContext)
      : router(r),
        limits(l),
        root(std::move(rootContext)),
        line({.threads = l.handlerThreads,
              .places = l.maxQueuedRequests,
              .anonymousThreads = l.anonymousHandlerThreads,
              .anonymousPlaces = l.anonymousQueuedRequests,
              .anonymousFirst = l.anonymousFirstThreads,
              .sessionPlaces = l.perSessionQueuedRequests}),
        files(l.maxFileSends, l.perSessionShare),
        streams(l.maxEventStreams, l.perSessionShare),
        pool(std::max<size_t>(1, l.handlerThreads)),
        streamPool(std::max<size_t>(1, l.streamThreads)) {}

  awaitable<void> acceptLoop();
  // Closes a connection to make room, or asks busy ones to end after their
  // answer, as chooseEviction says: false when there is none to close yet.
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

  // Runs fn on a handler thread once the line lets a request of lane l
  // (of the session keyed owner) start, and fires done on the I/O thread
  // once fn has returned. Returns the request's place in line, which its
  // waiter gives back (linePlace) if it stops waiting before the start;
  // kRefused, and nothing runs, when the places of its lane or of its
  // session are all held.
  template <class Fn>
  handlerLine::place runHandler(lane l, const std::string& owner, std::shared_ptr<oneShot> done, Fn fn) {
    return line.Enter(l, owner, [this, done = std::move(done), fn = std::move(fn)](handlerLine::place p) mutable {
      net::post(pool, [this, p, work = net::make_work_guard(ioc), done = std::move(done), fn = std::move(fn)]() mutable {
        fn();
        net::post(work.get_executor(), [this, p, done = std::move(done)] {
          line.Done(p);
          done->Fire();
        });
      });
    });
  }

  Router& router;
  const ServerLimits limits;
  const core::Context root;
  // limits.maxOpenConnections, lowered at Bind to what the descriptor
  // budget leaves beside the files being sent; one session's share of it
  // is lowered with it.
  size_t connectionCap = 0;
  evictionRules evictRules;

  // Every connection, oldest first, and how many of them are not closed
  // yet; I/O thread only. Declared before the I/O context, so that
  // connections the context still holds when it goes can leave the list.
  std::list<connection*> connections;
  size_t open = 0;
  // Requests waiting for or running on a handler thread; I/O thread only.
  handlerLine line;
  // Places of files being sent and of event streams; files is sized again
  // at Bind, within the descriptor budget.
  sendBudget files;
  sendBudget streams;
  // Where lingering connections drop what they still receive: never read,
  // and only ever written by the I/O thread, so one serves them all.
  std::array<char, kReadChunk> dropped{};

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Woken when a connection closes, for an accept loop that waits for room.
  net::steady_timer room{ioc};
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
      : t_(t),
        socket_(std::move(s)),
        deadline_(t.ioc),
        closed_(t.ioc, net::steady_timer::time_point::max()),
        ending_(t.ioc),
        buffer_(t.limits.maxHeadBytes + kReadChunk) {
    self_ = t_.connections.insert(t_.connections.end(), this);
    ++t_.open;
    since_ = born_ = steady::now();
  }
  ~connection() {
    if (!closing_) --t_.open;
    t_.connections.erase(self_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  awaitable<void> run();

  // Closes the socket; every pending operation of the connection fails.
  void close() {
    if (!closing_) {
      closing_ = true;
      --t_.open;
      t_.room.cancel();
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    closed_.cancel();
  }
  // What the search for room needs to know of it, as of now.
  evictionState state(steady::time_point now) {
    evictionState s;
    s.at = phase_;
    if (session_) s.session = owner_;
    s.newcomer = requests_ == 0;
    s.born = born_;
    s.since = since_;
    if (phase_ == phase::sending && writing_) {
      noteTaken(now);
      s.taken = progress_;
    }
    if (giveWay_) s.giveWayBy = giveWayBy_;
    return s;
  }
  bool closing() const { return closing_; }
  // Asks a busy connection to end after its answer: within grace, else it
  // is closed.
  void askToGiveWay(steady::time_point now) {
    if (giveWay_) return;
    giveWay_ = true;
    giveWayBy_ = now + t_.limits.giveWayGrace;
    // A stream has no end of its own to wait for: it ends before its next
    // piece (its client comes back from the last event it got), and the
    // connection with it.
    if (streaming_) ending_.Fire();
  }
  // Some of a request has come, read or not.
  bool hasInput() {
    int arriving = 0;
    return buffer_.size() > 0 || (::ioctl(socket_.native_handle(), FIONREAD, &arriving) == 0 && arriving > 0);
  }
  // Closes the connection to make room. One that has (part of) a request
  // it has not been answered for, in line for a place or still arriving,
  // is answered 503 first, as far as the socket takes it without waiting:
  // whoever sent a request gets an answer.
  void evict() {
    if (phase_ == phase::waiting || (phase_ == phase::open && hasInput())) answerBusy();
    close();
  }

 private:
  enum class outcome { keepAlive, close, gone };
  // 503 for a request that will not be served, as far as the socket takes
  // it without waiting.
  void answerBusy() {
    const int fd = socket_.native_handle();
    const Response busy = frameAnswer(503, "SERVER_BUSY", "服务繁忙，请稍后重试。");
    const std::string text = headText(busy, false, false, false, 11) + busy.body;
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Unread input would turn the close into a reset, which may take
    // the answer with it; what has come is dropped (a little at most).
    for (int round = 0; n > 0 && round < 4; ++round) {
      n = ::recv(fd, t_.dropped.data(), t_.dropped.size(), MSG_DONTWAIT);
    }
  }
  // Where the connection is with its request.
  using phase = evictionState::phase;

  // Asks the router, on a handler thread, whether the cookie of a head
  // whose body only a session may send is a live session's, before any of
  // the body is read: a session that is not known yet is still served,
  // while a cookie that is none never makes the front hold a body.
  enum class admission { admitted, refused, busy, gone };
  awaitable<admission> admitFirst(const std::shared_ptr<Exchange>& ex);

  // A deadline for the operations that follow: when it passes, the
  // socket's pending operations are cancelled (the socket stays open, so
  // that the client can still be answered).
  void arm(std::chrono::nanoseconds d);
  void disarm();
  void setPhase(phase p) {
    phase_ = p;
    since_ = steady::now();
  }

  awaitable<outcome> serveOne(bool first);
  // Reads the head into the parser: true once it is in; otherwise the
  // client has been answered or is gone.
  awaitable<bool> readHead(requestParser& parser, bool first);
  awaitable<bool> readBody(requestParser& parser, const RouteRule& rule, bool expectContinue, bool& tooLarge);
  awaitable<outcome> handle(std::shared_ptr<Exchange> ex, const RouteRule& rule, bool keepAlive, int version);
  // Waits for a place in the budget; the ticket returned holds it. Null
  // when the client went away first.
  awaitable<std::shared_ptr<sendBudget::ticket>> takePlace(sendBudget& budget, const std::string& owner);
  // Writes the answer (head only for a HEAD request); false when the client
  // did not take it. Clears keepAlive when the answer ends the connection.
  awaitable<bool> answer(const Response& w, bool head, bool& keepAlive, int version);
  awaitable<bool> sendFile(const FileBody& file, int fd);
  awaitable<bool> sendStream(std::shared_ptr<BodyStream> source, bool chunked);
  // Its place to send was taken for a session that holds fewer. A stream
  // ends before its next piece (its client comes back from the last event
  // it got); a file, or a stream in the middle of a write, ends with the
  // connection.
  void giveUpPlace(bool stream) {
    if (stream && !writing_) {
      ending_.Fire();
      return;
    }
    close();
  }
  // One gathered write of up to three buffers.
  awaitable<bool> write(net::const_buffer a, net::const_buffer b = {}, net::const_buffer c = {});
  // A write has begun: the client has the write time from now.
  void beginWrite();
  // n more bytes were handed to the kernel for the client.
  void handed(size_t n) { handed_ += n; }
  // Looks at what the client has taken (acknowledged) so far; progress_
  // moves when that grew.
  void noteTaken(steady::time_point now);
  // Waits until the socket has room again: false when the client took
  // nothing for the write time, or the connection is closing or failed.
  // What counts is what the client takes, not what the kernel has room
  // for: a large send buffer drains only after much of it was taken.
  awaitable<bool> awaitRoom();
  // An answer of the transport itself, then the connection closes.
  awaitable<void> refuse(int status, std::string_view code, std::string_view message);
  // Returns when the client has gone: a reset, or a failed socket. A client
  // that has only closed its sending side (it will send nothing more) is
  // still there to be answered; so is one that has sent more (a pipelined
  // request). Otherwise returns only when cancelled.
  awaitable<void> peerGone();
  // Stops sending, drops what the client still sends for a short while, and
  // closes.
  awaitable<void> lingerClose();

  Transport::impl& t_;
  tcp::socket socket_;
  net::steady_timer deadline_;
  // Cancelled once the connection closes: whatever waits on it ends.
  net::steady_timer closed_;
  // Fired when its stream is to end early (giveUpPlace, askToGiveWay).
  oneShot ending_;
  // A stream is being sent.
  bool streaming_ = false;
  uint64_t deadlineGen_ = 0;
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::list<connection*>::iterator self_;
  phase phase_ = phase::open;
  steady::time_point since_;
  steady::time_point born_;
  // Heads read so far, and whether the last one carried a known session.
  uint64_t requests_ = 0;
  bool session_ = false;
  // With session_: the session's key, as Exchange::owner has it.
  std::string owner_;
  // Asked to end after its answer to make room, and by when.
  bool giveWay_ = false;
  steady::time_point giveWayBy_;
  // A write is under way, and when the client last took any of it.
  bool writing_ = false;
  steady::time_point progress_;
  // Bytes handed to the kernel for the client since the connection began,
  // and how many of them the client had taken when last looked at.
  uint64_t handed_ = 0;
  uint64_t taken_ = 0;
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
    if (o == outcome::close || giveWay_) {
      // A request sent behind the last answer is not served any more.
      if (o == outcome::keepAlive && hasInput()) answerBusy();
      co_await lingerClose();
      break;
    }
  }
  disarm();
  close();
}

awaitable<connection::outcome> connection::serveOne(bool first) {
  setPhase(phase::open);
  requestParser parser(t_.limits.maxHeaderFields, t_.limits.maxHeadBytes);
  if (!co_await readHead(parser, first)) co_return outcome::gone;
  ++requests_;

  Request& req = parser.request();
  const int version = parser.version();
  // The front builds its own absolute addresses from Host: a request must
  // name one host (an HTTP/1.0 one may name none).
  const size_t hosts = req.headers.Count("Host");
  const bool hostOK =
      hosts == 1 ? validHost(req.headers.Get("Host")) : hosts == 0 && version < 11;
  if (!hostOK || !originForm(req)) {
    co_await refuse(400, "BAD_REQUEST", "请求无效");
    co_return outcome::gone;
  }
  const codingVerdict coding = transferCodings(req.headers, version);
  if (coding == codingVerdict::faulty) {
    co_await refuse(400, "BAD_REQUEST", "请求无效");
    co_return outcome::gone;
  }
  if (coding == codingVerdict::unsupported) {
    co_await refuse(501, "TRANSFER_CODING_UNSUPPORTED", "请求的传输编码不受支持");
    co_return outcome::gone;
  }

  auto ex = std::make_shared<Exchange>();
  ex->request.method = std::move(req.method);
  ex->request.SetTarget(std::move(req.target));
  ex->request.headers = std::move(req.headers);
  RouteRule rule = t_.router.Rule(ex->request);
  session_ = rule.knownSession;
  owner_ = rule.owner;
  if (rule.checkSessionFirst && (parser.chunked() || parser.content_length().value_or(0) > 0)) {
    switch (co_await admitFirst(ex)) {
      case admission::admitted:
        session_ = true;
        rule.keepBody = true;
        rule.dropBody = false;
        break;
      case admission::refused: break;
      case admission::busy: co_await refuse(503, "SERVER_BUSY", "服务繁忙，请稍后重试。"); co_return outcome::gone;
      case admission::gone: co_return outcome::gone;
    }
    setPhase(phase::open);
  }

  bool tooLarge = false;
  const bool expectContinue = version == 11 && equalFoldASCII(ex->request.headers.Get("Expect"), "100-continue");
  if (!co_await readBody(parser, rule, expectContinue, tooLarge)) co_return outcome::gone;
  disarm();
  if (tooLarge && !rule.handlerRefusesLargeBody) {
    co_await refuse(413, "REQUEST_TOO_LARGE", "请求内容过大");
    co_return outcome::gone;
  }

  // What is left of an unread body would be taken for the next request.
  const bool keepAlive = parser.keep_alive() && !tooLarge;
  ex->request.body = parser.takeBody();
  ex->request.bodyTooLarge = tooLarge;
  ex->request.bodyDropped = rule.dropBody && (parser.chunked() || parser.content_length().value_or(0) > 0);
  co_return co_await handle(std::move(ex), rule, keepAlive, version);
}

awaitable<connection::admission> connection::admitFirst(const std::shared_ptr<Exchange>& ex) {
  // The head's deadline is over; the body's starts once it is asked for.
  disarm();
  setPhase(phase::handling);
  auto [ctx, cancel] = core::WithCancel(t_.root);
  struct canceller {
    core::CancelFunc cancel;
    ~canceller() { cancel(); }
  } end{cancel};
  ex->request.ctx = ctx;
  auto done = std::make_shared<oneShot>(t_.ioc);
  auto admitted = std::make_shared<bool>(false);
  auto owner = std::make_shared<std::string>();
  Router& router = t_.router;
  // The handler holds the exchange: it may still run when the client has
  // gone.
  const handlerLine::place inLine =
      t_.runHandler(lane::anonymous, "", done, [ex, admitted, owner, &router, ctx] {
        if (!ctx.Done()) *admitted = router.AdmitSession(ex->request, *owner);
      });
  if (inLine == handlerLine::kRefused) co_return admission::busy;
  const linePlace waiting(t_.line, inLine);
  auto which = co_await (done->Wait() || peerGone());
  if (which.index() == 1 || closing_) co_return admission::gone;
  if (!*admitted) co_return admission::refused;
  owner_ = std::move(*owner);
  co_return admission::admitted;
}

awaitable<bool> connection::readHead(requestParser& parser, bool first) {
  const size_t maxHead = t_.limits.maxHeadBytes;
  // Beast stops at its own limit a little past ours; ours is checked below.
  parser.header_limit(static_cast<std::uint32_t>(maxHead + 1));
  // The general limit: an announced length beyond it fails with the head.
  parser.body_limit(t_.limits.maxBodyBytes);

  // Idle until the next request begins. A new connection must deliver its
  // whole head within the head deadline; a kept-alive one waits up to the
  // idle time for the first byte, and then has the head deadline. An idle
  // connection holds no buffer.
  if (buffer_.size() == 0) {
    buffer_.shrink_to_fit();
    arm(first ? t_.limits.headTimeout : t_.limits.idleTimeout);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return false;
    if (!first) arm(t_.limits.headTimeout);
  } else {
    arm(t_.limits.headTimeout);
  }

  // The bytes of the head the parser has taken, and its line ends: each
  // field takes one at least, so too many of them refuse the head before
  // it is complete, before its fields are ever made.
  size_t headBytes = 0, lines = 0, counted = 0;
  bool gotSome = false;
  while (true) {
    // Empty lines before a request line are not part of it.
    if (!gotSome) {
      const char* p = static_cast<const char*>(buffer_.data().data());
      size_t n = 0;
      while (n < buffer_.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
      buffer_.consume(n);
    }
    if (buffer_.size() > 0) {
      gotSome = true;
      const char* p = static_cast<const char*>(buffer_.data().data());
      lines += static_cast<size_t>(std::count(p + counted, p + buffer_.size(), '\n'));
      counted = buffer_.size();
      beast::error_code ec;
      // The parser takes the request line at once, the fields only once
      // they are all in.
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      counted -= used;
      headBytes += used;
      if (!ec) {
        if (headBytes > maxHead) break;
        co_return true;
      }
      if (ec != http::error::need_more) {
        if (ec == http::error::header_limit) {
          co_await refuse(431, "REQUEST_HEADER_TOO_LARGE", "请求头过大");
        } else if (ec == http::error::body_limit) {
          co_await refuse(413, "REQUEST_TOO_LARGE", "请求内容过大");
        } else {
          co_await refuse(400, "BAD_REQUEST", "请求无效");
        }
        co_return false;
      }
      // Everything buffered is head now. Its lines: the request line, the
      // fields, and the empty line that ends them.
      if (lines > t_.limits.maxHeaderFields + 2 || headBytes + buffer_.size() > maxHead) break;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kHeadRead), kAwait);
    if (ec) {
      if (timedOut_ && gotSome) {
        co_await refuse(408, "REQUEST_READ_TIMEOUT", "请求发送超时");
      }
      // Otherwise the client went away or sent nothing: nobody to answer.
      co_return false;
    }
    buffer_.commit(n);
  }
  co_await refuse(431, "REQUEST_HEADER_TOO_LARGE", "请求头过大");
  co_return false;
}

awaitable<bool> connection::readBody(requestParser& parser, const RouteRule& rule, bool expectContinue,
                                     bool& tooLarge) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > rule.bodyLimit) {
    tooLarge = true;
    co_return true;
  }
  // A client that waits for our word before sending the body gets it.
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write(net::buffer(kContinue.data(), kContinue.size()))) co_return false;
  }
  parser.body_limit(rule.bodyLimit);
  parser.keepBody(rule.keepBody);
  arm(t_.limits.bodyTimeout);
  while (true) {
    switch (feedBody(parser, buffer_, t_.limits.maxHeadBytes)) {
      case bodyStep::done: co_return true;
      case bodyStep::tooLarge: tooLarge = true; co_return true;
      // A chunk's size line or the trailer is bounded like the head.
      case bodyStep::lineLimit:
      case bodyStep::fieldLimit: co_await refuse(431, "REQUEST_HEADER_TOO_LARGE", "请求头过大"); co_return false;
      case bodyStep::bad: co_await refuse(400, "BAD_REQUEST", "请求无效"); co_return false;
      case bodyStep::needMore: break;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    if (ec) {
      if (timedOut_) co_await refuse(408, "REQUEST_READ_TIMEOUT", "请求发送超时");
      // Otherwise the client went away before its body's end, or the
      // server is closing: nobody to answer.
      co_return false;
    }
    buffer_.commit(n);
  }
}

awaitable<connection::outcome> connection::handle(std::shared_ptr<Exchange> ex, const RouteRule& rule,
                                                  bool keepAlive, int version) {
  const bool head = ex->request.method == "HEAD";
  setPhase(phase::handling);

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
  // The handler has returned: what it wrote into the exchange may be read.
  bool finished = true;
  if (rule.runInline) {
    t_.router.Run(*ex);
  } else {
    auto done = std::make_shared<oneShot>(t_.ioc);
    Router& router = t_.router;
    const bool timed = ex->timeoutAnswer.has_value();
    // The head's standing, or the session its early check admitted; each
    // session waits in its own line.
    const handlerLine::place inLine = t_.runHandler(session_ ? lane::session : lane::anonymous, owner_, done,
                                                    [ex, &router, requestCtx] {
                                                      // Its context ended between its start and this
                                                      // thread: the client left, the read's time-out
                                                      // was answered, or the server stops.
                                                      if (requestCtx.Done()) return;
                                                      router.Run(*ex);
                                                    });
    if (inLine == handlerLine::kRefused) {
      // The connection ends with the refusal: a client that pipelines
      // would otherwise have each of its requests refused in turn, on this
      // thread, as fast as it sends them, while the accepted wait for it
      // and the newcomers wait to be accepted.
      Response busy = frameAnswer(503, "SERVER_BUSY", "服务繁忙，请稍后重试。");
      setPhase(phase::sending);
      bool last = false;
      if (!co_await answer(busy, head, last, version)) co_return outcome::gone;
      co_return outcome::close;
    }
    // Leaves the line at the end of this block unless it has started: a
    // read whose time-out is answered, or a request whose client has gone,
    // is not worth a thread.
    const linePlace waiting(t_.line, inLine);
    if (timed) {
      // The handler, the end of its context (the deadline), or the client.
      auto ended = std::make_shared<oneShot>(t_.ioc);
      net::io_context& ioc = t_.ioc;
      core::DoneRegistration onEnd =
          requestCtx.OnDone([ended, &ioc] { net::post(ioc, [ended] { ended->Fire(); }); });
      auto which = co_await (done->Wait() || ended->Wait() || peerGone());
      if (which.index() == 2) co_return outcome::gone;
      finished = done->fired();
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

  // A session its handler checked is known from here on, though its head
  // came before any check had admitted it. An ask to give way made while
  // the request was in service stands all the same: a session whose
  // connections always have a request in service would otherwise be asked
  // at every look for room and never end one.
  if (finished && !ex->owner.empty()) {
    session_ = true;
    owner_ = ex->owner;
  }

  // A large file or a stream goes on working after its handler: it waits
  // for a place of its session's share. A text answer or a small file only
  // waits for the client.
  struct placeHeld {
    sendBudget* budget = nullptr;
    std::shared_ptr<sendBudget::ticket> ticket;
    ~placeHeld() {
      if (ticket) budget->Drop(ticket);
    }
  } place;
  if (!head && !bodyless(reply->status) && (reply->stream || largeFile(*reply))) {
    place.budget = reply->stream ? &t_.streams : &t_.files;
    setPhase(phase::waiting);
    place.ticket = co_await takePlace(*place.budget, ex->owner);
    if (!place.ticket) co_return outcome::gone;
  }

  setPhase(phase::sending);
  if (!co_await answer(*reply, head, keepAlive, version)) co_return outcome::gone;
  co_return keepAlive ? outcome::keepAlive : outcome::close;
}

awaitable<std::shared_ptr<sendBudget::ticket>> connection::takePlace(sendBudget& budget, const std::string& owner) {
  oneShot ready(t_.ioc);
  auto ticket = std::make_shared<sendBudget::ticket>();
  ticket->owner = owner;
  ticket->onGrant = [&ready] { ready.Fire(); };
  // From the moment the place is granted, before this wakes to it.
  ending_.Reset();
  ticket->onPreempt = [this, stream = &budget == &t_.streams] { giveUpPlace(stream); };
  // However this ends, the line never keeps a ticket whose waiter is gone.
  struct leave {
    sendBudget& budget;
    std::shared_ptr<sendBudget::ticket>& ticket;
    ~leave() {
      if (!ticket) return;
      ticket->onGrant = nullptr;
      budget.Drop(ticket);
    }
  } guard{budget, ticket};
  if (!budget.Take(ticket)) {
    auto which = co_await (ready.Wait() || peerGone());
    // The place may have come in the same turn as the client's end.
    if (which.index() == 1 || closing_) co_return nullptr;
  }
  ticket->onGrant = nullptr;
  co_return std::exchange(ticket, nullptr);
}

awaitable<bool> connection::answer(const Response& w, bool head, bool& keepAlive, int version) {
  const bool noBody = bodyless(w.status);
  const bool streaming = w.stream && !head && !noBody;
  const bool chunked = streaming && version >= 11;
  const bool withBody = !noBody && !head;
  // A file is opened only now that its place is granted, and only if it is
  // still the one its handler looked at: else the head would announce
  // something else than what is sent.
  core::UniqueFd file;
  if (withBody && w.file) {
    file = openFileBody(*w.file);
    if (file.get() < 0) {
      const Response busy = frameAnswer(503, "SERVER_BUSY", "服务繁忙，请稍后重试。");
      co_return co_await answer(busy, head, keepAlive, version);
    }
  }
  // Over HTTP/1.0 the end of a stream is the end of the connection.
  if (streaming && !chunked) keepAlive = false;
  if (t_.closed || giveWay_) keepAlive = false;

  const std::string text = headText(w, w.stream != nullptr, chunked, keepAlive, version);
  net::const_buffer body;
  if (withBody && !w.file && !w.stream) body = net::buffer(w.body);
  if (!co_await write(net::buffer(text), body)) co_return false;
  if (!withBody) co_return true;
  if (w.file) co_return co_await sendFile(*w.file, file.get());
  if (w.stream) co_return co_await sendStream(w.stream, chunked);
  co_return true;
}

awaitable<bool> connection::sendFile(const FileBody& file, int in) {
  // The kernel copies the file to the socket itself; this thread only
  // waits for room in between.
  beast::error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int out = socket_.native_handle();
  int64_t sent = 0;
  bool ok = true;
  beginWrite();
  while (ok && sent < file.length) {
    off_t at = static_cast<off_t>(file.offset + sent);
    const size_t n = static_cast<size_t>(std::min<int64_t>(file.length - sent, kFileSendStep));
    ssize_t put = ::sendfile(out, in, &at, n);
    if (put > 0) {
      sent += put;
      handed(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ok = co_await awaitRoom();
      continue;
    }
    // A file that shrank under us cannot give the length announced (the
    // connection is cut: its length was sent); any other failure ends the
    // connection too.
    ok = false;
  }
  writing_ = false;
  co_return ok;
}

awaitable<bool> connection::sendStream(std::shared_ptr<BodyStream> source, bool chunked) {
  net::steady_timer next(t_.ioc);
  streaming_ = true;
  struct streamEnd {
    bool& streaming;
    ~streamEnd() { streaming = false; }
  } end{streaming_};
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
    auto which = co_await (done->Wait() || peerGone() || ending_.Wait());
    if (which.index() == 1) co_return false;
    // What this piece holds is sent again to the client that comes back.
    if (ending_.fired()) break;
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
    auto waited = co_await (next.async_wait(kAwait) || peerGone() || ending_.Wait());
    if (waited.index() == 1) co_return false;
    if (ending_.fired()) break;
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (!chunked) co_return true;
  if (!ending_.fired()) co_return co_await write(net::buffer(kLastChunk.data(), kLastChunk.size()));
  // Its place is wanted now: the last chunk goes only if the socket takes
  // it at once, else the connection ends.
  const ssize_t n = ::send(socket_.native_handle(), kLastChunk.data(), kLastChunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) handed(static_cast<size_t>(n));
  co_return n == static_cast<ssize_t>(kLastChunk.size());
}

awaitable<bool> connection::write(net::const_buffer a, net::const_buffer b, net::const_buffer c) {
  const std::array<net::const_buffer, 3> buffers{a, b, c};
  beast::buffers_suffix<std::array<net::const_buffer, 3>> rest(buffers);
  beginWrite();
  const int fd = socket_.native_handle();
  bool ok = true;
  while (ok && net::buffer_size(rest) > 0) {
    std::array<iovec, 3> pieces{};
    size_t count = 0;
    for (net::const_buffer piece : rest) {
      if (piece.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      rest.consume(static_cast<size_t>(n));
      handed(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ok = co_await awaitRoom();
    } else {
      ok = false;
    }
  }
  writing_ = false;
  co_return ok;
}

void connection::beginWrite() {
  writing_ = true;
  noteTaken(steady::now());
  progress_ = steady::now();
}

void connection::noteTaken(steady::time_point now) {
  const int64_t queued = unacknowledged(socket_.native_handle());
  if (queued < 0 || static_cast<uint64_t>(queued) > handed_) return;
  const uint64_t taken = handed_ - static_cast<uint64_t>(queued);
  if (taken > taken_) {
    taken_ = taken;
    progress_ = now;
  }
}

awaitable<bool> connection::awaitRoom() {
  net::steady_timer check(t_.ioc);
  const auto every = std::clamp<std::chrono::nanoseconds>(t_.limits.writeTimeout / 4, std::chrono::milliseconds(10),
                                                           kWriteCheck);
  while (!closing_) {
    check.expires_after(every);
    auto which = co_await (socket_.async_wait(tcp::socket::wait_write, kAwait) || check.async_wait(kAwait));
    if (closing_) break;
    const auto now = steady::now();
    noteTaken(now);
    if (which.index() == 0) co_return !std::get<0>(std::get<0>(which));
    if (now - progress_ >= t_.limits.writeTimeout) break;
  }
  co_return false;
}

awaitable<void> connection::refuse(int status, std::string_view code, std::string_view message) {
  disarm();
  bool keepAlive = false;
  const Response w = frameAnswer(status, code, message);
  setPhase(phase::sending);
  if (co_await answer(w, false, keepAlive, 11)) co_await lingerClose();
  close();
}

awaitable<void> connection::peerGone() {
  if (closing_) co_return;
  const int fd = socket_.native_handle();
  while (buffer_.size() == 0) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return;
    break;
  }
  // More input waits (a pipelined request; the client's end, if it comes,
  // lies behind it), or the client has closed its sending side and still
  // waits for its answer. From here only a reset or an error means it has
  // gone, or the connection's close.
  while (true) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) co_return;
    auto [err] = co_await socket_.async_wait(tcp::socket::wait_error, kAwait);
    if (err || closing_) co_return;
  }
}

awaitable<void> connection::lingerClose() {
  setPhase(phase::lingering);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  arm(kLinger);
  while (true) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(t_.dropped), kAwait);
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
    // A newcomer is taken only once there is room for it, so that the open
    // connections never pass their cap; until then it waits in the
    // listening queue.
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (closed) co_return;
    if (waited) {
      if (waited == net::error::operation_aborted || !acceptor.is_open()) co_return;
      net::steady_timer pause(ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    // Newcomers are taken in bursts while they wait: each turn of this
    // loop waits behind every connection with something to do, so that
    // one a turn would leave a flood's newcomers in the listening queue
    // for seconds.
    for (size_t burst = 0; burst < kAcceptBurst; ++burst) {
      if (burst > 0) {
        pollfd p{acceptor.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
      }
      while (open >= connectionCap && !evictOne()) {
        room.expires_after(kRoomCheck);
        co_await room.async_wait(kAwait);
        if (closed) co_return;
      }
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec) {
        if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !acceptor.is_open()) co_return;
        // Out of descriptors (or memory), or a connection that died in the
        // backlog: make room, pause, and go on.
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) evictOne();
        net::steady_timer pause(ioc, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
        if (closed) co_return;
        break;
      }
      beast::error_code ignored;
      // Heads and bodies leave in one write each; nothing is gained by
      // waiting for the client's acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<connection>(*this, std::move(socket));
      net::co_spawn(ioc, serveConnection(std::move(c)), [](std::exception_ptr) {});
    }
  }
}

bool Transport::impl::evictOne() {
  const auto now = steady::now();
  std::vector<connection*> live;
  std::vector<evictionState> states;
  live.reserve(connections.size());
  states.reserve(connections.size());
  for (connection* c : connections) {
    if (c->closing()) continue;
    live.push_back(c);
    states.push_back(c->state(now));
  }
  const evictionChoice choice = chooseEviction(states, now, evictRules, waitingToBeTaken(acceptor.native_handle()));
  for (size_t i : choice.askToGiveWay) live[i]->askToGiveWay(now);
  if (!choice.close) return false;
  live[*choice.close]->evict();
  return true;
}

void Transport::impl::closeAll() {
  closed = true;
  line.Close();
  files.Close();
  streams.Close();
  beast::error_code ignored;
  acceptor.close(ignored);
  room.cancel();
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
  // The accept loop takes what waits without blocking, and waits itself.
  if (!ec) a.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return core::New(where + ": " + ec.message());
  }
  std::optional<size_t> descriptors;
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<size_t>(files.rlim_cur);
  }
  const descriptorShares shares =
      splitDescriptors(impl_->limits.maxOpenConnections, impl_->limits.maxFileSends, descriptors);
  impl_->connectionCap = shares.connections;
  impl_->evictRules = evictionRules{
      kRequestOnItsWay, impl_->limits.stalledWriteGrace,
      sessionConnectionShare(impl_->limits.perSessionConnections, impl_->limits.maxOpenConnections, shares.connections)};
  impl_->files = sendBudget(shares.fileSends, impl_->limits.perSessionShare);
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
  // sendfile, unlike send, cannot be told to spare us SIGPIPE when a client
  // has gone, and the signal would end the process: this thread keeps it
  // blocked, so the failure comes back as EPIPE alone.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  impl_->ioc.run();
  // What was raised meanwhile is dropped before the thread goes on.
  const timespec now{0, 0};
  while (sigtimedwait(&pipe, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
