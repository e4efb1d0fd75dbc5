/*
 * Narrows a probe plan to the part a backup scope selects, and serves the plan's entries as
 * searchable pages. ApplyScope picks between returning the plan whole, keeping its databases only,
 * and filtering it by listed directories and files. ScopeCatalog builds a fresh plan per call,
 * filters and sorts its entries, and cuts one page. No state is kept between pages: the cursor
 * carries the last entry's path and type, tied by a digest to the deploy id and the folded query,
 * so the sort order and the cursor comparison must stay the same.
 */
#include "probe/scope.h"

#include <algorithm>
#include <tuple>

#include "core/encoding.h"
#include "core/quote.h"
#include "probe/case_fold.h"
#include "persistence/conventions.h"

namespace probe {
namespace {

// Fixed for the system: 20 characters and a zero byte in front of every
// binding, so that no other digest of ours can pass for one.
constexpr std::string_view kCursorTag("vorrel-scope-browser\0", 21);
// Serves both as the largest page and as the fallback, so a limit of 0 gives 200 entries and not
// an empty page.
constexpr int kMaxPage = 200;

core::Error scopeError(std::string path, std::string expected) {
  return core::Make<ScopeValidationError>(std::move(path), std::move(expected));
}

bool contains(const std::vector<Entry>& entries, const std::string& relative) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.Relative == relative; });
}

// The scopes narrow the plan in place: a plan of many entries is never held
// twice.
ProbePlan coreScope(ProbePlan plan) {
  // Files, Directories and FileCount are deliberately not carried over, so they stay empty in the
  // result.
  ProbePlan out;
  out.Root = std::move(plan.Root);
  out.Status = std::move(plan.Status);
  out.SkippedCount = plan.SkippedCount;
  out.Findings = std::move(plan.Findings);
  out.Warnings = std::move(plan.Warnings);
  out.SQLite = std::move(plan.SQLite);
  // The count and the bytes are taken from out, since plan.SQLite has been moved from by now.
  out.SQLiteCount = static_cast<int>(out.SQLite.size());
  for (const Entry& e : out.SQLite) out.TotalBytes += e.Info.Size;
  return out;
}

core::Result<ProbePlan> customScope(ProbePlan plan, const domain::BackupScope& scope) {
  // Listed items must match a plan entry exactly, and this runs before anything is erased, so the
  // first missing item is the one reported.
  for (const std::string& dir : scope.Directories) {
    if (!contains(plan.Directories, dir)) return scopeError(dir, "directory");
  }
  for (const std::string& file : scope.Files) {
    // Databases sit in a list of their own, yet a user picks them as files, so both lists are
    // searched.
    if (!contains(plan.Files, file) && !contains(plan.SQLite, file)) return scopeError(file, "file");
  }
  auto selected = [&](const std::string& rel) {
    for (const std::string& dir : scope.Directories) {
      // The character after the prefix must be a slash: "photos" selects "photos/a.jpg" but not
      // "photos-old/c.jpg", where a '-' follows.
      if (rel == dir || (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/')) {
        return true;
      }
    }
    return std::find(scope.Files.begin(), scope.Files.end(), rel) != scope.Files.end();
  };
  auto unselected = [&](const Entry& e) { return !selected(e.Relative); };
  // Picking a single file does not keep its parent: with only "data/app.db" listed, the entry
  // "data" is dropped.
  std::erase_if(plan.Directories, unselected);
  std::erase_if(plan.Files, unselected);
  std::erase_if(plan.SQLite, unselected);
  plan.TotalBytes = 0;
  for (const Entry& e : plan.Files) plan.TotalBytes += e.Info.Size;
  for (const Entry& e : plan.SQLite) plan.TotalBytes += e.Info.Size;
  plan.FileCount = static_cast<int>(plan.Files.size());
  plan.SQLiteCount = static_cast<int>(plan.SQLite.size());
  // Directories alone do not count as something to back up, even when each listed one exists.
  if (plan.Files.empty() && plan.SQLite.empty()) return scopeError("selected range", "backupable file");
  return plan;
}

core::Error invalidCursor(std::string_view detail) {
  return core::WithText(persistence::ErrInvalidCursor.Text() + ": " + std::string(detail),
                        persistence::ErrInvalidCursor);
}

}  // namespace

std::string ScopeValidationError::Text() const { return "scope " + Expected + " missing or changed type: " + Path; }

core::Result<ProbePlan> ApplyScope(ProbePlan plan, const domain::BackupScope& scope) {
  if (scope.Mode.empty() || scope.Mode == domain::kScopeFull) return plan;
  if (scope.Mode == domain::kScopeCore) {
    // Must be tested before the move below, which empties the plan.
    if (plan.SQLite.empty()) return scopeError("Yelsa core SQLite profile", "SQLite database");
    return coreScope(std::move(plan));
  }
  return customScope(std::move(plan), scope);
}

