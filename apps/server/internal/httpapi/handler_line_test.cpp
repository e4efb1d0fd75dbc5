// The handlers' line and its anonymous share, and the sessions it knows,
// without sockets: what starts, what waits and what is refused.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth/manager.h"
#include "core/time.h"
#include "httpapi/handler_line.h"

namespace httpapi {
namespace {

// A line whose starts are recorded by name.
struct recorded {
  handlerLine line;
  std::vector<std::string> started;
  explicit recorded(handlerLine::shares s) : line(s) {}
  // Enters a request named name; false when refused.
  bool enter(lane l, const std::string& name, const std::string& owner = "") {
    const handlerLine::place p = line.Enter(l, owner, [this, name](handlerLine::place p) {
      started.push_back(name);
      startedAs_[name] = p;
    });
    if (p == handlerLine::kRefused) {
      EXPECT_FALSE(startedAs_.contains(name)) << name << " was refused, yet started";
      return false;
    }
    // A request that starts at once is told its own place.
    if (startedAs_.contains(name)) {
      EXPECT_EQ(startedAs_[name], p) << name;
    }
    places_[name] = p;
    lanes_[name] = l;
    return true;
  }
  // The earliest started request of lane l that has not returned returns.
  void done(lane l) {
    for (const std::string& name : started) {
      if (lanes_[name] != l || returned_.contains(name)) continue;
      EXPECT_EQ(startedAs_[name], places_[name]) << name << " was started as another place";
      returned_.insert(name);
      line.Done(places_[name]);
      return;
    }
    ADD_FAILURE() << "no request of that lane runs";
  }
  bool leave(const std::string& name) {
    auto it = places_.find(name);
    return it != places_.end() && line.Leave(it->second);
  }
  size_t held() const { return line.held(lane::session) + line.held(lane::anonymous); }

