// The handlers' line through the real transport over 127.0.0.1, under a
// router whose handlers the test holds: who starts while many wait, and
// what becomes of a request whose client leaves while it waits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "httpapi/raw_client_test.h"
#include "httpapi/transport.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using rawtest::connectLoopback;

// The head says the request's standing: "X-Session: <key>" is a known
// session's, "X-Check: 1" a cookie to check before the body, anything else
// anonymous. Requests under /hold wait until the test lets one go; every
// other request answers at once with its path. What reaches Begin, the
// check and Run is recorded by path.
class heldRouter : public Router {
 public:
  RouteRule Rule(const Request& head) const override {
    note(heads_, head.path);
    RouteRule rule;
    rule.bodyLimit = 1024;
    const std::string key = head.headers.Get("X-Session");
    if (head.headers.Has("X-Check")) {
      rule.dropBody = true;
      rule.checkSessionFirst = true;
    } else if (!key.empty()) {
      rule.knownSession = true;
      rule.owner = key;
    }
    return rule;
  }
  bool AdmitSession(Request& head, std::string& owner) override {
    note(checks_, head.path);
    holdUnlessCancelled(head.ctx);
    note(checkEnds_, head.ctx.Done() ? "cancelled" : "released");
    owner = "checked";
    return true;  // whatever became of its client
  }
  void Begin(Exchange& ex) override {
    // Under a read time-out of a second, answered as the front answers one.
    if (ex.request.path.starts_with("/timed")) {
      auto [ctx, cancel] = core::WithTimeout(ex.request.ctx, 1s);
      ex.request.ctx = ctx;
      ex.release = cancel;
      ex.timeoutAnswer = Response();
      ex.timeoutAnswer->status = 503;
    }
    std::lock_guard lock(mu_);
    begun_.push_back(ex.request.path);
    contexts_[ex.request.path] = ex.request.ctx;
    cv_.notify_all();
  }
  void Run(Exchange& ex) override {
    note(runs_, ex.request.path);
    if (ex.request.path.starts_with("/hold")) holdUnlessCancelled(ex.request.ctx);
    ex.response.SetContent(ex.request.path, "text/plain");
  }

  // Lets n held handlers return; with n < 0, every one from now on.
  void release(int n) {
    std::lock_guard lock(mu_);
    if (n < 0) {
      open_ = true;
    } else {
      releases_ += n;
    }
    cv_.notify_all();
  }
  // Waits up to 20 s until ok holds of the records; true if it did. A
  // context's end notifies nobody: a short poll sees it.
  bool waitFor(const std::function<bool(heldRouter&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu_);
    while (!ok(*this)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, 10ms);
    }
    return true;
  }
  // Of the records, with the lock held (within waitFor) or after the server
  // stopped.
  size_t count(const std::vector<std::string>& of, const std::string& path) const {
    return static_cast<size_t>(std::count(of.begin(), of.end(), path));
  }
  bool contextDone(const std::string& path) const {
    auto it = contexts_.find(path);
    return it != contexts_.end() && it->second.Done();
  }
  const std::vector<std::string>& heads() const { return heads_; }
  const std::vector<std::string>& begun() const { return begun_; }
  const std::vector<std::string>& runs() const { return runs_; }
  const std::vector<std::string>& checks() const { return checks_; }
  const std::vector<std::string>& checkEnds() const { return checkEnds_; }
  std::vector<std::string> runsNow() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  void note(std::vector<std::string>& to, const std::string& what) const {
    std::lock_guard lock(mu_);
    to.push_back(what);
    cv_.notify_all();
  }
  // Until the test lets this one go, or its context ends (the client left,
  // the server stops).
  void holdUnlessCancelled(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_ && releases_ == 0 && !ctx.Done()) cv_.wait_for(lock, 10ms);
    if (!open_ && releases_ > 0 && !ctx.Done()) --releases_;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int releases_ = 0;
  bool open_ = false;
  mutable std::vector<std::string> heads_;
  std::vector<std::string> begun_, runs_, checks_, checkEnds_;
  std::map<std::string, core::Context> contexts_;
};

