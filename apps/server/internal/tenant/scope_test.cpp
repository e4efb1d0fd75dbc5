/*
 * Exercises the scope through a table of bind sequences, the null-tolerant free functions and
 * eight threads racing for the first bind, then the holder's choice of id before and after its
 * scope is bound. Each table case and each race round gets a fresh Scope, because a bound one
 * cannot be released.
 */
#include "tenant/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tenant {
namespace {

struct BindStep {
  std::string id;
  std::string wantErr;  // empty: success
};

// wantUID is compared after the last step, so a case ending in a refused bind also shows that the
// earlier id survived.
struct BindCase {
  std::string name;
  std::vector<BindStep> steps;
  std::string wantUID;
};

TEST(ScopeTest, BindSequences) {
  const std::string kBound = "tenant scope is already bound to another user";
  const std::vector<BindCase> cases = {
      {"TrimsSurroundingBlanks", {{"  alice\t\n", ""}}, "alice"},
      {"SameIdTwice", {{"alice", ""}, {"alice", ""}}, "alice"},
      {"SameIdWithBlanksAgain", {{"alice", ""}, {" alice ", ""}}, "alice"},
      {"OtherIdRefused", {{"alice", ""}, {"bob", kBound}}, "alice"},
      {"CaseIsNotFolded", {{"alice", ""}, {"Alice", kBound}}, "alice"},
      {"BlankOnUnbound", {{"  \t", "tenant UID is required"}}, ""},
      {"EmptyOnBound", {{"alice", ""}, {"", "tenant UID is required"}}, "alice"},
      {"BlankThenBind", {{" ", "tenant UID is required"}, {"bob", ""}}, "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope scope;
    EXPECT_EQ(scope.UID(), "");
    for (const auto& step : c.steps) {
      core::Error err = scope.Bind(step.id);
      EXPECT_EQ(err.Text(), step.wantErr) << "bind " << step.id;
      if (step.wantErr == kBound) {
        EXPECT_TRUE(core::Is(err, ErrScopeAlreadyBound));
      }
    }
    EXPECT_EQ(scope.UID(), c.wantUID);
  }
}

TEST(ScopeTest, AbsentScope) {
  EXPECT_EQ(Bind(nullptr, "alice").Text(), "tenant scope is nil");
  EXPECT_EQ(UID(nullptr), "");
  Scope scope;
  EXPECT_TRUE(Bind(&scope, "alice").ok());
  EXPECT_EQ(UID(&scope), "alice");
}

TEST(ScopeTest, ConcurrentFirstBindsHaveOneWinner) {
  // Repeated because in a single round the threads may happen to run one after another without
  // contending.
  for (int round = 0; round < 20; ++round) {
    Scope scope;
    std::atomic<int> wins{0};
    std::atomic<int> refused{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is copied since the loop goes on changing it while the thread runs; the counters are
      // shared and so atomic.
      threads.emplace_back([&, i] {
        core::Error err = scope.Bind("user-" + std::to_string(i));
        if (err.ok()) {
          ++wins;
        } else if (core::Is(err, ErrScopeAlreadyBound)) {
          ++refused;
        }
        (void)scope.UID();
      });
    }
    // Destroying the jthreads joins them, so the counters are final before they are checked.
    threads.clear();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    // Any thread may win, so just the prefix is checked; rfind from position 0 can match only at
    // the start.
    EXPECT_EQ(scope.UID().rfind("user-", 0), 0u);
  }
}

TEST(HolderTest, CurrentTenant) {
  // Built with the unbound shared scope: its own id is the empty UID taken at
  // build time, not the configured id.
  auto shared = std::make_shared<Scope>();
  Holder early("configured", shared);
  EXPECT_EQ(early.CurrentTenant(), "");
  ASSERT_TRUE(shared->Bind("alice").ok());
  EXPECT_EQ(early.CurrentTenant(), "alice");

  // Built after the bind: it keeps the bound id.
  Holder late("configured", shared);
  EXPECT_EQ(late.CurrentTenant(), "alice");

  // Without a shared scope: a private scope bound to the trimmed id.
  Holder alone("  bob ", nullptr);
  EXPECT_EQ(alone.CurrentTenant(), "bob");
  ASSERT_NE(alone.scope(), nullptr);
  EXPECT_EQ(alone.scope()->UID(), "bob");

  // A blank id leaves the private scope unbound, and the fallback id is empty too.
  Holder empty("  ", nullptr);
  EXPECT_EQ(empty.CurrentTenant(), "");
}

}  // namespace
}  // namespace tenant
