#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "httpapi/api_fixture_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

// One message of the stream: its lines, without the blank line that ends it.
struct Message {
  std::string text;
  bool is(std::string_view prefix) const { return text.starts_with(prefix); }
  bool ready() const { return text.find("event: stream.ready\n") != std::string::npos; }
  // The id of an event message; the start message's id is its position.
  int64_t id() const { return is("id: ") && !ready() ? std::stoll(text.substr(4)) : -1; }
};

// The start message of a stream at position after.
std::string readyText(int64_t after) {
  const std::string n = std::to_string(after);
  return "id: " + n + "\nevent: stream.ready\ndata: {\"after\":" + n + "}";
}

struct Stream {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::vector<Message> messages;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::vector<int64_t> ids() const {
    std::vector<int64_t> out;
    for (const Message& m : messages) {
      if (m.id() >= 0) out.push_back(m.id());
    }
    return out;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const Message& m : messages) n += m.is(prefix);
    return n;
  }
};

class EventStreamTest : public ApiTest {
 protected:
  int64_t Publish(int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(ops_->Publish(core::Background(), "batch.updated", {{"batchId", "b" + std::to_string(i)}}));
    }
    auto latest = store_->LatestEventID(core::Background(), apitest::kTenant);
    return latest ? *latest : -1;
  }

  // Reads one whole stream; onChunk sees the body so far after each chunk
  // and may append events or return false to hang up.
  Stream Open(const std::string& query, httplib::Headers extra = {},
              std::function<bool(const std::string&)> onChunk = nullptr, std::string token = "",
              bool keepAlive = true) {
    httplib::Headers headers = Headers(token.empty() ? token_ : token);
    for (auto& h : extra) headers.insert(h);
    Stream out;
    auto client = Client();
    // A browser's event source keeps its connection; one that asks to close
    // it has a test of its own.
    client.set_keep_alive(keepAlive);
    auto res = client.Get(
        "/api/events" + query, headers,
        [&](const httplib::Response& response) {
          out.status = response.status;
          out.headers = response.headers;
          return true;
        },
        [&](const char* data, size_t n) {
          out.body.append(data, n);
          return onChunk ? onChunk(out.body) : true;
        });
    if (res) {
      out.status = res->status;
      out.headers = res->headers;
    }
    size_t start = 0;
    while (true) {
      size_t end = out.body.find("\n\n", start);
      if (end == std::string::npos) break;
      out.messages.push_back({out.body.substr(start, end - start)});
      start = end + 2;
    }
    return out;
  }
};

TEST_F(EventStreamTest, FirstConnectionStartsAtTheLatestID) {
  // Events appended once the start message has come must still find the
  // stream open on a loaded machine; the client hangs up once they came.
  eventLifetime_ = std::chrono::seconds(20);
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
  const int64_t latest = Publish(3);
  bool appended = false;
  Stream s = Open("", {}, [&](const std::string& body) {
    if (!appended && body.find("stream.ready") != std::string::npos) {
      appended = true;
      // Two events in one go arrive in one cycle, in id order.
      Publish(2);
    }
    return body.find("id: " + std::to_string(latest + 2) + "\n") == std::string::npos;
  });
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.header("Cache-Control"), "no-cache");
  EXPECT_EQ(s.header("Connection"), "keep-alive");
  EXPECT_EQ(s.header("X-Accel-Buffering"), "no");
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(s.messages[0].text, readyText(latest));
  EXPECT_EQ(s.ids(), (std::vector<int64_t>{latest + 1, latest + 2}));
  for (const Message& m : s.messages) {
    if (m.id() == latest + 1) {
      EXPECT_EQ(m.text, "id: 4\nevent: batch.updated\ndata: {\"batchId\":\"b0\"}");
    }
  }
  EXPECT_EQ(s.body.find("retry:"), std::string::npos);
  EXPECT_GE(s.count(": keep-alive"), 1) << "one comment per tick until the stream's end";
  EXPECT_EQ(s.count("event: session.expiring"), 0);
}

