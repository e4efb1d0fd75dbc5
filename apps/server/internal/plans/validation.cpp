/*
 * Turns plan input into a plan ready to store, and works out schedules and scope revisions for
 * plans already stored. Normalisation trims and defaults the fields, cleans the scope of each
 * target, and then derives the cron expression, from which the next run follows. Path lists pass
 * through cleaning, then directory reduction, then removal of files those directories already
 * contain. Revisions are settled in a separate step that compares normalised scopes with the
 * stored plan, so normalisation must come first. Nothing here keeps state between calls.
 */
#include "plans/validation.h"


#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "core/encoding.h"
#include "plans/cron.h"
#include "plans/errors.h"
#include "tenant/scope.h"

namespace plans {

namespace {

std::string upper(std::string s) {
  for (char& c : s) {
    // ASCII letters alone are changed, independent of the locale, so the bytes of multi-byte UTF-8
    // characters pass through untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct clockTime {
  int hour = 0;
  int minute = 0;
};

// An hour of one or two digits from 0 to 23, ":", a minute of exactly two
// digits from 00 to 59, nothing else.
std::optional<clockTime> parseExecutionTime(std::string_view s) {
  size_t colon = s.find(':');
  // The length test fixes the minute at two characters: "7:05" has its colon at 1 and size 4,
  // which fits, while "07:5" has its colon at 2 and would need size 5. It also makes the indexing
  // below stay in range.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    // A second colon, a sign or a blank is refused here, because every position except the first
    // colon must hold a digit.
    if (i != colon && !isDigit(s[i])) return std::nullopt;
  }
  clockTime t;
  for (size_t i = 0; i < colon; ++i) t.hour = t.hour * 10 + (s[i] - '0');
  t.minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

// True when path lies inside one of the kept directories: some "/" of it
// ends a prefix that is a kept directory.
bool covered(const std::string& path, const std::unordered_set<std::string_view>& kept) {
  // For "a/b/c" the prefixes looked up are "a" and "a/b". The path itself is not looked up, so a
  // directory does not cover itself, and "ab" is not covered by "a".
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    if (kept.count(std::string_view(path).substr(0, at))) return true;
  }
  return false;
}

std::string customSummary(size_t directories, size_t files) {
  // Two 20-digit counts and the 23 bytes of UTF-8 text need 64 bytes with the terminator, so 96
  // leaves room.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%zu 个目录，%zu 个文件", directories, files);
  return buf;
}

}  // namespace

core::Error Invalid(std::string_view code) { return core::Make<ValidationError>(std::string(code)); }

core::Result<std::vector<std::string>> cleanScopePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : paths) {
    std::string p = raw;
    // Separators are unified before stripping and splitting; otherwise "a\..\b" would look like
    // one harmless segment to the ".." check.
    std::replace(p.begin(), p.end(), '\\', '/');
    const std::string_view strip = "/ \t\n\v\f\r";
    size_t b = p.find_first_not_of(strip);
    p = b == std::string::npos ? std::string() : p.substr(b, p.find_last_not_of(strip) - b + 1);
    // A NUL byte would end the name early in every system call, past the
    // ".." check below.
    if (p.empty() || p.find('\0') != std::string::npos) return core::New("unsafe path");
    // Compares whole segments, so "a/../b" is refused at its second segment while "..." and "a..b"
    // pass as ordinary names.
    for (size_t start = 0;;) {
      size_t end = p.find('/', start);
      if (std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") {
        return core::New("unsafe path");
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Duplicates are judged on the cleaned form: "a", "/a" and "a/" leave one entry, at the place
    // of the first. The set takes its own copy before p is moved away.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  if (out.size() > kMaxScopePaths) return core::New("too many paths");
  return out;
}

std::vector<std::string> removeCoveredDirectories(const std::vector<std::string>& directories) {
  std::vector<std::string> sorted = directories;
  // A parent is shorter than its descendants, so it is kept first.
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    // Equal lengths fall back to byte order, which makes the result independent of the input
    // order. For "ab", "a/b", "a" the order is "a", "ab", "a/b", and the last is then dropped.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  std::vector<std::string> kept;
  // Views into kept, whose storage never moves: it is reserved in full.
  std::unordered_set<std::string_view> keptSet;
  kept.reserve(sorted.size());
  for (auto& d : sorted) {
    if (covered(d, keptSet)) continue;
    kept.push_back(std::move(d));
    // The view must come from the element in kept, since d has just been moved from.
    keptSet.insert(kept.back());
  }
  return kept;
}

core::Result<domain::BackupScope> normalizeScope(std::string_view mode, const std::vector<std::string>& directories,
                                                 const std::vector<std::string>& files, int64_t revision,
                                                 std::string_view /*summary*/) {
  domain::BackupScope s;
  s.Mode = upper(std::string(tenant::TrimSpace(mode)));
  if (s.Mode.empty()) s.Mode = std::string(domain::kScopeFull);
  if (s.Mode != domain::kScopeFull && s.Mode != domain::kScopeCore && s.Mode != domain::kScopeCustom) {
    return core::New("invalid scope mode");
  }
  s.Revision = revision < 1 ? 1 : revision;
  // Returns before the lists are looked at, so a FULL scope stores no paths and is not refused for
  // a bad one.
  if (s.Mode == domain::kScopeFull) {
    s.Summary = "全部支持数据";
    return s;
  }
  auto dirs = cleanScopePaths(directories);
  if (!dirs) return dirs.error();
  auto cleanFiles = cleanScopePaths(files);
  if (!cleanFiles) return cleanFiles.error();
  // SQLite keeps its write-ahead log, shared-memory index and rollback journal beside the database
  // under these suffixes. The check covers files but not directories, and runs before covered
  // files are dropped, so such a name is refused even inside a selected directory.
  for (const auto& f : *cleanFiles) {
    std::string lower = f;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.ends_with("-wal") || lower.ends_with("-shm") || lower.ends_with("-journal")) {
      return core::New("sqlite companion files cannot be selected");
    }
  }
  s.Directories = removeCoveredDirectories(*dirs);
  // These views point into s.Directories, which must stay unchanged until the loop below is done.
  std::unordered_set<std::string_view> kept(s.Directories.begin(), s.Directories.end());
  for (auto& f : *cleanFiles) {
    if (!covered(f, kept)) s.Files.push_back(std::move(f));
  }
  if (s.Mode == domain::kScopeCustom && s.Directories.empty() && s.Files.empty()) return core::New("empty scope");
  s.Summary = s.Mode == domain::kScopeCore ? std::string("Yelsa 核心 SQLite 档案")
                                           : customSummary(s.Directories.size(), s.Files.size());
  return s;
}

bool applyScopeRevisions(domain::BackupPlan* plan, const domain::BackupPlan& stored) {
  // Keys are views of the stored IDs and values point at the stored targets, so stored must
  // outlive the map. Should an ID occur twice, emplace keeps the first.
  std::unordered_map<std::string_view, const domain::PlanTarget*> old;
  const size_t storedCount = stored.Targets ? stored.Targets->size() : 0;
  if (stored.Targets) {
    for (const auto& t : *stored.Targets) old.emplace(t.DeployID, &t);
  }
  size_t newCount = 0;
  bool changed = false;
  if (plan->Targets) {
    newCount = plan->Targets->size();
    for (auto& t : *plan->Targets) {
      auto it = old.find(t.DeployID);
      if (it == old.end()) {
        // Whatever revision the input carried is overwritten in all three branches, so a caller
        // cannot choose its own.
        t.Scope.Revision = 1;
        changed = true;
        continue;
      }
      const domain::BackupScope& was = it->second->Scope;
      // Order counts: directories come sorted from normalisation, files keep
      // the order they were given in.
      if (t.Scope.Mode != was.Mode || t.Scope.Directories != was.Directories || t.Scope.Files != was.Files) {
        t.Scope.Revision = was.Revision + 1;
        changed = true;
      } else {
        t.Scope.Revision = was.Revision;
      }
    }
  }
  // The count reveals a pure removal, which no remaining target would show. Replacing d2 by d3
  // keeps the count but is caught above, because d3 is unknown.
  return changed || newCount != storedCount;
}

core::Result<std::string> cronExpression(std::string_view scheduleType, std::string_view executionTime,
                                         std::string_view expression) {
  // Checked before the kind is known, so HOURLY and CRON plans also need a valid time although
  // their expression does not use it.
  auto at = parseExecutionTime(executionTime);
  if (!at) return Invalid(kInvalidExecutionTime);
  if (scheduleType == domain::kScheduleDaily) {
    // Numbers are written without padding, minute first: "02:00" gives "0 2 * * *".
    return std::to_string(at->minute) + " " + std::to_string(at->hour) + " * * *";
  }
  if (scheduleType == domain::kScheduleHourly) return std::string("0 * * * *");
  if (scheduleType == domain::kScheduleWeekly) {
    return std::to_string(at->minute) + " " + std::to_string(at->hour) + " * * 1";
  }
  if (scheduleType == domain::kScheduleCron) {
    if (expression.empty()) return Invalid(kInvalidCron);
    auto parsed = CronSchedule::Parse(expression);
    // An expression that can never fire would leave the plan without a next
    // run for ever; its owner learns of it now rather than never.
    if (!parsed || !parsed->CanFire()) return Invalid(kInvalidCron);
    return std::string(expression);
  }
  // MANUAL ends here too, which is why normalize returns before calling this for such plans.
  return Invalid(kInvalidSchedule);
}

core::Result<std::optional<core::Time>> nextRun(core::Time after, const domain::BackupPlan& plan) {
  // Comes before the zone and expression are read, because a manual plan has its expression
  // cleared.
  if (plan.ScheduleType == domain::kScheduleManual) return std::optional<core::Time>();
  auto zone = LoadZone(plan.Timezone);
  if (!zone) return zone.error();
  auto parsed = CronSchedule::Parse(plan.CronExpression);
  if (!parsed) return Invalid(kInvalidCron);
  auto next = parsed->Next(after, *zone);
  if (!next) return Invalid(kInvalidCron);
  return next;
}

core::Result<domain::BackupPlan> normalize(core::Time now, const domain::PlanInput& in) {
  domain::BackupPlan p;
  p.Name = tenant::TrimSpace(in.Name);
  p.ExecutionTime = tenant::TrimSpace(in.ExecutionTime);
  p.CronExpression = tenant::TrimSpace(in.CronExpression);
  p.Timezone = tenant::TrimSpace(in.Timezone);

  // The limit counts bytes after trimming, so 40 three-byte characters fill it.
  if (p.Name.empty() || p.Name.size() > kMaxNameBytes) return Invalid(kInvalidPlanName);

  p.TargetKind = in.TargetKind.empty() ? std::string(domain::kTargetExplicit) : in.TargetKind;
  if (p.TargetKind != domain::kTargetExplicit || !in.Targets || in.Targets->empty()) {
    return Invalid(kInvalidPlanTargets);
  }
  p.Targets = *in.Targets;
  for (auto& t : *p.Targets) {
    auto scope = normalizeScope(t.Scope.Mode, t.Scope.Directories, t.Scope.Files, t.Scope.Revision, t.Scope.Summary);
    if (!scope) return Invalid(kInvalidBackupScope);
    t.Scope = std::move(*scope);
  }
  p.SharedRiskAccepted = in.SharedRiskAccepted;

  // The kind is taken untrimmed and is not checked until cronExpression, so errors in the time,
  // zone or policies are reported ahead of an unknown kind.
  p.ScheduleType = in.ScheduleType.empty() ? std::string(domain::kScheduleDaily) : in.ScheduleType;

  if (p.ExecutionTime.empty()) p.ExecutionTime = std::string(kDefaultExecutionTime);
  if (!parseExecutionTime(p.ExecutionTime)) return Invalid(kInvalidExecutionTime);

  if (p.Timezone.empty()) p.Timezone = std::string(kDefaultTimezone);
  if (!LoadZone(p.Timezone)) return Invalid(kInvalidTimezone);

  p.MaxCatchUpSeconds = in.MaxCatchUpSeconds < 1 ? kDefaultCatchUpSeconds : in.MaxCatchUpSeconds;
  if (p.MaxCatchUpSeconds > kMaxCatchUpSeconds) return Invalid(kInvalidCatchUpWindow);

  p.Retry = in.Retry;
  if (p.Retry.MaxRetries < 0 || p.Retry.MaxRetries > 8 || p.Retry.BackoffSeconds < 0 ||
      p.Retry.BackoffSeconds > 86400) {
    return Invalid(kInvalidRetryPolicy);
  }
  // Zero passes the range check above and then means the default, so a stored backoff lies between
  // 1 and 86400 seconds.
  if (p.Retry.BackoffSeconds == 0) p.Retry.BackoffSeconds = 60;

  p.Retention = in.Retention;
  // A KeepLast below 1, even a negative one, is raised rather than refused, unlike the other
  // counts, where negatives are errors.
  if (p.Retention.KeepLast < 1) p.Retention.KeepLast = 1;
  if (p.Retention.KeepLast > 10000 || p.Retention.KeepDaily < 0 || p.Retention.KeepWeekly < 0 ||
      p.Retention.KeepMonthly < 0 || p.Retention.TrashGraceHours < 0 || p.Retention.TrashGraceHours > 8760) {
    return Invalid(kInvalidRetentionPolicy);
  }
  if (p.Retention.TrashGraceHours == 0) p.Retention.TrashGraceHours = 168;

  p.Enabled = in.Enabled;
  p.CatchUp = in.CatchUp;
  if (p.ScheduleType == domain::kScheduleManual) {
    p.Enabled = false;
    p.CronExpression.clear();
    p.NextRunAt.reset();
    return p;
  }
  auto expr = cronExpression(p.ScheduleType, p.ExecutionTime, p.CronExpression);
  if (!expr) return expr.error();
  p.CronExpression = std::move(*expr);
  // Reads the kind, zone and expression from p, so it must follow their assignment. It also runs
  // for disabled plans.
  auto next = nextRun(now, p);
  if (!next) return next.error();
  p.NextRunAt = *next;
  return p;
}

core::Result<std::string> randomID(std::string_view prefix) { return core::NewID(prefix); }

}  // namespace plans
