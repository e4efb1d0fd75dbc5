#include "httpapi/send_budget.h"

#include <algorithm>
#include <utility>

namespace httpapi {

sendBudget::sendBudget(size_t total, size_t share)
    : total_(std::max<size_t>(total, 1)), share_(std::clamp<size_t>(share, 1, total_)) {}

bool sendBudget::Take(const std::shared_ptr<ticket>& t) {
  if (fits(t->owner)) {
    grant(*t);
    return true;
  }
  line_.push_back(t);
  return false;
}

void sendBudget::Drop(const std::shared_ptr<ticket>& t) {
  if (!t->granted) {
    line_.remove(t);
    return;
  }
  t->granted = false;
  if (--held_[t->owner] == 0) held_.erase(t->owner);
  --inUse_;
  if (closed_) return;
  // One place came free: the first in line that may take it gets it.
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (fits((*it)->owner)) {
      std::shared_ptr<ticket> next = *it;
      line_.erase(it);
      grant(*next);
      if (next->onGrant) next->onGrant();
      break;
    }
  }
}

bool sendBudget::fits(const std::string& owner) const {
  if (inUse_ >= total_) return false;
  auto it = held_.find(owner);
  return it == held_.end() || it->second < share_;
}

void sendBudget::grant(ticket& t) {
  ++inUse_;
  ++held_[t.owner];
  t.granted = true;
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
