#include "scheduler/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plans/service_fixture_test.h"

namespace scheduler {

struct ServiceTestPeer {
  using Pass = Service::Pass;
  static std::unique_ptr<Service> WithPass(Pass pass, Options opts) {
    return std::unique_ptr<Service>(new Service(std::move(pass), std::move(opts)));
  }
};

namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so. Elapsed time (what Sleep
// waits for) and the wall clock (what Now reads) move together with Advance;
// SetBack moves the wall clock alone, as an operator or NTP would.
class ManualClock : public Clock {
 public:
  explicit ManualClock(core::Time start) : wall_(start) {}

  core::Time Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    // Registered before the lock is taken: a done context runs the callback
    // at once, on this thread.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const std::chrono::nanoseconds until = elapsed_ + d;
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return elapsed_ >= until || ctx.Done(); });
    return ctx.Err();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    wall_ = wall_.Add(d);
    cv_.notify_all();
  }
  void SetBack(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ = wall_.Add(-d);
  }
  // Waits until the scheduler has begun its n-th sleep.
  void WaitForSleeps(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return sleeps_.size() >= n; })) << "no sleep " << n;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  core::Time wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

const core::Time kStart = core::Time::Date(2026, 5, 1, 0, 0, 0);

std::string At(std::chrono::nanoseconds offset) { return kStart.Add(offset).Format(); }

// A pass that records the instant it was given and can be held.
class RecordingPass {
 public:
  ServiceTestPeer::Pass Fn() {
    return [this](core::Context ctx, core::Time now) -> core::Error {
      std::unique_lock lock(mu_);
      times_.push_back(now.Format());
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      contextsDone_ += ctx.Done() ? 1 : 0;
      return core::New("pass failed");  // logged by the scheduler
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void WaitForPasses(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return times_.size() >= n; })) << "no pass " << n;
  }
  std::vector<std::string> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  int ContextsDone() {
    std::lock_guard lock(mu_);
    return contextsDone_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> times_;
  bool held_ = false;
  int contextsDone_ = 0;
};

TEST(SchedulerTest, PassAtStartThenOnePerInterval) {
  auto clock = std::make_shared<ManualClock>(kStart);
  testutil::CapturedLog log;
  RecordingPass pass;
  auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
  s->Start(core::Background());
  clock->WaitForSleeps(1);
  EXPECT_EQ(pass.Times(), (std::vector<std::string>{At(0s)}));
  clock->Advance(9s);
  clock->Advance(1s);
  clock->WaitForSleeps(2);
  clock->Advance(10s);
  clock->WaitForSleeps(3);
  // Errors of the passes changed nothing, and each was logged.
  EXPECT_EQ(pass.Times(), (std::vector<std::string>{At(0s), At(10s), At(20s)}));
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s}));
  EXPECT_EQ(log.With({" ERROR due-run pass failed ", "error=\"pass failed\""}).size(), 3u);
}

TEST(SchedulerTest, TicksDuringAPassCollapseIntoOne) {
  auto clock = std::make_shared<ManualClock>(kStart);
  RecordingPass pass;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
  s->Start(ctx);
  clock->WaitForSleeps(1);
  pass.Hold();
  clock->Advance(10s);
  pass.WaitForPasses(2);  // the pass at 10 s is running
  // Ticks at 20, 30 and 40 s come while it runs.
  clock->Advance(35s);
  pass.Release();
  clock->WaitForSleeps(2);
  EXPECT_EQ(pass.Times(), (std::vector<std::string>{At(0s), At(10s), At(20s)}));
  // Back on the grid: the next tick at 50 s.
  EXPECT_EQ(clock->Sleeps().back(), 5s);
  clock->Advance(5s);
  clock->WaitForSleeps(3);
  EXPECT_EQ(pass.Times(), (std::vector<std::string>{At(0s), At(10s), At(20s), At(50s)}));
  // The start's context ends during a pass, which must not see it.
  pass.Hold();
  clock->Advance(10s);
  pass.WaitForPasses(5);
  cancel();
  pass.Release();
  s.reset();  // joins
  EXPECT_EQ(pass.ContextsDone(), 0);
  EXPECT_EQ(pass.Times().size(), 5u);
}

TEST(SchedulerTest, ClockSetBackDoesNotHoldThePasses) {
  auto clock = std::make_shared<ManualClock>(kStart);
  RecordingPass pass;
  auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
  s->Start(core::Background());
  clock->WaitForSleeps(1);
  clock->Advance(10s);
  clock->WaitForSleeps(2);
  clock->SetBack(1h);
  clock->Advance(10s);
  clock->WaitForSleeps(3);
  // One interval after the jump, not an hour.
  EXPECT_EQ(clock->Sleeps().back(), 10s);
  clock->Advance(10s);
  clock->WaitForSleeps(4);
  EXPECT_EQ(pass.Times(), (std::vector<std::string>{At(0s), At(10s), At(20s - 1h), At(30s - 1h)}));
}

TEST(SchedulerTest, StopsWhenTheContextEndsOrTheServiceGoes) {
  auto clock = std::make_shared<ManualClock>(kStart);
  RecordingPass pass;
  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
    s->Start(ctx);
    s->Start(ctx);  // a second start does nothing
    clock->WaitForSleeps(1);
    cancel();
    clock->Advance(100s);
    s.reset();
    EXPECT_EQ(pass.Times().size(), 1u);
  }
  {
    // Destroyed while it sleeps, without its context ending.
    auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
    s->Start(core::Background());
    clock->WaitForSleeps(2);
  }
  {
    // Never started.
    auto s = ServiceTestPeer::WithPass(pass.Fn(), {10s, clock});
  }
  EXPECT_EQ(pass.Times().size(), 2u);
}

TEST(SchedulerTest, DefaultsAndRefusal) {
  EXPECT_EQ(Service::New(nullptr).error().Text(), "plan service is required");
  auto clock = std::make_shared<ManualClock>(kStart);
  RecordingPass pass;
  auto s = ServiceTestPeer::WithPass(pass.Fn(), {0s, clock});
  s->Start(core::Background());
  clock->WaitForSleeps(1);
  EXPECT_EQ(clock->Sleeps()[0], 15s);
}

class SchedulerPlansTest : public plans::servicetest::PlanServiceTest {};

// The real plan service on the scheduler's clock: the plan due at 00:00 is
// handed to the queue by the first tick after it.
TEST_F(SchedulerPlansTest, RunsDuePlansOnItsTicks) {
  auto p = Create(Hourly());
  auto clock = std::make_shared<ManualClock>(core::Time::Date(2026, 4, 30, 23, 59, 50));
  auto made = Service::New(plans.get(), {15s, clock});
  ASSERT_TRUE(made);
  (*made)->Start(core::Background());
  clock->WaitForSleeps(1);
  EXPECT_TRUE(Batches(p.ID).empty());
  clock->Advance(15s);
  clock->WaitForSleeps(2);
  EXPECT_EQ(Batches(p.ID), (std::vector<std::string>{"2026-05-01T00:00:00Z run scheduled"}));
  EXPECT_EQ(Stored(p.ID).NextRunAt->Format(), "2026-05-01T01:00:00Z");
  made->reset();
}

}  // namespace
}  // namespace scheduler
