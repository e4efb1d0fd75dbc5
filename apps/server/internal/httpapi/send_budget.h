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
// take. Not thread-safe: one thread only.
class sendBudget {
 public:
  struct ticket {
    std::string owner;
    // Called once when a place is granted from the line; cleared by a
    // waiter that stops waiting.
    std::function<void()> onGrant;
    bool granted = false;
  };

  sendBudget(size_t total, size_t share);

  // A place for t now (true), or t waits in line. Whoever waits in line
  // does not fit (each freed place goes to the first in line that fits),
  // so one that fits now takes nobody's turn.
  bool Take(const std::shared_ptr<ticket>& t);
  // Gives back t's place, or takes t out of the line.
  void Drop(const std::shared_ptr<ticket>& t);
  // The server is closing: nobody is let in any more.
  void Close() { closed_ = true; }

  size_t total() const { return total_; }
  size_t inUse() const { return inUse_; }

 private:
  bool fits(const std::string& owner) const;
  void grant(ticket& t);

  size_t total_, share_;
  size_t inUse_ = 0;
  bool closed_ = false;
  std::map<std::string, size_t> held_;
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
