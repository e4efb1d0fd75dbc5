#include <algorithm>

#include "httpapi/api_events.h"

namespace httpapi {

std::string streamReadyMessage(int64_t after) {
  const std::string n = std::to_string(after);
  return "id: " + n + "\nevent: stream.ready\ndata: {\"after\":" + n + "}\n\n";
}

std::string eventMessage(const domain::Event& event) {
  return "id: " + std::to_string(event.ID) + "\nevent: " + event.Type + "\ndata: " + event.Data + "\n\n";
}

eventStream::eventStream(int64_t position, core::Time sessionExpiresAt, core::Clock clock,
                         EventStreamTimings timings, PollFn poll)
    : position_(position),
      sessionExpiresAt_(sessionExpiresAt),
      clock_(std::move(clock)),
      timings_(timings),
      poll_(std::move(poll)) {
  const EventStreamTimings defaults;
  if (timings_.Tick <= std::chrono::nanoseconds::zero()) timings_.Tick = defaults.Tick;
  if (timings_.Lifetime <= std::chrono::nanoseconds::zero()) timings_.Lifetime = defaults.Lifetime;
}

BodyStream::Piece eventStream::Next() {
  const auto now = steady::now();
  Piece out;
  if (!started_) {
    started_ = true;
    end_ = now + timings_.Lifetime;
    nextTick_ = now + timings_.Tick;
    out.text = streamReadyMessage(position_);
  } else {
    if (now >= end_) return out;
    // A tick that came late is not made up for: the next one is the first
    // still ahead, as with a ticker that drops what its reader missed.
    nextTick_ += timings_.Tick;
    while (nextTick_ <= now) nextTick_ += timings_.Tick;
    out.text = kKeepAliveMessage;
  }

  core::Result<std::vector<domain::Event>> events = poll_(position_);
  if (!events) return out;  // what is written so far is the end
  for (const domain::Event& event : *events) {
    out.text += eventMessage(event);
    position_ = event.ID;
  }
  if (sessionExpiresAt_.Sub(clock_()) < kSessionWarning) out.text += kSessionExpiringMessage;
  out.next = std::min(nextTick_, end_);
  return out;
}

}  // namespace httpapi
