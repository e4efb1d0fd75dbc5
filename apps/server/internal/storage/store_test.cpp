/*
 * Exercises the tenant snapshot store on real files in throwaway folders, comparing modes,
 * contents and exact error texts, so rewording a message in the store breaks tests here. A fixture
 * makes a document root, keeps the store opened on it unbound, and derives a tenant-bound store
 * from it. Archives then go from a partial file through sync, digest and commit to a manifest
 * beside them, while other tests put links, leftovers and bad paths in the way. The last tests
 * build very deep folder chains and limit the process's file handles, to see how usage figures and
 * removal cope.
 */
#include "storage/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "backup/zip_readers_test.h"
#include "core/encoding.h"
#include "core/log.h"
#include "storage/dirs.h"
#include "testutil/testutil.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using backup::ziptest::ErrText;
using backup::ziptest::Quote;
using backup::ziptest::ReadFile;
using backup::ziptest::RunCommand;
using backup::ziptest::TempDir;
using backup::ziptest::WriteFile;

// Uses lstat, so a link reports itself and not its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits: a folder with st_mode 040700 gives 0700. A
// missing path gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling link counts as existing, because lstat does not follow it. A failure of lstat for
// another reason also reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}


// GoogleTest builds a new fixture for each test, so the tests share no folders. A failed assertion
// in SetUp keeps the test body from running against a half-made store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = tmp / "docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    auto s = Store::New(docs);
    ASSERT_TRUE(s) << s.error().Text();
    // Binding a tenant returns another store and leaves this one unbound, which the tests of the
    // unbound state rely on.
    unbound = *s;
    auto b = unbound.ForTenant("tenant-1");
    ASSERT_TRUE(b) << b.error().Text();
    store = *b;
    // Must match, letter for letter, the folder name the store creates under the document root;
    // the deep-tree tests repeat it. The tenant id is no part of the path.
    base = docs + "/ZuzoAppBakcup";
  }

  // A partial archive with the given content, ready to commit.
  std::string partialArchive(const std::string& job, const std::string& content) {
    // EXPECT is used because ASSERT can only return from a void function, and this helper has to
    // return the path.
    auto p = store.CreatePartial(job);
    EXPECT_TRUE(p) << ErrText(p);
    auto fd = store.CreateArchive(p->Archive);
    EXPECT_TRUE(fd) << ErrText(fd);
    // write returns a signed count, hence the cast; a short write fails the check just as an error
    // of -1 does.
    EXPECT_EQ(::write(fd->get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return p->Archive;
  }

  // Declared first, so it is constructed before the stores and destroyed after them.
  TempDir tmp;
  std::string docs, base;
  Store unbound, store;
};

TEST(PathChecks, LexicalRules) {
  // Three rules of different strictness. A segment is one name, so both slash and backslash rule
  // it out, while a relative path may hold either. A zip path also accepts "." and a single
  // trailing slash, since archives name folders as "a/"; "a//" still fails. Dots matter only as a
  // whole element: "..a" passes, "a/.." does not. The NUL case gives its length, as the literal
  // alone would end at "a".
  struct Case {
    std::string text;
    bool segment, relative, zip;
  } cases[] = {
      {"a", true, true, true},
      {"a/b", false, true, true},
      {"", false, false, false},
      {".", false, false, true},
      {"..", false, false, false},
      {"../a", false, false, false},
      {"a/../b", false, false, false},
      {"a/..", false, false, false},
      {"./a", false, false, false},
      {"a/./b", false, false, false},
      {"a//b", false, false, false},
      {"a/", false, false, true},
      {"a//", false, false, false},
      {"/a", false, false, false},
      {"/", false, false, false},
      {"a\\b", false, true, true},
      {std::string("a\0b", 3), false, false, false},
      {"..a", true, true, true},
      {"a..", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(safeSegment(c.text).ok(), c.segment);
    if (!c.segment) {
      EXPECT_EQ(safeSegment(c.text).Text(), "unsafe storage path segment");
    }
    EXPECT_EQ(safeRelative(c.text), c.relative);
    EXPECT_EQ(safeZipPath(c.text), c.zip);
  }
}

TEST(PathChecks, CleanAndRelative) {
  // Cleaning works on the text alone. In "a/../.." the first ".." cancels "a" and the second has
  // nothing left to cancel, so ".." remains; in "/../a" the parent of the root is the root, giving
  // "/a".
  struct Case {
    std::string in, clean;
  } cleans[] = {{"", "."}, {"a/./b/", "a/b"}, {"/../a", "/a"}, {"a/../..", ".."}, {"//x//y/", "/x/y"}};
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;

  // ok is false where no answer exists: an absolute base and a relative target have no common
  // start. The target is cleaned first, so "/a/b/../../x" becomes "/x", which is two levels up
  // from "/a/b" and then down: "../../x".
  struct Rel {
    std::string base, target, rel;
    bool ok;
  } rels[] = {
      {"/a/b", "/a/b", ".", true},     {"/a/b", "/a/b/c/d", "c/d", true}, {"/a/b", "/a", "..", true},
      {"/a/b", "/a/c", "../c", true},  {"/a", "b", "", false},            {"/a/b", "/a/b/../../x", "../../x", true},
  };
  for (const auto& r : rels) {
    auto got = relativePath(r.base, r.target);
    EXPECT_EQ(got.has_value(), r.ok) << r.target;
    if (got && r.ok) {
      EXPECT_EQ(*got, r.rel) << r.target;
    }
  }

  EXPECT_TRUE(ensureChild("/x/dest", "/x/dest/a/b").ok());
  // The first case begins with the text of the root, so a plain prefix comparison would let it
  // through; once cleaned it is "/x/other", outside.
  for (const char* bad : {"/x/dest/../other", "/x", "/elsewhere", "relative"}) {
    EXPECT_EQ(ensureChild("/x/dest", bad).Text(), "archive path escapes export root") << bad;
  }
}

TEST_F(StoreTest, NewRefusesWhatIsNotARealFolder) {
  // The link leads to a perfectly good folder, so its refusal below can only be about the link
  // itself.
  ASSERT_EQ(::symlink(docs.c_str(), (tmp / "link").c_str()), 0);
  WriteFile(tmp / "file", "x");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  \t", "document root is required"},
      {tmp / "missing", "private document root is unavailable"},
      {tmp / "link", "private document root is not a safe directory"},
      {tmp / "file", "private document root is not a safe directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Store::New(c.path)), c.error) << c.path;

  // Links in the parents are resolved once; the store keeps the real path.
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "parent-link").c_str()), 0);
  auto s = Store::New(tmp / "parent-link/docs/.");
  ASSERT_TRUE(s) << ErrText(s);
  EXPECT_EQ(s->root(), fs::canonical(docs).string());
  // New sets the root alone; the base stays empty until a tenant is bound.
  EXPECT_EQ(s->base(), "");
}

