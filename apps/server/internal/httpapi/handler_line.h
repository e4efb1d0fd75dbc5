// The line of requests for the handler threads, with a share of it for
// requests that carry no session known to be live, and the sessions it
// knows. Internal to the package; no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "domain/signin.h"

namespace httpapi {

// Which part of the line a request may take.
enum class lane {
  session,    // the cookie of a session a check found live
  anonymous,  // anything else: no cookie, an unknown or a forged one
};

// Places for requests waiting for a handler thread or running on one, and
// the threads themselves. Anonymous requests may hold at most their share
// of each; a session's request may take any thread and any place, but
// beyond its session's share only while as many places stay free for the
// others. A request is refused only when the places its lane (or its
// session) may take are all held; otherwise it waits for a thread.
// A request that has not started may leave at any time (its client has
// gone, or it was answered without its handler): its place is free at
// once and it never starts. A free thread goes to a session's request
// before an anonymous one, except while fewer than anonymousFirst
// anonymous requests run: then the anonymous one that waits longest goes
// first, so that no number of sessions' requests keeps a request without a
// session waiting for more than one handler's end. Each session's requests
// wait in their own line, in order of arrival, and the sessions that wait
// take turns: one session's requests keep another's waiting for at most
// one start of each. Anonymous requests wait in one line, in order of
// arrival. One thread (the transport's) only.
class handlerLine {
 public:
  struct shares {
    size_t threads = 1;
    size_t places = 0;
    size_t anonymousThreads = 1;
    size_t anonymousPlaces = 0;
    // Of anonymousThreads, how many anonymous requests may take ahead of
    // waiting sessions' requests.
    size_t anonymousFirst = 0;
    // Beyond this many places held by one session's requests, waiting or
    // running, its next one is let in only while it leaves this many free;
    // at most places (the default: no share of its own).
    size_t sessionPlaces = SIZE_MAX;
  };
  // A place Enter gave, until Done or Leave gives it back; never reused.
  // kRefused is none.
  using place = uint64_t;
  static constexpr place kRefused = 0;

  explicit handlerLine(shares s);

  // Takes a place for a request of lane l, of the session keyed owner for
  // lane::session (ignored for lane::anonymous): start is called with the
  // place at once when a thread may take it, or later from Done; from then
  // on the request runs, and its place is given back by Done. kRefused,
  // and start dropped, when the places its lane or its session may take
  // are all held, or the line is closed.
  place Enter(lane l, const std::string& owner, std::function<void(place)> start);
  // A request that has not started leaves the line: its place is free and
  // start is dropped uncalled; true. False, and nothing changes, for one
  // that has started (it keeps its place until Done) or is no longer held.
  bool Leave(place p);
  // A request that was started has returned: its place and its thread are
  // free, and the next in line that may take the thread starts. Nothing
  // for a place that is not running.
  void Done(place p);
  // Nobody is let in or started any more; those waiting are dropped.
  void Close();

  size_t held(lane l) const { return held_[index(l)]; }
  size_t running(lane l) const { return running_[index(l)]; }
  // The places the session keyed owner holds, waiting or running.
  size_t heldBy(const std::string& owner) const;

 private:
  struct waiter {
    place id = kRefused;
    std::function<void(place)> start;
  };
  using waiters = std::list<waiter>;
  struct sessionLine {
    waiters waiting;
    // Waiting or running.
    size_t held = 0;
    // Where the session is in turns_, while waiting is not empty.
    std::list<std::string>::iterator turn;
  };
  // Every place held, by its number: where it waits until it starts.
  struct entry {
    lane l = lane::anonymous;
    std::string owner;
    bool started = false;
    waiters::iterator at;
  };

  static size_t index(lane l) { return l == lane::session ? 0 : 1; }
  bool mayStart(lane l) const;
  // Starts what may start, as long as threads are free.
  void startNext();
  // The first waiting request of the session whose turn it is; that
  // session's turn comes again after every other waiting session's.
  waiter nextOfSessions();
  // A place of e's lane (and session) is given back; e is dropped.
  void release(std::unordered_map<place, entry>::iterator e);

  const shares shares_;
  size_t held_[2] = {0, 0};
  size_t running_[2] = {0, 0};
  place last_ = kRefused;
  std::unordered_map<place, entry> places_;
  waiters anonymous_;
  // The sessions that hold a place, and those of them with a request
  // waiting in the order of their turns: a session is in turns_ exactly
  // when its line in sessions_ has a waiting request, and in sessions_
  // exactly while it holds a place.
  std::unordered_map<std::string, sessionLine> sessions_;
  std::list<std::string> turns_;
  bool closed_ = false;
};

// The sessions a check has found live, by a digest of their token, with
// their gateway user and expiry: the transport reads it to put a request in
// the sessions' lane without asking the store. A cookie is believed only
// once a check has admitted its token; the check forgets what it refuses.
// At most capacity entries; past it the expired go, then the one admitted
// least recently: a session in use is admitted again at every check, so it
// stays however many sign in after it. Safe from any thread.
class knownSessions {
 public:
  explicit knownSessions(size_t capacity) : capacity_(capacity) {}

  void Remember(std::string_view token, const std::string& gatewayUID, core::Time expiresAt);
  // Sessions found in the store, by the digest that keys them there, the
  // most recently used first.
  void Load(const std::vector<domain::SessionKey>& sessions);
  void Forget(std::string_view token);
  // token was found live for gatewayUID (compared exactly) and has not
  // expired by now.
  bool Knows(std::string_view token, std::string_view gatewayUID, core::Time now) const;
  size_t size() const;

 private:
  struct entry {
    std::string digest;
    std::string gatewayUID;
    core::Time expiresAt;
  };
  // Makes e the most recently admitted (or, with last, the least); with
  // mu_ held.
  void put(entry e, bool last);

  const size_t capacity_;
  mutable std::mutex mu_;
  // The most recently admitted first; guarded by mu_, like the index into
  // it by token digest.
  std::list<entry> order_;
  std::unordered_map<std::string, std::list<entry>::iterator> entries_;
};

}  // namespace httpapi
