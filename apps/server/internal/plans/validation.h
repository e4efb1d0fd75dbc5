// Plan input to stored plan: trimming, defaults, bounds, scope normalisation,
// scope revisions and the schedule. Every refusal a user can cause is a
// ValidationError (plans/errors.h); the texts of normalizeScope and
// cleanScopePaths are causes that normalize replaces by
// INVALID_BACKUP_SCOPE. All functions are pure apart from the time-zone
// database and the random source, and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "domain/plans.h"
#include "domain/scope.h"

namespace plans {

inline constexpr size_t kMaxNameBytes = 120;
inline constexpr size_t kMaxScopePaths = 500;  // distinct directories, and files, per target
inline constexpr int64_t kDefaultCatchUpSeconds = 86400;
inline constexpr int64_t kMaxCatchUpSeconds = 2592000;
inline constexpr std::string_view kDefaultExecutionTime = "02:00";
inline constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";
// The only application with a CORE scope profile.
inline constexpr std::string_view kCoreProfileAppID = "cloud.vorrel.yelsa";

// The plan made of the input: trimmed name, defaults, normalised scopes, the
// cron expression of the schedule kind and the first activation after now
// (none for MANUAL plans, which are always disabled). Identity, creator,
// creation and update instants, last scheduled instant and pause reason are
// left for the caller. The checks run in a fixed order; the first refusal is
// returned.
core::Result<domain::BackupPlan> normalize(core::Time now, const domain::PlanInput& input);

// The scope as stored: mode trimmed and upper-cased ("FULL" when empty),
// revision at least 1, paths cleaned, covered directories and files dropped
// and the summary set. The given summary is ignored.
core::Result<domain::BackupScope> normalizeScope(std::string_view mode, const std::vector<std::string>& directories,
                                                 const std::vector<std::string>& files, int64_t revision,
                                                 std::string_view summary);

// "\" made "/", leading and trailing "/" and blanks removed, ".." segments
// and NUL bytes refused, later duplicates dropped, at most 500 left.
core::Result<std::vector<std::string>> cleanScopePaths(const std::vector<std::string>& paths);

// The directories that no other listed directory contains, sorted by byte
// length, then bytes.
std::vector<std::string> removeCoveredDirectories(const std::vector<std::string>& directories);

// Sets the revision of each of the new plan's scopes from the stored plan's:
// unchanged targets keep the stored revision, changed ones get it plus one,
// new ones 1. True when any target changed or the number of targets did.
bool applyScopeRevisions(domain::BackupPlan* plan, const domain::BackupPlan& stored);

// The five-field expression of a schedule kind: DAILY at the execution time,
// HOURLY on the hour, WEEKLY on Mondays at the execution time, CRON the given
// expression when it parses and can fire.
core::Result<std::string> cronExpression(std::string_view scheduleType, std::string_view executionTime,
                                         std::string_view expression);

// The plan's first activation after `after`, in UTC; nothing for a MANUAL
// plan. An unknown stored zone is returned as the loading error, a bad
// expression (or one with no activation ahead) as INVALID_CRON.
core::Result<std::optional<core::Time>> nextRun(core::Time after, const domain::BackupPlan& plan);

// prefix, "-" and 24 lower-case hexadecimal digits of 12 random bytes.
core::Result<std::string> randomID(std::string_view prefix);

}  // namespace plans
