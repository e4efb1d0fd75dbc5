// Rules every store operation follows: instants as Unix seconds, digests of
// sign-in secrets, the three store conditions and page sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace persistence {

// The store conditions, compared by identity (core::Is), also through
// wrapping.
inline const core::Error ErrRecordNotFound = core::Sentinel("record not found");
inline const core::Error ErrConflictingRecord = core::Sentinel("conflicting record");
inline const core::Error ErrInvalidCursor = core::Sentinel("invalid cursor");

// Whole Unix seconds of t; the fraction of a second is dropped.
int64_t unix(const core::Time& t);

// The optional instant of a nullable column: absent for NULL and for 0, else
// that many seconds after the epoch, in UTC.
std::optional<core::Time> fromUnix(std::optional<int64_t> seconds);

// The key of a sign-in secret (state text, session token): SHA-256 of its
// bytes as 64 lower-case hexadecimal characters. The secret itself is never
// stored.
std::string hash(std::string_view text);

// Page size of the time-ordered lists (alerts, audit, batches, tasks,
// snapshots): outside 1..200 it becomes 50.
int timePageLimit(int limit);
// Page size of the instance list: below 1 it becomes 50, above 200 it
// becomes 200.
int instancePageLimit(int limit);

// A page query fetches limit + 1 rows. When more than limit came back, keeps
// the first limit and returns true: the caller makes the next cursor from
// the last row kept. Otherwise this is the last page.
template <class T>
bool keepPage(std::vector<T>& rows, int limit) {
  if (limit < 0 || rows.size() <= static_cast<size_t>(limit)) return false;
  rows.resize(static_cast<size_t>(limit));
  return true;
}

}  // namespace persistence