// The transport's refusal for want of a place: 503 SERVER_BUSY, and the
// connection ends with it.
void expectBusyAndClosed(const std::string& answer) {
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("SERVER_BUSY"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

class HandlerLineServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    router.release(-1);
    for (int fd : fds) close(fd);
    if (transport) transport->Shutdown();
    if (serving.joinable()) serving.join();
  }
  void start(ServerLimits limits) {
    transport = std::make_unique<Transport>(router, limits, core::Background());
    auto p = transport->Bind("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().Text();
    port = *p;
    serving = std::thread([this] { (void)transport->Serve(); });
  }
  // A connection that has sent a GET of path with the extra header lines,
  // kept until the end of the test; -1 if it could not be sent.
  int get(const std::string& path, const std::string& extra = "") {
    return sent("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }
  int sent(const std::string& text) {
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      close(fd);
      return -1;
    }
    fds.push_back(fd);
    return fd;
  }
  // Leaves as a client that has gone does: the connection is reset.
  void leave(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
    std::erase(fds, fd);
  }
  // Waits until the process holds n sockets again: the server has closed
  // its side of every connection whose client left. Other handles (a file
  // a library opens once, the listing's own) are not counted.
  bool socketsBackTo(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (openSockets() != n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The test's and the server's together (the server runs in this process);
  // with shown, what each handle is.
  static size_t openSockets(std::string* shown = nullptr) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (target.rfind("socket:", 0) == 0) ++n;
      if (shown) *shown += entry.path().filename().string() + "=" + target + " ";
    }
    return n;
  }
  // path has reached its handler (n times).
  bool ran(const std::string& path, size_t n = 1) {
    return router.waitFor([&](heldRouter& r) { return r.count(r.runs(), path) >= n; });
  }
  bool begun(const std::string& path, size_t n = 1) {
    return router.waitFor([&](heldRouter& r) { return r.count(r.begun(), path) >= n; });
  }

  heldRouter router;
  std::unique_ptr<Transport> transport;
  std::thread serving;
  std::vector<int> fds;
  int port = 0;
};

// One session's requests fill every thread and the line behind them: a
// request without a session starts when the next handler ends, and
// another session's when the one after it ends, not after all of the
// first session's.
TEST_F(HandlerLineServerTest, NeitherAnonymousNorAnotherSessionWaitsForAFloodingSession) {
  ServerLimits limits;
  limits.handlerThreads = 2;
  limits.anonymousHandlerThreads = 1;
  limits.anonymousFirstThreads = 1;
  start(limits);
  std::vector<int> flood;
  for (int i = 0; i < 10; ++i) {
    flood.push_back(get("/hold", "X-Session: A\r\n"));
    ASSERT_GE(flood.back(), 0);
  }
  ASSERT_TRUE(begun("/hold", 10));
  // Each is in line once it has begun: the transport's one thread enters
  // a request in line before it reads the next.
  int anonymous = get("/login");
  ASSERT_TRUE(begun("/login"));
  int other = get("/other", "X-Session: B\r\n");
  ASSERT_TRUE(begun("/other"));
  // A started request reaches its handler a moment later, on a pool thread.
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.count(r.runs(), "/hold") == 2; }));
  EXPECT_EQ(router.runsNow(), (std::vector<std::string>{"/hold", "/hold"}));

  router.release(1);
  EXPECT_EQ(rawtest::readAnswer(anonymous, 20), "HTTP/1.1 200 OK");
  // The thread it leaves goes to the first session, whose turn it is.
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.count(r.runs(), "/hold") == 3; }));
  EXPECT_EQ(router.count(router.runsNow(), "/other"), 0u);
  router.release(1);
  EXPECT_EQ(rawtest::readAnswer(other, 20), "HTTP/1.1 200 OK");
  // The first session's next may follow at once.
  std::vector<std::string> runs = router.runsNow();
  runs.resize(std::min<size_t>(runs.size(), 5));
  EXPECT_EQ(runs, (std::vector<std::string>{"/hold", "/hold", "/login", "/hold", "/other"}));
}