 private:
  std::map<std::string, handlerLine::place> places_, startedAs_;
  std::map<std::string, lane> lanes_;
  std::set<std::string> returned_;
};

// One step of a table: n requests of one lane enter, named after who (the
// session's key, or a label for anonymous ones) and their number from 1
// on, as "A1"; or n requests of a lane return (the earliest started
// first); or the request named who leaves. ok: the requests were let in,
// or the one that leaves was taken out of the line.
struct step {
  enum { enter, done, leave } what;
  lane l;
  std::string who;
  int n = 1;
  bool ok = true;
};

std::vector<std::string> names(const std::string& who, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(who + std::to_string(i));
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct lineCase {
  const char* name;
  handlerLine::shares shares;
  std::vector<step> steps;
  std::vector<std::string> started;
  // The places held at the end; negative: not looked at.
  int held = -1;
};

void runCases(const std::vector<lineCase>& cases) {
  for (const lineCase& c : cases) {
    recorded r(c.shares);
    std::map<std::string, int> entered;
    for (const step& s : c.steps) {
      if (s.what == step::leave) {
        EXPECT_EQ(r.leave(s.who), s.ok) << c.name << ": " << s.who << " leaves";
        continue;
      }
      for (int i = 0; i < s.n; ++i) {
        if (s.what == step::done) {
          r.done(s.l);
          continue;
        }
        const std::string name = s.who + std::to_string(++entered[s.who]);
        EXPECT_EQ(r.enter(s.l, name, s.who), s.ok) << c.name << ": " << name;
      }
    }
    EXPECT_EQ(r.started, c.started) << c.name;
    if (c.held >= 0) {
      EXPECT_EQ(r.held(), static_cast<size_t>(c.held)) << c.name;
    }
  }
}

// Who gets the threads when many wait: the order of starts after each
// table's steps, all of them admitted.
TEST(HandlerLineTest, NobodyWaitsForEveryoneElse) {
  const handlerLine::shares wide{
      .threads = 4, .places = 2048, .anonymousThreads = 2, .anonymousPlaces = 1024, .anonymousFirst = 1};
  runCases({
      {"one request without a session behind hundreds of a session's starts at the next end",
       wide,
       {{step::enter, lane::session, "A", 500}, {step::enter, lane::anonymous, "x"}, {step::done, lane::session, ""}},
       names("A", 1, 4) + names("x", 1, 1)},
      {"past its first share an anonymous request waits for the sessions; at its end the next one goes",
       wide,
       {{step::enter, lane::session, "A", 500},
        {step::enter, lane::anonymous, "x", 2},
        {step::done, lane::session, "", 2},
        {step::done, lane::anonymous, ""}},
       names("A", 1, 4) + names("x", 1, 1) + names("A", 5, 5) + names("x", 2, 2)},
      {"with one thread the anonymous request still gets it at the next end",
       {.threads = 1, .places = 16, .anonymousThreads = 1, .anonymousPlaces = 8, .anonymousFirst = 1},
       {{step::enter, lane::session, "A", 5},
        {step::enter, lane::anonymous, "x"},
        {step::done, lane::session, ""},
        {step::done, lane::anonymous, ""}},
       names("A", 1, 1) + names("x", 1, 1) + names("A", 2, 2)},
      {"anonymous requests that run keep the sessions first beyond their first share",
       {.threads = 4, .places = 64, .anonymousThreads = 3, .anonymousPlaces = 32, .anonymousFirst = 1},
       {{step::enter, lane::anonymous, "x", 5},
        {step::enter, lane::session, "A", 5},
        {step::done, lane::anonymous, "", 3}},
       names("x", 1, 3) + names("A", 1, 3) + names("x", 4, 4)},
      {"a session with hundreds waiting keeps another waiting for one of its starts",
       {.threads = 2, .places = 2048, .anonymousThreads = 1, .anonymousPlaces = 8},
       {{step::enter, lane::session, "A", 300},
        {step::enter, lane::session, "B"},
        {step::enter, lane::session, "C"},
        {step::done, lane::session, "", 3}},
       names("A", 1, 3) + names("B", 1, 1) + names("C", 1, 1)},
      {"the sessions take turns, each in its own order of arrival",
       {.threads = 1, .places = 64, .anonymousThreads = 1, .anonymousPlaces = 8},
       {{step::enter, lane::session, "A", 3},
        {step::enter, lane::session, "B", 2},
        {step::done, lane::session, "", 4},
        {step::enter, lane::session, "B"},
        {step::done, lane::session, "", 2}},
       names("A", 1, 2) + names("B", 1, 1) + names("A", 3, 3) + names("B", 2, 3)},
  });
}

// A request that is no longer waited for leaves the line: its place is
// free at once, it never starts, and the order of those left is as if it
// had never come. A started one stays until it returns. One session's
// requests hold at most its share of the places.
TEST(HandlerLineTest, ARequestThatLeavesNeverStartsAndFreesItsPlace) {
  runCases({
      {"a waiting request leaves: the full line has a place at once, and it never starts",
       {.threads = 1, .places = 3, .anonymousThreads = 1, .anonymousPlaces = 3},
       {{step::enter, lane::session, "A", 3},
        {step::enter, lane::session, "B", 1, false},
        {step::leave, lane::session, "A2"},
        {step::enter, lane::session, "B"},
        {step::done, lane::session, "", 2}},
       names("A", 1, 1) + names("A", 3, 3) + names("B", 2, 2),
       1},
      {"a session whose request leaves, with more of its own waiting, keeps its turn",
       {.threads = 1, .places = 16, .anonymousThreads = 1, .anonymousPlaces = 8},
       {{step::enter, lane::session, "A", 2},
        {step::enter, lane::session, "B"},
        {step::enter, lane::session, "A"},
        {step::leave, lane::session, "A2"},
        {step::done, lane::session, "", 2}},
       names("A", 1, 1) + names("A", 3, 3) + names("B", 1, 1),
       1},
      {"the last waiting request of a session leaves: its turn goes with it, and it comes again at the back",
       {.threads = 1, .places = 16, .anonymousThreads = 1, .anonymousPlaces = 8},
       {{step::enter, lane::session, "A"},
        {step::enter, lane::session, "B"},
        {step::enter, lane::session, "C"},
        {step::leave, lane::session, "B1"},
        {step::enter, lane::session, "B"},
        {step::enter, lane::session, "C"},
        {step::done, lane::session, "", 3}},
       names("A", 1, 1) + names("C", 1, 1) + names("B", 2, 2) + names("C", 2, 2),
       1},
      {"every waiting request of the only session leaves: a request without a session takes the next thread",
       {.threads = 1, .places = 16, .anonymousThreads = 1, .anonymousPlaces = 8},
       {{step::enter, lane::anonymous, "x"},
        {step::enter, lane::session, "A", 2},
        {step::enter, lane::anonymous, "x"},
        {step::leave, lane::session, "A1"},
        {step::leave, lane::session, "A2"},
        {step::done, lane::anonymous, ""}},
       names("x", 1, 2),
       1},
      {"an anonymous request leaves: its place in the anonymous share is free, and the next one takes the thread",
       {.threads = 2, .places = 16, .anonymousThreads = 1, .anonymousPlaces = 3, .anonymousFirst = 1},
       {{step::enter, lane::anonymous, "x", 3},
        {step::enter, lane::anonymous, "x", 1, false},
        {step::leave, lane::anonymous, "x2"},
        {step::enter, lane::anonymous, "x"},
        {step::done, lane::anonymous, "", 2}},
       names("x", 1, 1) + names("x", 3, 3) + names("x", 5, 5),
       1},
      {"a started request cannot leave: it keeps its place and its thread until it returns; then it is gone",
       {.threads = 1, .places = 2, .anonymousThreads = 1, .anonymousPlaces = 2},
       {{step::enter, lane::session, "A"},
        {step::leave, lane::session, "A1", 1, false},
        {step::enter, lane::session, "A"},
        {step::enter, lane::session, "B", 1, false},
        {step::done, lane::session, ""},
        {step::leave, lane::session, "A1", 1, false},
        {step::enter, lane::session, "B"},
        {step::leave, lane::session, "A2", 1, false},
        {step::done, lane::session, "", 2}},
       names("A", 1, 2) + names("B", 2, 2),
       0},
      {"beyond its share (running requests included) a session takes only places that leave as many free; the "
       "others take them",
       {.threads = 1, .places = 8, .anonymousThreads = 1, .anonymousPlaces = 4, .sessionPlaces = 2},
       {{step::enter, lane::session, "A", 6},
        {step::enter, lane::session, "A", 1, false},
        {step::enter, lane::session, "B", 2},
        {step::enter, lane::anonymous, "x", 1, false},
        {step::leave, lane::session, "A3"},
        {step::enter, lane::session, "A", 1, false},
        {step::enter, lane::anonymous, "x"},
        {step::done, lane::session, "", 3}},
       names("A", 1, 2) + names("B", 1, 1) + names("A", 4, 4),
       5},
  });
}

TEST(HandlerLineTest, AnonymousRequestsTakeOnlyTheirShare) {
  recorded r({.threads = 4, .places = 10, .anonymousThreads = 2, .anonymousPlaces = 4});
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.enter(lane::anonymous, "a" + std::to_string(i)));
  // Past the anonymous places: refused, though the line has room.
  EXPECT_FALSE(r.enter(lane::anonymous, "a4"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"a0", "a1"}));
  // Two threads are left, and a session's requests take them at once,
  // ahead of the anonymous ones that wait.
  EXPECT_TRUE(r.enter(lane::session, "s0"));
  EXPECT_TRUE(r.enter(lane::session, "s1"));
  EXPECT_TRUE(r.enter(lane::session, "s2"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"a0", "a1", "s0", "s1"}));
  EXPECT_EQ(r.line.held(lane::session), 3u);
  EXPECT_EQ(r.line.held(lane::anonymous), 4u);

