/*
 * Builds small source trees in a temporary folder, probes them into a plan, writes the archive and
 * reads it back with unzip, Python, libzip and the store itself. The fixture carries the state
 * between these steps: file() and makeDatabase() fill data, plan() probes it as it stands at that
 * moment, and write() leaves the path of the newest archive in archive. Changing data after plan()
 * is how some tests stage a source that moves under the writer. Other tests call copyStable,
 * encodeManifest and the name helpers directly, without an archive. Tests that write an archive
 * also check, on success and on several failures, that the working folder is left clean.
 */
#include "backup/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <thread>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/errors.h"
#include "backup/zip_readers_test.h"
#include "backup/zip_writer.h"
#include "core/context.h"
#include "core/files.h"
#include "probe/plan.h"
#include "storage/store.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using ziptest::ErrText;
using ziptest::LibzipRead;
using ziptest::PythonZipInfo;
using ziptest::Quote;
using ziptest::RandomBytes;
using ziptest::ReadFile;
using ziptest::RunCommand;
using ziptest::StringSink;
using ziptest::TempDir;
using ziptest::WriteFile;

void makeDatabase(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('row one'), ('row two');", nullptr, nullptr, nullptr);
  }
  // Closed before the assertion, which returns from the helper on failure and would otherwise
  // leave the handle open. Closing a null handle does nothing.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << path;
}

manifest sampleManifest() {
  manifest m;
  m.TenantUID = "tenant-1";
  m.OIDCSubject = "subject";
  m.UserRole = "owner";
  m.AppID = "app";
  // Mixes the HTML characters, U+2028 and a lone 0xff byte, which is not valid UTF-8, so that one
  // name exercises each escaping rule checked in BothFormsAndEscapes.
  m.ApplicationName = "Notes <&> \xe2\x80\xa8 \xff";
  m.DeployID = "deploy-1";
  m.MultiInstance = true;
  m.JobID = "backup-0123";
  m.TriggerType = "manual";
  // 1700000000 is 2023-11-14T22:13:20Z. The half second here must print as ".5" and the 120 ns of
  // CapturedAt as ".00000012", so both show that trailing zeros are dropped. FinishedAt stays
  // unset to show how the zero time is written.
  m.ScheduledAt = core::Time::Unix(1700000000, 500000000);
  m.StartedAt = core::Time::Unix(1700000001);
  m.CapturedAt = core::Time::Unix(1700000002, 120);
  m.SourceReadonlyMode = "service-enforced";
  m.Consistency = "file-level-strict";
  m.Scope.Mode = "FULL";
  m.Scope.Revision = 1;
  return m;
}

// Gives each test its own source (data), working folder (work) and store (docs), with the store
// bound to the same tenant that sampleManifest names.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp / "data";
    work = tmp / "work";
    docs = tmp / "docs";
    for (const auto& d : {data, work, docs}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    auto u = storage::Store::New(docs);
    ASSERT_TRUE(u) << ErrText(u);
    auto s = u->ForTenant("tenant-1");
    ASSERT_TRUE(s) << ErrText(s);
    store = *s;
  }

  void file(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(data + "/" + rel).parent_path());
    WriteFile(data + "/" + rel, content);
    // The mode is set after the content is written: chmod is not narrowed by the umask, and a 0444
    // file could not be opened for writing by an ordinary user.
    ASSERT_EQ(::chmod((data + "/" + rel).c_str(), mode), 0);
  }

  probe::ProbePlan plan() {
    auto p = probe::BuildPlan(core::Background(), data, true);
    // A fatal assertion cannot be used in a function that returns a value, so a failed probe is
    // recorded here and the test goes on with an empty plan.
    EXPECT_TRUE(p) << ErrText(p);
    return p ? *p : probe::ProbePlan{};
  }

  // Writes the archive of p into a fresh partial folder.
  core::Error write(const probe::ProbePlan& p, core::Context ctx = core::Background(), manifest m = sampleManifest()) {
    // The counter gives each call a new job name, so a test can write twice. The second call
    // replaces archive and folder; a test that still needs the first archive has to save its path
    // before.
    auto partial = store.CreatePartial("backup-" + std::to_string(++jobs));
    EXPECT_TRUE(partial) << ErrText(partial);
    archive = partial->Archive;
    folder = partial->Folder;
    ArchiveOptions opts;
    opts.SQLite.BusyLimit = std::chrono::milliseconds(200);
    opts.SQLite.BusyTimeout = std::chrono::milliseconds(50);
    opts.DeflateThreads = deflateThreads;
    return writeArchive(ctx, store, folder, archive, work, p, m, opts);
  }

  bool workIsClean() {
    if (fs::exists(work + "/file-index.jsonl")) return false;
    // An empty "sqlite" folder counts as clean; only a copy left inside it does not.
    if (fs::exists(work + "/sqlite") && !fs::is_empty(work + "/sqlite")) return false;
    return true;
  }

  TempDir tmp;
  std::string data, work, docs, archive, folder;
  storage::Store store;
  int jobs = 0;
  int deflateThreads = 0;  // the machine's share
};

