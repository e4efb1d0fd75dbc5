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

std::string streamReadyMessage(int64_t after);
std::string eventMessage(const domain::Event& event);

// One stream from its start message to its end.
struct eventStream {
  int64_t position = 0;         // events above it are forwarded
  core::Time sessionExpiresAt;  // of the request's session
  core::Clock clock;            // "now" for the session check
  EventStreamTimings timings;
  // EventsAfter of the tenant: at most kEventsPerPoll events above the
  // position, in ascending id order.
  std::function<core::Result<std::vector<domain::Event>>(int64_t position)> poll;
  // Sends the text to the client at once; false once the client is gone.
  std::function<bool(std::string_view)> send;
};

// Writes the start message, then polls, forwards and keeps alive until the
// lifetime ends, ctx is done, a poll fails or the client is gone. Runs on
// the calling thread; owns no thread.
void runEventStream(core::Context ctx, eventStream& stream);

}  // namespace httpapi
