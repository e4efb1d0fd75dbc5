/*
 * Builds small file trees from spec strings, runs BuildPlan over them and compares the resulting
 * plan with literal expectations; a few tests call databaseFinding directly. Helpers flatten
 * entries and findings into strings, so one comparison covers content and order together. The same
 * trees are probed with the io_uring ring allowed and with it switched off through a process-wide
 * flag, and both ways must give the same plan. Conditions that would disturb the test process,
 * such as a dropped user id or a system call filter, are set up in a forked child that sends its
 * answer back through a pipe as text.
 */
#include "probe/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "probe/refused_test.h"
#include "probe/ring.h"
#include "probe/tree_test.h"
#include "testutil/testutil.h"

namespace probe {
namespace {

using testing::TempTree;

// Keeps the order of the entries, so comparing the result with a literal list also checks how the
// plan sorts them.
std::vector<std::string> relatives(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Relative);
  return out;
}

// Gives one line per finding, such as "app.db sqlite supported SQLite format 3 header", so that a
// failed comparison prints readable text and covers all four fields at once.
std::vector<std::string> findings(const ProbePlan& plan) {
  std::vector<std::string> out;
  for (const auto& f : plan.Findings) {
    out.push_back(f.Path + " " + f.Type + (f.Supported ? " supported " : " unsupported ") + f.Reason);
  }
  return out;
}

using Strings = std::vector<std::string>;

// One tree and the plan expected from it. In a tree spec, "d:" makes a directory, "f:name=content"
// a file, "s:" a file with a SQLite header (100 bytes in these cases), "l:name>target" a symbolic
// link and "p:" a named pipe.
struct PlanCase {
  std::string name;
  Strings tree;
  bool multiInstance;
  std::string status;
  Strings directories, files, sqlite, findings, warnings;
  // Counts regular files wherever they are listed, databases and their side files included.
  // DatabaseWithSideFiles expects 5 here although its files list holds other.txt alone.
  int fileCount;
  // The sizes of the counted files added up: DatabaseWithSideFiles has 100 for app.db, then 5, 3
  // and 1 for its side files and 1 for other.txt, which makes 110.
  int64_t totalBytes;
  // Links and special files, each of which also leaves a warning in these cases.
  int skipped;
};

// Shared by the test with the ring and the one without it, so a case added to the table is checked
// on both paths. It returns void because the fatal assertions inside need that.
void checkCases() {
  // A std::string rather than a literal, so that "app.db" + kSqliteFinding joins the two.
  const std::string kSqliteFinding = " sqlite supported SQLite format 3 header";
  const std::vector<PlanCase> cases = {
      {"Empty", {}, true, "NO_DATA", {}, {}, {}, {}, {}, 0, 0, 0},
      {"OnlyDirectories", {"d:b", "d:a/c"}, true, "NO_DATA", {"a", "a/c", "b"}, {}, {}, {}, {}, 0, 0, 0},
      {"ByteOrderDirectoryBeforeContents",
       {"f:b=1", "f:a/y=22", "f:a/x=333", "f:A=4444", "f:a-b=5", "d:a/d"},
       true,
       "BACKUPABLE",
       {"a", "a/d"},
       {"A", "a/x", "a/y", "a-b", "b"},
       {},
       {},
       {},
       5,
       11,
       0},
      {"SharedInstance", {"f:notes.txt=hi"}, false, "BACKUPABLE_SHARED_WARNING", {}, {"notes.txt"}, {}, {}, {}, 1, 2, 0},
      {"DatabaseWithSideFiles",
       {"s:app.db", "f:app.db-wal=12345", "f:app.db-shm=123", "f:app.db-journal=1", "f:other.txt=x"},
       true,
       "BACKUPABLE",
       {},
       {"other.txt"},
       {"app.db"},
       {"app.db" + kSqliteFinding},
       {},
       5,
       110,
       0},
      {"SideFileWithoutDatabase", {"f:cache-wal=x", "f:cache=plain"}, true, "BACKUPABLE", {}, {"cache", "cache-wal"},
       {}, {}, {}, 2, 6, 0},
      {"DatabaseNameWithoutHeader",
       {"f:notes.db=not a database at all"},
       true,
       "UNSUPPORTED_DATABASE",
       {},
       {"notes.db"},
       {},
       {"notes.db unknown unsupported database-like file without a valid SQLite header"},
       {},
       1,
       21,
       0},
      {"MysqlDirectoryWithoutFiles", {"d:x/mysql"}, true, "UNSUPPORTED_DATABASE", {"x", "x/mysql"}, {}, {},
       {"x/mysql mysql unsupported service database directory"}, {}, 0, 0, 0},
      {"RegularFileNamedBase", {"f:base=1"}, true, "UNSUPPORTED_DATABASE", {}, {"base"}, {},
       {"base postgresql unsupported service database directory"}, {}, 1, 1, 0},
      {"UpperCaseNames",
       {"f:DATA.DB=x", "f:IBDATA1=x", "f:k/WiredTiger=x", "f:k/Collection-0.WT=x", "d:PG_WAL", "f:dump.RDB=x",
        "d:AppendOnlyDir", "f:pg_version=x", "f:t.SQLITE3=x"},
       true,
       "UNSUPPORTED_DATABASE",
       {"AppendOnlyDir", "PG_WAL", "k"},
       {"DATA.DB", "IBDATA1", "dump.RDB", "k/Collection-0.WT", "k/WiredTiger", "pg_version", "t.SQLITE3"},
       {},
       {"AppendOnlyDir redis unsupported service database signature",
        "DATA.DB unknown unsupported database-like file without a valid SQLite header",
        "IBDATA1 mysql unsupported service database signature",
        "PG_WAL postgresql unsupported service database directory",
        "dump.RDB redis unsupported service database signature",
        "k/Collection-0.WT mongodb unsupported MongoDB WiredTiger signature",
        "k/WiredTiger mongodb unsupported service database signature",
        "pg_version postgresql unsupported service database signature",
        "t.SQLITE3 unknown unsupported database-like file without a valid SQLite header"},
       {},
       7,
       7,
       0},
      {"HeaderBeatsName", {"s:base", "s:x.sqlite"}, true, "BACKUPABLE", {}, {}, {"base", "x.sqlite"},
       {"base" + kSqliteFinding, "x.sqlite" + kSqliteFinding}, {}, 2, 200, 0},
      {"ShortFileFailsHeaderTest", {"f:tiny.db=SQLite format"}, true, "UNSUPPORTED_DATABASE", {}, {"tiny.db"}, {},
       {"tiny.db unknown unsupported database-like file without a valid SQLite header"}, {}, 1, 13, 0},
      {"LinksAreNotFollowed",
       {"f:real/a.txt=abc", "l:link>real", "l:dangling>nowhere", "l:real/up>..", "l:file-link>real/a.txt"},
       true,
       "BACKUPABLE",
       {"real"},
       {"real/a.txt"},
       {},
       {},
       {"skipped symbolic link: dangling", "skipped symbolic link: file-link", "skipped symbolic link: link",
        "skipped symbolic link: real/up"},
       1,
       3,
       4},
      {"LinkToDatabaseIsNoDatabase", {"s:data/app.db", "l:app.db>data/app.db"}, true, "BACKUPABLE", {"data"}, {},
       {"data/app.db"}, {"data/app.db" + kSqliteFinding}, {"skipped symbolic link: app.db"}, 1, 100, 1},
      {"NamedPipe", {"p:q/fifo", "f:q/z=1"}, true, "BACKUPABLE", {"q"}, {"q/z"}, {}, {},
       {"skipped special file: q/fifo"}, 1, 1, 1},
      {"OnlySpecialEntriesAreNoData", {"p:fifo", "l:l>fifo"}, true, "NO_DATA", {}, {}, {}, {},
       {"skipped special file: fifo", "skipped symbolic link: l"}, 0, 0, 2},
  };
  // Each case gets a fresh tree. A plan that can't be built ends the whole function, leaving later
  // cases unchecked, while a wrong field is reported and the loop goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree(c.tree);
    core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), c.multiInstance);
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(plan->Status, c.status);
    EXPECT_EQ(relatives(plan->Directories), c.directories);
    EXPECT_EQ(relatives(plan->Files), c.files);
    EXPECT_EQ(relatives(plan->SQLite), c.sqlite);
    EXPECT_EQ(findings(*plan), c.findings);
    EXPECT_EQ(plan->Warnings, c.warnings);
    EXPECT_EQ(plan->FileCount, c.fileCount);
    EXPECT_EQ(plan->TotalBytes, c.totalBytes);
    EXPECT_EQ(plan->SkippedCount, c.skipped);
    // The count has no column of its own in the table: it must agree with the length of the SQLite
    // list.
    EXPECT_EQ(plan->SQLiteCount, static_cast<int>(c.sqlite.size()));
  }
}

