// The places of large answers and the split of the descriptor budget.
#include "httpapi/send_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httpapi {
namespace {

std::shared_ptr<sendBudget::ticket> ticketOf(const std::string& owner, std::vector<std::string>* granted = nullptr) {
  auto t = std::make_shared<sendBudget::ticket>();
  t->owner = owner;
  if (granted) t->onGrant = [granted, owner] { granted->push_back(owner); };
  return t;
}

// A session at its share waits; others go past it; a freed place goes to
// the first in line that may take it, and a ticket that leaves the line is
// never granted.
TEST(SendBudgetTest, SharesAndTheLine) {
  sendBudget budget(3, 2);
  std::vector<std::string> granted;
  auto a1 = ticketOf("a"), a2 = ticketOf("a"), a3 = ticketOf("a", &granted), a4 = ticketOf("a", &granted);
  auto b1 = ticketOf("b"), b2 = ticketOf("b", &granted);
  EXPECT_TRUE(budget.Take(a1));
  EXPECT_TRUE(budget.Take(a2));
  EXPECT_FALSE(budget.Take(a3)) << "past its share";
  EXPECT_FALSE(budget.Take(a4));
  EXPECT_TRUE(budget.Take(b1)) << "another session goes past the line";
  EXPECT_FALSE(budget.Take(b2)) << "all places in use";
  EXPECT_EQ(budget.inUse(), 3u);

  budget.Drop(a4);  // gave up waiting
  budget.Drop(b1);  // b's place: a is at its share, so b2 gets it
  EXPECT_EQ(granted, std::vector<std::string>{"b"});
  EXPECT_TRUE(b2->granted);
  budget.Drop(a1);
  EXPECT_EQ(granted, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(a3->granted);
  EXPECT_FALSE(a4->granted);

  budget.Close();
  auto b3 = ticketOf("b", &granted);
  EXPECT_FALSE(budget.Take(b3));
  budget.Drop(a2);
  EXPECT_FALSE(b3->granted) << "nobody is let in once closed";
  budget.Drop(b3);
}

// The places are at least one, and a share never exceeds them.
TEST(SendBudgetTest, AtLeastOnePlace) {
  sendBudget budget(0, 0);
  EXPECT_EQ(budget.total(), 1u);
  auto a = ticketOf("a"), b = ticketOf("b");
  EXPECT_TRUE(budget.Take(a));
  EXPECT_FALSE(budget.Take(b));
  budget.Drop(a);
  EXPECT_TRUE(b->granted);
}

// Tickets by name ("a1" is owner a's), with what happened to each: a
// grant from the line, a call to give its place up.
struct scene {
  sendBudget budget;
  std::map<std::string, std::shared_ptr<sendBudget::ticket>> tickets;
  std::vector<std::string> events;

  scene(size_t total, size_t share) : budget(total, share) {}
  // Whether name got its place at once.
  bool take(const std::string& name) {
    auto t = std::make_shared<sendBudget::ticket>();
    t->owner = name.substr(0, 1);
    t->onGrant = [this, name] { events.push_back("grant " + name); };
    t->onPreempt = [this, name] { events.push_back("give up " + name); };
    tickets[name] = t;
    return budget.Take(t);
  }
  void drop(const std::string& name) { budget.Drop(tickets.at(name)); }
  // What happened since the last look.
  std::vector<std::string> seen() { return std::exchange(events, {}); }
};

using names = std::vector<std::string>;

// Every place held, a session that holds fewer than the one holding the
// most minus one takes the place that one was granted last; the place goes
// to it once given up, not to the first in line.
TEST(SendBudgetTest, APlaceIsTakenForASessionThatHoldsFewer) {
  scene s(7, 3);
  for (const char* n : {"a1", "a2", "a3", "b1", "b2", "b3", "d1"}) ASSERT_TRUE(s.take(n)) << n;
  EXPECT_FALSE(s.take("d2"));
  EXPECT_EQ(s.seen(), names{"give up b3"}) << "d holds 1, a and b 3: of theirs, the place granted last";
  EXPECT_FALSE(s.take("e1"));
  EXPECT_EQ(s.seen(), names{"give up a3"}) << "b will hold 2: a holds the most";
  EXPECT_FALSE(s.take("e2"));
  EXPECT_FALSE(s.take("a4"));
  EXPECT_EQ(s.seen(), names{}) << "each will hold 2 or 1: nothing more is taken";
  s.drop("a3");
  EXPECT_EQ(s.seen(), names{"grant e1"}) << "the place goes to whom it was taken for";
  s.drop("b3");
  EXPECT_EQ(s.seen(), names{"grant d2"});
  s.drop("a1");
  EXPECT_EQ(s.seen(), names{"grant e2"}) << "then the line as it came";
  s.drop("b1");
  EXPECT_EQ(s.seen(), names{"grant a4"});
  EXPECT_EQ(s.budget.inUse(), 7u);
}

// Sessions that hold as many, or one fewer, never take places from each
// other: that would only swap who waits, back and forth.
TEST(SendBudgetTest, SessionsHoldingAlikeTakeNothingFromEachOther) {
  struct {
    const char* what;
    size_t total, share;
    names held;
    std::string asks;
    names given;
  } rows[] = {
      {"as many", 4, 4, {"a1", "a2", "b1", "b2"}, "a3", {}},
      {"one fewer", 3, 3, {"a1", "b1", "b2"}, "a2", {}},
      {"two fewer: they end up alike", 4, 4, {"a1", "b1", "b2", "b3"}, "a2", {"give up b3"}},
      {"after that, the other asks: nothing back", 4, 4, {"a1", "a2", "b1", "b2"}, "b3", {}},
      {"the asker's own place is never taken", 3, 3, {"a1", "a2", "a3"}, "a4", {}},
      {"a budget with room left: only the share waits", 8, 2, {"a1", "a2", "b1"}, "a3", {}},
  };
  for (const auto& r : rows) {
    scene s(r.total, r.share);
    for (const std::string& n : r.held) ASSERT_TRUE(s.take(n)) << r.what << ": " << n;
    EXPECT_FALSE(s.take(r.asks)) << r.what;
    EXPECT_EQ(s.seen(), r.given) << r.what;
  }
}

// A waiter that leaves before the place is given up leaves it to the
// line; a holder asked to give way that goes at once hands it on; a
// closed budget takes nothing and gives nothing.
TEST(SendBudgetTest, PreemptionWhenWaitersOrHoldersGo) {
  {
    scene s(2, 2);
    ASSERT_TRUE(s.take("a1"));
    ASSERT_TRUE(s.take("a2"));
    EXPECT_FALSE(s.take("b1"));
    EXPECT_FALSE(s.take("c1"));
    EXPECT_EQ(s.seen(), names{"give up a2"}) << "c would then hold as many as a";
    s.drop("b1");  // gave up waiting
    s.drop("a2");
    EXPECT_EQ(s.seen(), names{"grant c1"}) << "the first in line that fits";
    s.drop("a1");
    EXPECT_EQ(s.seen(), names{});
  }
  {
    scene s(2, 2);
    ASSERT_TRUE(s.take("a1"));
    ASSERT_TRUE(s.take("a2"));
    EXPECT_FALSE(s.take("b1"));
    EXPECT_EQ(s.seen(), names{"give up a2"});
    s.drop("a1");  // ended by itself meanwhile: b gets that place
    EXPECT_EQ(s.seen(), names{"grant b1"});
    EXPECT_FALSE(s.take("a3"));
    s.drop("a2");
    EXPECT_EQ(s.seen(), names{"grant a3"}) << "b holds its place: the one given up goes to the line";
  }
  {
    scene s(2, 2);
    ASSERT_TRUE(s.take("a1"));
    ASSERT_TRUE(s.take("a2"));
    s.budget.Close();
    EXPECT_FALSE(s.take("b1"));
    s.drop("a2");
    EXPECT_EQ(s.seen(), names{}) << "closed: nobody gives up, nobody is let in";
    s.drop("b1");
    s.drop("a1");
  }
}

// Connections and files being sent together stay within half the
// descriptor limit; what fits is left as configured.
TEST(SendBudgetTest, DescriptorsAreSplitWithinHalfTheLimit) {
  struct {
    size_t connections, files;
    std::optional<size_t> limit;
    size_t wantConnections, wantFiles;
  } cases[] = {
      {1024, 256, std::nullopt, 1024, 256},  // no limit
      {1024, 256, 1 << 20, 1024, 256},       // plenty
      {1024, 256, 2560, 1024, 256},          // just fits
      {1024, 256, 1024, 384, 128},           // a quarter of 512 for files
      {1024, 256, 128, 48, 16},
      {1024, 256, 64, 24, 8},
      {1024, 4, 64, 28, 4},                  // never more files than configured
      {10, 256, 64, 10, 8},                  // nor more connections
      {1024, 256, 3, 1, 1},                  // at least one of each
      {0, 0, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    const descriptorShares got = splitDescriptors(c.connections, c.files, c.limit);
    const std::string name = std::to_string(c.connections) + "/" + std::to_string(c.files) + " at " +
                             (c.limit ? std::to_string(*c.limit) : std::string("none"));
    EXPECT_EQ(got.connections, c.wantConnections) << name;
    EXPECT_EQ(got.fileSends, c.wantFiles) << name;
    if (c.limit && *c.limit >= 4) {
      EXPECT_LE(got.connections + got.fileSends, *c.limit / 2) << name;
    }
  }
}

}  // namespace
}  // namespace httpapi