TEST_F(EventStreamTest, AfterZeroReplaysTheLogAHundredAPoll) {
  eventLifetime_ = std::chrono::seconds(5);
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
  Publish(150);
  Stream s = Open("?after=0", {}, [](const std::string& body) {
    // Hang up once everything has arrived.
    return body.find("id: 150\n") == std::string::npos;
  });
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 150; ++i) want.push_back(i);
  EXPECT_EQ(s.ids(), want);
  // The first poll forwards exactly 100; the rest follow the next tick.
  ASSERT_GT(s.messages.size(), 102u);
  EXPECT_EQ(s.messages[0].text, readyText(0));
  EXPECT_EQ(s.messages[100].id(), 100);
  EXPECT_EQ(s.messages[101].text, ": keep-alive");
}

TEST_F(EventStreamTest, StartingPositions) {
  const int64_t latest = Publish(10);
  ASSERT_EQ(latest, 10);
  struct Case {
    std::string query, lastEventID;
    int64_t after;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"?after=7", "", 7, {8, 9, 10}},
      {"", "7", 7, {8, 9, 10}},
      {"?after=2", "abc", 10, {}},
      {"?after=2", "-3", 10, {}},
      {"?after=abc", "5", 5, {6, 7, 8, 9, 10}},
      {"?after=0", "99999999999999999999", 10, {}},
      // A position beyond the log (a restored control database) would wait
      // for ever; it starts from the latest id.
      {"", "500", 10, {}},
      {"?after=500", "", 10, {}},
  };
  for (const Case& c : cases) {
    httplib::Headers extra;
    if (!c.lastEventID.empty()) extra.insert({"Last-Event-ID", c.lastEventID});
    Stream s = Open(c.query, extra);
    ASSERT_EQ(s.status, 200) << c.query << " " << c.lastEventID << " " << s.body;
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages[0].text, readyText(c.after))
        << c.query << " " << c.lastEventID;
    EXPECT_EQ(s.ids(), c.ids) << c.query << " " << c.lastEventID;
  }
}

TEST_F(EventStreamTest, APositionAboveTheLogStillGetsNewEvents) {
  // As above: open long enough for a loaded machine, ended once it came.
  eventLifetime_ = std::chrono::seconds(20);
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
  Publish(3);
  bool appended = false;
  Stream s = Open("", {{"Last-Event-ID", "9000"}}, [&](const std::string& body) {
    if (!appended && body.find("stream.ready") != std::string::npos) {
      appended = true;
      Publish(1);
    }
    return body.find("id: 4\n") == std::string::npos;
  });
  EXPECT_EQ(s.ids(), std::vector<int64_t>{4});
}