// Turns the probe's io_uring off until the end of the scope.
class NoRing {
 public:
  // The flag is shared by the whole process, and the end of the scope sets it to true rather than
  // to its earlier value, so these scopes must not be nested.
  NoRing() { detail::SetRingAllowed(false); }
  ~NoRing() { detail::SetRingAllowed(true); }
};

TEST(BuildPlanTest, Cases) { checkCases(); }

TEST(BuildPlanTest, CasesWithoutRing) {
  // With the flag off, Ring::Create returns nullptr, which leaves the walk with the plain system
  // calls.
  NoRing plain;
  checkCases();
}

TEST(BuildPlanTest, EntriesCarryPathsAndOwnMetadata) {
  TempTree tree({"f:dir/file.txt=hello", "d:dir/sub"});
  // A mode that is unlikely to arise by default, so the check of Perm() below proves the bits were
  // read from this file. chmod also sets it regardless of the umask.
  chmod(tree.path("dir/file.txt").c_str(), 0604);
  // A trailing separator on the root changes nothing.
  core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root() + "/", true);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Root, tree.root());
  const Entry& file = plan->Files[0];
  EXPECT_EQ(plan->Absolute(file), tree.path("dir/file.txt"));
  EXPECT_EQ(file.Relative, "dir/file.txt");
  // A fresh lstat is the reference for the metadata in the plan. It describes the entry itself,
  // never the target of a link.
  struct stat st {};
  ASSERT_EQ(lstat(plan->Absolute(file).c_str(), &st), 0);
  EXPECT_EQ(file.Info, InfoFromStat(st));
  EXPECT_EQ(file.Info.Perm(), 0604u);
  // Guards the index below. A parent comes before what it contains, so dir is at 0 and dir/sub at
  // 1.
  ASSERT_EQ(plan->Directories.size(), 2u);
  EXPECT_EQ(plan->Absolute(plan->Directories[1]), tree.path("dir/sub"));
  EXPECT_TRUE(plan->Directories[1].Info.IsDir());
  // A root of "/" already ends in the separator, so joining must not add another and give
  // "//dir/file.txt".
  ProbePlan atTop;
  atTop.Root = "/";
  EXPECT_EQ(atTop.Absolute(file), "/dir/file.txt");
}