TEST_F(StoreTest, ForTenantValidatesAndCreatesTheStorageFolder) {
  EXPECT_EQ(modeOf(base), 0700u);
  // The id never appears in the folder's path, yet it must still pass as a single segment, and
  // blanks count as empty.
  for (const char* id : {"..", "a/b", "", "  ", "a\\b"}) {
    EXPECT_EQ(ErrText(unbound.ForTenant(id)), "tenant UID is not a safe storage segment") << id;
  }
  EXPECT_EQ(ErrText(Store().ForTenant("t")), "document root is not configured");

  // The folder swapped for a link.
  TempDir other;
  // rmdir succeeds only on an empty folder, so this also shows that binding a tenant leaves
  // nothing inside.
  ASSERT_EQ(::rmdir(base.c_str()), 0);
  ASSERT_EQ(::symlink(other.path().c_str(), base.c_str()), 0);
  EXPECT_EQ(ErrText(unbound.ForTenant("tenant-1")),
            "create backup storage root: storage directory is not a safe directory");

  // The documents folder itself swapped for a link.
  ASSERT_EQ(::unlink(base.c_str()), 0);
  ASSERT_EQ(::rename(docs.c_str(), (tmp / "docs-old").c_str()), 0);
  ASSERT_EQ(::symlink(other.path().c_str(), docs.c_str()), 0);
  // The unbound store was made while the root was still a real folder, so this error proves that
  // ForTenant checks the root again and does not rely on the check in New.
  EXPECT_EQ(ErrText(unbound.ForTenant("tenant-1")), "private document root is not a safe directory");
}

