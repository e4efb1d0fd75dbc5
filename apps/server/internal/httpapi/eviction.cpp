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
  for (auto& [key, t] : sessions) {
    t.over = t.held > share ? t.held - share : 0;
    t.toAsk = t.over > t.givingWay ? t.over - t.givingWay : 0;
  }

  // Of each kind, the one to close first and the last in line for a place.
  // Those without protection (no session, or beyond its share) go the
  // oldest first: a flood's connections come and go, a newcomer is the last
  // to go. A session's within its share go the one that has waited longest
  // first.
  struct pick {
    std::optional<size_t> close, waiting;
  } anonymous, beyondShare, protectedOnes;
  std::vector<size_t> busyAnonymous, busyBeyondShare;
  bool soon = false;
  for (size_t i = 0; i < states.size(); ++i) {
    const evictionState& s = states[i];
    const bool anon = s.session.empty();
    const bool beyond = !anon && sessions[s.session].over > 0;
    const verdict v = anon || beyond ? withoutProtection(s, now, rules) : withinShare(s, now, rules);
    pick& p = anon ? anonymous : beyond ? beyondShare : protectedOnes;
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
      case verdict::busy: (anon ? busyAnonymous : busyBeyondShare).push_back(i); break;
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
  out.close = protectedOnes.close ? protectedOnes.close : protectedOnes.waiting;
  return out;
}

size_t sessionConnectionShare(size_t share, size_t configured, size_t cap) {
  cap = std::max<size_t>(cap, 1);
  if (configured > cap) share = share * cap / configured;
  return std::clamp<size_t>(share, 1, cap);
}

}  // namespace httpapi
