// GET /api/events: the tenant's event log as server-sent events.
#include "httpapi/api_events.h"

#include <memory>

#include "core/log.h"
#include "httpapi/api_body.h"
#include "httpapi/api_helpers.h"

namespace httpapi {

void Server::events(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  operations::Service ops = operationsFor(*operations_, r);

  // The position: a usable "Last-Event-ID" (what a reconnecting event source
  // sends), else "after" (a first connection), else the latest id so that
  // only what is appended from now on is sent.
  std::optional<int64_t> position;
  const std::string lastEventID = r.Header("Last-Event-ID");
  if (!lastEventID.empty()) {
    std::optional<int64_t> id = parseDecimal(lastEventID);
    if (id && *id >= 0) position = id;
  } else if (const std::string after = r.Query("after"); !after.empty()) {
    std::optional<int64_t> id = parseDecimal(after);
    if (!id || *id < 0) return errorJSON(w, r, 400, "INVALID_EVENT_CURSOR", "事件游标无效");
    position = id;
  }

  // The latest id is read in every case: a position above it means the log
  // was replaced (a restored control database) and would never be passed
  // again, so the stream starts from the latest id instead. Without it there
  // is no stream; an error answer lets the browser's code retry, where an
  // empty success would end its event source for good.
  core::Result<int64_t> latest = ops.LatestEventID(r.ctx);
  if (!latest) {
    core::log::Error("event stream unavailable", {{"request_id", r.requestID}, {"error", latest.error().Text()}});
    return phase5Unavailable(w, r);
  }
  if (!position || *position > *latest) position = *latest;

  EventStreamTimings timings;
  timings.Tick = limits_.eventTick;
  timings.Lifetime = limits_.eventLifetime;
  w.status = 200;
  setHeader(w, "Content-Type", "text/event-stream");
  setHeader(w, "Cache-Control", "no-cache");
  setHeader(w, "Connection", "keep-alive");
  setHeader(w, "X-Accel-Buffering", "no");
  // The stream runs after this handler has returned: it holds copies of
  // everything it uses, never the request.
  w.stream = std::make_shared<eventStream>(
      *position, r.session ? r.session->ExpiresAt : core::Time(), core::SystemClock(), timings,
      [ops, ctx = r.ctx](int64_t after) { return ops.EventsAfter(ctx, after, kEventsPerPoll); });
}

}  // namespace httpapi