TEST(BuildPlanTest, SocketIsSpecialFile) {
  TempTree tree({"d:run"});
  // The socket is made here by hand: bind is what creates its entry in the directory.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tree.path("run/sock");
  // Strictly less leaves room for the ending zero. The copy below doesn't write one; it is there
  // because addr was zero-initialised.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), true);
  // Closed before the assertion, so that a failed one leaves no handle open. The socket had to
  // exist only while the plan was built.
  close(fd);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Warnings, Strings{"skipped special file: run/sock"});
}

TEST(BuildPlanTest, EntryLimit) {
  // Entries of every kind count: 2 directories, 2 files, a link and a pipe.
  const Strings spec = {"d:a/b", "f:a/b/c=1", "f:d=2", "l:e>d", "p:f"};
  TempTree tree(spec);
  // The limit is inclusive: the six entries a, a/b, a/b/c, d, e and f pass with 6 and fail with 5.
  EXPECT_TRUE(BuildPlan(core::Background(), tree.root(), true, ProbeOptions{6}).has_value());
  core::Result<ProbePlan> over = BuildPlan(core::Background(), tree.root(), true, ProbeOptions{5});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(core::Is(over.error(), ErrEntryLimitExceeded));
  EXPECT_EQ(over.error().Text(), "source entry limit exceeded");
}

TEST(BuildPlanTest, RootProblems) {
  TempTree tree({"d:real", "l:link>real", "f:file=x", "f:real/x=1"});
  // A root that is (or passes through) a link was swapped in: refused.
  for (const std::string& root : {tree.path("link"), tree.path("link/"), tree.path("missing")}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(BuildPlan(core::Background(), root, true).has_value());
  }
  // The length of 8 keeps the zero byte and the "/.." after it. Cut off at the zero, as a C call
  // would read it, the path would name the existing directory real, so a root with a zero byte
  // inside has to be refused.
  EXPECT_FALSE(BuildPlan(core::Background(), tree.path(std::string("real\0/..", 8)), true).has_value());
  // A regular file as root is no error, unlike a link or a missing path: the plan is built and
  // reports no data.
  core::Result<ProbePlan> file = BuildPlan(core::Background(), tree.path("file"), true);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->Status, "NO_DATA");
}

