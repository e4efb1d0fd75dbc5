#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Keeps the registration on the parent alive for as long as this child.
  DoneRegistration parent_reg;
  std::shared_ptr<ContextState> value_parent;
  std::string key;
  std::any value;
  bool has_value = false;
  // The callback that Finish is running now (0: none) and the thread running
  // it. Dropping that registration waits on `ran` until it returns, because
  // the callback may touch what the dropper frees next (a gRPC call context,
  // a SQLite connection); the callback itself, or one it calls on the same
  // thread, may drop it without waiting.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;

  // Callbacks stay in the map until their turn, so one dropped meanwhile
  // never runs; they run one at a time, without the lock held.
  void Finish(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    cv.notify_all();
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto next = callbacks.begin();
      running = next->first;
      std::function<void()> fn = std::move(next->second);
      callbacks.erase(next);
      lock.unlock();
      fn();
      // What fn holds may drop registrations of this context when freed, so
      // it goes before the lock is taken again.
      fn = nullptr;
      lock.lock();
      running = 0;
      ran.notify_all();
    }
  }
};

namespace {

// One thread fires every deadline, so a context with a deadline interrupts its
// blocking calls even when nobody polls Err().
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives every context
    return *timer;
  }

  void Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, seq_++, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  using Entry = std::tuple<SteadyTime, uint64_t, std::weak_ptr<ContextState>>;
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
    }
  };

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      SteadyTime when = std::get<0>(*first);
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::get<2>(*first);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry, Less> queue_;
  uint64_t seq_ = 0;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->value_parent = parent;
  if (parent) {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  return child;
}

void LinkToParent(const std::shared_ptr<ContextState>& child, const Context& parent) {
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent.state();
  child->parent_reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    if (!c) return;
    Error why = ErrCanceled;
    if (auto p = weak_parent.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) why = p->err;
    }
    c->Finish(why);
  });
}

}  // namespace
}  // namespace detail

using detail::ContextState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    if (state->callbacks.erase(id_) == 0 && state->running == id_ &&
        state->runner != std::this_thread::get_id()) {
      state->ran.wait(lock, [&] { return state->running != id_; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : state_(nullptr) {}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  if (!state_->err && state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    // The timer thread may not have fired yet; the deadline has passed all
    // the same. Its callbacks still run when the timer fires.
    return ErrDeadlineExceeded;
  }
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneRegistration();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return DoneRegistration();
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock lock(state_->mu);
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return static_cast<bool>(state_->err); });
  lock.unlock();
  return Err();
}

const std::any* Context::Value(const std::string& key) const {
  for (const ContextState* s = state_.get(); s; s = s->value_parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(Context parent) {
  auto child = detail::NewChild(parent.state_);
  detail::LinkToParent(child, parent);
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(Context parent, SteadyTime deadline) {
  auto child = detail::NewChild(parent.state_);
  if (!child->deadline || deadline < *child->deadline) {
    child->deadline = deadline;
    detail::DeadlineTimer::Get().Add(deadline, child);
  }
  detail::LinkToParent(child, parent);
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(std::move(parent), std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(Context parent) {
  auto child = std::make_shared<ContextState>();
  child->value_parent = parent.state_;
  return Context(child);
}

Context WithValue(Context parent, std::string key, std::any value) {
  auto child = detail::NewChild(parent.state_);
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  detail::LinkToParent(child, parent);
  return Context(child);
}

}  // namespace core
