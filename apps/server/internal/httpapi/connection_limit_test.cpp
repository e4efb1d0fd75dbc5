// The open-connection limit through the real transport over 127.0.0.1,
// under a router whose handlers the test holds: one session cannot keep
// others out by holding every connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// every one go; any other is answered at once.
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

// What a client expects within a liveness probe's wait: empty when each
// answered 200 in time, else what went wrong.
std::vector<std::string> othersGetIn(int port, int keptAlive) {
  std::vector<std::string> late;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    const std::string round = " " + std::to_string(i);
    auto t = std::chrono::steady_clock::now();
    rawtest::rawReply probe = rawtest::rawExchange(port, get("/probe", "", true), 20);
    if (probe.text.rfind("HTTP/1.1 200", 0) != 0 || std::chrono::steady_clock::now() - t > 5s) {
      late.push_back("probe" + round + ": '" + probe.text.substr(0, 12) + "'");
    }
    t = std::chrono::steady_clock::now();
    rawtest::rawReply fresh = rawtest::rawExchange(port, get("/b", "b", true), 20);
    if (fresh.text.rfind("HTTP/1.1 200", 0) != 0 || std::chrono::steady_clock::now() - t > 5s) {
      late.push_back("another session's new connection" + round + ": '" + fresh.text.substr(0, 12) + "'");
    }
    t = std::chrono::steady_clock::now();
    const std::string status = sendAll(keptAlive, get("/b", "b")) ? rawtest::readAnswer(keptAlive, 20) : "";
    if (status != "HTTP/1.1 200 OK" || std::chrono::steady_clock::now() - t > 5s) {
      late.push_back("another session's kept-alive connection" + round + ": '" + status + "'");
    }
  }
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

// The same for a session whose clients ask again the moment they are
// answered, on a new connection once theirs is closed: those beyond its
// share end after their answer.
TEST(ConnectionLimitTest, KeepAliveClientsOfOneSessionBeyondItsShareGiveWay) {
  limitedTransport t(limitsOfSix());
  ASSERT_GT(t.port, 0);
  const int keptAlive = answeredAndKept(t.port);
  ASSERT_GE(keptAlive, 0);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, ended{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      const std::string again = get("/a", "a");
      while (!done) {
        int fd = connectLoopback(t.port);
        if (fd < 0) continue;
        while (!done && sendAll(fd, again) && !rawtest::readAnswer(fd, 10).empty()) ++answered;
        if (!done) ++ended;
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> late = othersGetIn(t.port, keptAlive);
  done = true;
  for (std::thread& th : flood) th.join();
  close(keptAlive);
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(ended.load(), 0) << "the flood's connections gave way";
}

}  // namespace
}  // namespace httpapi