TEST(BuildPlanTest, CancelledContextEndsProbe) {
  TempTree tree({"f:a=1"});
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the probe starts, so the outcome doesn't depend on timing even with a tree
  // this small.
  cancel();
  core::Result<ProbePlan> plan = BuildPlan(ctx, tree.root(), true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(core::Is(plan.error(), core::ErrCanceled));
}

// Makes root/name/name/... depth levels deep, each level made through its
// parent's handle (the whole path is far past what a path may be), with a
// file named "file" at each level listed in files (counting from 1).
void makeChain(const std::string& root, const std::string& name, int depth, const std::vector<int>& files = {}) {
  // A fatal assertion in this helper returns from the helper only; the calling test carries on
  // with whatever part of the chain exists.
  core::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(mkdirat(dir.get(), name.c_str(), 0755), 0) << level;
    // openat runs on the parent's handle before the assignment replaces it with the child's, so
    // the walk down needs only the current level and its parent.
    dir = core::UniqueFd(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << level;
    if (std::find(files.begin(), files.end(), level) != files.end()) {
      core::UniqueFd f(openat(dir.get(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(f.valid());
      ASSERT_EQ(write(f.get(), "x", 1), 1);
    }
  }
}

// Removes a chain made by makeChain through handles: down to the bottom, then
// up through "..", removing each level from its parent.
void removeChain(const std::string& root, const std::string& name) {
  // The depth is found by descending until the name can't be opened, so the caller needn't pass it
  // and a chain that was only partly made is removed too.
  core::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  int depth = 0;
  for (;;) {
    core::UniqueFd next(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) break;
    dir = std::move(next);
    ++depth;
  }
  for (; depth > 0; --depth) {
    // The result is ignored because few levels hold such a file. Where there is one it must go
    // first, as a directory has to be empty to be removed.
    unlinkat(dir.get(), "file", 0);
    // A directory is removed by name from its parent, so the handle moves up before the unlinkat
    // below. Going from the bottom up means each level is already empty by then.
    dir = core::UniqueFd(openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    ASSERT_EQ(unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR), 0) << strerror(errno);
  }
}

// A temp folder for trees of thousands of directories: in memory where the
// machine has a tmpfs, since removing that many from a disk that discards
// freed blocks takes seconds.
class ScratchRoot {
 public:
  // The overload with an error code makes a missing /dev/shm a plain "no" instead of an exception.
  // access then checks that this user may write there.
  ScratchRoot() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    std::string tmpl = (base / "probe-deep-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, which is why it gets the writable buffer.
    // ADD_FAILURE is used since a fatal assertion can't return from a constructor.
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    root_ = tmpl;
  }
  // The error code keeps the destructor from throwing. The tests take their chains down with
  // removeChain first, so normally just the root is left here.
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

using testutil::HandleLimit;

TEST(BuildPlanTest, DeepChainIsWalkedWithFewHandlesUpToThePathLimit) {
  // One-letter levels: the relative path reaches the limit at level 2048.
  ScratchRoot tree;
  constexpr int kDepth = 3000, kLast = PATH_MAX / 2;
  // Files at levels 1 and 100 must be listed and the one at kLast is too long to list. Those at
  // kLast + 1 and kDepth lie below a skipped directory, so they may show up neither as files nor
  // as warnings.
  makeChain(tree.root(), "d", kDepth, {1, 100, kLast, kLast + 1, kDepth});
  // chain(3) gives "d/d/d": n levels take n letters and n - 1 slashes, or 2n - 1 bytes.
  auto chain = [](int levels) {
    std::string out = "d";
    for (int i = 1; i < levels; ++i) out += "/d";
    return out;
  };
  // Declared outside the block so that the plan outlives the handle limit, which is meant for the
  // probe alone and not for the checks and the removal after it.
  core::Result<ProbePlan> plan;
  {
    // A walk that held a handle per level would run out of them.
    HandleLimit limit(64);
    plan = BuildPlan(core::Background(), tree.root(), true);
  }
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->Directories.size(), static_cast<size_t>(kLast));
  EXPECT_EQ(plan->Directories.back().Relative, chain(kLast));
  // 2048 letters and 2047 slashes make 4095 bytes, which together with the ending zero fill a
  // PATH_MAX of 4096. One more level would need 4097 bytes before its zero.
  EXPECT_EQ(plan->Directories.back().Relative.size(), static_cast<size_t>(PATH_MAX - 1));
  // The deeper file comes first in byte order: after the common "d/" one path goes on with "d" and
  // the other with "file", and "d" sorts before "f".
  EXPECT_EQ(relatives(plan->Files), (Strings{chain(100) + "/file", chain(1) + "/file"}));
  // The file at the last level and the level below it are one byte too long.
  EXPECT_EQ(plan->Warnings, (Strings{"skipped path too long: " + chain(kLast) + "/d",
                                     "skipped path too long: " + chain(kLast) + "/file"}));
  // A skipped directory counts once, however many levels lie below it.
  EXPECT_EQ(plan->SkippedCount, 2);
  EXPECT_EQ(plan->FileCount, 2);
  EXPECT_EQ(plan->Status, "BACKUPABLE");
  removeChain(tree.root(), "d");
}

TEST(BuildPlanTest, LongNamesKeepThePlanSmall) {
  // Names of 200 bytes: 20 levels fit the path limit, the rest is skipped
  // unlisted, so the plan does not grow with the square of the depth.
  ScratchRoot tree;
  const std::string name(200, 'n');
  makeChain(tree.root(), name, 1500);
  core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), true);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  // n levels take 201n - 1 bytes: 4019 for 20, and 4220 for 21, which is past the limit.
  EXPECT_EQ(plan->Directories.size(), 20u);
  // The warning is for level 21, where the walk stops; the 1479 levels below it add nothing.
  EXPECT_EQ(plan->Warnings.size(), 1u);
  size_t bytes = 0;
  for (const auto& e : plan->Directories) bytes += e.Relative.size();
  for (const auto& w : plan->Warnings) bytes += w.size();
  // The 20 directories come to 42190 bytes and the warning to about 4 KB, well under the bound.
  // Listing all 1500 levels would take some 226 million bytes.
  EXPECT_LT(bytes, 200u * 1024);
  removeChain(tree.root(), name);
}

// Runs fn as an unprivileged user (nobody) in a child process when this one
// is root, or right here otherwise, and returns what fn returned.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  // Root reads files whatever their mode says, so the test would prove nothing without giving that
  // up. A process that isn't root can run fn directly.
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The order matters: groups and group id are changed while the process is still root, because
    // it may no longer do so after setuid. The && chain runs fn only when all three steps worked.
    std::string out = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? fn() : "setuid failed";
    ssize_t n = write(fds[1], out.data(), out.size());
    // Leaves the child without returning into the test body or running exit handlers, so it
    // neither goes on with the test nor cleans up the tree that the parent still uses.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent's copy of the write end has to be closed, or the read loop would never see the end
  // of the data.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after reading to the end. The other way round, a child whose answer overfilled the
  // pipe would block in write while the parent waited for it.
  waitpid(pid, &status, 0);
  return out;
}

TEST(BuildPlanTest, UnreadableFileIsDataForAServiceThatIsNotRoot) {
  TempTree tree({"f:notes.txt=hello", "f:secret=123456", "f:sub/locked.db=x"});
  // The child may run as another user, who needs to list and enter the root.
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.path("secret").c_str(), 0), 0);
  ASSERT_EQ(chmod(tree.path("sub/locked.db").c_str(), 0), 0);
  const std::string got = asUnprivileged([&] {
    core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), true);
    // Failures travel as text, since an assertion that fails in the child wouldn't be recorded in
    // the parent.
    if (!plan) return "error: " + plan.error().Text();
    // Sizes come from the metadata, which needs no read permission on the file: 5 + 6 + 1 bytes
    // give the expected 12 although two of the three files can't be opened.
    std::string out = plan->Status + " " + std::to_string(plan->FileCount) + " " +
                      std::to_string(plan->TotalBytes) + " files:";
    for (const auto& e : plan->Files) out += " " + e.Relative;
    for (const auto& f : findings(*plan)) out += " | " + f;
    return out;
  });
  // The unreadable database-like file cannot show its header: it is blocked
  // by its name, like any other file that only looks like a database.
  EXPECT_EQ(got,
            "UNSUPPORTED_DATABASE 3 12 files: notes.txt secret sub/locked.db"
            " | sub/locked.db unknown unsupported database-like file without a valid SQLite header");
}