// A request whose client leaves while it waits for a thread never runs:
// its place passes to the next in line.
TEST_F(HandlerLineServerTest, ARequestWhoseClientLeftInLineIsSkipped) {
  ServerLimits limits;
  limits.handlerThreads = 1;
  start(limits);
  int holder = get("/hold");
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.count(r.runs(), "/hold") == 1; }));
  int leaver = get("/left");
  ASSERT_TRUE(begun("/left"));
  leave(leaver);
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.contextDone("/left"); }))
      << "the transport saw the client go";
  router.release(1);
  EXPECT_EQ(rawtest::readAnswer(holder, 20), "HTTP/1.1 200 OK");
  int next = get("/after");
  EXPECT_EQ(rawtest::readAnswer(next, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(router.runsNow(), (std::vector<std::string>{"/hold", "/after"}));
}

// Clients that send a request and reset while every thread is held, far
// more of them than the line has places, in a session's lane, the
// anonymous one and the early check of a cookie, some with a second
// request pipelined behind the first: each leaves the line when its client
// goes, so that another session's request and one without a
// session are still let in, and served once the thread is free; none of
// those that left ever reaches a handler or the check.
TEST_F(HandlerLineServerTest, ClientsThatLeaveWhileTheThreadsAreHeldLeaveNoPlaceBehind) {
  ServerLimits limits;
  limits.handlerThreads = 1;
  limits.anonymousHandlerThreads = 1;
  limits.maxQueuedRequests = 4;
  limits.anonymousQueuedRequests = 2;
  start(limits);
  int holder = get("/hold", "X-Session: A\r\n");
  ASSERT_TRUE(ran("/hold"));
  const size_t sockets = openSockets();
  // Each round takes every place left: the holder's and these three fill
  // the line and the anonymous share.
  for (int round = 0; round < 5; ++round) {
    const std::string n = std::to_string(round);
    // Every other round the server has a second request of each unread
    // behind the first.
    const int copies = round % 2 == 0 ? 1 : 2;
    auto pipelined = [&](const std::string& path, const std::string& extra) {
      std::string requests;
      for (int k = 0; k < copies; ++k) requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
      return sent(requests);
    };
    int session = pipelined("/gone-session-" + n, "X-Session: C\r\n");
    int anonymous = pipelined("/gone-anonymous-" + n, "");
    int checked = sent("POST /gone-check-" + n + " HTTP/1.1\r\nHost: x\r\nX-Check: 1\r\nContent-Length: 10\r\n\r\n");
    ASSERT_GE(session, 0);
    ASSERT_GE(anonymous, 0);
    ASSERT_GE(checked, 0);
    // In line once begun; the early check once its head was looked at.
    ASSERT_TRUE(begun("/gone-session-" + n));
    ASSERT_TRUE(begun("/gone-anonymous-" + n));
    ASSERT_TRUE(router.waitFor([&](heldRouter& r) { return r.count(r.heads(), "/gone-check-" + n) == 1; }));
    for (int fd : {session, anonymous, checked}) leave(fd);
    std::string open;
    ASSERT_TRUE(socketsBackTo(sockets) || (openSockets(&open), false))
        << "round " << round << ": the server saw its clients go; " << sockets << " sockets before, now " << open;
  }
  // These three take every place beside the holder's again.
  int other = get("/other", "X-Session: B\r\n");
  int anonymous = get("/anonymous");
  int checked = sent("POST /checked HTTP/1.1\r\nHost: x\r\nX-Check: 1\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_GE(checked, 0);
  ASSERT_TRUE(begun("/other"));
  ASSERT_TRUE(begun("/anonymous"));
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.count(r.heads(), "/checked") == 1; }));
  router.release(-1);
  EXPECT_EQ(rawtest::readAnswer(holder, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(rawtest::readAnswer(other, 20), "HTTP/1.1 200 OK") << "another session is let in";
  EXPECT_EQ(rawtest::readAnswer(anonymous, 20), "HTTP/1.1 200 OK") << "so is a request without a session";
  EXPECT_EQ(rawtest::readAnswer(checked, 20), "HTTP/1.1 200 OK") << "and a cookie to check";
  std::vector<std::string> runs = router.runsNow();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"/anonymous", "/checked", "/hold", "/other"}));
  EXPECT_EQ(router.checks(), (std::vector<std::string>{"/checked"}));
}

