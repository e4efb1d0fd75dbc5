// The open-connection limit through the real transport over 127.0.0.1,
// under a router whose handlers the test holds: sessions cannot keep
// others out by holding every connection, nor every place to send a
// stream.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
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

// "X-Session: <key>" in the head is a known session's; any other request
// has none. A request for /hold runs until its client goes or the test lets
// every one go; one for /slow takes 300 ms; one for /stream is answered by
// a stream of a piece every 100 ms that never ends; any other is answered
// at once.
class ticker : public BodyStream {
 public:
  Piece Next() override { return {"data: tick\n\n", std::chrono::steady_clock::now() + 100ms}; }
};

class holdingRouter : public Router {
 public:
  RouteRule Rule(const Request& head) const override {
    RouteRule rule;
    rule.bodyLimit = 1024;
    rule.owner = head.headers.Get("X-Session");
    rule.knownSession = !rule.owner.empty();
    return rule;
  }
  bool AdmitSession(Request&, std::string&) override { return false; }
  void Begin(Exchange&) override {}
  void Run(Exchange& ex) override {
    ex.owner = ex.request.headers.Get("X-Session");
    if (ex.request.path == "/hold") {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      while (!released_ && !ex.request.ctx.Done()) cv_.wait_for(lock, 10ms);
      --held_;
    } else if (ex.request.path == "/slow") {
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until && !ex.request.ctx.Done()) std::this_thread::sleep_for(10ms);
    }
    if (ex.request.path == "/stream") {
      ex.response.SetHeader("Content-Type", "text/event-stream");
      ex.response.stream = std::make_shared<ticker>();
      return;
    }
    ex.response.SetContent("ok", "text/plain");
  }
  // Waits up to 10 s until n requests are held; true if they were.
  bool heldAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

std::string get(const std::string& path, const std::string& session, bool close = false) {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (!session.empty()) text += "X-Session: " + session + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

bool sendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct limitedTransport {
  holdingRouter router;
  std::unique_ptr<Transport> transport;
  std::thread serving;
  int port = 0;

  explicit limitedTransport(const ServerLimits& limits) {
    transport = std::make_unique<Transport>(router, limits, core::Background());
    auto p = transport->Bind("127.0.0.1", 0);
    if (p) port = *p;
    serving = std::thread([this] { (void)transport->Serve(); });
  }
  ~limitedTransport() {
    router.releaseAll();
    transport->Shutdown();
    serving.join();
  }
};

// n clients of one session, each asking for path again the moment it is
// answered, with depth requests in flight on its connection (more than one
// is pipelining), and on a new connection once the server has ended its
// own; until the object goes.
class sessionClients {
 public:
  sessionClients(int port, const std::string& session, const std::string& path, int n, int depth) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port, request = get(path, session), depth] {
        while (!done_) {
          int fd = connectLoopback(port);
          if (fd < 0) continue;
          bool open = true;
          for (int k = 0; k < depth && open; ++k) open = sendAll(fd, request);
          while (open && !done_ && !rawtest::readAnswer(fd, 10).empty()) {
            ++answered_;
            open = sendAll(fd, request);
          }
          if (!done_) ++ended_;
          close(fd);
        }
      });
    }
  }
  ~sessionClients() {
    done_ = true;
    for (std::thread& th : threads_) th.join();
  }
  sessionClients(const sessionClients&) = delete;
  sessionClients& operator=(const sessionClients&) = delete;

  int answered() const { return answered_; }
  // Connections the server ended while they were asking.
  int ended() const { return ended_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0}, ended_{0};
  std::vector<std::thread> threads_;
};

// What a client expects within a liveness probe's wait: empty when each
// answered 200 in time, else what went wrong. The slowest of each kind is
// printed.
std::vector<std::string> othersGetIn(int port, int keptAlive) {
  std::vector<std::string> late;
  std::map<std::string, std::chrono::steady_clock::duration> slowest;
  auto note = [&](const std::string& what, const std::string& status, std::chrono::steady_clock::time_point since) {
    const auto took = std::chrono::steady_clock::now() - since;
    const std::string kind = what.substr(0, what.rfind(' '));
    slowest[kind] = std::max(slowest[kind], took);
    if (status.rfind("HTTP/1.1 200", 0) == 0 && took <= 5s) return;
    late.push_back(what + ": '" + status.substr(0, 12) + "' after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
  };
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    const std::string round = " " + std::to_string(i);
    auto t = std::chrono::steady_clock::now();
    note("probe" + round, rawtest::rawExchange(port, get("/probe", "", true), 20).text, t);
    t = std::chrono::steady_clock::now();
    note("another session's new connection" + round, rawtest::rawExchange(port, get("/b", "b", true), 20).text, t);
    t = std::chrono::steady_clock::now();
    note("another session's kept-alive connection" + round,
         sendAll(keptAlive, get("/b", "b")) ? rawtest::readAnswer(keptAlive, 20) : "", t);
  }
  std::string shown;
  for (const auto& [kind, took] : slowest) {
    shown += (shown.empty() ? "" : ", ") + kind + " " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
  }
  std::printf("  slowest: %s\n", shown.c_str());
  return late;
}

