#include "httpapi/handler_line.h"

#include <algorithm>
#include <utility>

#include "auth/manager.h"

namespace httpapi {

namespace {

// At least one thread, and the anonymous shares within the whole.
handlerLine::shares bounded(handlerLine::shares s) {
  s.threads = std::max<size_t>(s.threads, 1);
  s.anonymousThreads = std::clamp<size_t>(s.anonymousThreads, 1, s.threads);
  s.anonymousPlaces = std::min(s.anonymousPlaces, s.places);
  return s;
}

}  // namespace

handlerLine::handlerLine(shares s) : shares_(bounded(s)) {}

bool handlerLine::Enter(lane l, std::function<void()> start) {
  if (closed_) return false;
  if (held_[0] + held_[1] >= shares_.places) return false;
  if (l == lane::anonymous && held_[1] >= shares_.anonymousPlaces) return false;
  ++held_[index(l)];
  // Whoever waits in its lane was there first.
  if (waiting_[index(l)].empty() && mayStart(l)) {
    ++running_[index(l)];
    start();
  } else {
    waiting_[index(l)].push_back(std::move(start));
  }
  return true;
}

void handlerLine::Done(lane l) {
  --running_[index(l)];
  --held_[index(l)];
  if (!closed_) startNext();
}

void handlerLine::Close() {
  closed_ = true;
  for (lane l : {lane::session, lane::anonymous}) {
    held_[index(l)] -= waiting_[index(l)].size();
    waiting_[index(l)].clear();
  }
}

bool handlerLine::mayStart(lane l) const {
  if (running_[0] + running_[1] >= shares_.threads) return false;
  return l == lane::session || running_[1] < shares_.anonymousThreads;
}

void handlerLine::startNext() {
  for (lane l : {lane::session, lane::anonymous}) {
    auto& line = waiting_[index(l)];
    while (!line.empty() && mayStart(l)) {
      std::function<void()> start = std::move(line.front());
      line.pop_front();
      ++running_[index(l)];
      start();
    }
  }
}

void knownSessions::Remember(std::string_view token, const std::string& gatewayUID, core::Time expiresAt) {
  std::string digest = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  put(std::move(digest), entry{gatewayUID, expiresAt});
}

void knownSessions::Load(const std::vector<domain::SessionKey>& sessions) {
  std::lock_guard lock(mu_);
  for (const domain::SessionKey& s : sessions) put(s.TokenDigest, entry{s.GatewayUID, s.ExpiresAt});
}

void knownSessions::put(std::string digest, entry e) {
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_ && entries_.find(digest) == entries_.end()) {
    // Room: the expired first, else the one that expires soonest.
    const core::Time now = core::Now();
    std::erase_if(entries_, [&](const auto& kv) { return !(now < kv.second.expiresAt); });
    if (entries_.size() >= capacity_) {
      auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expiresAt < b.second.expiresAt;
      });
      // The newcomer itself may be the one to go.
      if (!(soonest->second.expiresAt < e.expiresAt)) return;
      entries_.erase(soonest);
    }
  }
  entries_[std::move(digest)] = std::move(e);
}

void knownSessions::Forget(std::string_view token) {
  std::string key = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

bool knownSessions::Knows(std::string_view token, std::string_view gatewayUID, core::Time now) const {
  if (token.empty()) return false;
  std::string key = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && !gatewayUID.empty() && it->second.gatewayUID == gatewayUID &&
         now < it->second.expiresAt;
}

size_t knownSessions::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace httpapi
