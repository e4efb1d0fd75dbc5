#include "domain/stored.h"

#include "domain/codec.h"
#include "domain/fields.h"

namespace domain {

std::string EncodeStoredScope(const BackupScope& scope) { return Encode(scope); }

BackupScope DecodeStoredScope(std::string_view text) {
  // Rows written before scopes existed hold the empty text; an unreadable
  // text is treated the same, so that the job or task still runs, with the
  // widest scope rather than none.
  auto scope = Decode<BackupScope>(text);
  if (!scope || scope->Mode.empty()) return DefaultScope();
  return *std::move(scope);
}

std::string EncodeStoredRetention(const RetentionPolicy& policy) { return Encode(policy); }

core::Result<RetentionPolicy> DecodeStoredRetention(std::string_view text) { return Decode<RetentionPolicy>(text); }

std::string EncodeStoredPauseReason(const std::optional<PlanPauseReason>& reason) {
  return reason ? Encode(*reason) : std::string();
}

std::optional<PlanPauseReason> DecodeStoredPauseReason(std::string_view text) {
  // The empty text is the column's default for "none"; null means none too.
  auto json = fields::Json::parse(text, nullptr, false);
  if (json.is_discarded() || json.is_null()) return std::nullopt;
  auto reason = DecodeValue<PlanPauseReason>(json);
  if (!reason) return std::nullopt;
  return *std::move(reason);
}

}  // namespace domain
