/*
 * Shares out a limited number of handler threads and places between anonymous requests and
 * sessions, and remembers which sessions were admitted lately. A request takes a place with Enter
 * and waits in its queue until startNext runs its start callback; Done gives back place and thread
 * and starts the next, while Leave withdraws one that still waits. The counts, the queues and the
 * map of places change together, and the line takes no lock, so its calls must not overlap between
 * threads. The known sessions are separate: a list in order of admission and an index by digest,
 * both under one mutex.
 */
#include "httpapi/handler_line.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "auth/manager.h"

namespace httpapi {

namespace {

// At least one thread, and the anonymous and the sessions' shares within
// the whole.
handlerLine::shares bounded(handlerLine::shares s) {
  // Threads come first because the next bound relies on them: clamp needs an upper limit no lower
  // than its lower one. With 0 threads and 5 anonymous ones both end up as 1.
  s.threads = std::max<size_t>(s.threads, 1);
  s.anonymousThreads = std::clamp<size_t>(s.anonymousThreads, 1, s.threads);
  s.anonymousPlaces = std::min(s.anonymousPlaces, s.places);
  s.anonymousFirst = std::min(s.anonymousFirst, s.anonymousThreads);
  s.sessionPlaces = std::clamp<size_t>(s.sessionPlaces, 1, std::max<size_t>(s.places, 1));
  return s;
}

}  // namespace

handlerLine::handlerLine(shares s) : shares_(bounded(s)) {}

handlerLine::place handlerLine::Enter(lane l, const std::string& owner, std::function<void(place)> start) {
  if (closed_) return kRefused;
  if (held_[0] + held_[1] >= shares_.places) return kRefused;
  if (l == lane::anonymous && held_[1] >= shares_.anonymousPlaces) return kRefused;
  sessionLine* session = nullptr;
  if (l == lane::session) {
    // Makes a record for a new owner. The refusal below can't leave an empty one behind: it needs
    // held to reach sessionPlaces, which is at least 1.
    session = &sessions_[owner];
    // Beyond its share a session takes only places that leave as many
    // free for everyone else.
    if (session->held >= shares_.sessionPlaces && held_[0] + held_[1] + shares_.sessionPlaces >= shares_.places) {
      // With 100 places and a share of 20, a session already at 20 gets another only while at most
      // 79 are held in all.
      return kRefused;
    }
  }
  const place id = ++last_;
  entry e;
  e.l = l;
  if (session) e.owner = owner;
  // Whoever waits was there first; startNext picks among them.
  if (session) {
    ++session->held;
    // One turn per session, however many of its requests wait; checked before the insertion below
    // fills the queue.
    if (session->waiting.empty()) session->turn = turns_.insert(turns_.end(), owner);
    e.at = session->waiting.insert(session->waiting.end(), waiter{id, std::move(start)});
  } else {
    e.at = anonymous_.insert(anonymous_.end(), waiter{id, std::move(start)});
  }
  ++held_[index(l)];
  places_.emplace(id, std::move(e));
  // May run start before Enter returns, which is why the callback is given the id itself.
  startNext();
  return id;
}

bool handlerLine::Leave(place p) {
  auto it = places_.find(p);
  if (it == places_.end() || it->second.started) return false;
  const entry& e = it->second;
  if (e.l == lane::anonymous) {
    anonymous_.erase(e.at);
  } else {
    sessionLine& session = sessions_.find(e.owner)->second;
    session.waiting.erase(e.at);
    // Its turn goes with its last waiting request, as when that starts.
    if (session.waiting.empty()) turns_.erase(session.turn);
  }
  // No startNext here: a waiting request held a place but no thread.
  release(it);
  return true;
}

void handlerLine::Done(place p) {
  auto it = places_.find(p);
  if (it == places_.end() || !it->second.started) return;
  --running_[index(it->second.l)];
  release(it);
  if (!closed_) startNext();
}

void handlerLine::release(std::unordered_map<place, entry>::iterator it) {
  const entry& e = it->second;
  --held_[index(e.l)];
  if (e.l == lane::session) {
    auto session = sessions_.find(e.owner);
    if (--session->second.held == 0) sessions_.erase(session);
  }
  places_.erase(it);
}

// Drops whoever waits without calling start; started ones keep their place until Done.
void handlerLine::Close() {
  closed_ = true;
  for (const waiter& w : anonymous_) places_.erase(w.id);
  held_[index(lane::anonymous)] -= anonymous_.size();
  anonymous_.clear();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    sessionLine& session = it->second;
    for (const waiter& w : session.waiting) places_.erase(w.id);
    held_[index(lane::session)] -= session.waiting.size();
    session.held -= session.waiting.size();
    session.waiting.clear();
    it = session.held == 0 ? sessions_.erase(it) : std::next(it);
  }
  turns_.clear();
}

size_t handlerLine::heldBy(const std::string& owner) const {
  auto it = sessions_.find(owner);
  return it == sessions_.end() ? 0 : it->second.held;
}

bool handlerLine::mayStart(lane l) const {
  if (running_[0] + running_[1] >= shares_.threads) return false;
  return l == lane::session || running_[1] < shares_.anonymousThreads;
}

// With anonymousFirst 2 and anonymousThreads 4, anonymous requests go ahead of sessions until 2
// run, then up to 4 only while no session waits.
void handlerLine::startNext() {
  while (true) {
    const bool anonymousMay = !anonymous_.empty() && mayStart(lane::anonymous);
    waiter next;
    lane l = lane::session;
    if (anonymousMay && (running_[1] < shares_.anonymousFirst || turns_.empty())) {
      l = lane::anonymous;
      next = std::move(anonymous_.front());
      anonymous_.pop_front();
    } else if (!turns_.empty() && mayStart(lane::session)) {
      next = nextOfSessions();
    } else {
      return;
    }
    // Marked and counted before start runs, so that a call back into the line from there finds the
    // state complete.
    places_.find(next.id)->second.started = true;
    ++running_[index(l)];
    next.start(next.id);
  }
}

handlerLine::waiter handlerLine::nextOfSessions() {
  std::string owner = std::move(turns_.front());
  turns_.pop_front();
  sessionLine& session = sessions_.find(owner)->second;
  waiter next = std::move(session.waiting.front());
  session.waiting.pop_front();
  // Back to the end of the turns: if one session has three waiting and another one, they start as
  // first, second, first, first.
  if (!session.waiting.empty()) session.turn = turns_.insert(turns_.end(), std::move(owner));
  return next;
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

// Needs mu_ held. The front of order_ is the latest admitted; with last set, an entry goes to the
// back and never displaces another.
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

// Leaves the order as it is. At expiresAt itself the session is no longer known, but its entry can
// stay until put needs room.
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
