// Who gives way when the open connections are at their limit: a choice
// over what each connection is doing, without I/O and without a clock of
// its own (the caller says what time it is). Internal to the package: the
// transport's one thread fills the states and acts on the choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace httpapi {

using evictionClock = std::chrono::steady_clock;

// What the search for room knows of one open connection (one that is
// closing already is left out).
struct evictionState {
  // Where it is with its request. Only handling and an answer that moves
  // are in service.
  enum class phase {
    open,       // idle, or reading a request
    handling,   // waiting for, or on, a handler thread
    waiting,    // for a place to send a large file or a stream
    sending,    // the answer
    lingering,  // after the last answer
  };
  phase at = phase::open;
  // The key of the session its last request carried, when a check has
  // admitted it; empty without one.
  std::string_view session;
  // No head has been read on it yet.
  bool newcomer = false;
  evictionClock::time_point born;
  // When it entered its phase.
  evictionClock::time_point since;
  // While a write of its answer is under way: when its client last took
  // any of it.
  std::optional<evictionClock::time_point> taken;
  // Asked to end after its answer, and by when it must have.
  std::optional<evictionClock::time_point> giveWayBy;
};

struct evictionRules {
  // How long a connection may take to send its request before it can be
  // closed: a newcomer for its first; one of a session within its share
  // for each of them.
  evictionClock::duration requestOnItsWay{};
  // An answer whose client has taken nothing of it for this long can be
  // closed.
  evictionClock::duration stalledWriteGrace{};
  // How many of its connections a session keeps the protection of a
  // signed-in user (at least 1).
  size_t sessionShare = 1;
};

struct evictionChoice {
  // The connection to close now, an index into the states.
  std::optional<size_t> close;
  // Busy connections to ask to end after their answer; none when one is
  // closed.
  std::vector<size_t> askToGiveWay;
};

// Connections without a session give way first, then those of a session
// beyond its share (it holds more connections than the share), in the same
// way: of those two the oldest that can simply be closed goes (idle between
// requests, but a newcomer has a moment to send its first; lingering; an
// answer the client took nothing of for stalledWriteGrace; asked to give
// way and not ended in time); failing that, the last in line for a place to
// send, which the caller answers 503; failing that, busy ones are asked to
// end after their answer: all of those without a session, and as many of a
// session's as it holds beyond its share (counting those asked before), its
// oldest first. While any of them is about to make room, nothing else goes
// (nor while as many as wait are about to: asked before, with time left to
// end, or newcomers with a moment left). Only then, when sessions within
// their shares hold every connection left, does the session that holds the
// most give way, so that sessions together never keep everyone else out:
// when none is about to make room, of its connections the one that has
// waited longest without a request in service (after the moment to send
// its next one), whose answer has stalled, or that was asked to give way
// and has not ended in time;
// failing that, its last in line for a place. Of equally large sessions,
// the one that connected last gives way (a flood's connections come and
// go, a browser keeps its few). Failing that, as many in service as
// newcomers wait (less those about to make room) are asked to end after
// their answer, of the sessions that hold the most: each from the one that
// will hold the most once those asked before have gone (of equally large
// ones, as above), its oldest. A session's connection is never closed or
// asked to give way while another session holds more.
// waiting: how many newcomers wait to be taken, at least 1.
evictionChoice chooseEviction(std::span<const evictionState> states, evictionClock::time_point now,
                              const evictionRules& rules, size_t waiting = 1);

// The share of one session when the descriptor budget lowers the
// connection limit from configured to cap: the same part of it, at least 1
// and at most cap.
size_t sessionConnectionShare(size_t share, size_t configured, size_t cap);

}  // namespace httpapi
