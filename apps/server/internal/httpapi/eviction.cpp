#include "httpapi/eviction.h"

#include <algorithm>
#include <unordered_map>

namespace httpapi {

namespace {

using phase = evictionState::phase;
using timePoint = evictionClock::time_point;

// How a connection may be closed to make room, most harmless first.
enum class verdict {
  never,    // a request in service, an answer its client takes, or a
            // request that may be on its way
  soon,     // about to give way: asked to end after its answer, or a
            // newcomer with a moment left to send its first request
  busy,     // a request in service or an answer that moves: it can be
            // asked to give way
  close,    // nothing of it in service: idle, reading a request,
            // lingering; or an answer the client took nothing of for a
            // while
  waiting,  // for a place to send: it is answered 503 first
};

bool stalled(const evictionState& s, timePoint now, const evictionRules& r) {
  return s.taken && now - *s.taken >= r.stalledWriteGrace;
}

// Without a known session, or beyond its session's share: whoever has no
// claim to the protection cannot hold the connections that others need.
verdict withoutProtection(const evictionState& s, timePoint now, const evictionRules& r) {
  switch (s.at) {
    case phase::open:
      // Only a newcomer has a moment to send its request: one that has
      // been answered before goes at once (a request half in is answered
      // 503), however quickly it sends the next.
      return s.newcomer && now - s.since < r.requestOnItsWay ? verdict::soon : verdict::close;
    case phase::waiting: return verdict::waiting;
    case phase::handling:
    case phase::sending:
      if (s.at == phase::sending && stalled(s, now, r)) return verdict::close;
      if (!s.giveWayBy) return verdict::busy;
      // Too slow to finish its answer soon.
      return now >= *s.giveWayBy ? verdict::close : verdict::soon;
    case phase::lingering: return verdict::close;
  }
  return verdict::close;
}

// A session's connection within its share.
verdict withinShare(const evictionState& s, timePoint now, const evictionRules& r) {
  switch (s.at) {
    case phase::handling: return verdict::never;
    case phase::waiting: return verdict::waiting;
    case phase::sending: return stalled(s, now, r) ? verdict::close : verdict::never;
    case phase::open:
      // Just made or just answered, its next request may be on the way or
      // coming in: it has a moment to send it, rather than be closed with
      // it unanswered.
      return now - s.since >= r.requestOnItsWay ? verdict::close : verdict::never;
    case phase::lingering: return verdict::close;
  }
  return verdict::close;
}

bool inService(const evictionState& s) { return s.at == phase::handling || s.at == phase::sending; }

// A connection of a session within its share when such sessions hold every
// connection left: as within the share, but what is in service can be asked
// to give way, and closed when it has not in time. Only the largest
// sessions' are closed.
verdict ofASession(const evictionState& s, timePoint now, const evictionRules& r) {
  const verdict v = withinShare(s, now, r);
  if (v != verdict::never || !inService(s)) return v;
  if (!s.giveWayBy) return verdict::busy;
  return now >= *s.giveWayBy ? verdict::close : verdict::soon;
}

// Since when a connection within its share has waited without service.
timePoint waitedSince(const evictionState& s) { return s.at == phase::sending && s.taken ? *s.taken : s.since; }

struct sessionTally {
  size_t held = 0;
  size_t givingWay = 0;
  // Beyond the share, and of that not yet asked to give way.
  size_t over = 0;
  size_t toAsk = 0;
  // Asked, with time left to end; those in service that could be asked,
  // and how many of them are.
  size_t ending = 0;
  std::vector<size_t> busy;
  size_t asked = 0;
  // When its newest connection was made.
  timePoint youngest{};
};

}  // namespace

evictionChoice chooseEviction(std::span<const evictionState> states, timePoint now, const evictionRules& rules,
                              size_t waiting) {
  const size_t share = std::max<size_t>(rules.sessionShare, 1);
  waiting = std::max<size_t>(waiting, 1);
  std::unordered_map<std::string_view, sessionTally> sessions;
  for (const evictionState& s : states) {
    if (s.session.empty()) continue;
    sessionTally& t = sessions[s.session];
    ++t.held;
    if (s.giveWayBy) ++t.givingWay;
    t.youngest = std::max(t.youngest, s.born);
  }
  // Of two sessions the one that gives way first: the one that holds more;
  // of equally large ones, the one that connected last (a flood's
  // connections come and go, a browser keeps its few), then by key.
  const auto aheadOf = [](const std::pair<const std::string_view, sessionTally>& a,
                          const std::pair<const std::string_view, sessionTally>& b) {
    if (a.second.held != b.second.held) return a.second.held > b.second.held;
    if (a.second.youngest != b.second.youngest) return a.second.youngest > b.second.youngest;
    return a.first < b.first;
  };
  // The session that holds the most.
  const std::pair<const std::string_view, sessionTally>* largest = nullptr;
  for (auto& entry : sessions) {
    sessionTally& t = entry.second;
    t.over = t.held > share ? t.held - share : 0;
    t.toAsk = t.over > t.givingWay ? t.over - t.givingWay : 0;
    if (!largest || aheadOf(entry, *largest)) largest = &entry;
  }

  // Of each kind, the one to close first and the last in line for a place.
  // Those without protection (no session, or beyond its share) go the
  // oldest first: a flood's connections come and go, a newcomer is the last
  // to go. Those of the largest sessions within their shares go the one
  // that has waited longest first.
  struct pick {
    std::optional<size_t> close, waiting;
  } anonymous, beyondShare, largestOnes;
  std::vector<size_t> busyAnonymous;
  // About to make room, or to be past a newcomer's moment.
  size_t soon = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    const evictionState& s = states[i];
    const bool anon = s.session.empty();
    sessionTally* t = anon ? nullptr : &sessions[s.session];
    const bool beyond = t && t->over > 0;
    const verdict v = anon || beyond ? withoutProtection(s, now, rules) : ofASession(s, now, rules);
    // Within its share, a session's connection is closed only when its
    // session is the one to give way.
    if (t && !beyond && t != &largest->second && (v == verdict::close || v == verdict::waiting)) continue;
    pick& p = anon ? anonymous : beyond ? beyondShare : largestOnes;
    switch (v) {
      case verdict::close:
        if (!p.close) {
          p.close = i;
        } else if (anon || beyond ? s.born < states[*p.close].born : waitedSince(s) < waitedSince(states[*p.close])) {
          p.close = i;
        }
        break;
      case verdict::waiting:
        if (!p.waiting || s.since >= states[*p.waiting].since) p.waiting = i;
        break;
      case verdict::busy: (t ? t->busy : busyAnonymous).push_back(i); break;
      case verdict::soon:
        ++soon;
        if (t) ++t->ending;
        break;
      case verdict::never: break;
    }
  }

