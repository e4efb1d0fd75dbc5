// The two queues between the threads of one sync. Both are safe to use from
// any number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace catalog {

// A queue without buffering: Send waits until a receiver has taken the value,
// so a sender is never more than one value ahead of its receivers.
template <class T>
class handoffQueue {
 public:
  // Hands v to one receiver. False when the queue was closed first; v is then
  // dropped.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(v);
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    return taken_ >= mine;
  }

  // The next value; none once the queue is closed and nothing is on offer.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later sends fail and receives end. A value still on
  // offer is dropped, as its Send reports.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // the value on offer
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

// A first-in first-out queue that the receiver drains until it is closed.
// It has room for any number of values, so Push never waits for the
// receiver.
template <class T>
class resultQueue {
 public:
  void Push(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }

  // The oldest value; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace catalog
