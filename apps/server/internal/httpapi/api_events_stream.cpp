#include <algorithm>

#include "httpapi/api_events.h"

namespace httpapi {

std::string streamReadyMessage(int64_t after) {
  return "event: stream.ready\ndata: {\"after\":" + std::to_string(after) + "}\n\n";
}

std::string eventMessage(const domain::Event& event) {
  return "id: " + std::to_string(event.ID) + "\nevent: " + event.Type + "\ndata: " + event.Data + "\n\n";
}

void runEventStream(core::Context ctx, eventStream& stream) {
  using clock = std::chrono::steady_clock;
  const EventStreamTimings defaults;
  if (stream.timings.Tick <= std::chrono::nanoseconds::zero()) stream.timings.Tick = defaults.Tick;
  if (stream.timings.Lifetime <= std::chrono::nanoseconds::zero()) stream.timings.Lifetime = defaults.Lifetime;
  const auto started = clock::now();
  const auto end = started + stream.timings.Lifetime;
  auto nextTick = started + stream.timings.Tick;

  if (!stream.send(streamReadyMessage(stream.position))) return;
  while (true) {
    core::Result<std::vector<domain::Event>> events = stream.poll(stream.position);
    if (!events) return;
    std::string out;
    for (const domain::Event& event : *events) {
      out += eventMessage(event);
      stream.position = event.ID;
    }
    if (stream.sessionExpiresAt.Sub(stream.clock()) < kSessionWarning) out += kSessionExpiringMessage;
    if (!out.empty() && !stream.send(out)) return;

    auto now = clock::now();
    if (ctx.Sleep(std::min(nextTick, end) - now)) return;
    now = clock::now();
    if (now >= end) return;
    // A tick that came late is not made up for: the next one is the first
    // still ahead, as with a ticker that drops what its reader missed.
    nextTick += stream.timings.Tick;
    while (nextTick <= now) nextTick += stream.timings.Tick;
    if (!stream.send(kKeepAliveMessage)) return;
  }
}

}  // namespace httpapi
