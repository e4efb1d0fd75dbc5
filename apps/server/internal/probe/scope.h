// Backup scopes over a probe plan, and the scope browser: a searchable, paged
// list of the directories and files a user may pick for a custom scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "domain/scope.h"
#include "probe/plan.h"

namespace probe {

// A scope item that no longer fits the data. Text:
// "scope <Expected> missing or changed type: <Path>".
class ScopeValidationError : public core::ErrorValue {
 public:
  ScopeValidationError(std::string path, std::string expected)
      : Path(std::move(path)), Expected(std::move(expected)) {}
  std::string Text() const override;

  std::string Path;      // the item, or a fixed description
  std::string Expected;  // "directory", "file", "SQLite database" or "backupable file"
};

// Narrows plan to scope (mode "FULL" or empty, "CORE", anything else as
// "CUSTOM"). Pure; on failure the error is a ScopeValidationError. Never
// changes the plan's Status. Pass the plan by move where it is not needed
// afterwards: it is narrowed in place.
core::Result<ProbePlan> ApplyScope(ProbePlan plan, const domain::BackupScope& scope);

// Probes root (the resolved data directory) and returns one page of its
// entries (Items always present, possibly empty; NextCursor empty on the last
// page) whose case-folded path contains the trimmed, case-folded query,
// sorted by path then type, after the cursor's position. A limit outside
// 1..200 is 200. A cursor made for another deploy id or query fails with an
// error that wraps persistence::ErrInvalidCursor; probe errors come first and
// unchanged.
core::Result<domain::BackupScopeCatalog> ScopeCatalog(core::Context ctx, const std::string& root, std::string_view deployID,
                                     bool multiInstance, std::string_view query, std::string_view cursor, int limit,
                                     const ProbeOptions& opts = {});

// The cursor format: a binding of deploy id and normalised query, then the
// last entry's path (quoted) and type.
std::string scopeCursorBinding(std::string_view deployID, std::string_view normalizedQuery);
std::string encodeScopeCursor(std::string_view binding, std::string_view path, std::string_view type);
struct ScopeCursorPosition {
  std::string Path;  // empty: no cursor, the first page
  std::string Type;
};
core::Result<ScopeCursorPosition> decodeScopeCursor(std::string_view cursor, std::string_view binding);

}  // namespace probe
