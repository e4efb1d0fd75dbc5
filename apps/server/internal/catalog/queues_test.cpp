/*
 * Runs both queues with real threads: the hand-off queue must deliver a value to one receiver or
 * report that it did not, and the result queue must keep its order and drain fully after Close.
 */
#include "catalog/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace catalog {
namespace {

TEST(HandoffQueue, EveryValueReachesExactlyOneReceiver) {
  handoffQueue<int> q;
  std::mutex mu;
  std::multiset<int> received;
  std::vector<std::jthread> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.emplace_back([&] {
      while (auto v = q.Receive()) {
        std::lock_guard lock(mu);
        received.insert(*v);
      }
    });
  }
  // Send returns true only after a receiver took the value, so the Close that follows cannot drop
  // one of the 200.
  for (int v = 0; v < 200; ++v) ASSERT_TRUE(q.Send(v));
  q.Close();
  // Destroying the jthreads joins them, so received can be read below without the lock.
  receivers.clear();
  ASSERT_EQ(received.size(), 200u);
  for (int v = 0; v < 200; ++v) EXPECT_EQ(received.count(v), 1u) << v;
}

TEST(HandoffQueue, HoldsNothingForLaterReceivers) {
  handoffQueue<int> q;
  std::atomic<int> result{-1};
  std::jthread sender([&] { result = q.Send(7) ? 1 : 0; });
  // Whether the send began before the close or not, nobody took the value,
  // so it is not delivered afterwards.
  q.Close();
  // The join makes result final; -1 would mean the send never reported.
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(q.Receive().has_value());
  EXPECT_FALSE(q.Send(8));
}

TEST(ResultQueue, DrainsInArrivalOrderAfterClose) {
  resultQueue<int> q;
  q.Push(3);
  q.Push(1);
  q.Push(2);
  q.Close();
  std::vector<int> got;
  while (auto v = q.Pop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{3, 1, 2}));
}

TEST(ResultQueue, PopWaitsForTheProducer) {
  resultQueue<int> q;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) q.Push(i);
    q.Close();
  });
  int n = 0;
  while (auto v = q.Pop()) EXPECT_EQ(*v, n++);
  EXPECT_EQ(n, 100);
}

}  // namespace
}  // namespace catalog
