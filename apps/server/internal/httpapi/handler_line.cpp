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
  s.anonymousFirst = std::min(s.anonymousFirst, s.anonymousThreads);
  return s;
}

}  // namespace

handlerLine::handlerLine(shares s) : shares_(bounded(s)) {}

bool handlerLine::Enter(lane l, const std::string& owner, std::function<void()> start) {
  if (closed_) return false;
  if (held_[0] + held_[1] >= shares_.places) return false;
  if (l == lane::anonymous && held_[1] >= shares_.anonymousPlaces) return false;
  ++held_[index(l)];
  // Whoever waits was there first; startNext picks among them.
  if (l == lane::anonymous) {
    anonymous_.push_back(std::move(start));
  } else {
    auto& line = sessions_[owner];
    if (line.empty()) turns_.push_back(owner);
    line.push_back(std::move(start));
  }
  startNext();
  return true;
}

void handlerLine::Done(lane l) {
  --running_[index(l)];
  --held_[index(l)];
  if (!closed_) startNext();
}

void handlerLine::Close() {
  closed_ = true;
  held_[index(lane::anonymous)] -= anonymous_.size();
  anonymous_.clear();
  for (const auto& [owner, line] : sessions_) held_[index(lane::session)] -= line.size();
  sessions_.clear();
  turns_.clear();
}

bool handlerLine::mayStart(lane l) const {
  if (running_[0] + running_[1] >= shares_.threads) return false;
  return l == lane::session || running_[1] < shares_.anonymousThreads;
}

void handlerLine::startNext() {
  while (true) {
    const bool anonymousMay = !anonymous_.empty() && mayStart(lane::anonymous);
    std::function<void()> start;
    lane l = lane::session;
    if (anonymousMay && (running_[1] < shares_.anonymousFirst || turns_.empty())) {
      l = lane::anonymous;
      start = std::move(anonymous_.front());
      anonymous_.pop_front();
    } else if (!turns_.empty() && mayStart(lane::session)) {
      start = nextOfSessions();
    } else {
      return;
    }
    ++running_[index(l)];
    start();
  }
}

std::function<void()> handlerLine::nextOfSessions() {
  std::string owner = std::move(turns_.front());
  turns_.pop_front();
  auto it = sessions_.find(owner);
  std::function<void()> start = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    sessions_.erase(it);
  } else {
    turns_.push_back(std::move(owner));
  }
  return start;
}

void knownSessions::Remember(std::string_view token, const std::string& gatewayUID, core::Time expiresAt) {
  std::string digest = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  put(entry{std::move(digest), gatewayUID, expiresAt}, false);
}

void knownSessions::Load(const std::vector<domain::SessionKey>& sessions) {
  std::lock_guard lock(mu_);
  // Behind whatever was admitted already, in their order of use.
  for (const domain::SessionKey& s : sessions) put(entry{s.TokenDigest, s.GatewayUID, s.ExpiresAt}, true);
}

void knownSessions::put(entry e, bool last) {
  if (capacity_ == 0) return;
  if (auto it = entries_.find(e.digest); it != entries_.end()) {
    if (last) return;  // admitted since: it stays where it is
    order_.erase(it->second);
    entries_.erase(it);
  }
  if (entries_.size() >= capacity_) {
    if (last) return;
    // Room: the expired first, else the one admitted least recently.
    const core::Time now = core::Now();
    for (auto it = order_.begin(); it != order_.end();) {
      if (now < it->expiresAt) {
        ++it;
        continue;
      }
      entries_.erase(it->digest);
      it = order_.erase(it);
    }
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.back().digest);
      order_.pop_back();
    }
  }
  std::string digest = e.digest;
  auto at = last ? order_.insert(order_.end(), std::move(e)) : order_.insert(order_.begin(), std::move(e));
  entries_.emplace(std::move(digest), at);
}

void knownSessions::Forget(std::string_view token) {
  std::string key = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second);
  entries_.erase(it);
}

bool knownSessions::Knows(std::string_view token, std::string_view gatewayUID, core::Time now) const {
  if (token.empty()) return false;
  std::string key = auth::SessionDigest(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && !gatewayUID.empty() && it->second->gatewayUID == gatewayUID &&
         now < it->second->expiresAt;
}

size_t knownSessions::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace httpapi
