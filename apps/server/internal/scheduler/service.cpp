#include "scheduler/service.h"

#include "core/log.h"
#include "plans/service.h"

namespace scheduler {

namespace {

class systemClock : public Clock {
 public:
  core::Time Now() override { return core::Now(); }
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<systemClock>(); }

core::Result<std::unique_ptr<Service>> Service::New(plans::Service* plans, Options opts) {
  if (plans == nullptr) return core::New("plan service is required");
  Pass pass = [plans](core::Context ctx, core::Time now) { return plans->RunDue(ctx, now); };
  return std::unique_ptr<Service>(new Service(std::move(pass), std::move(opts)));
}

Service::Service(Pass pass, Options opts)
    : pass_(std::move(pass)),
      interval_(opts.Interval > std::chrono::nanoseconds::zero() ? opts.Interval : kDefaultInterval),
      clock_(opts.Clock ? std::move(opts.Clock) : SystemClock()) {}

Service::~Service() {
  core::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) stop();
  if (thread_.joinable()) thread_.join();
}

void Service::Start(core::Context ctx) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  auto [child, cancel] = core::WithCancel(std::move(ctx));
  stop_ = std::move(cancel);
  thread_ = std::jthread([this, child = std::move(child)] { loop(child); });
}

void Service::loop(core::Context ctx) {
  // A failed pass is logged; whatever it could not do is due again at the
  // next tick.
  runPass(clock_->Now());
  // The ticker's grid starts after the first pass.
  core::Time next = clock_->Now().Add(interval_);
  while (!ctx.Done()) {
    const core::Time now = clock_->Now();
    // A clock set back would otherwise hold the next pass for as long as it
    // went back.
    if (next.Sub(now) > interval_) next = now.Add(interval_);
    core::Time tick = next;
    if (now < next) {
      if (clock_->Sleep(ctx, next.Sub(now))) return;
      tick = clock_->Now();
      next = next.Add(interval_);
    } else {
      // Ticks came while the last pass ran: the first of them is handled
      // now, the others are dropped, and the grid goes on after now.
      const int64_t missed = now.Sub(next) / interval_ + 1;
      next = next.Add(interval_ * missed);
    }
    runPass(tick);
  }
}

void Service::runPass(core::Time at) {
  if (core::Error err = pass_(core::Background(), at)) core::log::Error("due-run pass failed", {{"error", err.Text()}});
}

}  // namespace scheduler
