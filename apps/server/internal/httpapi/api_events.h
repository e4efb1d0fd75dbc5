// The event stream's wire format and its cycle, apart from HTTP: the handler
// feeds it the store reads of one tenant and a writer onto the response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "domain/operations.h"
#include "httpapi/server.h"

namespace httpapi {

// How often a stream polls the event log and how long one connection lasts.
// Tests shorten both.
struct EventStreamTimings {
  std::chrono::nanoseconds Tick = std::chrono::seconds(1);
  std::chrono::nanoseconds Lifetime = std::chrono::seconds(25);
};

// Events forwarded per poll at most.
inline constexpr int kEventsPerPoll = 100;
// A session that ends sooner than this is warned about on every cycle.
inline constexpr std::chrono::minutes kSessionWarning{5};

inline constexpr std::string_view kSessionExpiringMessage = "event: session.expiring\ndata: {\"expiresSoon\":true}\n\n";
inline constexpr std::string_view kKeepAliveMessage = ": keep-alive\n\n";

// The start message carries its position as an id, so that a client that
// reconnects before any event arrived resumes from there.
std::string streamReadyMessage(int64_t after);
std::string eventMessage(const domain::Event& event);

// One stream from its start message to its end, as a body the frame sends
// piece by piece: each piece is one cycle (the keep-alive of its tick, the
// events of one poll, the session warning), and asks to be called again at
// the next tick. The stream ends after its lifetime or a failed poll; the
// frame ends it early when the client goes away.
class eventStream : public BodyStream {
 public:
  // EventsAfter of the tenant: at most kEventsPerPoll events above the
  // position, in ascending id order.
  using PollFn = std::function<core::Result<std::vector<domain::Event>>(int64_t position)>;

  eventStream(int64_t position, core::Time sessionExpiresAt, core::Clock clock, EventStreamTimings timings,
              PollFn poll);
  Piece Next() override;

 private:
  using steady = std::chrono::steady_clock;

  int64_t position_;             // events above it are forwarded
  core::Time sessionExpiresAt_;  // of the request's session
  core::Clock clock_;            // "now" for the session check
  EventStreamTimings timings_;
  PollFn poll_;
  bool started_ = false;
  steady::time_point end_, nextTick_;
};

}  // namespace httpapi
