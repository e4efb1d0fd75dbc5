// The scheduler thread: one due-run pass of the plan service at start, then
// one per tick of a ticker with the configured interval. Passes never
// overlap; ticks that come while a pass runs collapse into one pass right
// after it, and the others are dropped. A failed pass is logged at ERROR;
// what it could not do is due again at the next tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"

namespace plans {
class Service;
}

namespace scheduler {

inline constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(15);

// Time as the scheduler sees it: the system clock in production, a manual
// one in tests. Called from the scheduler thread only.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, UTC.
  virtual core::Time Now() = 0;
  // Waits d, or until ctx is done; ctx.Err() afterwards.
  virtual core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// Real time: core::Now and a sleep on the steady clock.
std::shared_ptr<Clock> SystemClock();

// The settings of New. Start-up leaves both empty.
struct Options {
  std::chrono::nanoseconds Interval{0};  // between passes; 0 or less: 15 s
  std::shared_ptr<scheduler::Clock> Clock;  // empty: SystemClock()
};

// Built by New; Start starts the thread once. Destroying the service stops
// the thread and waits for a running pass to end. The plan service must
// outlive it.
class Service {
 public:
  // plans is required ("plan service is required").
  static core::Result<std::unique_ptr<Service>> New(plans::Service* plans, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the scheduler thread and returns at once; the thread runs until
  // ctx is done or the service is destroyed. Passes run on a fresh
  // background context, not on ctx. Later calls do nothing.
  void Start(core::Context ctx);

 private:
  // One due-run pass at the given instant.
  using Pass = std::function<core::Error(core::Context, core::Time)>;
  Service(Pass pass, Options opts);
  friend struct ServiceTestPeer;

  void loop(core::Context ctx);
  // One pass at the instant, its failure logged.
  void runPass(core::Time at);

  Pass pass_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards stop_ and thread_ against concurrent Start calls
  core::CancelFunc stop_;
  std::jthread thread_;
};

}  // namespace scheduler