  // An anonymous request ends: the session's waiting request gets the
  // thread, not the anonymous ones that came first.
  r.done(lane::anonymous);
  EXPECT_EQ(r.started.back(), "s2");
  // A session's request ends with no session waiting: the anonymous one
  // may start, being within its share of threads.
  r.done(lane::session);
  EXPECT_EQ(r.started.back(), "a2");
  EXPECT_EQ(r.line.running(lane::anonymous), 2u);
  // Another session request ends: the anonymous share is taken, so the
  // thread stays free for whoever may take it.
  r.done(lane::session);
  EXPECT_EQ(r.started.back(), "a2");
  EXPECT_TRUE(r.enter(lane::session, "s3"));
  EXPECT_EQ(r.started.back(), "s3");
}

TEST(HandlerLineTest, PlacesAreCountedUntilDone) {
  recorded r({.threads = 1, .places = 3, .anonymousThreads = 1, .anonymousPlaces = 3});
  EXPECT_TRUE(r.enter(lane::session, "s0"));
  EXPECT_TRUE(r.enter(lane::anonymous, "a0"));
  EXPECT_TRUE(r.enter(lane::session, "s1"));
  // The whole line is held: a session's request is refused too.
  EXPECT_FALSE(r.enter(lane::session, "s2"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"s0"}));
  r.done(lane::session);
  EXPECT_EQ(r.started, (std::vector<std::string>{"s0", "s1"}));
  EXPECT_TRUE(r.enter(lane::session, "s2"));
  r.done(lane::session);
  r.done(lane::session);
  EXPECT_EQ(r.started, (std::vector<std::string>{"s0", "s1", "s2", "a0"}));
  r.done(lane::anonymous);
  EXPECT_EQ(r.line.held(lane::session) + r.line.held(lane::anonymous), 0u);
}

