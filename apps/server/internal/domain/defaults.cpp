/*
 * Builds the default scope and settings records; the time is passed in, so the results depend on
 * the arguments alone.
 */
#include "domain/operations.h"
#include "domain/scope.h"

namespace domain {

BackupScope DefaultScope() {
  BackupScope scope;
  scope.Mode = kScopeFull;
  scope.Revision = 1;
  return scope;
}

Settings DefaultSettings(core::Time now) {
  Settings s;
  s.Locale = kLocaleZhCN;
  s.Timezone = "Asia/Shanghai";
  s.CatchUp = true;
  // One day in seconds; the trash grace period below is 168 hours, or seven days.
  s.MaxCatchUpSeconds = 86400;
  s.Retry = RetryPolicy{.MaxRetries = 2, .BackoffSeconds = 60};
  s.Retention = RetentionPolicy{.KeepLast = 7, .KeepDaily = 7, .KeepWeekly = 4, .KeepMonthly = 3, .TrashGraceHours = 168};
  s.NotifyFirstFailure = true;
  s.NotifySuccess = false;
  s.UpdatedAt = now;
  return s;
}

}  // namespace domain