TEST_F(StoreTest, UnboundStoreRefusesEveryOperation) {
  const std::string want = "tenant storage is not bound";
  EXPECT_EQ(ErrText(unbound.CreatePartial("job")), want);
  EXPECT_EQ(ErrText(unbound.CreateArchive(base + "/x")), want);
  EXPECT_EQ(ErrText(unbound.DiscardArchive(base + "/x")), want);
  EXPECT_EQ(ErrText(unbound.Digest(base + "/x")), want);
  EXPECT_EQ(ErrText(unbound.RemoveDirectory("x")), want);
  EXPECT_EQ(ErrText(unbound.QuickVerify("d/s", 0, "")), want);
  EXPECT_EQ(ErrText(unbound.FileIndex("d/s", 1)), want);
  EXPECT_EQ(ErrText(unbound.ExportData("d/s", "e")), want);
  EXPECT_EQ(ErrText(unbound.Usage()), want);
  // This method answers with a status word and has no error to return, so an unbound store reports
  // the folder as inaccessible.
  EXPECT_EQ(unbound.LocationStatus("d/s"), "INACCESSIBLE");
}

TEST_F(StoreTest, ResolveRefusesUnsafeRelativePaths) {
  // "." is refused too, so resolve cannot be used to name the storage folder itself.
  for (const char* p : {"..", "a/../b", "./a", "a/", "/a", "", "."}) {
    EXPECT_EQ(ErrText(store.resolve(p)), "unsafe storage relative path") << p;
  }
  // ErrText gives an empty string for success, so this line checks that there is a value before
  // the next one dereferences it.
  EXPECT_EQ(ErrText(store.resolve("a/b")), "");
  EXPECT_EQ(*store.resolve("a/b"), base + "/a/b");
  // Despite the wording of the error, the boundary is the tenant's storage folder: the document
  // root itself is refused, and so is base + "/../x", which lies inside that root. The storage
  // folder counts as within.
  EXPECT_EQ(ErrText(store.ensureWithin(docs)), "storage path escapes document root");
  EXPECT_EQ(ErrText(store.ensureWithin(base + "/../x")), "storage path escapes document root");
  EXPECT_EQ(ErrText(store.ensureWithin("relative")), "storage path escapes document root");
  EXPECT_EQ(ErrText(store.ensureWithin(base)), "");
}

