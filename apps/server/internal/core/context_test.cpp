#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int> fired = 0;
  DoneRegistration reg = child.OnDone([&] { ++fired; });
  cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  cancel();
  EXPECT_EQ(fired.load(), 1) << "a callback fires once";
  child_cancel();
}

TEST(ContextTest, DeadlineFiresCallbackWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  std::atomic<bool> fired = false;
  DoneRegistration reg = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 10ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(Is(child.Sleep(1h), ErrDeadlineExceeded));
  cancel();
  child_cancel();
}

TEST(ContextTest, UnregisteredCallbackDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Background());
  bool fired = false;
  {
    DoneRegistration reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(ContextTest, OnDoneOfFinishedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool fired = false;
  DoneRegistration reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(fired);
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  auto [ctx, cancel] = WithCancel(WithValue(Background(), "requestID", std::string("r-1")));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Err());
  ASSERT_NE(detached.Value("requestID"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value("requestID")), "r-1");
  EXPECT_EQ(detached.Value("session"), nullptr);
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(1h), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  EXPECT_FALSE(Background().Sleep(1ms));
}

}  // namespace
}  // namespace core