// Log lines, deflated to about a fifth.
std::string logText(size_t n, uint64_t seed) {
  // The generator is seeded by the caller, so equal arguments give equal text and a failure can be
  // repeated.
  std::mt19937_64 rng(seed);
  static const char* words[] = {"GET", "POST", "/api/items", "200", "404", "user", "session", "cache", "retry", "ok"};
  std::string out;
  out.reserve(n + 100);
  while (out.size() < n) {
    out += "2026-12-16T04:" + std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60) + "Z";
    for (int w = 0; w < 7; ++w) out += std::string(" ") + words[rng() % std::size(words)];
    out += " " + std::to_string(rng() % 100000) + "\n";
  }
  // The loop stops only after a whole line, so the text may run past n. Cutting it gives exactly n
  // bytes, and the last line may end in the middle.
  out.resize(n);
  return out;
}


std::string entryData(const std::vector<ziptest::LibzipEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.data;
  }
  // A missing entry comes back as a marker instead of an empty string, so it cannot pass for an
  // empty file and the failed comparison shows which name was absent.
  return "<missing " + name + ">";
}

TEST_F(ArchiveTest, LayoutHeadersIndexAndManifest) {
  file("conf/app.ini", "key=value\n");
  file("conf/Report.PDF", std::string(5000, 'p'), 0640);
  file("media/photo.JPG", "jpeg", 0600);
  file("media/clip.MP4", "mp4");
  file("media/x.tar.gz", "gz");
  file("notes", "read only", 0444);
  file("caf\xc3\xa9.txt", "utf-8");
  ASSERT_EQ(::mkdir((data + "/empty").c_str(), 0750), 0);
  makeDatabase(data + "/db/app.db");
  // The extension would mean storing for a plain file, but a database is recognised by content and
  // always deflated, hence method 8 for this name in the table below.
  makeDatabase(data + "/db/cache.zip");
  // The link must yield no entry at all, only the one line in warnings.json checked further down.
  ASSERT_EQ(::symlink("/etc", (data + "/link").c_str()), 0);
  probe::ProbePlan p = plan();
  ASSERT_EQ(p.SQLite.size(), 2u);
  ASSERT_EQ(ErrText(write(p)), "");
  EXPECT_TRUE(workIsClean());

  auto unzip = RunCommand("unzip -t " + Quote(archive));
  EXPECT_EQ(unzip.status, 0) << unzip.output;

  // Entry order: directories, files, databases, then the three internal ones.
  std::vector<std::string> want;
  // The expected names come from the plan, so this checks the order of the groups and that the
  // writer keeps the plan's order within each, without fixing how the probe sorts.
  for (const auto& d : p.Directories) want.push_back("appvar/" + d.Relative + "/");
  for (const auto& f : p.Files) want.push_back("appvar/" + f.Relative);
  for (const auto& s : p.SQLite) want.push_back("appvar/" + s.Relative);
  want.insert(want.end(), {"_snapshot/file-index.jsonl", "_snapshot/warnings.json", "_snapshot/manifest.json"});

  auto py = PythonZipInfo(archive);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null());
  ASSERT_EQ(py["entries"].size(), want.size());
  const std::map<std::string, int> methods = {
      {"appvar/conf/app.ini", 8},    {"appvar/conf/Report.PDF", 8}, {"appvar/media/photo.JPG", 0},
      {"appvar/media/clip.MP4", 0},  {"appvar/media/x.tar.gz", 0},  {"appvar/notes", 8},
      {"appvar/db/app.db", 8},       {"appvar/db/cache.zip", 8},    {"appvar/empty/", 0},
      {"_snapshot/warnings.json", 8}, {"_snapshot/manifest.json", 8}, {"_snapshot/file-index.jsonl", 8},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = py["entries"][i];
    std::string name = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(e["name"].get<std::string>(), name);
    // Only names in the table have their method checked; others, such as "appvar/conf/", are
    // compared in name and attributes alone.
    if (methods.count(name)) {
      EXPECT_EQ(e["compress_type"], methods.at(name));
    }
    // For entries made on Unix the upper 16 bits hold the whole st_mode, file type included, and
    // the lowest bit is the DOS read-only flag. "notes" with mode 0444 gives 0x8124 above and a
    // set low bit; a 0644 file leaves that bit clear.
    uint32_t attr = e["external_attr"].get<uint32_t>();
    if (name.rfind("appvar/", 0) == 0) {
      std::string rel = name.substr(7);
      if (rel.back() == '/') rel.pop_back();
      struct stat st;
      ASSERT_EQ(::lstat((data + "/" + rel).c_str(), &st), 0);
      EXPECT_EQ(e["create_system"], 3);
      EXPECT_EQ(attr >> 16, st.st_mode);
      EXPECT_EQ((attr & 0x01) != 0, (st.st_mode & S_IWUSR) == 0);
      // The extra field starts, in hexadecimal, with the extended timestamp tag 0x5455 in
      // little-endian order, a length of 5 and flag 1 for a modification time alone. The four time
      // bytes after it are not compared here.
      EXPECT_EQ(e["extra"].get<std::string>().substr(0, 10), "5554050001");
    } else if (name == "_snapshot/file-index.jsonl") {
      // The index is streamed from a file in the working folder and carries that file's type and
      // mode. The warnings and the manifest are written from memory, so they have no attributes
      // and no extra field.
      EXPECT_EQ(attr >> 16, S_IFREG | 0600u);
    } else {
      EXPECT_EQ(attr, 0u);
      EXPECT_EQ(e["extra"], "");
    }
  }

  std::string err;
  auto entries = LibzipRead(archive, &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(entryData(entries, "appvar/conf/app.ini"), "key=value\n");
  // The header string is 16 bytes long with a closing NUL; the first 15 are its readable part.
  EXPECT_EQ(entryData(entries, "appvar/db/app.db").substr(0, 15), "SQLite format 3");
  EXPECT_EQ(entryData(entries, "_snapshot/warnings.json"), "[\"skipped symbolic link: link\"]");

  // Index: plain files first, then databases, no directories.
  std::string index = entryData(entries, "_snapshot/file-index.jsonl");
  std::vector<std::string> lines;
  for (size_t at = 0; at < index.size();) {
    size_t nl = index.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    lines.push_back(index.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), p.Files.size() + p.SQLite.size());
  // The whole line is compared, which pins the order of the members as well as their values. Size
  // and time are those found by the probe, not those of a later look at the file.
  EXPECT_EQ(lines[0], "{\"path\":\"" + p.Files[0].Relative + "\",\"type\":\"file\",\"size\":" +
                          std::to_string(p.Files[0].Info.Size) + ",\"modified\":\"" + p.Files[0].Info.ModTime.Format() +
                          "\"}");
  EXPECT_NE(lines.back().find("\"path\":\"db/cache.zip\",\"type\":\"sqlite\""), std::string::npos) << lines.back();

  // Parsing with exceptions turned off gives a discarded value for malformed text, so the next
  // line reports a test failure instead of an exception.
  auto inner = nlohmann::ordered_json::parse(entryData(entries, "_snapshot/manifest.json"), nullptr, false);
  ASSERT_FALSE(inner.is_discarded());
  // This manifest lies inside the archive it describes, so the digest and sizes cannot be known
  // when it is written. They hold placeholders, and only the outer manifest built below has the
  // real values.
  EXPECT_EQ(inner["archive_sha256"], "calculated_after_close");
  EXPECT_EQ(inner["archive_size"], 0);
  EXPECT_EQ(inner["zip_bytes"], 0);
  EXPECT_EQ(inner["finished_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(inner.contains("storage_path"));
  EXPECT_EQ(inner["scheduled_at"], "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(inner["captured_at"], "2023-11-14T22:13:22.00000012Z");
  EXPECT_EQ(inner["scope"], nlohmann::ordered_json::parse(R"({"mode":"FULL","revision":1})"));

  // The whole way: commit, manifest beside it, both verifications, the
  // listing and an export that reproduces the data.
  auto digest = store.Digest(archive);
  ASSERT_TRUE(digest);
  // The digest was taken at the partial path. The verifications after the commit compare against
  // it, so they would also notice if committing changed the bytes.
  auto committed = store.CommitArchive(archive, "20231114T221322Z", "deploy-1", "01234567");
  ASSERT_TRUE(committed) << ErrText(committed);
  manifest outer = sampleManifest();
  outer.StoragePath = committed->Folder;
  outer.ArchiveSize = outer.ZipBytes = digest->Size;
  outer.ArchiveSHA256 = digest->SHA256;
  auto text = encodeManifest(outer, true);
  ASSERT_TRUE(text);
  ASSERT_EQ(ErrText(store.WriteManifest(committed->Folder, committed->Archive, *text)), "");
  EXPECT_EQ(ErrText(store.QuickVerify(committed->Folder, digest->Size, digest->SHA256)), "");
  EXPECT_EQ(ErrText(store.FullVerify(committed->Folder, digest->Size, digest->SHA256)), "");
  auto listed = store.FileIndex(committed->Folder, 0);
  ASSERT_TRUE(listed) << ErrText(listed);
  ASSERT_EQ(listed->size(), lines.size());
  EXPECT_EQ((*listed)[0].Modified, p.Files[0].Info.ModTime);
  auto exported = store.ExportData(committed->Folder, "export-1");
  ASSERT_TRUE(exported) << ErrText(exported);
  // The export has no link, since the archive skipped it; left in the source, it would show up as
  // a difference.
  ASSERT_EQ(::unlink((data + "/link").c_str()), 0);
  // Databases are consistent copies, equal in content rather than in bytes.
  std::string out = store.base() + "/" + *exported;
  // The recursive comparison also reports names found on one side only, so it covers the empty
  // directory. The two databases are excluded by file name and compared by their rows instead.
  auto diff = RunCommand("diff -r -x app.db -x cache.zip " + Quote(data) + " " + Quote(out));
  EXPECT_EQ(diff.status, 0) << diff.output;
  for (const char* db : {"db/app.db", "db/cache.zip"}) {
    auto rows = RunCommand("sqlite3 " + Quote(out + "/" + db) + " 'SELECT x FROM t'");
    EXPECT_EQ(rows.output, "row one\nrow two\n") << db;
  }
}

TEST_F(ArchiveTest, NoWarningsIsAnEmptyList) {
  file("a.txt", "a");
  ASSERT_EQ(ErrText(write(plan())), "");
  std::string err;
  auto entries = LibzipRead(archive, &err);
  ASSERT_EQ(err, "");
  // An empty list must still be a JSON array, not null or an empty entry.
  EXPECT_EQ(entryData(entries, "_snapshot/warnings.json"), "[]");
}

// Only the last extension counts, whatever its case: "a/b.tar.gz" is stored for its ".gz", while
// "a.mp4.txt" is deflated. A dot in a folder name, as in "dir.gz/file", does not count, and a bare
// ".zip" does. "archive.tgz" and "dump.7z" are deflated because the list of stored extensions does
// not include them.
TEST(ArchiveNames, CompressionMethodByExtension) {
  struct Case {
    std::string path;
    uint16_t method;
  } cases[] = {
      {"photo.JPG", 0},  {"a/b.tar.gz", 0}, {"clip.MP4", 0},   {".zip", 0},          {"x.jpeg", 0},
      {"y.webp", 0},     {"z.ZST", 0},      {"s.bz2", 0},      {"Report.PDF", 8},    {"archive.tgz", 8},
      {"dump.7z", 8},    {"notes", 8},      {"dir.gz/file", 8}, {"a.mp4.txt", 8},     {"a.", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(compressionMethod(c.path), c.method) << c.path;
}

// Empty, "." and ".." segments are refused, and so are a leading or trailing slash and an embedded
// NUL. A backslash is accepted as an ordinary character. The NUL case is built with an explicit
// length, as the string would otherwise end at "a".
TEST(ArchiveNames, UnsafeRelativePaths) {
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"a/b", true},   {"a\\b", true},   {"a/./b", false}, {"a//b", false}, {"../a", false},
      {"/a", false},   {"..", false},    {"", false},      {"a/", false},   {"a/../b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeInternalZipName(c.rel), c.ok) << c.rel;
    // zipName has to accept and refuse exactly the same paths as the check above it.
    auto name = zipName(c.rel, false);
    EXPECT_EQ(name.has_value(), c.ok) << c.rel;
    if (!name) {
      EXPECT_EQ(Code(name.error()), "ARCHIVE_PATH_UNSAFE");
      EXPECT_EQ(name.error().Text(), "ARCHIVE_PATH_UNSAFE: unsafe source-relative archive path");
    }
  }
  EXPECT_EQ(*zipName("d", true), "appvar/d/");
}

TEST_F(ArchiveTest, UnsafePlanPathEndsTheWrite) {
  file("a.txt", "a");
  probe::ProbePlan p = plan();
  // Altered after the probe, so the path reaches the writer unchecked: "x/.." cancels out and the
  // second ".." climbs above the root. The write must end there, with the working files still
  // removed.
  p.Files[0].Relative = "x/../../a.txt";
  auto err = write(p);
  EXPECT_EQ(Code(err), "ARCHIVE_PATH_UNSAFE");
  EXPECT_TRUE(workIsClean());
}

// A sink that changes the source once the copy has begun.
class MutatingSink : public ByteSink {
 public:
  explicit MutatingSink(std::function<void()> fn) : fn_(std::move(fn)) {}
  core::Error Write(const char*, size_t) override {
    // The exchange empties fn_ before the call, so the change happens on the first write only. An
    // empty function makes this a sink that just discards its input.
    if (fn_) std::exchange(fn_, nullptr)();
    return {};
  }

 private:
  std::function<void()> fn_;
};

TEST_F(ArchiveTest, CopyStableNoticesChangesDuringTheRead) {
  std::string path = data + "/f";
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"grows",
       [&] {
         // The stream is closed as the lambda returns, so the file has really grown before the
         // copy goes on.
         std::ofstream out(path, std::ios::app);
         out << "more";
       }},
      {"rewritten with a new time",
       [&] {
         // The access time is left alone and the modification time set to a fixed moment in 2001.
         // Size and inode stay the same, so the time alone gives this change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"replaced by a rename",
       [&] {
         // The replacement has the same 70000 bytes as the original, so the size cannot reveal it.
         WriteFile(path + ".new", std::string(70000, 'n'));
         ::rename((path + ".new").c_str(), path.c_str());
       }},
      {"becomes a link",
       [&] {
         ::unlink(path.c_str());
         ::symlink("/etc/hostname", path.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    // 70000 bytes take more than one 64 KiB buffer: the first read brings 65536, the sink then
    // makes its change, and 4464 bytes are still to be read. The change therefore falls in the
    // middle of the copy.
    WriteFile(path, std::string(70000, 'o'));
    MutatingSink sink(c.change);
    auto err = copyStable(core::Background(), path, sink);
    EXPECT_EQ(Code(err), "SOURCE_FILE_CHANGED") << err.Text();
  }

  // Not a regular file at all.
  ASSERT_EQ(::mkfifo((data + "/fifo").c_str(), 0600), 0);
  // Nobody holds the other end of the fifo, so a plain blocking open for reading would hang the
  // test here. copyStable has to return with an error instead.
  MutatingSink sink(nullptr);
  auto err = copyStable(core::Background(), data + "/fifo", sink);
  EXPECT_EQ(err.Text(), "SOURCE_FILE_CHANGED: source is no longer a regular file");
}

TEST_F(ArchiveTest, CopyStableReachesPathsPastThePathLimit) {
  // The relative path fits the limit, the whole path does not.
  const std::string name(200, 'n');
  std::string path = data;
  core::UniqueFd dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  // The tree is built one level at a time from an open directory, because the kernel refuses a
  // single path longer than PATH_MAX.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    // The right side is evaluated first, so the parent's descriptor is still open while the child
    // is opened relative to it.
    dir = core::UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    path += "/" + name;
  }
  const std::string file = std::string(100, 'f') + ".txt";
  core::UniqueFd f(::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(::write(f.get(), "deep", 4), 4);
  path += "/" + file;
  // Twenty levels of 201 bytes make 4020, and the slash with the 104-byte file name adds 105.
  // These 4125 bytes exceed Linux's PATH_MAX of 4096 before the length of data is even added.
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));
  StringSink sink;
  auto err = copyStable(core::Background(), path, sink);
  EXPECT_EQ(ErrText(err), "");
  EXPECT_EQ(sink.bytes, "deep");
}

TEST_F(ArchiveTest, UnreadableSourceIsAReadFailure) {
  // Root reads every file: the service's case is shown by a child process
  // that has given up root.
  const std::string path = data + "/secret";
  WriteFile(path, "secret");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The test's own folders only (the temporary folder and data in it).
  ASSERT_EQ(::chmod(data.substr(0, data.rfind('/')).c_str(), 0755), 0);
  // The child needs search permission on the folders above the file. Without it the open would
  // fail with the same message, but because of the folder and not the file's own mode.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "setuid failed";
    // The groups go first, since a process that has given up root may no longer change them. When
    // the test does not run as root, nothing needs dropping and the file's mode already applies.
    if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      StringSink sink;
      out = copyStable(core::Background(), path, sink).Text();
    }
    // The child reports through the pipe because test results recorded in its own memory never
    // reach the parent. It then leaves with _exit, so that it neither runs the rest of the test
    // nor the exit handlers inherited from the parent.
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(out, "SOURCE_READ_FAILED: open " + path + ": Permission denied");
}

TEST_F(ArchiveTest, ChangeBeforeTheOpenIsArchivedWithTheProbedIndexLine) {
  file("a.txt", "old");
  probe::ProbePlan p = plan();
  // The file grows from 3 to 13 bytes between the probe and the write. copyStable compares only
  // against the state at its own open, so this is no error: the entry has the new content while
  // the index line keeps the probed size of 3.
  WriteFile(data + "/a.txt", "newer content");
  ASSERT_EQ(ErrText(write(p)), "");
  std::string err;
  auto entries = LibzipRead(archive, &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(entryData(entries, "appvar/a.txt"), "newer content");
  EXPECT_NE(entryData(entries, "_snapshot/file-index.jsonl").find("\"size\":3,"), std::string::npos);
}

TEST_F(ArchiveTest, CancellationDuringCopies) {
  file("a.txt", "a");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto err = write(plan(), ctx);
  EXPECT_TRUE(err == core::ErrCanceled) << "the context's own error, unwrapped: " << err.Text();
  EXPECT_EQ(Code(err), "BACKUP_CANCELLED");
  EXPECT_TRUE(workIsClean());

  // With the plain file gone, the database is the first thing to meet the cancelled context. There
  // the failure is reported under the snapshot's own code instead of as the bare context error.
  ASSERT_EQ(::unlink((data + "/a.txt").c_str()), 0);
  makeDatabase(data + "/app.db");
  err = write(plan(), ctx);
  EXPECT_EQ(Code(err), "SQLITE_SNAPSHOT_FAILED") << err.Text();
  EXPECT_TRUE(workIsClean());
}

// Large files deflated on several threads come back whole from every
// reader, in the very bytes one thread writes.
TEST_F(ArchiveTest, LargeFilesOnSeveralThreadsReadBackByEveryReader) {
  const std::string log = logText(40u << 20, 1);
  // Text, then random bytes, then text again: 15 MiB in one entry that passes from compressible to
  // incompressible data and back.
  const std::string mixed = logText(3u << 20, 2) + RandomBytes(6u << 20, 3) + logText(6u << 20, 4);
  file("logs/app.log", log);
  file("blobs/mixed.bin", mixed);
  file("small.txt", "small");
  probe::ProbePlan p = plan();
  deflateThreads = 3;
  ASSERT_EQ(ErrText(write(p)), "");
  // Both bytes and path are saved now, because the next write() points archive at the
  // single-threaded result.
  const std::string threaded = ReadFile(archive);
  const std::string threadedArchive = archive;
  deflateThreads = 1;
  ASSERT_EQ(ErrText(write(p)), "");
  // Up to the index's local header (30 bytes before its name), which
  // carries the time its working file was written.
  size_t index = threaded.find("_snapshot/file-index.jsonl");
  // The first occurrence of the name is the one in the local header; the central directory repeats
  // it only at the end of the archive.
  ASSERT_NE(index, std::string::npos);
  index -= 30;
  // Compared inside EXPECT_TRUE so that a mismatch does not print many megabytes. The same holds
  // for the large entries below.
  EXPECT_TRUE(threaded.compare(0, index, ReadFile(archive), 0, index) == 0);

  auto unzip = RunCommand("unzip -tq " + Quote(threadedArchive));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  auto py = PythonZipInfo(threadedArchive);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null()) << py.dump();
  std::string err;
  auto entries = LibzipRead(threadedArchive, &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(entryData(entries, "appvar/logs/app.log") == log);
  EXPECT_TRUE(entryData(entries, "appvar/blobs/mixed.bin") == mixed);
  EXPECT_EQ(entryData(entries, "appvar/small.txt"), "small");
  for (const auto& e : py["entries"]) {
    if (e["name"] == "appvar/blobs/mixed.bin") {
      // The random stretch is stored, the text around it deflated.
      EXPECT_EQ(e["compress_type"], kMethodDeflate);
      // The bound is 9 MiB. The 6 MiB of random bytes stay about that size and the 9 MiB of text
      // shrink to about a fifth, 1.8 MiB, so roughly 7.8 MiB are expected. Storing the text as
      // well would give 15.
      EXPECT_LT(e["compress_size"].get<uint64_t>(), (6u << 20) + (3u << 20));
    }
  }
}

// A cancel or a time-out in the middle of a large entry ends the write with
// the context's own error, and no deflate thread is left when it returns.
TEST_F(ArchiveTest, CancelOrTimeOutMidEntryEndsTheDeflateThreads) {
  file("logs/app.log", logText(64u << 20, 5));
  probe::ProbePlan p = plan();
  deflateThreads = 3;
  // The baseline is taken before the watcher exists, so before + 1 is the watcher alone and
  // anything above it means that deflating has begun.
  const size_t before = ziptest::ThreadCount();
  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::atomic<bool> done{false};
    // The deflate threads start with the entry's first blocks.
    std::thread watcher([&, cancel = cancel] {
      while (!done && ziptest::ThreadCount() <= before + 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // After cancelling, the watcher stays alive until done is set. That makes the count taken
      // after write() exact: it includes the watcher for certain, and any further thread is one
      // left behind.
      cancel();
      while (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    core::Error err = write(p, ctx);
    // Counted before done is set, since the watcher may end at any moment after that.
    const size_t after = ziptest::ThreadCount();
    done = true;
    watcher.join();
    EXPECT_TRUE(err == core::ErrCanceled) << err.Text();
    EXPECT_EQ(after, before + 1) << "the watcher alone";
    EXPECT_TRUE(workIsClean());
  }
  {
    // The limit has to be long enough for the deflate threads to start and short enough to expire
    // before 64 MiB are done; the check on most below confirms the first half.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(200));
    // Deadlines start the process's one timer thread.
    const size_t timed = ziptest::ThreadCount();
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
      while (!done) {
        // Only the watcher writes most, so the separate load and store cannot lose an update. The
        // test reads it after the join.
        most = std::max(most.load(), ziptest::ThreadCount());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    core::Error err = write(p, ctx);
    const size_t after = ziptest::ThreadCount();
    done = true;
    watcher.join();
    EXPECT_EQ(after, timed + 1) << "the watcher alone";
    EXPECT_GT(most, timed + 1) << "the deflate threads ran before the time was up";
    cancel();
    EXPECT_TRUE(err == core::ErrDeadlineExceeded) << err.Text();
    EXPECT_EQ(Code(err), "BACKUP_TIMED_OUT");
    EXPECT_TRUE(workIsClean());
  }
}

TEST_F(ArchiveTest, FailedDatabaseCopyLeavesNoWorkingFiles) {
  makeDatabase(data + "/app.db");
  probe::ProbePlan p = plan();
  ASSERT_EQ(p.SQLite.size(), 1u);
  // The file keeps a valid 16-byte header, with its NUL kept by the explicit length, but the rest
  // is filler. The plan still lists it as a database, so the failure comes while it is being
  // copied.
  WriteFile(data + "/app.db", std::string("SQLite format 3\0", 16) + std::string(4000, 'x'));
  auto err = write(p);
  EXPECT_EQ(Code(err), "SQLITE_SNAPSHOT_FAILED") << err.Text();
  EXPECT_TRUE(workIsClean());
}

TEST_F(ArchiveTest, ArchiveThatAlreadyExistsIsNotOverwritten) {
  file("a.txt", "a");
  auto partial = store.CreatePartial("backup-x");
  ASSERT_TRUE(partial);
  WriteFile(partial->Archive, "earlier attempt");
  // Called directly because write() would create a new partial folder, where no earlier archive
  // stands in the way.
  auto err = writeArchive(core::Background(), store, partial->Folder, partial->Archive, work, plan(), sampleManifest());
  EXPECT_EQ(Code(err), "STORAGE_WRITE_FAILED");
  EXPECT_EQ(ReadFile(partial->Archive), "earlier attempt");
}

TEST(ArchiveManifest, BothFormsAndEscapes) {
  manifest m = sampleManifest();
  m.StoragePath = "deploy-1/20231114T221322Z";
  m.ArchiveSize = m.ZipBytes = 1234;
  m.ArchiveSHA256 = std::string(64, 'a');
  auto compact = encodeManifest(m, false);
  auto indented = encodeManifest(m, true);
  ASSERT_TRUE(compact && indented);
  EXPECT_EQ(compact->find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(indented->rfind("{\n  \"format_version\": \"1\",\n  \"product_version\": \"0.1.0\",", 0), 0u) << *indented;
  EXPECT_NE(indented->back(), '\n');
  // U+2028 is written as an escape, whereas the invalid byte becomes U+FFFD in plain UTF-8, the
  // bytes ef bf bd.
  EXPECT_NE(compact->find("\"application_name\":\"Notes \\u003c\\u0026\\u003e \\u2028 \xef\xbf\xbd\""),
            std::string::npos)
      << *compact;
  EXPECT_NE(indented->find("\n    \"mode\": \"FULL\",\n    \"revision\": 1\n  }\n}"), std::string::npos) << *indented;

  // The ordered type keeps the members as they stand in the text; the default one would sort them
  // and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(*compact);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "format_version", "product_version", "status", "tenant_uid", "oidc_subject", "user_role", "appid",
      "application_name", "application_version", "deploy_id", "multi_instance", "shared_instance_warning", "job_id",
      "trigger_type", "scheduled_at", "started_at", "captured_at", "finished_at", "source_provider",
      "source_provider_version", "source_readonly_mode", "storage_path", "archive_name", "archive_size",
      "archive_sha256", "file_count", "directory_count", "sqlite_count", "skipped_count", "warning_count",
      "original_bytes", "zip_bytes", "consistency", "scope"};
  EXPECT_EQ(keys, want);
  m.StoragePath.clear();
  EXPECT_EQ(encodeManifest(m, false)->find("storage_path"), std::string::npos);
}

TEST(ArchiveSourceBytes, FilesAndDatabasesOnly) {
  probe::ProbePlan p;
  p.Directories.resize(1);
  p.Directories[0].Info.Size = 4096;
  p.Files.resize(2);
  p.Files[0].Info.Size = 10;
  p.Files[1].Info.Size = 20;
  p.SQLite.resize(1);
  p.SQLite[0].Info.Size = 8192;
  // 10 + 20 + 8192 = 8222; the 4096 of the directory are left out.
  EXPECT_EQ(archiveSourceBytes(p), 8222);
}

}  // namespace
}  // namespace backup
