// The records kept as JSON text in columns of the control database, and how
// a bad stored text reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "domain/plans.h"
#include "domain/scope.h"

namespace domain {

// The compact JSON of a scope, for the "scope_json" columns.
std::string EncodeStoredScope(const BackupScope& scope);
// Never fails: a text that cannot be read, or whose mode is empty (an empty
// text too), reads as DefaultScope().
BackupScope DecodeStoredScope(std::string_view text);

// The compact JSON of a retention policy, for the "retention_json" columns.
std::string EncodeStoredRetention(const RetentionPolicy& policy);
// A text that is not a valid policy fails with the decoding error.
core::Result<RetentionPolicy> DecodeStoredRetention(std::string_view text);

// The text for "pause_reason_json" and "scope_validation_json": the compact
// JSON of the reason, or the empty text when there is none.
std::string EncodeStoredPauseReason(const std::optional<PlanPauseReason>& reason);
// Never fails: an empty text, null, or a text that cannot be read is no
// reason.
std::optional<PlanPauseReason> DecodeStoredPauseReason(std::string_view text);

}  // namespace domain