TEST(DatabaseFindingTest, FifoListedAsRegularDoesNotHang) {
  // A FIFO swapped in where a regular file was listed: the header test opens
  // without blocking, sees no regular file and reads nothing.
  TempTree tree({"p:app.db"});
  // Filled in by hand to play a listing that no longer matches the disk: the mode says regular
  // file while the path is a pipe.
  FileInfo listed;
  listed.Mode = S_IFREG | 0600;
  auto f = databaseFinding(tree.path("app.db"), "app.db", listed);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Type, "unknown");
}

TEST(DatabaseFindingTest, HeaderOnlyForRegularFiles) {
  TempTree tree({"s:x.db"});
  FileInfo regular;
  regular.Mode = S_IFREG | 0600;
  FileInfo directory;
  directory.Mode = S_IFDIR | 0700;
  // The same SQLite file is on disk for all three calls; what varies is the listed mode and the
  // name. Listed as a directory, its header doesn't count and ".db" alone decides; with the name
  // x.txt nothing is left to report.
  EXPECT_EQ(databaseFinding(tree.path("x.db"), "x.db", regular)->Type, "sqlite");
  EXPECT_EQ(databaseFinding(tree.path("x.db"), "x.db", directory)->Type, "unknown");
  EXPECT_FALSE(databaseFinding(tree.path("x.db"), "x.txt", directory).has_value());
}