// The umask is fixed because modes are compared below; 022 takes nothing away from 0700 or 0600.
TEST_F(StoreTest, ArchiveLifecycle) {
  ::umask(022);
  std::string content(100000, 'z');
  std::string archive = partialArchive("backup-1", content);
  EXPECT_EQ(archive, base + "/_partial/backup-1/snapshot.zip");
  EXPECT_EQ(modeOf(base + "/_partial"), 0700u);
  EXPECT_EQ(modeOf(base + "/_partial/backup-1"), 0700u);
  EXPECT_EQ(modeOf(archive), 0600u);
  EXPECT_TRUE(store.CreateArchive(archive).error().Text().find("File exists") != std::string::npos)
      << "creation is exclusive";
  EXPECT_EQ(ErrText(store.SyncArchive(archive)), "");

  // Size and hash are compared with what the system's own tools say about the same file, so an
  // error in the digest code cannot confirm itself. The added newline matches the one the commands
  // print.
  auto d = store.Digest(archive);
  ASSERT_TRUE(d) << ErrText(d);
  auto sum = RunCommand("sha256sum " + Quote(archive) + " | cut -d' ' -f1");
  auto size = RunCommand("stat -c %s " + Quote(archive));
  EXPECT_EQ(d->SHA256 + "\n", sum.output);
  EXPECT_EQ(std::to_string(d->Size) + "\n", size.output);

  // The stamp is passed before the deploy name, but the folder is built as deploy/stamp. The last
  // argument is a suffix used only when that folder is already taken, so it does not show up here.
  auto c = store.CommitArchive(archive, "20240102T030405Z", "deploy-1", "abcdef12");
  ASSERT_TRUE(c) << ErrText(c);
  EXPECT_EQ(c->Folder, "deploy-1/20240102T030405Z");
  EXPECT_EQ(c->Archive, base + "/deploy-1/20240102T030405Z/snapshot.zip");
  EXPECT_EQ(ReadFile(c->Archive), content);
  EXPECT_FALSE(exists(archive));
  EXPECT_EQ(modeOf(base + "/deploy-1"), 0700u);
  EXPECT_EQ(modeOf(base + "/deploy-1/20240102T030405Z"), 0700u);
  EXPECT_EQ(store.LocationStatus(c->Folder), "AVAILABLE");

  // The same stamp again lands beside it; a third time fails and leaves
  // both archives and the partial one as they were.
  std::string second = partialArchive("backup-2", "second");
  auto c2 = store.CommitArchive(second, "20240102T030405Z", "deploy-1", "abcdef12");
  ASSERT_TRUE(c2) << ErrText(c2);
  EXPECT_EQ(c2->Folder, "deploy-1/20240102T030405Z-abcdef12");
  std::string third = partialArchive("backup-3", "third");
  auto c3 = store.CommitArchive(third, "20240102T030405Z", "deploy-1", "abcdef12");
  ASSERT_FALSE(c3);
  // rfind with position 0 tests for a prefix; what follows it depends on the system's error.
  EXPECT_EQ(c3.error().Text().rfind("commit archive: ", 0), 0u) << c3.error().Text();
  EXPECT_EQ(ReadFile(c->Archive), content);
  EXPECT_EQ(ReadFile(c2->Archive), "second");
  EXPECT_EQ(ReadFile(third), "third");

  EXPECT_EQ(ErrText(store.DiscardArchive(third)), "");
  EXPECT_FALSE(exists(third));
  EXPECT_EQ(ErrText(store.DiscardArchive(third)), "") << "already gone";
  // Here the job folder is absent as well as the file, and discarding still succeeds, so clean-up
  // can be repeated freely.
  EXPECT_EQ(ErrText(store.DiscardArchive(base + "/_partial/never/snapshot.zip")), "");

  EXPECT_EQ(ErrText(store.RemoveDirectory("_partial/backup-1")), "");
  EXPECT_FALSE(exists(base + "/_partial/backup-1"));
  EXPECT_EQ(ErrText(store.RemoveDirectory("_partial/backup-1")), "") << "missing is fine";
}

