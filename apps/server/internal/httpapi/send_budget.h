// The places of the answers that the transport goes on sending after their
// handler has returned (large files, event streams), and how the
// descriptors the front may hold are split between connections and files.
// Pure bookkeeping, without I/O: the transport's one thread calls it.
// Internal to the package.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace httpapi {

// At most total places at once, at most share of them for one owner; the
// others wait in line, in order of arrival, each for a place its owner may
// take. When every place is held, an owner that waits while it holds fewer
// than the owner holding the most minus one takes one of that owner's:
// the place granted last is asked to give way (onPreempt), and goes, once
// dropped, to the waiter it was taken for. So owners below their share get
// in whatever the others do, and owners that hold as many (or one fewer)
// never take places from each other back and forth. Not thread-safe: one
// thread only.
class sendBudget {
 public:
  struct ticket {
    std::string owner;
    // Called once when a place is granted from the line; cleared by a
    // waiter that stops waiting.
    std::function<void()> onGrant;
    // Set by the holder while it holds its place: called once when its
    // place is taken for another owner's waiter. The holder ends its answer
    // at once and drops the place.
    std::function<void()> onPreempt;
    bool granted = false;

   private:
    friend class sendBudget;
    bool waiting = false;
    // Asked to give way, and who its place goes to then.
    bool preempted = false;
    std::weak_ptr<ticket> heir;
    // A waiter that a place was taken for.
    bool promised = false;
  };

  sendBudget(size_t total, size_t share);

  // A place for t now (true), or t waits in line. Whoever waits in line
  // does not fit (each freed place goes to the first in line that fits),
  // so one that fits now takes nobody's turn; one that waits may take a
  // place of the owner holding the most (see above).
  bool Take(const std::shared_ptr<ticket>& t);
  // Gives back t's place, or takes t out of the line.
  void Drop(const std::shared_ptr<ticket>& t);
  // The server is closing: nobody is let in any more.
  void Close() { closed_ = true; }

  size_t total() const { return total_; }
  size_t inUse() const { return inUse_; }

 private:
  bool fits(const std::string& owner) const;
  void grant(const std::shared_ptr<ticket>& t);
  // Takes a place for t, which waits in a full budget, if its owner holds
  // fewer than the one holding the most minus one.
  void preemptFor(const std::shared_ptr<ticket>& t);

  size_t total_, share_;
  size_t inUse_ = 0;
  bool closed_ = false;
  std::map<std::string, size_t> held_;
  // The places held, in the order they were granted.
  std::list<std::shared_ptr<ticket>> holders_;
  std::list<std::shared_ptr<ticket>> line_;
};

// What the front may hold open at once: connections, and files being sent
// (each of those holds a connection and its file). Both come out of half
// the process's descriptor limit, so that neither held connections nor
// downloads can leave the backup work without descriptors; the other half
// is the rest of the service's.
struct descriptorShares {
  size_t connections = 0;
  size_t fileSends = 0;
};

// The configured limits when they fit in half of descriptorLimit (or
// there is no limit); otherwise a quarter of that half for files being
// sent, never more than configured, and the rest for connections. Each at
// least 1.
descriptorShares splitDescriptors(size_t maxConnections, size_t maxFileSends, std::optional<size_t> descriptorLimit);

}  // namespace httpapi
