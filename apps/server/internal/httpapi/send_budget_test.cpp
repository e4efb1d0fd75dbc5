// The places of large answers and the split of the descriptor budget.
#include "httpapi/send_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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