TEST_F(StoreTest, CommitRefusesUnsafeSegmentsAndAMissingPartial) {
  std::string archive = partialArchive("backup-1", "x");
  EXPECT_EQ(ErrText(store.CommitArchive(archive, "..", "d", "s")), "unsafe storage path segment");
  EXPECT_EQ(ErrText(store.CommitArchive(archive, "t", "a/b", "s")), "unsafe storage path segment");
  // An empty suffix is refused although "d/t" is free and no suffix would be needed: the segments
  // are checked before the destination is tried.
  EXPECT_EQ(ErrText(store.CommitArchive(archive, "t", "d", "")), "unsafe storage path segment");
  EXPECT_EQ(ErrText(store.CommitArchive(docs + "/x", "t", "d", "s")), "storage path escapes document root");
  auto missing = store.CommitArchive(base + "/_partial/none/snapshot.zip", "t", "d", "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("commit archive: ", 0), 0u) << missing.error().Text();
  EXPECT_FALSE(exists(base + "/d/t")) << "the folder made for a failed commit is removed again";
}

TEST_F(StoreTest, ManifestIsReplacedWholeAndALeftoverBlocksIt) {
  std::string archive = partialArchive("backup-1", "x");
  auto c = store.CommitArchive(archive, "s", "d", "x");
  ASSERT_TRUE(c) << ErrText(c);
  std::string dir = base + "/d/s";
  EXPECT_EQ(ErrText(store.WriteManifest(c->Folder, c->Archive, "{\n  \"a\": 1\n}")), "");
  EXPECT_EQ(ReadFile(dir + "/manifest.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(modeOf(dir + "/manifest.json"), 0600u);
  // The new text is 3 bytes and the old one 12, so writing over the file without truncating it
  // would leave a tail that the next line would catch.
  EXPECT_EQ(ErrText(store.WriteManifest(c->Folder, c->Archive, "new")), "");
  EXPECT_EQ(ReadFile(dir + "/manifest.json"), "new");
  EXPECT_FALSE(exists(dir + "/.manifest.json.tmp"));

  // The temporary name is created exclusively, so a leftover stops the write before the current
  // manifest is touched. The store leaves the leftover in place, and later writes to this folder
  // fail until it is gone.
  WriteFile(dir + "/.manifest.json.tmp", "leftover");
  auto err = store.WriteManifest(c->Folder, c->Archive, "newer");
  EXPECT_EQ(err.Text().rfind("create manifest: ", 0), 0u) << err.Text();
  EXPECT_EQ(ReadFile(dir + "/manifest.json"), "new");
  EXPECT_EQ(ReadFile(dir + "/.manifest.json.tmp"), "leftover");
}

TEST_F(StoreTest, LinksAtEveryLevelAreRefused) {
  TempDir outside;
  std::string archive = partialArchive("backup-1", "x");
  auto c = store.CommitArchive(archive, "s", "real", "x");
  ASSERT_TRUE(c) << ErrText(c);

  // A deploy folder that is a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/linked").c_str()), 0);
  const std::string link = "storage path contains a symbolic link";
  std::string second = partialArchive("backup-2", "y");
  EXPECT_EQ(ErrText(store.CommitArchive(second, "s", "linked", "x")), link);
  EXPECT_EQ(ErrText(store.WriteManifest("linked/s", second, "m")), link);
  EXPECT_EQ(ErrText(store.RemoveDirectory("linked/s")), link);
  EXPECT_EQ(ErrText(store.Digest(base + "/linked/s/snapshot.zip")), link);
  EXPECT_EQ(ErrText(store.CreateArchive(base + "/linked/snapshot.zip")), link);
  EXPECT_EQ(store.LocationStatus("linked/s"), "INACCESSIBLE");
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing was written through the link";

  // A snapshot folder that is a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/real/t").c_str()), 0);
  EXPECT_EQ(ErrText(store.WriteManifest("real/t", c->Archive, "m")), link);
  // The error has no "read manifest" prefix, so it comes from resolving the paths, before the
  // manifest is looked for or the digest computed. The size and digest passed here therefore play
  // no part.
  EXPECT_EQ(ErrText(store.QuickVerify("real/t", 1, "")), link);
  // The wording differs from the earlier removal: there a link lay on the way to the target, here
  // the target is the link.
  EXPECT_EQ(ErrText(store.RemoveDirectory("real/t")), "storage target is a symbolic link");
  EXPECT_TRUE(exists(outside.path())) << "the link's target is untouched";
  EXPECT_EQ(store.LocationStatus("real/t"), "INACCESSIBLE");

  // A partial folder that is a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/_partial/job-link").c_str()), 0);
  EXPECT_EQ(ErrText(store.CreatePartial("job-link")), "create storage directory: " + link);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(StoreTest, HandlesRefuseALinkSwappedInAfterTheCheck) {
  // The lexical and lstat checks have passed; a folder on the way is then
  // swapped for a link. Opening through handles must still refuse it.
  TempDir outside;
  ASSERT_EQ(ErrText(store.makeDirectories("a/b")), "");
  ASSERT_EQ(::rename((base + "/a").c_str(), (base + "/a-old").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/a").c_str()), 0);
  auto dir = dirs::OpenDir(-1, dirs::Elements(base + "/a/b"), true);
  ASSERT_FALSE(dir);
  // The folder behind the link is empty, so following it would end in a plain "not found" for "b".
  // Asking for ErrSymlink proves that the walk stopped at "a".
  EXPECT_TRUE(core::Is(dir.error(), dirs::ErrSymlink)) << dir.error().Text();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(StoreTest, LocationStatusOfEachKind) {
  ASSERT_EQ(ErrText(store.makeDirectories("d/present")), "");
  WriteFile(base + "/d/file", "x");
  // A well-formed path with nothing there is MISSING. A file where a folder belongs, or a path
  // that fails the lexical rules, is INACCESSIBLE.
  struct Case {
    std::string folder, status;
  } cases[] = {
      {"d/present", "AVAILABLE"}, {"d/gone", "MISSING"}, {"d/file", "INACCESSIBLE"}, {"../d", "INACCESSIBLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(store.LocationStatus(c.folder), c.status) << c.folder;
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

using testutil::HandleLimit;

// A chain of depth folders "d" below dir, made through handles (its whole
// path is far past what a path may be), with the file leaf (content "12345")
// or a link named leaf at the bottom.
void makeChain(const std::string& dir, int depth, const std::string& leaf, bool link) {
  core::UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ASSERT returns from this helper only; the calling test records the failure but goes on.
  ASSERT_TRUE(at.valid());
  // Each level adds the 2 bytes of "/d", so 3000 levels make about 6000 bytes, beyond Linux's
  // limit of 4096 for a path. Working from the handle of the level above keeps each name short.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
    // The child is opened before the assignment lets go of its parent, so about two handles are
    // held at a time. That lets this helper run under a limit of 48 as well.
    at = core::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());
  }
  if (link) {
    ASSERT_EQ(::symlinkat("/", at.get(), leaf.c_str()), 0);
    return;
  }
  core::UniqueFd f(::openat(at.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(::write(f.get(), "12345", 5), 5);
}

TEST(StoreDeepTreeTest, UsageAndRemovalOfADeepChainHoldFewHandles) {
  // In memory where the machine has a tmpfs: removing thousands of folders
  // from a disk that discards freed blocks takes seconds.
  std::string scratch = "/dev/shm";
  if (::access(scratch.c_str(), W_OK) != 0) scratch = fs::temp_directory_path().string();
  std::string tmpl = scratch + "/storage-deep-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so from here on tmpl is the real path.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The destructor also runs when an ASSERT leaves the test early. The error_code overload reports
  // failures without throwing out of a destructor.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{tmpl};
  auto unbound = Store::New(tmpl);
  ASSERT_TRUE(unbound) << ErrText(unbound);
  auto store = unbound->ForTenant("tenant-1");
  ASSERT_TRUE(store) << ErrText(store);
  const std::string base = tmpl + "/ZuzoAppBakcup";
  ASSERT_EQ(::mkdir((base + "/app-1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/app-2").c_str(), 0700), 0);
  makeChain(base + "/app-1", 3000, "snapshot.zip", false);
  {
    // A walk that held a handle per level would run out of them.
    HandleLimit limit(48);
    auto usage = store->Usage();
    ASSERT_TRUE(usage) << ErrText(usage);
    EXPECT_EQ(usage->ArchiveBytes, 5);

    // A link to "/" at the bottom of another chain is left out, not walked.
    makeChain(base + "/app-2", 3000, "x", true);
    usage = store->Usage();
    ASSERT_TRUE(usage) << ErrText(usage);
    EXPECT_EQ(usage->ArchiveBytes, 5);

    EXPECT_EQ(ErrText(store->RemoveDirectory("app-1")), "");
    EXPECT_EQ(ErrText(store->RemoveDirectory("app-2")), "");
  }
  EXPECT_FALSE(exists(base + "/app-1"));
  EXPECT_FALSE(exists(base + "/app-2"));
}

// A walk that runs out of handles has not seen what it could not open: the
// figures fail then, and say why in the log, rather than come out too
// small. Archives 2 and 40 folders deep, with few handles to spare; every
// answer is the whole figure or an error.
TEST(StoreDeepTreeTest, UsageFailsRatherThanLeaveOutWhatItHadNoHandleFor) {
  TempDir tmp;
  auto store = Store::New(tmp.path())->ForTenant("tenant-1");
  ASSERT_TRUE(store) << ErrText(store);
  const std::string base = tmp / "ZuzoAppBakcup";
  ASSERT_EQ(::mkdir((base + "/app-1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/app-2").c_str(), 0700), 0);
  makeChain(base + "/app-1", 2, "snapshot.zip", false);
  makeChain(base + "/app-2", 40, "snapshot.zip", false);
  auto whole = store->Usage();
  ASSERT_TRUE(whole) << ErrText(whole);
  // The reference for the sweep below: two archives of 5 bytes each. Without this baseline, a
  // figure of 10 there would prove nothing.
  ASSERT_EQ(whole->ArchiveBytes, 10);

  // The sanitizers look up a type the first time a call goes through it,
  // with two handles of their own: what the failure does (its error made,
  // told, looked into and dropped) is done here first, while there are
  // handles to spare, and nothing of the test's own is made or dropped
  // while the limit holds.
  {
    core::Result<Usage> seen = core::New("not asked");
    seen = tl::make_unexpected(core::Errno("open", base, EMFILE));
    testutil::CapturedLog warm;
    core::log::Error("warming up", {{"error", seen.error().Text()}});
    ASSERT_EQ(core::ErrnoOf(seen.error()), EMFILE) << ErrText(seen);
  }
  int failed = 0, answered = 0;
  // Starts capturing after the warm-up's own capture has ended, so that the line logged there is
  // not among those counted below.
  testutil::CapturedLog log;
  for (int spare = 0; spare <= 48; ++spare) {
    SCOPED_TRACE(spare);
    // Lives outside the limited block, so the result is examined and dropped once handles are
    // available again. The optional lets it be built in place by emplace.
    std::optional<core::Result<Usage>> usage;
    {
      HandleLimit limit(spare);
      usage.emplace(store->Usage());
    }
    // This tests the Result inside the optional, not whether the optional is filled. A figure of 5
    // would mean that one archive was silently skipped.
    if (*usage) {
      ++answered;
      EXPECT_EQ((*usage)->ArchiveBytes, 10) << "figures too small, and no word of it";
    } else {
      ++failed;
      // The cause must stay readable as an error number through whatever wraps it; ProcessShortage
      // in the verification depends on the same lookup to tell a shortage from a bad archive.
      EXPECT_EQ(core::ErrnoOf(usage->error()), EMFILE) << ErrText(*usage);
    }
  }
  // Both outcomes must occur, or the sweep shows nothing: with no failures the limit never took
  // effect, and with no answers the range of spare handles was too low.
  EXPECT_GT(failed, 0) << "no spare count ran the walk out of handles";
  EXPECT_GT(answered, 0);
  // One log line is expected for each failed call, so both a silent failure and a doubly reported
  // one break the count.
  EXPECT_EQ(log.With({"ERROR storage figures cannot be computed", "Too many open files"}).size(),
            static_cast<size_t>(failed))
      << "every failure is told";
  EXPECT_EQ(log.With({"storage figures leave out"}).size(), 0u) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace storage
