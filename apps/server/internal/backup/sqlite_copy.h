// Consistent copies of live SQLite databases through SQLite's online backup,
// retried while the source is busy and checked with "PRAGMA quick_check".
//
// The source is only read: it is opened read-only with SQLITE_OPEN_NOFOLLOW,
// and every file of it that SQLite opens (the database and its "-wal",
// "-shm" and "-journal" files) is opened through a handle on the database's
// directory reached without following any link, so a folder swapped for a
// link cannot pull another file into the copy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "probe/fs.h"

namespace backup {

// The source stayed busy or locked until the copy deadline. Err is the last
// busy failure; callers test for this kind with core::As.
class sqliteBusyTimeoutError : public core::ErrorValue {
 public:
  explicit sqliteBusyTimeoutError(core::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return "sqlite source remained busy until the snapshot deadline"; }
  core::Error Unwrap() const override { return Err; }

  core::Error Err;
};

// The database at the source path is another file than the one the probe
// saw (Expected below): it was replaced since, by a restore or a rename.
inline const core::Error ErrSourceReplaced = core::Sentinel("sqlite source is not the file the probe saw");

struct SQLiteCopyOptions {
  // How long a busy source is retried, counted from the start of the copy;
  // an earlier deadline of the context wins.
  std::chrono::milliseconds BusyLimit{30000};
  // Wait before retry i (from 0): BackoffBase * 2^min(i, MaxBackoffShift).
  std::chrono::milliseconds BackoffBase{100};
  int MaxBackoffShift = 5;
  int PagesPerStep = 128;
  // Passes of the stepwise copy that started over because the source changed
  // between two steps; after this many the rest of the copy runs inside one
  // read transaction on the source.
  int MaxRestarts = 3;
  // How long each connection waits on a lock before it reports busy.
  std::chrono::milliseconds BusyTimeout{5000};
  // The file the probe saw; a source with another device or inode is refused.
  std::optional<probe::FileInfo> Expected;
};

// Leaves a copy of the database at source that passed "PRAGMA quick_check" at
// destination (which the caller removes after use), or fails and leaves no
// destination file. source must be an absolute path without links.
core::Error onlineBackup(core::Context ctx, const std::string& source, const std::string& destination,
                         const SQLiteCopyOptions& opts = {});

// One attempt, without retries and without the check.
core::Error onlineBackupOnce(core::Context ctx, const std::string& source, const std::string& destination,
                             const SQLiteCopyOptions& opts = {});

// True for a busy or locked failure: by SQLite's result code, or by the
// failure's text.
bool sqliteBusy(const core::Error& err);

// Runs "PRAGMA quick_check" on the database at path; any answer but "ok"
// fails with "sqlite quick_check returned \"<answer>\"".
core::Error quickCheck(core::Context ctx, const std::string& path, const SQLiteCopyOptions& opts = {});

// The URI every connection here is opened with: "file://" + the escaped path
// + "?_pragma=busy_timeout%285000%29&mode=" + the escaped mode.
std::string sqliteURI(std::string_view path, std::string_view mode);

}  // namespace backup
