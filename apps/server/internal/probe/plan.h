// The data probe: one walk over an instance's data directory that counts
// files and bytes, sorts entries into directories, plain files and SQLite
// databases, skips what cannot be copied safely, recognises database files by
// header or name and derives the instance's capability status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "domain/catalog.h"
#include "probe/fs.h"

namespace probe {

// More entries below the root than the limit.
inline const core::Error ErrEntryLimitExceeded = core::Sentinel("source entry limit exceeded");
inline constexpr int kEntryLimit = 100000;

// One probed file or directory. Only the path below the root is kept: a
// plan of 100,000 entries with long names would hold every name twice
// otherwise. ProbePlan::Absolute gives the whole path.
struct Entry {
  std::string Relative;  // "/"-separated, never empty, never beginning with "/"
  FileInfo Info;         // as met during the walk, links not followed
};

// The result of one probe: a plain value owned by the caller.
struct ProbePlan {
  std::string Root;    // the probed root, without a trailing "/" (unless it is "/")
  std::string Status;  // a domain capability status
  int64_t TotalBytes = 0;  // all regular files, databases and side files included
  int FileCount = 0;       // all regular files, databases and side files included
  int SQLiteCount = 0;     // findings of type "sqlite"
  int SkippedCount = 0;    // symbolic links and special files
  std::vector<domain::DatabaseFinding> Findings;  // ordered by path
  std::vector<Entry> Directories;                 // walk order
  std::vector<Entry> Files;   // plain files, walk order; no databases, no side files
  std::vector<Entry> SQLite;  // the SQLite databases, walk order
  std::vector<std::string> Warnings;  // one per skipped entry, walk order

  // The entry's absolute path: Root, "/", Relative.
  std::string Absolute(const Entry& e) const;
};

struct ProbeOptions {
  int EntryLimit = kEntryLimit;
};

// Walks the tree below root depth-first in byte-wise name order, a directory
// before its contents, never following a link. root must be a resolved path:
// a symbolic link at any of its elements fails the probe. multiInstance is
// the instance's own flag (false: shared with other users). Returns the
// context's error when it ends between two entries, ErrEntryLimitExceeded
// past the limit, or the first walk or metadata error. Holds no shared state;
// any number of probes may run at once. Where the kernel allows, each probe
// opens, reads and closes its files through an io_uring of its own, many to
// a system call (see probe/ring.h); the results are those of the plain calls.
core::Result<ProbePlan> BuildPlan(core::Context ctx, const std::string& root, bool multiInstance,
                                  const ProbeOptions& opts = {});

// The database detection for one directory or regular file: the SQLite header
// (regular files only, at most 16 bytes read), then the name tests.
std::optional<domain::DatabaseFinding> databaseFinding(const std::string& absolutePath, const std::string& relative,
                                                       const FileInfo& info);

}  // namespace probe