// Another session's connection, answered once and kept alive; -1 if that
// failed.
int answeredAndKept(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  if (!sendAll(fd, get("/b", "b")) || rawtest::readAnswer(fd, 10) != "HTTP/1.1 200 OK") {
    close(fd);
    return -1;
  }
  return fd;
}

ServerLimits limitsOfSix() {
  ServerLimits limits;
  limits.maxOpenConnections = 6;
  limits.perSessionConnections = 2;
  limits.giveWayGrace = 1s;
  return limits;
}

// One session holds all but one of the connections with requests that
// never end: those beyond its share are asked to give way and, not ending,
// closed after the grace when room is needed; the two within it are kept. Another session's
// kept-alive connection, its new ones and clients without a session get in
// all the while.
TEST(ConnectionLimitTest, RequestsOfOneSessionBeyondItsShareGiveWay) {
  limitedTransport t(limitsOfSix());
  ASSERT_GT(t.port, 0);
  const int keptAlive = answeredAndKept(t.port);
  ASSERT_GE(keptAlive, 0);
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    int fd = connectLoopback(t.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/hold", "a")));
    held.push_back(fd);
    ASSERT_TRUE(t.router.heldAtLeast(i + 1));
  }

  const std::vector<std::string> late = othersGetIn(t.port, keptAlive);
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late);
  // The oldest went first, and three at most, as room was needed; the two
  // within the share are answered once their handlers return.
  EXPECT_TRUE(rawtest::closedByServer(held[0], 5000));
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(rawtest::closedByServer(held[i], 200)) << "held " << i;
  t.router.releaseAll();
  for (int i = 3; i < 5; ++i) EXPECT_EQ(rawtest::readAnswer(held[i], 10), "HTTP/1.1 200 OK") << "held " << i;
  for (int fd : held) close(fd);
  close(keptAlive);
}

// Clients of one session that ask for path again and again: see
// sessionClients.
struct floodOf {
  std::string session, path;
  int clients = 1, depth = 1;
};

// At the limit, while the floods ask, another session's kept-alive
// connection, its new ones and clients without a session get in; and the
// floods' connections were ended to make room for them.
void othersGetInDuring(const ServerLimits& limits, const std::vector<floodOf>& floods) {
  limitedTransport t(limits);
  ASSERT_GT(t.port, 0);
  const int keptAlive = answeredAndKept(t.port);
  ASSERT_GE(keptAlive, 0);
  std::vector<std::string> late;
  int answered = 0, ended = 0;
  {
    std::vector<std::unique_ptr<sessionClients>> clients;
    for (const floodOf& f : floods) {
      clients.push_back(std::make_unique<sessionClients>(t.port, f.session, f.path, f.clients, f.depth));
    }
    std::this_thread::sleep_for(1s);
    late = othersGetIn(t.port, keptAlive);
    for (const auto& c : clients) {
      answered += c->answered();
      ended += c->ended();
    }
  }
  close(keptAlive);
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late);
  EXPECT_GT(answered, 0);
  EXPECT_GT(ended, 0) << "the flood's connections gave way";
}

// The same for a session whose clients ask again the moment they are
// answered, on a new connection once theirs is closed: those beyond its
// share end after their answer.
TEST(ConnectionLimitTest, KeepAliveClientsOfOneSessionBeyondItsShareGiveWay) {
  othersGetInDuring(limitsOfSix(), {{"a", "/a", 8, 1}});
}

// The same when each of its requests takes a moment, so that its
// connections nearly always have one in service: asked to give way while a
// request is handled, a connection ends after that answer, sent back to
// back or pipelined.
TEST(ConnectionLimitTest, SlowRequestsOfOneSessionBeyondItsShareGiveWay) {
  for (const int depth : {1, 2}) {
    SCOPED_TRACE(depth == 1 ? "back to back" : "pipelined");
    othersGetInDuring(limitsOfSix(), {{"a", "/slow", 5, depth}});
  }
}

