// The line of requests for the handler threads, with a share of it for
// requests that carry no session known to be live, and the sessions it
// knows. Internal to the package; no I/O of its own.
#pragma once

#include <cstddef>
#include <deque>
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
// of each; a session's request may take any place and any thread. A
// request is refused only when its lane's places are all held; otherwise
// it waits for a thread. A free thread goes to a session's request before
// an anonymous one, except while fewer than anonymousFirst anonymous
// requests run: then the anonymous one that waits longest goes first, so
// that no number of sessions' requests keeps a request without a session
// waiting for more than one handler's end. Each session's requests wait
// in their own line, in order of arrival, and the sessions that wait take
// turns: one session's requests keep another's waiting for at most one
// start of each. Anonymous requests wait in one line, in order of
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
  };
  explicit handlerLine(shares s);

  // Takes a place for a request of lane l, of the session keyed owner for
  // lane::session (ignored for lane::anonymous): start is called at once
  // when a thread may take it, or later from Done. False, and start
  // dropped, when the lane's places are all held or the line is closed.
  bool Enter(lane l, const std::string& owner, std::function<void()> start);
  // A request of lane l that was started has returned: its place and its
  // thread are free, and the next in line that may take the thread starts.
  void Done(lane l);
  // Nobody is let in or started any more; those waiting are dropped.
  void Close();

  size_t held(lane l) const { return held_[index(l)]; }
  size_t running(lane l) const { return running_[index(l)]; }

 private:
  static size_t index(lane l) { return l == lane::session ? 0 : 1; }
  bool mayStart(lane l) const;
  // Starts what may start, as long as threads are free.
  void startNext();
  // The first waiting request of the session whose turn it is; that
  // session's turn comes again after every other waiting session's.
  std::function<void()> nextOfSessions();

  const shares shares_;
  size_t held_[2] = {0, 0};
  size_t running_[2] = {0, 0};
  std::deque<std::function<void()>> anonymous_;
  // Each session's waiting requests, and the sessions that have any in the
  // order of their turns: a session is in turns_ exactly when its line in
  // sessions_ is there and not empty.
  std::unordered_map<std::string, std::deque<std::function<void()>>> sessions_;
  std::deque<std::string> turns_;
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
