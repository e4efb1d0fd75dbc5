#include "probe/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace probe {
namespace {

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct NameRule {
  std::string_view name;
  const char* type;
  const char* reason;
};

// Exact names, tested in this order after the header.
constexpr NameRule kSignatures[] = {
    {"pg_version", "postgresql", "service database signature"},
    {"ibdata1", "mysql", "service database signature"},
    {"wiredtiger", "mongodb", "service database signature"},
    {"dump.rdb", "redis", "service database signature"},
    {"appendonly.aof", "redis", "service database signature"},
    {"appendonlydir", "redis", "service database signature"},
};
constexpr NameRule kDirectoryNames[] = {
    {"base", "postgresql", "service database directory"},
    {"global", "postgresql", "service database directory"},
    {"pg_wal", "postgresql", "service database directory"},
    {"mysql", "mysql", "service database directory"},
    {"performance_schema", "mysql", "service database directory"},
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view baseName(std::string_view relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Reads at most 16 bytes from an open regular file.
bool hasSQLiteHeader(int fd) {
  char buf[sizeof kSQLiteHeader];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::memcmp(buf, kSQLiteHeader, sizeof buf) == 0;
}

domain::DatabaseFinding finding(const std::string& relative, const char* type, bool supported, const char* reason) {
  return domain::DatabaseFinding{type, relative, supported, reason};
}

// The detection table after the header test, which the caller has made.
std::optional<domain::DatabaseFinding> findingByName(const std::string& relative, bool sqliteHeader) {
  if (sqliteHeader) return finding(relative, "sqlite", true, "SQLite format 3 header");
  const std::string name = lowerASCII(baseName(relative));
  for (const NameRule& r : kSignatures) {
    if (name == r.name) return finding(relative, r.type, false, r.reason);
  }
  if (endsWith(name, ".wt") || name.rfind("collection-", 0) == 0) {
    return finding(relative, "mongodb", false, "MongoDB WiredTiger signature");
  }
  for (const NameRule& r : kDirectoryNames) {
    if (name == r.name) return finding(relative, r.type, false, r.reason);
  }
  if (endsWith(name, ".sqlite") || endsWith(name, ".sqlite3") || endsWith(name, ".db")) {
    return finding(relative, "unknown", false, "database-like file without a valid SQLite header");
  }
  return std::nullopt;
}

struct Child {
  std::string name;
  unsigned char type;
};

// The longest relative path the walk takes: one that a single open(2) could
// still be given. Deeper entries are skipped with a warning, which keeps
// every path the plan stores bounded.
constexpr size_t kMaxRelative = PATH_MAX - 1;

// Directories nearer the root than this keep their handle while the walk is
// below them; deeper ones are closed when the walk enters a subdirectory and
// opened again through ".." (checked to be the same directory) when it
// comes back. So a chain of any depth holds a bounded number of handles.
constexpr size_t kHeldHandles = 32;

// The entries of the directory behind fd in byte-wise name order; fd stays
// open and its position is of no further use.
core::Result<std::vector<Child>> listDirectory(int fd, const std::string& display) {
  core::UniqueFd copy(dup(fd));
  if (!copy.valid()) return core::Errno("opendir", display, errno);
  DIR* dir = fdopendir(copy.get());
  if (dir == nullptr) return core::Errno("opendir", display, errno);
  copy.release();
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{dir};
  std::vector<Child> children;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (de == nullptr) {
      if (errno != 0) return core::Errno("readdir", display, errno);
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    children.push_back(Child{de->d_name, de->d_type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

// Walks without recursion: one frame per directory on the way down from the
// root, each with its remaining entries, so memory is linear in the number of
// entries and the stack does not grow with the depth.
class Walker {
 public:
  Walker(core::Context ctx, std::string root, const ProbeOptions& opts)
      : ctx_(std::move(ctx)), root_(std::move(root)), limit_(opts.EntryLimit) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  core::Error Run(ProbePlan& plan) {
    plan_ = &plan;
    core::Result<core::UniqueFd> rootFd = OpenNoFollow(root_, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY);
    if (!rootFd && core::ErrnoOf(rootFd.error()) == ENOTDIR) {
      // A root that is itself no directory has nothing below it; an element
      // above it that is no directory fails here again.
      core::Result<core::UniqueFd> any = OpenNoFollow(root_, O_PATH);
      if (!any) return any.error();
      core::Result<FileInfo> info = StatFd(any->get());
      if (!info) return core::Wrap(root_, info.error());
      if (info->IsSymlink()) return core::Errno("open", root_, ELOOP);
      return ctx_.Err();
    }
    if (!rootFd) return rootFd.error();
    if (core::Error err = ctx_.Err()) return err;
    core::Result<FileInfo> rootInfo = StatFd(rootFd->get());
    if (!rootInfo) return core::Wrap(root_, rootInfo.error());
    if (core::Error err = enter(std::move(*rootFd), *rootInfo, "")) return err;

    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.children.size()) {
        if (core::Error err = leave()) return err;
        continue;
      }
      Child child = std::move(top.children[top.next++]);
      if (core::Error err = visit(top.fd.get(), child)) return err;
    }
    return {};
  }

 private:
  struct Frame {
    core::UniqueFd fd;  // always open for the deepest frame
    FileInfo info;      // the directory as opened, to recognise it again
    std::vector<Child> children;
    size_t next = 0;
    size_t prefixLen = 0;  // prefix_'s length before this directory's part
  };

  // Lists the directory behind fd (which it takes over) and makes it the
  // deepest frame; relative is its path, empty for the root.
  core::Error enter(core::UniqueFd fd, const FileInfo& info, const std::string& relative) {
    core::Result<std::vector<Child>> children = listDirectory(fd.get(), absolute(relative));
    if (!children) return children.error();
    if (stack_.size() > kHeldHandles) stack_.back().fd.reset();
    Frame frame;
    frame.fd = std::move(fd);
    frame.info = info;
    frame.children = std::move(*children);
    frame.prefixLen = prefix_.size();
    stack_.push_back(std::move(frame));
    if (!relative.empty()) prefix_ = relative + "/";
    return {};
  }

  // Done with the deepest directory: back to its parent, whose handle is
  // opened again through ".." when it was closed.
  core::Error leave() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    prefix_.resize(done.prefixLen);
    if (stack_.empty() || stack_.back().fd.valid()) return {};
    Frame& parent = stack_.back();
    const std::string display = absolute(prefix_.empty() ? prefix_ : prefix_.substr(0, prefix_.size() - 1));
    core::UniqueFd fd(openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return core::Errno("open", display, errno);
    core::Result<FileInfo> info = StatFd(fd.get());
    if (!info) return core::Wrap(display, info.error());
    // A directory moved elsewhere while the walk was below it has another
    // parent now; going on there would leave the tree.
    if (!info->SameFile(parent.info)) return core::Errno("open", display, ESTALE);
    parent.fd = std::move(fd);
    return {};
  }

  core::Error visit(int at, const Child& child) {
    if (core::Error err = ctx_.Err()) return err;
    if (++count_ > limit_) return ErrEntryLimitExceeded;
    std::string relative = prefix_ + child.name;
    if (relative.size() > kMaxRelative) {
      // Nothing could open it by its path, and paths this long below paths
      // this long would make the plan's size grow with the square of the
      // depth.
      skip("skipped path too long: ", std::move(relative));
      return {};
    }

    unsigned char type = child.type;
    if (type == DT_UNKNOWN || (type != DT_DIR && type != DT_REG && type != DT_LNK)) {
      // The listing does not say, or says special: look without opening.
      struct stat st {};
      if (fstatat(at, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return core::Errno("lstat", absolute(relative), errno);
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      if (type == DT_UNKNOWN) {
        skip("skipped special file: ", std::move(relative));
        return {};
      }
    }
    if (type == DT_LNK) {
      skip("skipped symbolic link: ", std::move(relative));
      return {};
    }

    // O_NOFOLLOW refuses a link swapped in since the listing, O_NONBLOCK keeps
    // a FIFO swapped in from hanging the open; fstat on the handle decides.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (type == DT_DIR ? O_DIRECTORY : 0);
    core::UniqueFd fd(openat(at, child.name.c_str(), flags));
    if (!fd.valid()) {
      const int openErr = errno;
      struct stat st {};
      const bool listed = fstatat(at, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      // O_NOFOLLOW reports a link as ELOOP, or as ENOTDIR with O_DIRECTORY.
      if ((openErr == ELOOP || openErr == ENOTDIR) && listed && S_ISLNK(st.st_mode)) {
        skip("skipped symbolic link: ", std::move(relative));
        return {};
      }
      // A regular file this service may not read is still data: it is
      // classified from its metadata, and the archive step reports that it
      // cannot be read.
      if ((openErr == EACCES || openErr == EPERM) && listed && S_ISREG(st.st_mode)) {
        addFile(Entry{absolute(relative), relative, InfoFromStat(st)}, false);
        return {};
      }
      return core::Errno("open", absolute(relative), openErr);
    }
    core::Result<FileInfo> info = StatFd(fd.get());
    if (!info) return core::Wrap(absolute(relative), info.error());

    Entry entry{absolute(relative), relative, *info};
    if (info->IsDir()) {
      if (auto f = findingByName(relative, false)) plan_->Findings.push_back(std::move(*f));
      plan_->Directories.push_back(std::move(entry));
      return enter(std::move(fd), *info, relative);
    }
    if (!info->IsRegular()) {
      skip("skipped special file: ", std::move(relative));
      return {};
    }
    // A file shorter than the header cannot have it; no need to read.
    const bool header = info->Size >= static_cast<int64_t>(sizeof kSQLiteHeader) && hasSQLiteHeader(fd.get());
    fd.reset();
    addFile(std::move(entry), header);
    return {};
  }

  void addFile(Entry entry, bool sqliteHeader) {
    plan_->FileCount++;
    plan_->TotalBytes += entry.Info.Size;
    if (auto f = findingByName(entry.Relative, sqliteHeader)) plan_->Findings.push_back(std::move(*f));
    plan_->Files.push_back(std::move(entry));
  }

  void skip(const char* why, std::string relative) {
    plan_->SkippedCount++;
    plan_->Warnings.push_back(why + relative);
  }

  std::string absolute(std::string_view relative) const {
    if (relative.empty()) return root_;
    std::string out = root_;
    if (out.back() != '/') out += '/';
    out += relative;
    return out;
  }

  core::Context ctx_;
  std::string root_;
  int limit_;
  int count_ = 0;
  ProbePlan* plan_ = nullptr;
  std::vector<Frame> stack_;
  std::string prefix_;  // the deepest directory's relative path and "/"; empty at the root
};

// Splits the databases and their side files out of Files and derives the
// status, once the walk is complete.
void finish(ProbePlan& plan, bool multiInstance) {
  std::sort(plan.Findings.begin(), plan.Findings.end(),
            [](const domain::DatabaseFinding& a, const domain::DatabaseFinding& b) { return a.Path < b.Path; });
  std::unordered_set<std::string_view> databases;
  for (const auto& f : plan.Findings) {
    if (f.Type == "sqlite") databases.insert(f.Path);
  }
  plan.SQLiteCount = static_cast<int>(databases.size());

  std::vector<Entry> files;
  files.reserve(plan.Files.size());
  for (Entry& e : plan.Files) {
    const std::string_view rel = e.Relative;
    if (databases.count(rel)) {
      plan.SQLite.push_back(std::move(e));
      continue;
    }
    bool side = false;
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
      if (endsWith(rel, suffix) && databases.count(rel.substr(0, rel.size() - suffix.size()))) side = true;
    }
    // Side files are never archived: each database is captured through the
    // online copy, which reads them.
    if (!side) files.push_back(std::move(e));
  }
  plan.Files = std::move(files);

  plan.Status = std::string(multiInstance ? domain::kCapabilityBackupable : domain::kCapabilityBackupableSharedWarning);
  if (plan.Files.empty() && plan.SQLite.empty()) plan.Status = std::string(domain::kCapabilityNoData);
  for (const auto& f : plan.Findings) {
    if (!f.Supported) plan.Status = std::string(domain::kCapabilityUnsupportedDatabase);
  }
}

}  // namespace

std::optional<domain::DatabaseFinding> databaseFinding(const std::string& absolutePath, const std::string& relative,
                                                       const FileInfo& info) {
  bool header = false;
  if (info.IsRegular()) {
    core::Result<core::UniqueFd> fd = OpenNoFollow(absolutePath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd) {
      core::Result<FileInfo> now = StatFd(fd->get());
      header = now && now->IsRegular() && hasSQLiteHeader(fd->get());
    }
  }
  return findingByName(relative, header);
}

core::Result<ProbePlan> BuildPlan(core::Context ctx, const std::string& root, bool multiInstance,
                                  const ProbeOptions& opts) {
  ProbePlan plan;
  Walker walker(std::move(ctx), root, opts);
  if (core::Error err = walker.Run(plan)) return err;
  finish(plan, multiInstance);
  return plan;
}

}  // namespace probe
