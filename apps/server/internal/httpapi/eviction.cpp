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

// A connection of the session that holds the most, when only sessions
// within their shares are left: as within the share, but what is in service
// can be asked to give way, and closed when it has not in time.
verdict ofTheLargest(const evictionState& s, timePoint now, const evictionRules& r) {
  const verdict v = withinShare(s, now, r);
  if (v != verdict::never || !inService(s)) return v;
  if (!s.giveWayBy) return verdict::busy;
  return now >= *s.giveWayBy ? verdict::close : verdict::soon;
}

// Asked to give way, with time left to end after its answer.
bool givingWay(const evictionState& s, timePoint now) { return inService(s) && s.giveWayBy && now < *s.giveWayBy; }

// Since when a connection within its share has waited without service.
timePoint waitedSince(const evictionState& s) { return s.at == phase::sending && s.taken ? *s.taken : s.since; }

struct sessionTally {
  size_t held = 0;
  size_t givingWay = 0;
  // Beyond the share, and of that not yet asked to give way.
  size_t over = 0;
  size_t toAsk = 0;
};

}  // namespace

evictionChoice chooseEviction(std::span<const evictionState> states, timePoint now, const evictionRules& rules) {
  const size_t share = std::max<size_t>(rules.sessionShare, 1);
  std::unordered_map<std::string_view, sessionTally> sessions;
  for (const evictionState& s : states) {
    if (s.session.empty()) continue;
    sessionTally& t = sessions[s.session];
    ++t.held;
    if (s.giveWayBy) ++t.givingWay;
  }
  // The most connections a session within its share holds.
  size_t largest = 0;
  for (auto& [key, t] : sessions) {
    t.over = t.held > share ? t.held - share : 0;
    t.toAsk = t.over > t.givingWay ? t.over - t.givingWay : 0;
    if (t.over == 0) largest = std::max(largest, t.held);
  }

  // Of each kind, the one to close first and the last in line for a place.
  // Those without protection (no session, or beyond its share) go the
  // oldest first: a flood's connections come and go, a newcomer is the last
  // to go. Those of the largest sessions within their shares go the one
  // that has waited longest first.
  struct pick {
    std::optional<size_t> close, waiting;
  } anonymous, beyondShare, largestOnes;
  std::vector<size_t> busyAnonymous, busyBeyondShare;
  std::optional<size_t> busyLargest;
  bool soon = false;
  for (size_t i = 0; i < states.size(); ++i) {
    const evictionState& s = states[i];
    const bool anon = s.session.empty();
    const sessionTally* t = anon ? nullptr : &sessions[s.session];
    const bool beyond = t && t->over > 0;
    if (t && !beyond && t->held < largest) {
      // A smaller session gives nothing while a larger one holds more; what
      // it was asked before still makes room.
      if (givingWay(s, now)) soon = true;
      continue;
    }
    const verdict v = anon || beyond ? withoutProtection(s, now, rules) : ofTheLargest(s, now, rules);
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
      case verdict::busy:
        if (anon) {
          busyAnonymous.push_back(i);
        } else if (beyond) {
          busyBeyondShare.push_back(i);
        } else if (!busyLargest || s.born < states[*busyLargest].born) {
          busyLargest = i;
        }
        break;
      case verdict::soon: soon = true; break;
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
  // Each ends after its answer; whichever ends first makes room. Of a
  // session only as many as it holds beyond its share, its oldest first.
  out.askToGiveWay = std::move(busyAnonymous);
  std::stable_sort(busyBeyondShare.begin(), busyBeyondShare.end(),
                   [&](size_t a, size_t b) { return states[a].born < states[b].born; });
  for (size_t i : busyBeyondShare) {
    sessionTally& t = sessions[states[i].session];
    if (t.toAsk == 0) continue;
    --t.toAsk;
    out.askToGiveWay.push_back(i);
  }
  // Those are about to make room: a session's within its share stays.
  if (!out.askToGiveWay.empty() || soon) return out;
  // Sessions within their shares hold every connection: the one that holds
  // the most gives way, so that they never keep everyone else out together.
  // Of equally large ones the connection that has waited longest, then the
  // last in line for a place, then the oldest in service is asked.
  out.close = largestOnes.close ? largestOnes.close : largestOnes.waiting;
  if (!out.close && busyLargest) out.askToGiveWay.push_back(*busyLargest);
  return out;
}

size_t sessionConnectionShare(size_t share, size_t configured, size_t cap) {
  cap = std::max<size_t>(cap, 1);
  if (configured > cap) share = share * cap / configured;
  return std::clamp<size_t>(share, 1, cap);
}

}  // namespace httpapi