TEST(HandlerLineTest, NoPlacesRefuseEverything) {
  recorded r({.threads = 32, .places = 0, .anonymousThreads = 8, .anonymousPlaces = 256});
  EXPECT_FALSE(r.enter(lane::session, "s"));
  EXPECT_FALSE(r.enter(lane::anonymous, "a"));
  EXPECT_TRUE(r.started.empty());
}

TEST(HandlerLineTest, ClosingDropsTheWaiting) {
  recorded r({.threads = 1, .places = 4, .anonymousThreads = 1, .anonymousPlaces = 4});
  EXPECT_TRUE(r.enter(lane::session, "s0"));
  EXPECT_TRUE(r.enter(lane::session, "s1"));
  EXPECT_TRUE(r.enter(lane::anonymous, "a0"));
  r.line.Close();
  EXPECT_FALSE(r.enter(lane::session, "s2"));
  EXPECT_FALSE(r.leave("s1")) << "dropped already";
  EXPECT_EQ(r.line.heldBy(""), 1u) << "the running one";
  r.done(lane::session);  // the running one returns
  EXPECT_EQ(r.started, (std::vector<std::string>{"s0"}));
  EXPECT_EQ(r.line.held(lane::session) + r.line.held(lane::anonymous), 0u);
}

TEST(KnownSessionsTest, OnlyAnAdmittedTokenOfItsGatewayUserBeforeItsExpiry) {
  knownSessions known(8);
  const core::Time now = core::Now();
  known.Remember("token-1", "gw-1", now.AddSeconds(60));
  EXPECT_TRUE(known.Knows("token-1", "gw-1", now));
  EXPECT_FALSE(known.Knows("token-1", "gw-2", now));
  EXPECT_FALSE(known.Knows("token-1", "", now));
  EXPECT_FALSE(known.Knows("token-1", "gw-1", now.AddSeconds(60)));
  EXPECT_FALSE(known.Knows("token-2", "gw-1", now));
  EXPECT_FALSE(known.Knows("", "gw-1", now));
  known.Forget("token-1");
  EXPECT_FALSE(known.Knows("token-1", "gw-1", now));
}

