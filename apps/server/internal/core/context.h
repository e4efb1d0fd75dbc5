// Cancellation and deadlines.
//
// A Context is a cheap, copyable handle passed by value as the first argument
// of every operation that may wait on the database, the platform or the file
// system. Err() is empty while the context is live, ErrCanceled after its
// cancel function ran (or a parent's), ErrDeadlineExceeded once its deadline
// passed. Blocking calls register a callback with OnDone that interrupts them.
//
// All members are safe to call from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace core {

inline const Error ErrCanceled = Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {
struct ContextState;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Unregisters its callback on destruction. Move-only.
//
// Once Reset (or the destructor) returns, the callback is not running and
// never will, so the caller may free what it touches. When the callback is
// running on another thread at that moment, Reset waits for it to return;
// the callback itself may drop its own registration without waiting.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never done; same as Background().
  Context();

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;

  // Calls fn once, on some thread, when the context becomes done; at once on
  // this thread when it already is. fn must not block, and must not wait for
  // a thread that may be dropping a registration of this context. The
  // callback stays registered while the returned handle lives.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Sleeps for d or until the context is done. Returns Err() afterwards, so
  // an empty result means the full time passed.
  Error Sleep(std::chrono::nanoseconds d) const;

  // The value stored under key by WithValue in this context or a parent.
  const std::any* Value(const std::string& key) const;

  // For the implementation only.
  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;

  friend Context Background();
  friend std::pair<Context, std::function<void()>> WithCancel(Context parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(Context parent, SteadyTime deadline);
  friend Context WithoutCancel(Context parent);
  friend Context WithValue(Context parent, std::string key, std::any value);
};

using CancelFunc = std::function<void()>;

Context Background();
// A child that is done when cancel is called or the parent is done. Call
// cancel when the work ends to release the child.
std::pair<Context, CancelFunc> WithCancel(Context parent);
std::pair<Context, CancelFunc> WithDeadline(Context parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout);
// Keeps the parent's values, never done.
Context WithoutCancel(Context parent);
Context WithValue(Context parent, std::string key, std::any value);

}  // namespace core
