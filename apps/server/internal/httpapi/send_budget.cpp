#include "httpapi/send_budget.h"

#include <algorithm>
#include <utility>

namespace httpapi {

sendBudget::sendBudget(size_t total, size_t share)
    : total_(std::max<size_t>(total, 1)), share_(std::clamp<size_t>(share, 1, total_)) {}

bool sendBudget::Take(const std::shared_ptr<ticket>& t) {
  if (fits(t->owner)) {
    grant(t);
    return true;
  }
  t->waiting = true;
  line_.push_back(t);
  preemptFor(t);
  return false;
}

void sendBudget::Drop(const std::shared_ptr<ticket>& t) {
  if (!t->granted) {
    if (t->waiting) line_.remove(t);
    t->waiting = t->promised = false;
    t->onPreempt = nullptr;
    return;
  }
  t->granted = false;
  t->onPreempt = nullptr;
  holders_.remove(t);
  if (--held_[t->owner] == 0) held_.erase(t->owner);
  --inUse_;
  std::shared_ptr<ticket> heir = t->preempted ? t->heir.lock() : nullptr;
  t->preempted = false;
  t->heir.reset();
  if (closed_) return;
  // One place came free: the waiter it was taken for gets it, else the
  // first in line that may take it.
  if (!heir || !heir->waiting || !fits(heir->owner)) {
    heir = nullptr;
    for (const std::shared_ptr<ticket>& next : line_) {
      if (fits(next->owner)) {
        heir = next;
        break;
      }
    }
  }
  if (!heir) return;
  line_.remove(heir);
  heir->waiting = heir->promised = false;
  grant(heir);
  if (heir->onGrant) heir->onGrant();
}

void sendBudget::preemptFor(const std::shared_ptr<ticket>& t) {
  if (closed_ || inUse_ < total_) return;
  // What each owner will hold once the places already asked for have
  // changed hands.
  std::map<std::string_view, size_t> holds;
  for (const std::shared_ptr<ticket>& h : holders_) {
    if (!h->preempted) ++holds[h->owner];
  }
  for (const std::shared_ptr<ticket>& w : line_) {
    if (w->promised) ++holds[w->owner];
  }
  const size_t mine = holds[t->owner];
  // The owner holding the most gives up the place it was granted last (the
  // least lost); of owners holding as many, the one granted last.
  size_t most = 0;
  for (const auto& [owner, n] : holds) {
    if (owner != t->owner) most = std::max(most, n);
  }
  if (mine + 1 >= most) return;
  for (auto it = holders_.rbegin(); it != holders_.rend(); ++it) {
    const std::shared_ptr<ticket>& victim = *it;
    if (victim->preempted || victim->owner == t->owner || holds[victim->owner] != most) continue;
    victim->preempted = true;
    victim->heir = t;
    t->promised = true;
    if (std::function<void()> giveWay = std::exchange(victim->onPreempt, nullptr)) giveWay();
    return;
  }
}

bool sendBudget::fits(const std::string& owner) const {
  if (inUse_ >= total_) return false;
  auto it = held_.find(owner);
  return it == held_.end() || it->second < share_;
}

void sendBudget::grant(const std::shared_ptr<ticket>& t) {
  ++inUse_;
  ++held_[t->owner];
  holders_.push_back(t);
  t->granted = true;
}

descriptorShares splitDescriptors(size_t maxConnections, size_t maxFileSends, std::optional<size_t> descriptorLimit) {
  descriptorShares out{std::max<size_t>(maxConnections, 1), std::max<size_t>(maxFileSends, 1)};
  if (!descriptorLimit) return out;
  const size_t budget = std::max<size_t>(*descriptorLimit / 2, 2);
  if (out.connections + out.fileSends <= budget) return out;
  out.fileSends = std::clamp<size_t>(budget / 4, 1, out.fileSends);
  out.connections = std::clamp<size_t>(budget - out.fileSends, 1, out.connections);
  return out;
}

}  // namespace httpapi