TEST_F(EventStreamTest, BadCursorsAreRefusedBeforeAnyStreamByte) {
  for (const std::string after : {"abc", "-1", "1.0", "%2B", "9223372036854775808", "99999999999999999999"}) {
    auto client = Client();
    Reply reply = Read(client.Get("/api/events?after=" + after, Headers(token_)));
    EXPECT_EQ(reply.status, 400) << after << " " << reply.body;
    EXPECT_EQ(reply.code(), "INVALID_EVENT_CURSOR") << after;
    EXPECT_EQ(reply.message(), "事件游标无效") << after;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(EventStreamTest, AnUnreadableLogIsAnErrorNotAnEmptyStream) {
  testutil::ExecSQL(tmp_.Join("control.db"), "DROP TABLE event_log");
  for (const auto& headers : {httplib::Headers{}, httplib::Headers{{"Last-Event-ID", "3"}}}) {
    auto client = Client();
    httplib::Headers all = Headers(token_);
    for (auto& h : headers) all.insert(h);
    Reply reply = Read(client.Get("/api/events", all));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.code(), "PHASE5_SERVICE_UNAVAILABLE");
    EXPECT_EQ(reply.message(), "运营服务暂时不可用");
    EXPECT_EQ(reply.json["requestId"].get<std::string>().size(), 16u);
  }
}

TEST_F(EventStreamTest, AFailedPollEndsTheStreamQuietly) {
  eventTick_ = std::chrono::milliseconds(200);
  eventLifetime_ = std::chrono::seconds(30);
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
  bool dropped = false;
  size_t seenAtDrop = 0;
  Stream s = Open("", {}, [&](const std::string& body) {
    if (!dropped && body.find("stream.ready") != std::string::npos) {
      dropped = true;
      seenAtDrop = body.size();
      testutil::ExecSQL(tmp_.Join("control.db"), "DROP TABLE event_log");
    }
    return true;
  });
  EXPECT_EQ(s.status, 200);
  // A client that reads late finds ticks sent before the drop still
  // waiting, so only what came after it counts. A stream that ignored the
  // failure would send 150 ticks in its lifetime; one that ends at the next
  // poll sends one or two, plus those of the seconds a loaded machine may
  // delay the client.
  ASSERT_TRUE(dropped);
  size_t after = 0;
  for (size_t at = s.body.find(": keep-alive", seenAtDrop); at != std::string::npos;
       at = s.body.find(": keep-alive", at + 1)) {
    ++after;
  }
  EXPECT_LE(after, 15u) << "the stream ended at the first poll after the failure";
  EXPECT_EQ(s.ids(), std::vector<int64_t>{});
}

TEST_F(EventStreamTest, ASessionCloseToItsEndIsWarnedEveryCycle) {
  const std::string token = SignIn(apitest::kTenant, core::Now().AddSeconds(4 * 60), "subject-of-carol");
  Stream s = Open("", {}, nullptr, token);
  ASSERT_EQ(s.status, 200) << s.body;
  const int cycles = s.count(": keep-alive") + 1;
  EXPECT_EQ(s.count("event: session.expiring"), cycles);
  for (const Message& m : s.messages) {
    if (m.is("event: session.expiring")) {
      EXPECT_EQ(m.text, "event: session.expiring\ndata: {\"expiresSoon\":true}");
    }
  }
}

TEST_F(EventStreamTest, ShutdownEndsAnOpenStream) {
  eventLifetime_ = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(StartServer(Wiring()));
  std::thread stopper;
  Stream s = Open("", {}, [&](const std::string& body) {
    if (!stopper.joinable() && body.find("stream.ready") != std::string::npos) {
      stopper = std::thread([this] { server_->Shutdown(); });
    }
    return true;
  });
  stopper.join();
  EXPECT_TRUE(!s.messages.empty() && s.messages[0].ready());
}

// A client that asks to close its connection is told only that.
TEST_F(EventStreamTest, AClientThatClosesGetsOneConnectionHeader) {
  Stream s = Open("", {}, nullptr, "", /*keepAlive=*/false);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.headers.count("Connection"), 1u);
  EXPECT_EQ(s.header("Connection"), "close");
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  ASSERT_FALSE(s.messages.empty());
  EXPECT_TRUE(s.messages[0].ready());
}

// A client that reconnects before any event came resumes, as an event
// source does, from the id of the start message: what was appended between
// the two connections still arrives.
TEST_F(EventStreamTest, AReconnectBeforeAnyEventResumesFromTheStart) {
  const int64_t latest = Publish(2);
  Stream first = Open("");
  ASSERT_FALSE(first.messages.empty());
  ASSERT_TRUE(first.messages[0].ready());
  ASSERT_TRUE(first.messages[0].is("id: ")) << first.messages[0].text;
  const std::string resume = first.messages[0].text.substr(4, first.messages[0].text.find('\n') - 4);
  EXPECT_EQ(resume, std::to_string(latest));
  EXPECT_EQ(first.ids(), std::vector<int64_t>{});

  Publish(1);
  Stream second = Open("", {{"Last-Event-ID", resume}});
  EXPECT_EQ(second.ids(), std::vector<int64_t>{latest + 1});
}

}  // namespace
}  // namespace httpapi