  evictionChoice out;
  // Closing one that is idle loses nothing; a 503 loses a request.
  for (const std::optional<size_t>& c :
       {anonymous.close, beyondShare.close, anonymous.waiting, beyondShare.waiting}) {
    if (c) {
      out.close = c;
      return out;
    }
  }
  const auto older = [&](size_t a, size_t b) { return states[a].born < states[b].born; };
  // Each ends after its answer; whichever ends first makes room. Of a
  // session only as many as it holds beyond its share, its oldest first.
  out.askToGiveWay = std::move(busyAnonymous);
  for (auto& [key, t] : sessions) {
    std::sort(t.busy.begin(), t.busy.end(), older);
    for (; t.asked < std::min(t.toAsk, t.busy.size()); ++t.asked) out.askToGiveWay.push_back(t.busy[t.asked]);
    t.ending += t.asked;
  }
  std::sort(out.askToGiveWay.begin(), out.askToGiveWay.end());
  // As many as wait are about to make room.
  if (soon + out.askToGiveWay.size() >= waiting) return out;
  // Sessions hold every connection left and none is about to make room: the
  // one that holds the most gives way, so that they never keep everyone
  // else out together: its connection that has waited longest, then its
  // last in line for a place. (While others are about to, and newcomers
  // turn into sessions' connections, the counts say little.)
  if (out.askToGiveWay.empty() && soon == 0) {
    out.close = largestOnes.close ? largestOnes.close : largestOnes.waiting;
    if (out.close) return out;
  }
  // Else as many in service as newcomers wait beyond those about to make
  // room are asked at once (one at a time, each would let one newcomer in
  // per answer while a flood's own connections queue ahead of the rest),
  // of the sessions that hold the most: each from the one that will hold
  // the most once those asked have gone (of equally large ones, as above),
  // its oldest. A session holding fewer is never asked meanwhile.
  struct candidate {
    const std::string_view* key;
    sessionTally* t;
    size_t left() const { return t->held - t->ending; }
  };
  const auto before = [&](const candidate& a, const candidate& b) {
    if (a.left() != b.left()) return a.left() < b.left();
    if (a.t->youngest != b.t->youngest) return a.t->youngest < b.t->youngest;
    return *a.key > *b.key;
  };
  std::vector<candidate> heap;
  for (auto& [key, t] : sessions) {
    if (t.asked < t.busy.size() && t.held == largest->second.held) heap.push_back({&key, &t});
  }
  std::make_heap(heap.begin(), heap.end(), before);
  while (soon + out.askToGiveWay.size() < waiting && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), before);
    sessionTally& t = *heap.back().t;
    out.askToGiveWay.push_back(t.busy[t.asked++]);
    ++t.ending;
    if (t.asked == t.busy.size()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  return out;
}

size_t sessionConnectionShare(size_t share, size_t configured, size_t cap) {
  cap = std::max<size_t>(cap, 1);
  if (configured > cap) share = share * cap / configured;
  return std::clamp<size_t>(share, 1, cap);
}

}  // namespace httpapi
