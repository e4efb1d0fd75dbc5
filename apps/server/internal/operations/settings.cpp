#include <date/tz.h>

#include "core/encoding.h"
#include "operations/internal.h"
#include "operations/service.h"
#include "tenant/scope.h"

namespace operations {
namespace {

bool between(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The empty name and "UTC" are UTC, "Local" is the host's zone; any other
// name must be one of the time-zone database. Lookups go through the loaded
// database by name, never through a path built from the name.
bool loadsAsZone(const std::string& name) {
  if (name.empty() || name == "UTC" || name == "Local") return true;
  if (name.find('\0') != std::string::npos) return false;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

core::Error invalid(std::string_view code) { return core::Make<ValidationError>(std::string(code)); }

}  // namespace

core::Result<std::string> randomID(std::string_view prefix) { return core::NewID(tenant::TrimSpace(prefix)); }

core::Error validateSettings(const domain::Settings& s) {
  if (s.Locale != domain::kLocaleZhCN && s.Locale != domain::kLocaleEnUS) return invalid(kInvalidLocale);
  if (!loadsAsZone(s.Timezone)) return invalid(kInvalidTimezone);
  // The window is checked whether catch-up is on or off.
  if (!between(s.MaxCatchUpSeconds, 60, 2592000)) return invalid(kInvalidCatchUpWindow);
  if (!between(s.Retry.MaxRetries, 0, 8) || !between(s.Retry.BackoffSeconds, 1, 86400)) {
    return invalid(kInvalidRetryPolicy);
  }
  const domain::RetentionPolicy& r = s.Retention;
  if (!between(r.KeepLast, 1, 10000) || r.KeepDaily < 0 || r.KeepWeekly < 0 || r.KeepMonthly < 0 ||
      !between(r.TrashGraceHours, 1, 8760)) {
    return invalid(kInvalidRetentionPolicy);
  }
  return core::Error();
}

std::chrono::nanoseconds MuteMinutes(int64_t minutes) {
  using std::chrono::nanoseconds;
  constexpr int64_t perMinute = 60'000'000'000;
  if (minutes > nanoseconds::max().count() / perMinute) return nanoseconds::max();
  if (minutes < nanoseconds::min().count() / perMinute) return nanoseconds::min();
  return nanoseconds(minutes * perMinute);
}

}  // namespace operations
