// The operator's view: overview, alerts with their actions, settings and the
// audit trail.
#include <nlohmann/json.hpp>

#include "httpapi/api_body.h"
#include "httpapi/api_helpers.h"
#include "tenant/scope.h"

namespace httpapi {

namespace {

using Json = nlohmann::ordered_json;

// Only the bytes 'a' to 'z' change, each by its distance from 'A', so "Open" becomes "OPEN". The
// locale plays no part, and the bytes of UTF-8 characters beyond ASCII pass through unchanged.
std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Builds the answer from two sources of unequal weight: a failure of the operations service ends
// the request, while the snapshot service only improves the storage figures.
void Server::overview(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  core::Result<domain::Overview> overview = operationsFor(*operations_, r).Overview(r.ctx);
  if (!overview) return phase5Error(w, r, overview.error());
  // The library measures the storage area itself; without it the store's
  // counters stand.
  if (snapshots_) {
    core::Result<domain::StorageSummary> summary = snapshotsFor(*snapshots_, r).Summary(r.ctx);
    // A failed summary is dropped without an answer or a log line here, so an unreachable storage
    // area cannot take the whole overview down.
    if (summary) overview->Storage = std::move(*summary);
  }
  writeJSON(w, 200, Json(*overview));
}

// Checks the status before the limit, so a request with both wrong is told about the status. The
// cursor is left to the service.
void Server::listAlerts(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  // Trimming and upper-casing come before the comparison, so " open " is accepted as "OPEN", and
  // the service receives that form.
  const std::string status = upperASCII(tenant::TrimSpace(r.Query("status")));
  if (!status.empty() && status != "ALL" && status != "OPEN" && status != "MUTED" && status != "RESOLVED") {
    return errorJSON(w, r, 400, "INVALID_ALERT_STATUS", "告警状态无效");
  }
  std::optional<int> limit = listLimit(w, r, 200);
  // An empty result means listLimit has already answered; writing again would give the request a
  // second response.
  if (!limit) return;
  core::Result<domain::AlertPage> page =
      operationsFor(*operations_, r).AlertsPage(r.ctx, r.Query("cursor"), *limit, status);
  if (!page) return phase5Error(w, r, page.error());
  writeJSON(w, 200, Json(*page));
}

void Server::readAlert(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  core::Result<domain::Alert> alert =
      operationsFor(*operations_, r).MarkAlertRead(r.ctx, r.Param("alertID"), sessionSubject(r));
  if (!alert) return phase5Error(w, r, alert.error());
  writeJSON(w, 200, Json(*alert));
}

void Server::resolveAlert(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  core::Result<domain::Alert> alert =
      operationsFor(*operations_, r).ResolveAlert(r.ctx, r.Param("alertID"), sessionSubject(r));
  if (!alert) return phase5Error(w, r, alert.error());
  writeJSON(w, 200, Json(*alert));
}

void Server::muteAlert(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  muteAlertRequest body;
  // A request without a body passes and mutes for about an hour; text that does not decode stops
  // here, before the alert is looked up.
  if (auto text = requestBody(r); !text || !decodeMuteBody(*text, body)) return errorJSON(w, r, 400, "INVALID_MUTE_DURATION", "静默时长无效");
  // MuteMinutes saturates, so a count too large for a duration is refused by
  // the service like any other out-of-range count instead of wrapping round.
  core::Result<domain::Alert> alert =
      operationsFor(*operations_, r)
          .MuteAlert(r.ctx, r.Param("alertID"), sessionSubject(r), operations::MuteMinutes(body.Minutes));
  if (!alert) return phase5Error(w, r, alert.error());
  writeJSON(w, 200, Json(*alert));
}

void Server::settings(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  core::Result<domain::Settings> settings = operationsFor(*operations_, r).Settings(r.ctx);
  if (!settings) return phase5Error(w, r, settings.error());
  writeJSON(w, 200, Json(*settings));
}

void Server::updateSettings(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  // The body replaces the whole record: members it leaves out are zero.
  domain::Settings settings;
  if (auto text = requestBody(r); !text || !decodeSettingsBody(*text, settings)) return errorJSON(w, r, 400, "INVALID_SETTINGS", "设置内容无效");
  // The input is moved into the service, so the reply must be built from the record that comes
  // back and not from the local one.
  core::Result<domain::Settings> saved =
      operationsFor(*operations_, r).UpdateSettings(r.ctx, sessionSubject(r), std::move(settings));
  if (!saved) return phase5Error(w, r, saved.error());
  writeJSON(w, 200, Json(*saved));
}

void Server::audit(Response& w, const Request& r) {
  if (!operations_) return phase5Unavailable(w, r);
  // Shares the 200 cap of the alert list; here too an empty limit means the answer has gone out.
  std::optional<int> limit = listLimit(w, r, 200);
  if (!limit) return;
  core::Result<domain::AuditPage> page = operationsFor(*operations_, r).AuditsPage(r.ctx, r.Query("cursor"), *limit);
  if (!page) return phase5Error(w, r, page.error());
  writeJSON(w, 200, Json(*page));
}

}  // namespace httpapi
