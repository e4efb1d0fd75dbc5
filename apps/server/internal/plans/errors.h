// Refusals of plan input. A ValidationError carries one upper-case code; its
// error text is the code itself. Callers recognise it with
// core::As<plans::ValidationError>, which looks through wrapped causes, and
// answer the user with the code.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace plans {

class ValidationError : public core::ErrorValue {
 public:
  explicit ValidationError(std::string code) : Code(std::move(code)) {}
  std::string Text() const override { return Code; }

  std::string Code;
};

// A ValidationError with the code.
core::Error Invalid(std::string_view code);

// The codes, with what they refuse.
inline constexpr std::string_view kInvalidPlanName = "INVALID_PLAN_NAME";        // name blank or above 120 bytes
inline constexpr std::string_view kInvalidPlanTargets = "INVALID_PLAN_TARGETS";  // kind, none, blank or twice
inline constexpr std::string_view kInvalidBackupScope = "INVALID_BACKUP_SCOPE";  // a target's scope
inline constexpr std::string_view kInvalidExecutionTime = "INVALID_EXECUTION_TIME";  // not H:MM / HH:MM in range
inline constexpr std::string_view kInvalidTimezone = "INVALID_TIMEZONE";            // zone unknown
inline constexpr std::string_view kInvalidCatchUpWindow = "INVALID_CATCH_UP_WINDOW";  // above 30 days
inline constexpr std::string_view kInvalidRetryPolicy = "INVALID_RETRY_POLICY";
inline constexpr std::string_view kInvalidRetentionPolicy = "INVALID_RETENTION_POLICY";
inline constexpr std::string_view kInvalidSchedule = "INVALID_SCHEDULE";  // unknown schedule kind
// Not five valid fields, a shortcut such as "@daily", an unknown zone prefix,
// or an expression that can never fire.
inline constexpr std::string_view kInvalidCron = "INVALID_CRON";
inline constexpr std::string_view kInstanceNotBackupable = "INSTANCE_NOT_BACKUPABLE";
inline constexpr std::string_view kCoreScopeProfileUnavailable = "CORE_SCOPE_PROFILE_UNAVAILABLE";

}  // namespace plans