// The iterator's own handle is counted too. It is there on every call, so results are meant to be
// compared with each other, not read as exact numbers.
int openHandles() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A tree of many batches' worth of files of every kind, directories and
// links between them.
Strings mixedTree() {
  Strings spec;
  // Each remainder of i occurs 15 times, and the counts expected in the tests follow from that.
  // Names from 1000 to 1149 have equal width, so byte order is also numeric order and the kinds
  // alternate throughout the listing.
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(1000 + i);
    switch (i % 10) {
      case 0: spec.push_back("s:a/" + n + ".db"); break;
      case 1: spec.push_back("f:a/" + n + ".DB=short"); break;
      // One byte short of the 16-byte header, so a short read must not pass for a match.
      case 2: spec.push_back("f:a/" + n + "=" + std::string(15, 'x')); break;
      // Nothing but the header: 16 bytes with the ending zero, which the explicit length keeps. It
      // counts as a database although its name says nothing of the kind.
      case 3: spec.push_back("f:a/" + n + "=" + std::string("SQLite format 3\0", 16)); break;
      case 4: spec.push_back("f:a/Collection-" + n); break;
      case 5: spec.push_back("p:a/" + n + ".fifo"); break;
      // Points at the database made six steps earlier, for instance 1006.lnk at 1000.db, so
      // following the link would wrongly find another database.
      case 6: spec.push_back("l:a/" + n + ".lnk>" + std::to_string(1000 + i - 6) + ".db"); break;
      case 7: spec.push_back("d:a/" + n + "/sub"); spec.push_back("s:a/" + n + "/sub/x.sqlite"); break;
      default: spec.push_back("f:a/" + n + ".txt=" + std::string(static_cast<size_t>(i), 'y')); break;
    }
  }
  // 1010.db exists, from i = 10, so this is a side file: it adds to the file count but not to the
  // Files list.
  spec.push_back("f:a/1010.db-wal=wal");
  return spec;
}

// Inode, mode and size are included so that metadata mixed up between entries of a batch shows as
// a difference, and the "--" lines reveal an entry that moved from one list to another.
std::string describe(const ProbePlan& plan) {
  std::string out = plan.Root + " " + plan.Status + " " + std::to_string(plan.FileCount) + " " + std::to_string(plan.TotalBytes) + " " +
                    std::to_string(plan.SQLiteCount) + " " + std::to_string(plan.SkippedCount) + "\n";
  for (const auto* list : {&plan.Directories, &plan.Files, &plan.SQLite}) {
    for (const Entry& e : *list) {
      out += e.Relative + " " + std::to_string(e.Info.Inode) + " " + std::to_string(e.Info.Mode) + " " +
             std::to_string(e.Info.Size) + "\n";
    }
    out += "--\n";
  }
  for (const auto& f : findings(plan)) out += f + "\n";
  for (const auto& w : plan.Warnings) out += w + "\n";
  return out;
}

