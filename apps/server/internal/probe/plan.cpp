#include "probe/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "probe/ring.h"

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

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s equals lower, a lower-case rule, ignoring ASCII case.
bool equalsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lowerASCII(s[i]) != lower[i]) return false;
  }
  return true;
}

bool endsWithFolded(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsFolded(s.substr(s.size() - lower.size()), lower);
}

bool startsWithFolded(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsFolded(s.substr(0, lower.size()), lower);
}

std::string_view baseName(std::string_view relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

bool isSQLiteHeader(const char* buf) { return std::memcmp(buf, kSQLiteHeader, sizeof kSQLiteHeader) == 0; }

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
  return isSQLiteHeader(buf);
}

domain::DatabaseFinding finding(const std::string& relative, const char* type, bool supported, const char* reason) {
  return domain::DatabaseFinding{type, relative, supported, reason};
}

// The detection table after the header test, which the caller has made. Names
// are compared ignoring ASCII case.
std::optional<domain::DatabaseFinding> findingByName(const std::string& relative, bool sqliteHeader) {
  if (sqliteHeader) return finding(relative, "sqlite", true, "SQLite format 3 header");
  const std::string_view name = baseName(relative);
  for (const NameRule& r : kSignatures) {
    if (equalsFolded(name, r.name)) return finding(relative, r.type, false, r.reason);
  }
  if (endsWithFolded(name, ".wt") || startsWithFolded(name, "collection-")) {
    return finding(relative, "mongodb", false, "MongoDB WiredTiger signature");
  }
  for (const NameRule& r : kDirectoryNames) {
    if (equalsFolded(name, r.name)) return finding(relative, r.type, false, r.reason);
  }
  if (endsWithFolded(name, ".sqlite") || endsWithFolded(name, ".sqlite3") || endsWithFolded(name, ".db")) {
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

// Files listed as regular are opened this many at a time, ahead of the walk,
// through the ring: a bounded number of handles more.
constexpr size_t kAhead = 32;
// Room for one batch of opens and the closes of the batch before.
constexpr unsigned kRingEntries = 2 * kAhead;

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The entries of the directory behind fd in byte-wise name order, read with
// buf; fd stays open and its position is of no further use. errno on failure.
int listDirectory(int fd, std::vector<char>& buf, std::vector<Child>& children) {
  children.clear();
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* rec = buf.data() + off;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const unsigned char type = static_cast<unsigned char>(rec[18]);
      const char* name = rec + 19;
      off += reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      children.push_back(Child{name, type});
    }
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return 0;
}

// Walks without recursion: one frame per directory on the way down from the
// root, each with its remaining entries, so memory is linear in the number of
// entries and the stack does not grow with the depth.
class Walker {
 public:
  Walker(core::Context ctx, std::string root, const ProbeOptions& opts)
      : ctx_(std::move(ctx)), root_(std::move(root)), limit_(opts.EntryLimit) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    rootSlash_ = root_;
    if (rootSlash_.back() != '/') rootSlash_ += '/';
  }

  ~Walker() {
    dropAhead();
    flushCloses();
    // A ring the kernel may still write to is left to it.
    if (ring_ && ring_->Stuck()) (void)ring_.release();
  }

  core::Error Run(ProbePlan& plan) {
    plan_ = &plan;
    plan.Root = root_;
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
      const size_t index = top.next++;
      Child child = std::move(top.children[index]);
      Ahead* ahead = child.type == DT_REG ? aheadFor(top, index, child) : nullptr;
      if (core::Error err = visit(top.fd.get(), child, ahead)) return err;
    }
    dropAhead();
    flushCloses();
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

  // A child listed as regular, opened ahead of the walk: its handle (owned
  // until the walk takes it), or why there is none, and what fstat on the
  // handle and the header read found.
  struct Ahead {
    int fd = -1;
    int openErr = 0;
    int statErr = 0;
    FileInfo info;
    bool header = false;
  };

  // Lists the directory behind fd (which it takes over) and makes it the
  // deepest frame; relative is its path, empty for the root.
  core::Error enter(core::UniqueFd fd, const FileInfo& info, const std::string& relative) {
    dropAhead();
    if (dirBuf_.empty()) dirBuf_.resize(64 * 1024);
    Frame frame;
    if (int err = listDirectory(fd.get(), dirBuf_, frame.children)) return core::Errno("readdir", absolute(relative), err);
    if (stack_.size() > kHeldHandles) stack_.back().fd.reset();
    frame.fd = std::move(fd);
    frame.info = info;
    frame.prefixLen = prefix_.size();
    stack_.push_back(std::move(frame));
    if (!relative.empty()) {
      prefix_ = relative;
      prefix_ += '/';
    }
    return {};
  }

  // Done with the deepest directory: back to its parent, whose handle is
  // opened again through ".." when it was closed.
  core::Error leave() {
    dropAhead();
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

  // The ring, made on first use; nullptr where there is none.
  detail::Ring* ring() {
    if (!ringTried_) {
      ringTried_ = true;
      ring_ = detail::Ring::Create(kRingEntries);
    }
    return ring_.get();
  }

  // After a Run: a broken ring is of no further use, a stuck one is left to
  // the kernel.
  void checkRing() {
    if (!ring_ || !ring_->Broken()) return;
    if (ring_->Stuck()) (void)ring_.release();
    else ring_.reset();
  }

  // Closes a file handle, through the ring with the next batch where there
  // is one.
  void closeFile(int fd) {
    if (fd < 0) return;
    if (!ring_) {
      close(fd);
      return;
    }
    if (ring_->Room() == 0) {
      ring_->Run();
      checkRing();
      if (!ring_) {
        close(fd);
        return;
      }
    }
    ring_->Close(fd, kCloseTag);
  }

  void flushCloses() {
    if (!ring_ || ring_->Room() == kRingEntries) return;
    ring_->Run();
    checkRing();
  }

  // The handles opened ahead and not taken are closed.
  void dropAhead() {
    for (size_t i = aheadTaken_; i < ahead_.size(); ++i) closeFile(ahead_[i].fd);
    ahead_.clear();
    aheadTaken_ = 0;
  }

  // The child at index of top (listed as regular) opened ahead, or nullptr
  // for the plain calls. A new batch takes the following children that are
  // listed as regular, up to kAhead: one ring call opens them (and closes
  // the last batch), fstat looks at each, one more reads their headers.
  Ahead* aheadFor(Frame& top, size_t index, const Child& child) {
    if (index >= aheadFirst_ && index - aheadFirst_ < ahead_.size()) {
      aheadTaken_ = index - aheadFirst_ + 1;
      return &ahead_[index - aheadFirst_];
    }
    dropAhead();
    detail::Ring* r = ring();
    if (r == nullptr) return nullptr;
    // The child itself was moved out of the frame.
    size_t n = 1;
    while (n < kAhead && index + n < top.children.size() && top.children[index + n].type == DT_REG) ++n;
    if (r->Room() < n) {
      r->Run();
      checkRing();
      if ((r = ring_.get()) == nullptr) return nullptr;
    }
    ahead_.resize(n);
    aheadFirst_ = index;
    aheadTaken_ = 1;
    for (size_t k = 0; k < n; ++k) {
      const std::string& name = k == 0 ? child.name : top.children[index + k].name;
      // A path too long is skipped unopened.
      if (prefix_.size() + name.size() > kMaxRelative) {
        ahead_[k].openErr = ENAMETOOLONG;
        continue;
      }
      r->OpenAt(top.fd.get(), name.c_str(), kFileFlags, k);
    }
    for (const detail::Ring::Done& d : r->Run()) {
      if (d.tag == kCloseTag) continue;
      if (d.result >= 0) ahead_[d.tag].fd = d.result;
      else ahead_[d.tag].openErr = -d.result;
    }
    checkRing();
    if ((r = ring_.get()) == nullptr) {
      // Those opened are used all the same; their headers are read by
      // plain calls.
      for (Ahead& a : ahead_) statAhead(a, nullptr);
      return &ahead_[0];
    }
    for (size_t k = 0; k < n; ++k) statAhead(ahead_[k], r, k);
    for (const detail::Ring::Done& d : r->Run()) {
      Ahead& a = ahead_[d.tag];
      // A short or failed read is made again by the plain calls, which
      // decide as the walk without the ring would.
      a.header = d.result == static_cast<int>(sizeof kSQLiteHeader) ? isSQLiteHeader(d.data) : hasSQLiteHeader(a.fd);
    }
    checkRing();
    return &ahead_[0];
  }

  // fstat on the handle opened ahead; a regular file long enough for the
  // header has it read through r, or at once without one.
  void statAhead(Ahead& a, detail::Ring* r, uint64_t tag = 0) {
    if (a.fd < 0) return;
    struct stat st {};
    if (fstat(a.fd, &st) != 0) {
      a.statErr = errno;
      return;
    }
    a.info = InfoFromStat(st);
    // A file shorter than the header cannot have it; no need to read.
    if (!a.info.IsRegular() || a.info.Size < static_cast<int64_t>(sizeof kSQLiteHeader)) return;
    if (r != nullptr) r->Read(a.fd, sizeof kSQLiteHeader, tag);
    else a.header = hasSQLiteHeader(a.fd);
  }

  // Closes a handle opened ahead when the walk is done with it.
  struct FileCloser {
    Walker* walker;
    int fd;
    ~FileCloser() { walker->closeFile(fd); }
  };

  core::Error visit(int at, const Child& child, Ahead* ahead) {
    // The handle opened ahead is the walk's now, whatever it does with it.
    FileCloser aheadFd{this, ahead != nullptr ? ahead->fd : -1};
    if (ahead != nullptr) ahead->fd = -1;
    if (core::Error err = ctx_.Err()) return err;
    if (++count_ > limit_) return ErrEntryLimitExceeded;
    if (prefix_.size() + child.name.size() > kMaxRelative) {
      // Nothing could open it by its path, and paths this long below paths
      // this long would make the plan's size grow with the square of the
      // depth.
      skip("skipped path too long: ", prefix_ + child.name);
      return {};
    }
    std::string relative;
    relative.reserve(prefix_.size() + child.name.size());
    relative += prefix_;
    relative += child.name;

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

    // Opened ahead, unless that failed for want of handles (or with a ring
    // that failed): then the others opened ahead are closed and the plain
    // open below tries again.
    if (ahead != nullptr && (ahead->openErr == EMFILE || ahead->openErr == ENFILE || ahead->openErr == ECANCELED)) {
      ahead = nullptr;
      dropAhead();
      flushCloses();
    }
    const bool useAhead = ahead != nullptr;

    // O_NOFOLLOW refuses a link swapped in since the listing, O_NONBLOCK keeps
    // a FIFO swapped in from hanging the open; fstat on the handle decides.
    int fdRaw;
    int openErr = 0;
    if (useAhead) {
      fdRaw = aheadFd.fd;
      aheadFd.fd = -1;
      openErr = ahead->openErr;
    } else {
      fdRaw = openat(at, child.name.c_str(), kFileFlags | (type == DT_DIR ? O_DIRECTORY : 0));
      if (fdRaw < 0) openErr = errno;
    }
    core::UniqueFd fd(fdRaw);
    if (!fd.valid()) {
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
        addFile(makeEntry(std::move(relative), InfoFromStat(st)), false);
        return {};
      }
      return core::Errno("open", absolute(relative), openErr);
    }
    FileInfo info;
    if (useAhead) {
      if (ahead->statErr != 0) return core::Wrap(absolute(relative), core::Errno("fstat", "", ahead->statErr));
      info = ahead->info;
    } else {
      core::Result<FileInfo> got = StatFd(fd.get());
      if (!got) return core::Wrap(absolute(relative), got.error());
      info = *got;
    }

    if (info.IsDir()) {
      // Any handles opened ahead behind this one are closed before the walk
      // goes down, which keeps their number bounded.
      dropAhead();
      if (auto f = findingByName(relative, false)) plan_->Findings.push_back(std::move(*f));
      plan_->Directories.push_back(makeEntry(relative, info));
      return enter(std::move(fd), info, relative);
    }
    if (!info.IsRegular()) {
      if (useAhead) closeFile(fd.release());
      skip("skipped special file: ", std::move(relative));
      return {};
    }
    bool header;
    if (useAhead) {
      header = ahead->header;
      closeFile(fd.release());
    } else {
      // A file shorter than the header cannot have it; no need to read.
      header = info.Size >= static_cast<int64_t>(sizeof kSQLiteHeader) && hasSQLiteHeader(fd.get());
      closeFile(fd.release());
    }
    addFile(makeEntry(std::move(relative), info), header);
    return {};
  }

  static Entry makeEntry(std::string relative, const FileInfo& info) { return Entry{std::move(relative), info}; }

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
    std::string out;
    out.reserve(rootSlash_.size() + relative.size());
    out += rootSlash_;
    out += relative;
    return out;
  }

  static constexpr uint64_t kCloseTag = ~uint64_t{0};

  core::Context ctx_;
  std::string root_;
  std::string rootSlash_;  // root_ ending in "/"
  int limit_;
  int count_ = 0;
  ProbePlan* plan_ = nullptr;
  std::vector<Frame> stack_;
  std::string prefix_;  // the deepest directory's relative path and "/"; empty at the root
  std::vector<char> dirBuf_;

  std::unique_ptr<detail::Ring> ring_;
  bool ringTried_ = false;
  // The batch opened ahead: children aheadFirst_ on of the deepest frame,
  // the first aheadTaken_ of them taken by the walk.
  std::vector<Ahead> ahead_;
  size_t aheadFirst_ = 0;
  size_t aheadTaken_ = 0;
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

  if (!databases.empty()) {
    // Files keeps its order, closing up in place over what leaves it.
    size_t kept = 0;
    for (size_t i = 0; i < plan.Files.size(); ++i) {
      Entry& e = plan.Files[i];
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
      if (side) continue;
      if (kept != i) plan.Files[kept] = std::move(e);
      ++kept;
    }
    plan.Files.erase(plan.Files.begin() + static_cast<std::ptrdiff_t>(kept), plan.Files.end());
  }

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

std::string ProbePlan::Absolute(const Entry& e) const {
  std::string out;
  out.reserve(Root.size() + 1 + e.Relative.size());
  out += Root;
  if (out.empty() || out.back() != '/') out += '/';
  out += e.Relative;
  return out;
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