TEST(KnownSessionsTest, ForgedCookiesAreNeverKnown) {
  knownSessions known(4096);
  const core::Time now = core::Now();
  known.Remember("the-real-token", "gw-1", now.AddSeconds(3600));
  int believed = 0;
  for (int i = 0; i < 1000; ++i) believed += known.Knows("forged-" + std::to_string(i), "gw-1", now);
  EXPECT_EQ(believed, 0);
  EXPECT_EQ(known.size(), 1u);
}

// Sessions share one lifetime, so the oldest sign-in always expires first:
// past the capacity it is the one admitted least recently that goes, never
// one a check has just admitted, however many signed in after it.
TEST(KnownSessionsTest, PastItsCapacityTheLeastRecentlyAdmittedGoes) {
  knownSessions known(3);
  const core::Time now = core::Now();
  known.Remember("first", "gw", now.AddSeconds(100));
  for (int i = 0; i < 4200; ++i) {
    known.Remember("later-" + std::to_string(i), "gw", now.AddSeconds(200 + i));
    // The first session goes on being used: each check admits it again.
    if (i % 2 == 0) known.Remember("first", "gw", now.AddSeconds(100));
  }
  EXPECT_EQ(known.size(), 3u);
  EXPECT_TRUE(known.Knows("first", "gw", now));
  EXPECT_TRUE(known.Knows("later-4199", "gw", now));
  EXPECT_TRUE(known.Knows("later-4198", "gw", now));
  EXPECT_FALSE(known.Knows("later-4197", "gw", now));

  // A session admitted now always stays, even when it expires first.
  known.Remember("short", "gw", now.AddSeconds(5));
  EXPECT_TRUE(known.Knows("short", "gw", now));
  EXPECT_FALSE(known.Knows("later-4198", "gw", now)) << "the least recently admitted went";

  // The expired go before any live one.
  knownSessions aging(3);
  aging.Remember("old", "gw", now.AddSeconds(-1));
  aging.Remember("a", "gw", now.AddSeconds(60));
  aging.Remember("b", "gw", now.AddSeconds(60));
  aging.Remember("c", "gw", now.AddSeconds(60));
  for (const char* t : {"a", "b", "c"}) EXPECT_TRUE(aging.Knows(t, "gw", now)) << t;
  EXPECT_EQ(aging.size(), 3u);
}

// The sessions loaded at start come in the order of their last use, behind
// any a check admitted already; what does not fit is left to its check.
TEST(KnownSessionsTest, LoadedSessionsQueueBehindTheAdmitted) {
  knownSessions known(3);
  const core::Time now = core::Now();
  known.Remember("admitted", "gw", now.AddSeconds(60));
  std::vector<domain::SessionKey> stored;
  for (const char* t : {"used-last", "used-before", "used-long-ago"}) {
    stored.push_back({auth::SessionDigest(t), "gw", now.AddSeconds(60)});
  }
  known.Load(stored);
  EXPECT_TRUE(known.Knows("admitted", "gw", now));
  EXPECT_TRUE(known.Knows("used-last", "gw", now));
  EXPECT_TRUE(known.Knows("used-before", "gw", now));
  EXPECT_FALSE(known.Knows("used-long-ago", "gw", now));
  // The next admission pushes out the one loaded last, not the admitted.
  known.Remember("new", "gw", now.AddSeconds(60));
  EXPECT_TRUE(known.Knows("admitted", "gw", now));
  EXPECT_FALSE(known.Knows("used-before", "gw", now));
}

}  // namespace
}  // namespace httpapi
