// Reading what clients send: decimal numbers from query texts and headers,
// and JSON request bodies under the strict rule of the web front. Nothing
// here throws; a refusal is a plain false or an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace domain {
struct PlanInput;
struct Settings;
}  // namespace domain

namespace httpapi {

// A base-10 signed 64-bit integer: an optional "+" or "-" and at least one
// digit, nothing else (no blanks). Out of range is no number.
std::optional<int64_t> parseDecimal(std::string_view text);

// The two texts are equal when ASCII letters are compared without regard to
// case (member names, header names).
bool equalFoldASCII(std::string_view a, std::string_view b);

// The body of a backup start.
struct manualBackupRequest {
  bool SharedRiskAccepted = false;
};

// The body of an alert mute.
struct muteAlertRequest {
  int64_t Minutes = 60;
};

// Body limits of the four strict readers.
inline constexpr size_t kPlanBodyLimit = 65536;
inline constexpr size_t kBackupBodyLimit = 1024;
inline constexpr size_t kMuteBodyLimit = 1024;
inline constexpr size_t kSettingsBodyLimit = 32768;

// The strict rule: a body of at most limit bytes holding one JSON value whose
// members are all members of the target (their names matched exactly, else
// regardless of ASCII letter case, at every level), optionally followed by
// an empty object or null and whatever comes after it. A wrong member type,
// a fraction or an integer beyond 64 bits is malformed. Each returns false
// on a refusal, leaving out unchanged. On success the backup and mute
// readers set what the body gives over out's presets; the plan and settings
// readers replace out with a record read from zero.
//
// An empty body (only white space) leaves out unchanged and is accepted by
// the backup start and the mute, refused by the plan and settings readers.
bool decodeBackupBody(std::string_view body, manualBackupRequest& out);
bool decodeMuteBody(std::string_view body, muteAlertRequest& out);
bool decodePlanBody(std::string_view body, domain::PlanInput& out);
bool decodeSettingsBody(std::string_view body, domain::Settings& out);

namespace detail {
// The first value of body under the strict rule with members renamed to the
// spelling of schema (an example value of the target: every member present,
// each list holding one example element). A JSON null result means the
// defaults stand: the body was empty (only when emptyAllowed) or null.
std::optional<nlohmann::ordered_json> strictValue(std::string_view body, size_t limit, bool emptyAllowed,
                                                  const nlohmann::ordered_json& schema);
}  // namespace detail

}  // namespace httpapi
