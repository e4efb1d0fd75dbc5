/*
 * Converts instants, secrets and requested page sizes into the forms the store works with, keeping
 * no state.
 */
#include "persistence/conventions.h"

#include "core/encoding.h"

namespace persistence {

int64_t unix(const core::Time& t) { return t.UnixSeconds(); }

std::optional<core::Time> fromUnix(std::optional<int64_t> seconds) {
  // The epoch itself is written as 0 by unix(), so that one instant reads back as absent.
  if (!seconds || *seconds == 0) return std::nullopt;
  return core::Time::Unix(*seconds);
}

std::string hash(std::string_view text) { return core::SHA256Hex(text); }

int timePageLimit(int limit) { return limit < 1 || limit > 200 ? 50 : limit; }

int instancePageLimit(int limit) {
  if (limit < 1) return 50;
  if (limit > 200) return 200;
  return limit;
}

}  // namespace persistence