// Sessions each within its share together hold every connection, their
// clients asking back to back: the largest gives way each time, and
// another session's kept-alive connection, which holds fewer, is never the
// one closed. With more clients than connections, theirs queue to be
// taken ahead of the others' and again behind them each time one is
// closed: as many as wait give way at once.
TEST(ConnectionLimitTest, SessionsWithinTheirSharesHoldingEveryConnectionGiveWay) {
  ServerLimits limits;
  limits.maxOpenConnections = 12;
  limits.perSessionConnections = 3;
  limits.giveWayGrace = 1s;
  const struct {
    const char* path;
    int clients;
  } rows[] = {{"/a", 3}, {"/slow", 3}, {"/slow", 8}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + ", " + std::to_string(r.clients) + " clients each");
    othersGetInDuring(limits, {{"c", r.path, r.clients, 1},
                               {"d", r.path, r.clients, 1},
                               {"e", r.path, r.clients, 1},
                               {"f", r.path, r.clients, 1}});
  }
}

// What fd receives until it holds needle (true), or until waitSeconds
// pass without it or the connection ends (false).
bool readUntil(int fd, const std::string& needle, int waitSeconds, std::string* got = nullptr) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  char buf[4096];
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const bool found = text.find(needle) != std::string::npos;
  if (got) *got = std::move(text);
  return found;
}

// Streams of sessions within their shares hold every connection: one
// asked to give way ends before its next piece, with its last chunk (its
// client comes back from the last event it got), so that a newcomer gets
// in long before the grace after which an asked connection is closed.
TEST(ConnectionLimitTest, StreamsOfSessionsHoldingEveryConnectionEndWhenAsked) {
  ServerLimits limits;
  limits.maxOpenConnections = 6;
  limits.perSessionConnections = 3;
  limits.giveWayGrace = 60s;
  limitedTransport t(limits);
  ASSERT_GT(t.port, 0);
  std::vector<int> streams;
  for (const char* session : {"c", "c", "c", "d", "d", "d"}) {
    int fd = connectLoopback(t.port);
    ASSERT_GE(fd, 0);
    streams.push_back(fd);
    ASSERT_TRUE(sendAll(fd, get("/stream", session)) && readUntil(fd, "tick", 5)) << session;
  }
  const auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(rawtest::rawExchange(t.port, get("/probe", "", true), 20).text.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LE(std::chrono::steady_clock::now() - since, 5s) << "the newcomer waited for the grace";
  int ended = 0;
  for (int fd : streams) {
    std::string got;
    if (readUntil(fd, "0\r\n\r\n", 1, &got)) ++ended;
    close(fd);
  }
  EXPECT_GE(ended, 1) << "a stream ended with its last chunk";
}

// Every place for a stream held, a session with fewer than the one holding
// the most minus one gets one of that session's: the stream of it that
// began last ends between two pieces with its last chunk, on a connection
// that goes on serving; its first stream goes on. The session that gave a
// place up waits for its turn as any other.
TEST(SendPlacesTest, AStreamEndsForASessionWithFewerPlaces) {
  ServerLimits limits;
  limits.maxEventStreams = 2;
  limits.perSessionShare = 2;
  limitedTransport t(limits);
  ASSERT_GT(t.port, 0);
  auto opened = [&](const std::string& session) {
    int fd = connectLoopback(t.port);
    if (fd >= 0 && (!sendAll(fd, get("/stream", session)) || !readUntil(fd, "tick", 5))) {
      close(fd);
      fd = -1;
    }
    return fd;
  };
  const int first = opened("a"), last = opened("a");
  ASSERT_GE(first, 0);
  ASSERT_GE(last, 0);
  const int other = opened("b");
  EXPECT_GE(other, 0) << "the other session's stream began";
  std::string ended;
  ASSERT_TRUE(readUntil(last, "0\r\n\r\n", 5, &ended)) << "the stream that began last ended: " << ended;
  EXPECT_TRUE(sendAll(last, get("/a", "a")));
  EXPECT_EQ(rawtest::readAnswer(last, 5), "HTTP/1.1 200 OK") << "its connection goes on";
  std::string going;
  EXPECT_TRUE(readUntil(first, "tick", 5, &going));
  EXPECT_EQ(going.find("0\r\n\r\n"), std::string::npos) << "the first one goes on";
  // Each holds one now: a waits.
  ASSERT_TRUE(sendAll(last, get("/stream", "a")));
  EXPECT_FALSE(readUntil(last, "HTTP/1.1", 1)) << "the session that gave a place up took one back";
  if (other >= 0) close(other);
  EXPECT_TRUE(readUntil(last, "tick", 5)) << "its turn came once the other's stream ended";
  close(first);
  close(last);
}

}  // namespace
}  // namespace httpapi
