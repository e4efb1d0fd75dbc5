#include "core/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

// The callback runs on the cancelling thread and is held there; the
// registration is dropped on a third thread, which must not return (and free
// what the callback touches) before the callback has.
TEST(ContextTest, DroppingRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto touched = std::make_unique<int>(0);
  int* target = touched.get();
  auto reg = std::make_unique<DoneRegistration>(ctx.OnDone([&started, released, target] {
    started.set_value();
    released.wait();
    *target = 1;
  }));
  std::thread canceller([c = cancel] { c(); });
  started.get_future().wait();

  std::atomic<bool> dropped = false;
  int seenAtDrop = -1;
  std::thread dropper([&] {
    reg.reset();
    seenAtDrop = *touched;
    touched.reset();  // what a caller frees once its registration is gone
    dropped = true;
  });
  // Time for a drop that does not wait to come back early; a drop that
  // waits passes whatever the time.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped.load()) << "the drop returned while the callback was still running";
  release.set_value();
  dropper.join();
  canceller.join();
  EXPECT_EQ(seenAtDrop, 1);
}

TEST(ContextTest, DroppedRegistrationIsNotCalledByAFinishUnderWay) {
  // Two callbacks: the first, while it runs, drops the second, which then
  // must never run.
  auto [ctx, cancel] = WithCancel(Background());
  bool secondRan = false;
  DoneRegistration second;
  DoneRegistration first = ctx.OnDone([&] { second.Reset(); });
  second = ctx.OnDone([&] { secondRan = true; });
  cancel();
  EXPECT_FALSE(secondRan);
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    int fired = 0;
    DoneRegistration reg;
    reg = ctx.OnDone([&] {
      ++fired;
      reg.Reset();
    });
    cancel();
    EXPECT_EQ(fired, 1);
  }
  {
    // The same on the deadline thread; the mutex orders the assignment of
    // the handle before the callback's use of it (it is recursive for a slow
    // machine, where the deadline may pass first and OnDone runs the
    // callback at once on this thread).
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    std::recursive_mutex mu;
    std::promise<void> fired;
    DoneRegistration reg;
    {
      std::lock_guard lock(mu);
      DoneRegistration made = ctx.OnDone([&] {
        std::lock_guard inner(mu);
        reg.Reset();
        fired.set_value();
      });
      reg = std::move(made);
    }
    fired.get_future().wait();
    std::lock_guard lock(mu);
    reg.Reset();
    cancel();
  }
}

TEST(ContextTest, CallbackMayDropTheChildItRunsFor) {
  // The parent's cancel reaches the child through the parent's own callback;
  // the child's callback drops its registration and the last handle of the
  // child, whose end then drops the link on the parent while that link's
  // callback is still running on this thread.
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [parent, cancel] = byDeadline ? WithTimeout(Background(), 20ms) : WithCancel(Background());
    struct Holder {
      std::optional<Context> child;
      CancelFunc childCancel;
      DoneRegistration reg;
    };
    std::recursive_mutex mu;  // as above
    auto holder = std::make_unique<Holder>();
    std::promise<void> done;
    {
      std::lock_guard lock(mu);
      auto [child, childCancel] = WithCancel(parent);
      holder->child = child;
      holder->childCancel = childCancel;
      DoneRegistration made = child.OnDone([&] {
        std::lock_guard inner(mu);
        holder.reset();
        done.set_value();
      });
      if (holder) holder->reg = std::move(made);
    }
    if (!byDeadline) cancel();
    done.get_future().wait();
    std::lock_guard lock(mu);
    EXPECT_EQ(holder, nullptr);
    cancel();
  }
}

// A call that ends just as its deadline fires: the caller drops the
// registration and frees what the callback touches right away. Any callback
// that still ran after the drop would write freed memory, which the
// sanitizer builds report.
TEST(ContextTest, DeadlineRacingTheDropNeverTouchesFreedState) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay(0, 300);
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(delay(random)));
    auto counter = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* target = counter.get();
    DoneRegistration reg = ctx.OnDone([target] {
      for (int spin = 0; spin < 1000; ++spin) target->fetch_add(1, std::memory_order_relaxed);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    reg.Reset();
    int seen = counter->load();
    EXPECT_TRUE(seen == 0 || seen == 1000) << "the drop returned with the callback half done: " << seen;
    counter.reset();
    cancel();
  }
}

}  // namespace
}  // namespace core