// A session beyond its share of the places takes only those that leave as
// many free: then its next request is refused as a full line's is, and
// ends its connection, while another session's and one without a session
// are still let in.
TEST_F(HandlerLineServerTest, ASessionBeyondItsShareOfThePlacesLeavesTheRestToOthers) {
  ServerLimits limits;
  limits.handlerThreads = 1;
  limits.maxQueuedRequests = 5;
  limits.perSessionQueuedRequests = 2;
  start(limits);
  std::vector<int> mine;
  for (int i = 1; i <= 3; ++i) {
    const std::string path = "/hold-" + std::to_string(i);
    mine.push_back(get(path, "X-Session: A\r\n"));
    ASSERT_TRUE(begun(path));
  }
  ASSERT_TRUE(ran("/hold-1"));
  int beyond = get("/beyond", "X-Session: A\r\n");
  ASSERT_GE(beyond, 0);
  const std::string busy = rawtest::readToEnd(beyond, 20);
  expectBusyAndClosed(busy);
  int other = get("/other", "X-Session: B\r\n");
  int anonymous = get("/anonymous");
  ASSERT_TRUE(begun("/other"));
  ASSERT_TRUE(begun("/anonymous"));
  router.release(-1);
  for (int fd : mine) EXPECT_EQ(rawtest::readAnswer(fd, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(rawtest::readAnswer(other, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(rawtest::readAnswer(anonymous, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(router.count(router.runsNow(), "/beyond"), 0u);
}

// A request whose read time-out is answered while it waits in line leaves
// the line with that answer: its place is free for the next, and it never
// reaches its handler.
TEST_F(HandlerLineServerTest, ARequestAnsweredByItsTimeOutInLineLeavesIt) {
  ServerLimits limits;
  limits.handlerThreads = 1;
  limits.maxQueuedRequests = 2;
  start(limits);
  int holder = get("/hold");
  ASSERT_TRUE(ran("/hold"));
  int timed = get("/timed", "X-Session: A\r\n");
  EXPECT_EQ(rawtest::readAnswer(timed, 20), "HTTP/1.1 503 Service Unavailable");
  // The holder's place and this one's: the line would be full.
  int next = get("/after", "X-Session: B\r\n");
  ASSERT_TRUE(begun("/after"));
  router.release(-1);
  EXPECT_EQ(rawtest::readAnswer(holder, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(rawtest::readAnswer(next, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(router.runsNow(), (std::vector<std::string>{"/hold", "/after"}));
}

// The early session check of a cookie before its body takes an anonymous
// place: with none free it is answered 503 at once, its body never waited
// for and its cookie never checked.
TEST_F(HandlerLineServerTest, TheEarlyCheckWithoutAPlaceIsAnsweredBusy) {
  ServerLimits limits;
  limits.handlerThreads = 2;
  limits.anonymousQueuedRequests = 1;
  start(limits);
  int holder = get("/hold");
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.count(r.runs(), "/hold") == 1; }));
  // The head alone: the body would follow only once the check has let it.
  int poster = sent("POST /post HTTP/1.1\r\nHost: x\r\nX-Check: 1\r\nContent-Length: 10\r\n\r\n");
  ASSERT_GE(poster, 0);
  const std::string busy = rawtest::readToEnd(poster, 10);
  expectBusyAndClosed(busy);
  router.release(1);
  EXPECT_EQ(rawtest::readAnswer(holder, 20), "HTTP/1.1 200 OK");
  EXPECT_TRUE(router.checks().empty());
  EXPECT_EQ(router.count(router.runsNow(), "/post"), 0u);
}

// A client that leaves while its cookie is checked is answered nothing:
// the check's context ends at once, and what the check then finds (here:
// a live session) is not used; no handler runs for the request.
TEST_F(HandlerLineServerTest, AClientThatLeavesDuringTheEarlyCheckEndsIt) {
  start(ServerLimits());
  int poster = sent("POST /post HTTP/1.1\r\nHost: x\r\nX-Check: 1\r\nContent-Length: 10\r\n\r\n");
  ASSERT_GE(poster, 0);
  ASSERT_TRUE(router.waitFor([](heldRouter& r) { return r.checks().size() == 1; }));
  leave(poster);
  EXPECT_TRUE(router.waitFor([](heldRouter& r) { return !r.checkEnds().empty(); }));
  EXPECT_EQ(router.checkEnds(), (std::vector<std::string>{"cancelled"}));
  // The line goes on: the next request is served, and the one that left
  // has still not reached a handler.
  int next = get("/after");
  EXPECT_EQ(rawtest::readAnswer(next, 20), "HTTP/1.1 200 OK");
  EXPECT_EQ(router.runsNow(), (std::vector<std::string>{"/after"}));
}

}  // namespace
}  // namespace httpapi