TEST(BuildPlanTest, BatchesMatchThePlainCalls) {
  TempTree tree(mixedTree());
  const int before = openHandles();
  // Where the kernel offers no usable ring this walk makes the plain calls as well, and the
  // comparison below still holds.
  core::Result<ProbePlan> batched = BuildPlan(core::Background(), tree.root(), true);
  ASSERT_TRUE(batched.has_value()) << batched.error().Text();
  EXPECT_EQ(openHandles(), before);
  core::Result<ProbePlan> plain;
  {
    NoRing off;
    plain = BuildPlan(core::Background(), tree.root(), true);
  }
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(describe(*batched), describe(*plain));
  // Three kinds of 15 each: the .db files, the files that are just a header and the x.sqlite files
  // in the subdirectories.
  EXPECT_EQ(batched->SQLiteCount, 45);
  // 15 pipes and 15 links.
  EXPECT_EQ(batched->SkippedCount, 30);
  // The -wal file of a database is no file of its own.
  EXPECT_EQ(batched->FileCount, 121);
  // Five kinds of 15: the short .DB files, the 15-byte files, the Collection- files and the two
  // .txt kinds. With the 45 databases and one side file they make the 121 above.
  EXPECT_EQ(batched->Files.size(), 75u);

  // Ended between two entries, or past the limit, in the middle of a batch:
  // every handle opened ahead is closed.
  core::Result<ProbePlan> over = BuildPlan(core::Background(), tree.root(), true, ProbeOptions{40});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(core::Is(over.error(), ErrEntryLimitExceeded));
  EXPECT_EQ(openHandles(), before);
}

// Where a filter refuses io_uring, from the start or once the walk has made
// its ring, the plan is the one the plain calls make, and no handle is left.
TEST(BuildPlanTest, ARefusedRingGivesThePlainPlan) {
  TempTree tree(mixedTree());
  core::Result<ProbePlan> plain;
  {
    NoRing off;
    plain = BuildPlan(core::Background(), tree.root(), true);
  }
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  // Refusing setup means no ring is ever created. Refusing enter lets the ring be made and then
  // fails its first Run, which has to carry out the queued requests as plain calls.
  for (long nr : {SYS_io_uring_setup, SYS_io_uring_enter}) {
    SCOPED_TRACE(nr);
    // A seccomp filter can't be taken off again, so each call number is tried in a child of its
    // own.
    const std::string got = testing::InChild([&tree, nr] {
      const int before = openHandles();
      if (!testing::Refuse(nr)) return std::string("child: no seccomp filter");
      core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), true);
      if (!plan) return plan.error().Text();
      // Leftover handles are reported by adding a line to the answer, which makes the comparison
      // in the parent fail.
      return describe(*plan) + (openHandles() == before ? "" : "handles left\n");
    });
    // Only a filter that couldn't be set skips the test. Any other "child:" answer differs from
    // the expected plan and so fails.
    if (got == "child: no seccomp filter") GTEST_SKIP() << got;
    EXPECT_EQ(got, describe(*plain));
  }
}

TEST(BuildPlanTest, FewHandlesLeftStillProbeEveryFile) {
  // Files opened ahead that find no handle left are opened again one by one.
  Strings spec;
  for (int i = 0; i < 100; ++i) {
    // Multiples of 7 from 0 to 98 give 15 databases and leave 85 plain files. Those hold 20 bytes,
    // enough for a full header read, so they are told apart by content and not by length.
    spec.push_back(i % 7 == 0 ? "s:d/" + std::to_string(i) : "f:d/" + std::to_string(i) + "=12345678901234567890");
  }
  TempTree tree(spec);
  core::Result<ProbePlan> plan;
  {
    // Far fewer handles than there are files, so opening ahead must run short. The limit ends with
    // the block, before the checks.
    HandleLimit limit(6);
    plan = BuildPlan(core::Background(), tree.root(), true);
  }
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->FileCount, 100);
  EXPECT_EQ(plan->SQLiteCount, 15);
  EXPECT_EQ(plan->Files.size(), 85u);
}

}  // namespace
}  // namespace probe