// The zero byte marks where the id ends, so "de" with "pq" and "dep" with "q" hash differently.
// The result is base64 text and so holds no zero byte itself, which lets it be the first field of
// a cursor.
std::string scopeCursorBinding(std::string_view deployID, std::string_view normalizedQuery) {
  std::string input(kCursorTag);
  input += deployID;
  input += '\0';
  input += normalizedQuery;
  return core::Base64URLEncode(core::SHA256(input));
}

// Joins three fields with zero bytes. File paths cannot contain one, so decodeScopeCursor can
// split on them again.
std::string encodeScopeCursor(std::string_view binding, std::string_view path, std::string_view type) {
  std::string raw(binding);
  raw += '\0';
  raw += core::Quote(path);
  raw += '\0';
  raw += type;
  return core::Base64URLEncode(raw);
}

core::Result<ScopeCursorPosition> decodeScopeCursor(std::string_view cursor, std::string_view binding) {
  if (cursor.empty()) return ScopeCursorPosition{};
  core::Result<std::string> raw = core::Base64URLDecode(cursor);
  if (!raw) return invalidCursor(raw.error().Text());
  std::vector<std::string_view> parts;
  std::string_view rest = *raw;
  // Cuts off one field per zero byte; what follows the last one is pushed after the loop. The
  // views point into raw, which must therefore outlive parts.
  for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest = rest.substr(nul + 1)) {
    parts.push_back(rest.substr(0, nul));
  }
  parts.push_back(rest);
  // The size test comes first because it guards the indexing after it.
  if (parts.size() != 3 || parts[0] != binding || (parts[2] != domain::kEntryDirectory && parts[2] != domain::kEntryFile)) {
    return invalidCursor("shape");
  }
  core::Result<std::string> path = core::Unquote(parts[1]);
  // An empty path has to be refused, since an empty Path in the position means "no cursor" and
  // would start again at the first page.
  if (!path || path->empty()) return invalidCursor("path");
  return ScopeCursorPosition{std::move(*path), std::string(parts[2])};
}

core::Result<domain::BackupScopeCatalog> ScopeCatalog(core::Context ctx, const std::string& root,
                                                      std::string_view deployID, bool multiInstance,
                                                      std::string_view query, std::string_view cursor, int limit,
                                                      const ProbeOptions& opts) {
  // Names are any language's; the query and the paths fold alike, so that
  // "ÉTÉ" finds "été/".
  const std::string q = foldCase(trimUnicodeSpace(query));
  core::Result<ProbePlan> plan = BuildPlan(std::move(ctx), root, multiInstance, opts);
  if (!plan) return plan.error();
  if (limit < 1 || limit > kMaxPage) limit = kMaxPage;
  core::Result<ScopeCursorPosition> after = decodeScopeCursor(cursor, scopeCursorBinding(deployID, q));
  if (!after) return after.error();

  std::vector<domain::ScopeEntry> entries;
  auto add = [&](const std::vector<Entry>& list, std::string_view type, bool sqlite) {
    for (const Entry& e : list) {
      if (!q.empty() && foldCase(e.Relative).find(q) == std::string::npos) continue;
      // "<=" also skips the cursor's own entry, so it is not shown twice. Only the position
      // counts; the entry may be gone by now.
      if (!after->Path.empty() && std::tie(e.Relative, type) <= std::tie(after->Path, after->Type)) continue;
      entries.push_back(domain::ScopeEntry{e.Relative, std::string(type), e.Info.Size, sqlite, true});
    }
  };
  add(plan->Directories, domain::kEntryDirectory, false);
  add(plan->Files, domain::kEntryFile, false);
  add(plan->SQLite, domain::kEntryFile, true);
  // The three lists were appended one after another, so they need merging into the order that the
  // cursor test above assumes.
  std::sort(entries.begin(), entries.end(), [](const domain::ScopeEntry& a, const domain::ScopeEntry& b) {
    return std::tie(a.Path, a.Type) < std::tie(b.Path, b.Type);
  });

  domain::BackupScopeCatalog page;
  // A cursor is made only if something is left over: 50 matches with a limit of 50 give none. The
  // limit is at least 1 here, so entries.back() exists after the cut.
  if (entries.size() > static_cast<size_t>(limit)) {
    entries.resize(static_cast<size_t>(limit));
    page.NextCursor = encodeScopeCursor(scopeCursorBinding(deployID, q), entries.back().Path, entries.back().Type);
  }
  // Assigned even when empty, so that callers get an empty list and not an absent one.
  page.Items = std::move(entries);
  return page;
}

}  // namespace probe
