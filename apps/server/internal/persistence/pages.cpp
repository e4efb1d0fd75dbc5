// Keyset pages of the time-ordered lists (alerts, audit, batches, tasks,
// snapshots): never offsets, never counts.
#include <string>
#include <vector>

#include "persistence/store_rows.h"

namespace persistence {

std::string TimePage::keyset(std::string_view column, int secondsParam, int idParam) const {
  if (!after) return std::string();
  const std::string col(column);
  const std::string s = "?" + std::to_string(secondsParam);
  const std::string i = "?" + std::to_string(idParam);
  return " AND (" + col + " < " + s + " OR (" + col + " = " + s + " AND id < " + i + "))";
}

core::Result<TimePage> startTimePage(const std::vector<std::string>& parts, const std::string& cursor, int limit) {
  TimePage page;
  page.limit = timePageLimit(limit);
  page.scope = scopedCursor(parts);
  auto after = decodeTimeCursor(cursor, page.scope);
  if (!after) return after.error();
  page.after = std::move(*after);
  return page;
}

}  // namespace persistence
