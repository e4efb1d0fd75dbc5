// Directory-handle helpers of the storage area (internal to the package).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "storage/store.h"

namespace storage {

struct Store::Parent {
  core::UniqueFd dir;
  std::string name;
};

}  // namespace storage

namespace storage::dirs {

inline const core::Error ErrSymlink = core::Sentinel("storage path contains a symbolic link");

// The non-empty, non-"." elements of a "/"-separated path.
std::vector<std::string> Elements(const std::string& path);

// Opens the directory at elements below from (or below "/" when from is
// -1), refusing a symbolic link at every step. With create, missing
// directories are made with mode. A link gives ErrSymlink.
core::Result<core::UniqueFd> OpenDir(int from, const std::vector<std::string>& elements, bool create,
                                     mode_t mode = 0700);

// Creates name in dir exclusively (O_EXCL, O_NOFOLLOW), write-only.
core::Result<core::UniqueFd> CreateFile(int dir, const std::string& name, mode_t mode, const std::string& display);

// What WalkTree calls: entry for every entry below that is no directory
// (links included, never followed), leave for every directory once its
// contents are done, with the handle of its parent. An error stops the walk.
// unreadable, when set, is called for an entry that cannot be looked at or
// a directory that cannot be opened or listed (the walk's own directory
// too); when it returns no error the walk goes on without it. Unset, such a
// failure stops the walk.
struct TreeVisitor {
  std::function<core::Error(int dir, const std::string& name, const struct stat& st, const std::string& display)>
      entry;
  std::function<core::Error(int parent, const std::string& name, const std::string& display)> leave;
  std::function<core::Error(const std::string& display, const core::Error& err)> unreadable;
};

// Walks the directory name in dir depth-first without recursion, holding a
// bounded number of handles whatever the depth. Entries that vanish during
// the walk are skipped.
core::Error WalkTree(int dir, const std::string& name, const std::string& display, const TreeVisitor& visitor);

// Removes name in dir and everything below it without following links;
// a missing entry is no error.
core::Error RemoveTree(int dir, const std::string& name, const std::string& display);

core::Error WriteAll(int fd, const char* data, size_t n, const std::string& display);

// Flushes the open file or directory to disk.
core::Error Sync(int fd, const std::string& display);

// Renames from in fromDir to to in toDir, never replacing an existing entry
// (EEXIST). Returns 0 or -1 with errno set, as renameat does.
int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// The names inside an open directory, sorted. The handle is not consumed.
core::Result<std::vector<std::string>> List(int dir, const std::string& display);

// Length and SHA-256 of what is left to read in fd.
core::Result<DigestResult> DigestFd(int fd, const std::string& display);

// What a kind of warning has told already, for warnings about the same
// entry that would else come on every pass. Each kind has one of its own,
// so that a common one (every link in the storage folder) that has filled
// its memory never silences a rare one.
class Told {
 public:
  // True the first time key is asked for, false after; past a bound of
  // keys, false for every new one too, so that the memory this takes stays
  // small.
  bool First(const std::string& key);

  static constexpr size_t kAtMost = 1024;

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
};

}  // namespace storage::dirs
