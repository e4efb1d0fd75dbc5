// Verification, the file index, export and usage on real archives, made by
// libzip (an independent writer, so that hostile names can be built too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/zip_readers_test.h"
#include "core/moment.h"
#include "storage/dirs.h"
#include "storage/store.h"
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

struct Item {
  std::string name;
  std::string data;
  uint32_t mode = 0;  // Unix mode for the external attributes, 0 for none
  bool stored = false;
};


void makeZip(const std::string& path, const std::vector<Item>& items) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& it : items) {
    zip_int64_t idx;
    if (!it.name.empty() && it.name.back() == '/') {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    if (it.stored) zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
    if (it.mode) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, it.mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string sqliteDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
               "INSERT INTO t SELECT printf('%.100c', 'v') FROM n; CREATE INDEX i ON t(x);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ReadFile(path);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Permissions bind the calling thread until the end of the scope, root
// too: its effective capabilities are cleared, and set again after.
class PermissionsBind {
 public:
  PermissionsBind() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct none[2] = {saved_[0], saved_[1]};
    none[0].effective = none[1].effective = 0;
    EXPECT_EQ(::syscall(SYS_capset, &header_, none), 0);
  }
  ~PermissionsBind() { (void)::syscall(SYS_capset, &header_, saved_); }
  PermissionsBind(const PermissionsBind&) = delete;
  PermissionsBind& operator=(const PermissionsBind&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// The name a removal gives the folder at path once it has moved it out
// of the snapshot tree: removed-{name}@{device}-{inode}.
std::string movedName(const std::string& path, const std::string& name) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return "removed-" + name + "@" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

class SnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = tmp / "docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    auto u = Store::New(docs);
    ASSERT_TRUE(u) << ErrText(u);
    auto s = u->ForTenant("tenant");
    ASSERT_TRUE(s) << ErrText(s);
    store = *s;
    base = docs + "/ZuzoAppBakcup";
  }

  struct Snapshot {
    std::string folder, archive;
    int64_t size = 0;
    std::string digest;
  };

  // The partial folder of job, holding removed-full, a folder to keep aside
  // whose every kept-* name is taken; returns the partial folder's path.
  std::string withEveryKeptNameTaken(const std::string& job) {
    const std::string full = base + "/_partial/" + job;
    fs::create_directories(full + "/removed-full");
    WriteFile(full + "/removed-full/snapshot.zip", "archive");
    fs::create_directories(full + "/kept-full");
    for (int n = 2; n <= 100; ++n) fs::create_directories(full + "/kept-full-" + std::to_string(n));
    return full;
  }

  // A committed snapshot holding items, with a manifest beside it.
  Snapshot commit(const std::vector<Item>& items, const std::string& stamp = "s1") {
    return commitWith([&](const std::string& archive) { makeZip(archive, items); }, stamp);
  }

  // The same with the archive that write makes: its recorded size and
  // digest are its own, as for an archive written wrong.
  Snapshot commitWith(const std::function<void(const std::string& archive)>& write, const std::string& stamp) {
    Snapshot snap;
    auto p = store.CreatePartial("job-" + stamp);
    EXPECT_TRUE(p) << ErrText(p);
    write(p->Archive);
    auto c = store.CommitArchive(p->Archive, stamp, "deploy", "suffix00");
    EXPECT_TRUE(c) << ErrText(c);
    EXPECT_EQ(ErrText(store.WriteManifest(c->Folder, c->Archive, "{}")), "");
    auto d = store.Digest(c->Archive);
    EXPECT_TRUE(d);
    snap.folder = c->Folder;
    snap.archive = c->Archive;
    snap.size = d->Size;
    snap.digest = d->SHA256;
    return snap;
  }

  std::vector<Item> goodItems() {
    return {
        {"appvar/", "", S_IFDIR | 0755},
        {"appvar/conf/", "", S_IFDIR | 0750},
        {"appvar/conf/app.ini", "k=v\n", S_IFREG | 0644},
        {"appvar/data/app.db", sqliteDatabase(tmp / "good.db"), S_IFREG | 0600},
        {"_snapshot/file-index.jsonl",
         "{\"path\":\"conf/app.ini\",\"type\":\"file\",\"size\":4,\"modified\":\"2024-01-02T03:04:05.5Z\"}\n"
         "{\"path\":\"data/app.db\",\"type\":\"sqlite\",\"size\":8192,\"modified\":\"2024-01-02T03:04:06Z\",\"x\":1}\n",
         S_IFREG | 0600},
        {"_snapshot/warnings.json", "[]"},
        {"_snapshot/manifest.json", "{}"},
    };
  }

  bool partialHasScratch() {
    for (const auto& e : fs::directory_iterator(base + "/_partial")) {
      if (e.path().filename().string().rfind("verify-", 0) == 0) return true;
    }
    return false;
  }

  TempDir tmp;
  std::string docs, base;
  Store store;
};

TEST_F(SnapshotReadTest, VerifyAcceptsAGoodSnapshot) {
  auto snap = commit(goodItems());
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "");
  EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "");
  EXPECT_FALSE(partialHasScratch());
}

TEST_F(SnapshotReadTest, VerifyRefusesChangedOrIncompleteSnapshots) {
  auto snap = commit(goodItems());
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size + 1, snap.digest)), "archive digest mismatch");
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, std::string(64, '0'))), "archive digest mismatch");

  // One byte flipped, same size.
  std::string bytes = ReadFile(snap.archive);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(snap.archive, bytes);
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "archive digest mismatch");
  EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "archive digest mismatch");

  // No manifest beside it: refused before any digest is taken.
  ASSERT_EQ(::unlink((base + "/" + snap.folder + "/manifest.json").c_str()), 0);
  auto err = store.QuickVerify(snap.folder, snap.size, snap.digest);
  EXPECT_EQ(err.Text().rfind("read manifest: ", 0), 0u) << err.Text();
}

TEST_F(SnapshotReadTest, EveryReaderRefusesUnsafeEntryNames) {
  int n = 0;
  for (const char* bad : {"../evil", "/abs", "appvar/../../x", "appvar//x"}) {
    SCOPED_TRACE(bad);
    auto items = goodItems();
    items.insert(items.begin() + 2, Item{bad, "x", S_IFREG | 0600});
    auto snap = commit(items, "u" + std::to_string(n++));
    EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "unsafe archive entry");
    EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "unsafe archive entry");
    EXPECT_EQ(ErrText(store.FileIndex(snap.folder, 10)), "unsafe archive entry");
    EXPECT_EQ(ErrText(store.ExportData(snap.folder, "export-" + std::to_string(n))), "unsafe archive entry");
    EXPECT_FALSE(fs::exists(base + "/_restore_exports/export-" + std::to_string(n)));
  }
  EXPECT_FALSE(partialHasScratch());
}

TEST_F(SnapshotReadTest, SymbolicLinkEntriesAreRefused) {
  auto items = goodItems();
  items.insert(items.begin() + 2, Item{"appvar/link", "/etc/passwd", S_IFLNK | 0777});
  auto snap = commit(items);
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "") << "names alone are fine";
  EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "unsafe archive entry");
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "export-link")), "unsafe archive entry");
  EXPECT_FALSE(fs::exists(base + "/_restore_exports/export-link"));
}

TEST_F(SnapshotReadTest, MissingInternalManifest) {
  auto items = goodItems();
  items.pop_back();
  auto snap = commit(items);
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "internal manifest is missing");
}

TEST_F(SnapshotReadTest, FullVerifyRunsSQLiteQuickCheck) {
  std::string db = sqliteDatabase(tmp / "bad.db");
  // Page 3's fragmented-bytes count: quick_check reports it, SQLite still opens.
  db[4096 * 2 + 7] = static_cast<char>(0xff);
  auto items = goodItems();
  items[3].data = db;
  auto snap = commit(items);
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "");
  auto err = store.FullVerify(snap.folder, snap.size, snap.digest);
  EXPECT_EQ(err.Text().rfind("sqlite quick_check: *** in database main ***", 0), 0u) << err.Text();
  EXPECT_FALSE(partialHasScratch());

  // A file that starts like a database but is none.
  items[3].data = std::string("SQLite format 3\0", 16) + std::string(100, 'x');
  snap = commit(items, "s2");
  err = store.FullVerify(snap.folder, snap.size, snap.digest);
  EXPECT_TRUE(err);
  EXPECT_FALSE(partialHasScratch());
}

TEST_F(SnapshotReadTest, FullVerifyCatchesABadCRC) {
  // Stored data, so the flipped byte is in the entry's content; the digest
  // is taken after the damage, so only the CRC-32 can notice.
  auto items = goodItems();
  items[2].data = std::string(5000, 'a');
  items[2].stored = true;
  auto snap = commit(items);
  std::string bytes = ReadFile(snap.archive);
  size_t at = bytes.find(std::string(5000, 'a'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'b';
  WriteFile(snap.archive, bytes);
  auto d = store.Digest(snap.archive);
  ASSERT_TRUE(d);
  EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, d->Size, d->SHA256)), "");
  auto err = store.FullVerify(snap.folder, d->Size, d->SHA256);
  EXPECT_NE(err.Text().find("CRC"), std::string::npos) << err.Text();
  EXPECT_FALSE(partialHasScratch());
}

TEST_F(SnapshotReadTest, FileIndexReadsLinesUpToTheLimit) {
  auto snap = commit(goodItems());
  auto idx = store.FileIndex(snap.folder, 0);
  ASSERT_TRUE(idx) << ErrText(idx);
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].Path, "conf/app.ini");
  EXPECT_EQ((*idx)[0].Type, "file");
  EXPECT_EQ((*idx)[0].Size, 4);
  EXPECT_EQ((*idx)[0].Modified.Format(), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ((*idx)[1].Type, "sqlite");

  // Many lines: the limit and its bounds.
  std::string lines;
  for (int i = 0; i < 10050; ++i) lines += "{\"path\":\"f" + std::to_string(i) + "\",\"type\":\"file\"}\r\n";
  auto items = goodItems();
  items[4].data = lines;
  auto many = commit(items, "many");
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 10000}, {20000, 10000}, {-1, 10000}, {5, 5}, {10000, 10000}, {1, 1}};
  for (const auto& c : cases) {
    auto got = store.FileIndex(many.folder, c.limit);
    ASSERT_TRUE(got) << ErrText(got);
    EXPECT_EQ(got->size(), c.want) << c.limit;
    EXPECT_EQ(got->back().Path, "f" + std::to_string(c.want - 1));
  }
}

TEST_F(SnapshotReadTest, FileIndexRefusesBadLines) {
  struct Case {
    std::string index, error;
  } cases[] = {
      {"{\"path\":\"\"}\n", "unsafe file index path"},
      {"{\"type\":\"file\"}\n", "unsafe file index path"},
      {"{\"path\":\"../x\"}\n", "unsafe file index path"},
      {"{\"path\":\"a//b\"}\n", "unsafe file index path"},
      {"not json\n", "read file index: "},
      {"{\"path\":\"a\",\"size\":\"big\"}\n", "read file index: "},
      {"{\"path\":\"a\",\"modified\":\"yesterday\"}\n", "read file index: "},
      {"{\"path\":\"a\"}\n" + std::string(1100000, 'x') + "\n", "file index line too long"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto items = goodItems();
    items[4].data = c.index;
    auto snap = commit(items, "bad" + std::to_string(n++));
    auto got = store.FileIndex(snap.folder, 10);
    ASSERT_FALSE(got) << c.index.substr(0, 40);
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
  }

  auto items = goodItems();
  items.erase(items.begin() + 4);
  auto snap = commit(items, "noindex");
  EXPECT_EQ(ErrText(store.FileIndex(snap.folder, 10)), "file index is missing");
}

TEST_F(SnapshotReadTest, ExportReproducesTheDataWithPrivateModes) {
  auto items = goodItems();
  items.push_back({"appvar/empty/", "", S_IFDIR | 0755});
  items.push_back({"appvar/conf/deep/er/x.txt", "deep", S_IFREG | 0644});
  auto snap = commit(items);
  ::umask(022);
  auto out = store.ExportData(snap.folder, "export-snap1");
  ASSERT_TRUE(out) << ErrText(out);
  EXPECT_EQ(*out, "_restore_exports/export-snap1");
  std::string dest = base + "/" + *out;

  TempDir expected;
  ASSERT_EQ(::mkdir((expected / "conf").c_str(), 0700), 0);
  ASSERT_TRUE(fs::create_directories(expected / "conf/deep/er"));
  ASSERT_TRUE(fs::create_directories(expected / "data"));
  ASSERT_TRUE(fs::create_directories(expected / "empty"));
  WriteFile(expected / "conf/app.ini", "k=v\n");
  WriteFile(expected / "conf/deep/er/x.txt", "deep");
  WriteFile(expected / "data/app.db", items[3].data);
  auto diff = RunCommand("diff -r " + Quote(expected.path()) + " " + Quote(dest));
  EXPECT_EQ(diff.status, 0) << diff.output;

  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }

  // The same name again: refused, the first export untouched.
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "export-snap1")), "export destination already exists");
  EXPECT_EQ(ReadFile(dest + "/conf/app.ini"), "k=v\n");
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "../x")), "unsafe storage path segment");
}

TEST_F(SnapshotReadTest, ExportLeavesNothingWhenItFails) {
  TempDir outside;
  auto items = goodItems();
  // The second data file collides with a folder made for the first: it
  // cannot be written.
  items.insert(items.begin() + 3, Item{"appvar/conf", "clash", S_IFREG | 0600});
  auto snap = commit(items);
  auto out = store.ExportData(snap.folder, "export-fail");
  EXPECT_FALSE(out);
  EXPECT_FALSE(fs::exists(base + "/_restore_exports/export-fail"));

  // A destination that is a link is "already there" and never followed.
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/_restore_exports/export-link").c_str()), 0);
  EXPECT_EQ(ErrText(store.ExportData(commit(goodItems(), "s2").folder, "export-link")),
            "export destination already exists");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // So is the exports folder itself.
  ASSERT_EQ(::rename((base + "/_restore_exports").c_str(), (base + "/old-exports").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/_restore_exports").c_str()), 0);
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "export-x")),
            "create storage directory: storage path contains a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(SnapshotReadTest, UsageCountsArchivesPartialsAndTrash) {
  auto u = store.Usage();
  ASSERT_TRUE(u) << ErrText(u);
  EXPECT_EQ(u->ArchiveBytes, 0);
  EXPECT_EQ(u->PartialCount, 0);
  EXPECT_EQ(u->TrashCount, 0);
  EXPECT_GT(u->AvailableBytes, 0);

  auto a = commit(goodItems(), "s1");
  auto b = commit(goodItems(), "s2");
  ASSERT_EQ(ErrText(store.makeDirectories("_partial/running")), "");
  ASSERT_EQ(ErrText(store.makeDirectories("_trash/old")), "");
  WriteFile(base + "/_trash/file", "x");
  WriteFile(base + "/loose-file", "ignored");
  u = store.Usage();
  ASSERT_TRUE(u) << ErrText(u);
  EXPECT_EQ(u->ArchiveBytes, a.size + b.size);
  EXPECT_EQ(u->PartialCount, 3) << "two finished job folders left by commit() and one running";
  EXPECT_EQ(u->TrashCount, 2);
}

// People make links in their documents, the storage folder included.
// Wherever a link is and whatever it points at, the figures neither follow
// it nor fail: they are those of the folder without it (in _partial and
// _trash, which are counted by their entries, it is one entry), and the
// link is told once in the log however often the figures are asked.
TEST_F(SnapshotReadTest, UsageLeavesLinksOutAndNeverFollowsThem) {
  auto snap = commit(goodItems(), "s1");
  ASSERT_EQ(ErrText(store.makeDirectories("_partial/running")), "");
  ASSERT_EQ(ErrText(store.makeDirectories("_trash/old")), "");
  ASSERT_EQ(ErrText(store.makeDirectories("deploy/s1/sub")), "");
  // What a followed link would add: archives in a folder and below it, an
  // archive itself.
  TempDir outside;
  fs::create_directories(outside / "folder/deeper");
  WriteFile(outside / "folder/snapshot.zip", std::string(5000, 'x'));
  WriteFile(outside / "folder/deeper/snapshot.zip", std::string(7000, 'x'));
  WriteFile(outside / "snapshot.zip", std::string(3000, 'y'));
  const std::vector<std::pair<std::string, std::string>> targets{
      {"a folder", outside / "folder"}, {"a file", outside / "snapshot.zip"}, {"nothing", outside / "gone"}};
  auto plain = store.Usage();
  ASSERT_TRUE(plain) << ErrText(plain);
  ASSERT_EQ(plain->ArchiveBytes, snap.size);
  ASSERT_EQ(plain->PartialCount, 2) << "job-s1 (left by commit()) and running";
  ASSERT_EQ(plain->TrashCount, 1);

  struct Case {
    std::string link;  // relative to the storage folder
    int partial, trash;
    bool told;
  } cases[] = {
      {"shortcut", 2, 1, true},                    // beside the deploy folders
      {"_trash", 2, 0, true},                      // in the place of the area's own folder
      {"deploy/latest", 2, 1, true},               // beside the snapshot folders
      {"deploy/s1/link", 2, 1, true},              // in a snapshot folder
      {"deploy/s1/sub/snapshot.zip", 2, 1, true},  // deeper, under an archive's name
      {"_partial/link", 3, 1, false},
      {"_trash/link", 2, 2, false},
  };
  for (const auto& c : cases) {
    const std::string link = base + "/" + c.link;
    const bool taken = fs::is_directory(fs::symlink_status(link));
    if (taken) fs::rename(link, link + ".away");
    testutil::CapturedLog log;
    for (const auto& [what, target] : targets) {
      SCOPED_TRACE(c.link + " to " + what);
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      for (int asked = 0; asked < 2; ++asked) {
        auto u = store.Usage();
        ASSERT_TRUE(u) << ErrText(u);
        EXPECT_EQ(u->ArchiveBytes, snap.size);
        EXPECT_EQ(u->PartialCount, c.partial);
        EXPECT_EQ(u->TrashCount, c.trash);
        EXPECT_GT(u->AvailableBytes, 0);
      }
      ASSERT_EQ(::unlink(link.c_str()), 0);
    }
    EXPECT_EQ(log.With({"WARN storage figures leave out a symbolic link path=" + link + "\n"}).size(),
              c.told ? 1u : 0u)
        << c.link << "\n" << ::testing::PrintToString(log.Lines());
    if (taken) fs::rename(link + ".away", link);
  }
  EXPECT_EQ(ReadFile(outside / "folder/deeper/snapshot.zip"), std::string(7000, 'x')) << "nothing followed";
  auto after = store.Usage();
  ASSERT_TRUE(after) << ErrText(after);
  EXPECT_EQ(after->ArchiveBytes, plain->ArchiveBytes);
  EXPECT_EQ(after->PartialCount, plain->PartialCount);
  EXPECT_EQ(after->TrashCount, plain->TrashCount);
}

// An entry that may not be read is left out of the figures, wherever it
// is: a folder that cannot be opened, one that can be read but not
// searched, the trash. The rest is counted, and the entry is told once in
// the log.
TEST_F(SnapshotReadTest, UsageLeavesOutWhatMayNotBeRead) {
  auto kept = commit(goodItems(), "s1");
  auto locked = commit(goodItems(), "s2");
  ASSERT_EQ(ErrText(store.makeDirectories("_trash/old")), "");
  ASSERT_EQ(ErrText(store.makeDirectories("other/s3")), "");
  WriteFile(base + "/other/s3/snapshot.zip", std::string(3000, 'z'));
  auto whole = store.Usage();
  ASSERT_TRUE(whole) << ErrText(whole);
  ASSERT_EQ(whole->ArchiveBytes, kept.size + locked.size + 3000);
  ASSERT_EQ(whole->TrashCount, 1);
  struct Case {
    std::string folder;  // relative to the storage folder
    mode_t mode;
    int64_t archives;
    int trash;
  } cases[] = {
      {"other", 0, kept.size + locked.size, 1},          // beside the deploy folders
      {"other/s3", 0, kept.size + locked.size, 1},       // a snapshot folder
      {locked.folder, 0400, kept.size + 3000, 1},        // readable, not searchable
      {"deploy", 0, 3000, 1},                            // every snapshot of a deploy id
      {"_trash", 0, kept.size + locked.size + 3000, 0},  // counted by its entries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = base + "/" + c.folder;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    testutil::CapturedLog log;
    for (int asked = 0; asked < 2; ++asked) {
      PermissionsBind bind;
      auto u = store.Usage();
      ASSERT_TRUE(u) << ErrText(u);
      EXPECT_EQ(u->ArchiveBytes, c.archives);
      EXPECT_EQ(u->TrashCount, c.trash);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    EXPECT_EQ(log.With({"WARN storage figures leave out what cannot be read path=" + path + " ", "Permission denied"})
                  .size(),
              1u);
    EXPECT_EQ(log.Lines().size(), 1u) << "told once\n" << ::testing::PrintToString(log.Lines());
  }
  auto after = store.Usage();
  ASSERT_TRUE(after) << ErrText(after);
  EXPECT_EQ(after->ArchiveBytes, whole->ArchiveBytes);
}

// What a kill in the middle of an export would leave is never under the
// export's own name: the files go into a working folder under _partial,
// which takes the final name when every file is in.
TEST_F(SnapshotReadTest, ExportTakesItsNameOnlyWhenEveryFileIsWritten) {
  auto items = goodItems();
  items.push_back({"appvar/conf/more.txt", "more", S_IFREG | 0644});
  auto snap = commit(items);
  const std::string working = base + "/_partial/export-snap1";
  const std::string final = base + "/_restore_exports/export-snap1";
  std::vector<std::vector<std::string>> seen;  // the working folder's files at each file written
  {
    testutil::MomentWatch watch([&](std::string_view name) {
      if (name != "export.file-written") return;
      EXPECT_FALSE(fs::exists(final));
      std::vector<std::string> files;
      for (const auto& e : fs::recursive_directory_iterator(working)) {
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), working).string());
      }
      std::sort(files.begin(), files.end());
      seen.push_back(files);
    });
    auto out = store.ExportData(snap.folder, "export-snap1");
    ASSERT_TRUE(out) << ErrText(out);
    EXPECT_EQ(*out, "_restore_exports/export-snap1");
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"conf/app.ini"}));
  EXPECT_EQ(seen[2].size(), 3u);
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(ReadFile(final + "/conf/more.txt"), "more");
  EXPECT_EQ(ReadFile(final + "/data/app.db"), items[3].data);
  EXPECT_EQ(namesIn(base + "/_partial"), (std::vector<std::string>{"job-s1"}));
}

TEST_F(SnapshotReadTest, ExportReplacesTheWorkingFolderAKilledExportLeft) {
  auto snap = commit(goodItems());
  const std::string working = base + "/_partial/export-snap1";
  fs::create_directories(working + "/conf");
  WriteFile(working + "/conf/app.ini", "k=");  // half written
  WriteFile(working + "/stray.txt", "not in the snapshot");
  auto out = store.ExportData(snap.folder, "export-snap1");
  ASSERT_TRUE(out) << ErrText(out);
  const std::string final = base + "/" + *out;
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(ReadFile(final + "/conf/app.ini"), "k=v\n");
  EXPECT_FALSE(fs::exists(final + "/stray.txt"));

  // Once complete, an export of the name is refused and a working folder
  // beside it stays as it is.
  fs::create_directories(working);
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "export-snap1")), "export destination already exists");
  EXPECT_TRUE(fs::exists(working));
  EXPECT_EQ(ReadFile(final + "/conf/app.ini"), "k=v\n");
  EXPECT_EQ(ErrText(store.ExportData(snap.folder, "snap1")), "export name must begin with \"export-\"");
}

TEST_F(SnapshotReadTest, FailedExportLeavesNoWorkingFolder) {
  auto items = goodItems();
  items.insert(items.begin() + 3, Item{"appvar/conf", "clash", S_IFREG | 0600});
  auto snap = commit(items);
  EXPECT_FALSE(store.ExportData(snap.folder, "export-fail"));
  EXPECT_FALSE(fs::exists(base + "/_partial/export-fail"));
  EXPECT_FALSE(fs::exists(base + "/_restore_exports/export-fail"));
}

TEST_F(SnapshotReadTest, FullVerifyScratchHoldsTheCopyOnlyWhileItRuns) {
  auto snap = commit(goodItems());
  std::vector<std::string> during;
  {
    testutil::MomentWatch watch([&](std::string_view name) {
      if (name != "verify.database-copied") return;
      for (const auto& scratch : namesIn(base + "/_partial")) {
        if (scratch.starts_with(kVerifyPrefix)) during = namesIn(base + "/_partial/" + scratch);
      }
    });
    EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "");
  }
  EXPECT_EQ(during, (std::vector<std::string>{"3.sqlite"}));
  EXPECT_FALSE(partialHasScratch());
}

TEST_F(SnapshotReadTest, StaleScratchIsRemovedUnlessClaimed) {
  TempDir outside;
  WriteFile(outside / "keep", "x");
  EXPECT_EQ(ErrText(store.RemoveStaleScratch(nullptr)), "") << "no _partial yet";
  for (const char* d : {"backup-1", "export-a", "export-b", "verify-1", "verify-2", "other"}) {
    fs::create_directories(base + "/_partial/" + d + "/deep");
    WriteFile(base + "/_partial/" + d + "/deep/f", "x");
  }
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/_partial/export-link").c_str()), 0);
  WriteFile(base + "/_partial/verify-file", "x");
  std::vector<std::string> asked;
  EXPECT_EQ(ErrText(store.RemoveStaleScratch([&](const std::string& name) {
              asked.push_back(name);
              return name == "export-b" || name == "verify-2";
            })),
            "");
  EXPECT_EQ(namesIn(base + "/_partial"), (std::vector<std::string>{"backup-1", "export-b", "other", "verify-2"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"export-a", "export-b", "export-link", "verify-1", "verify-2",
                                             "verify-file"}));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "a link is removed, never followed";
  auto partials = store.PartialFolders();
  ASSERT_TRUE(partials) << ErrText(partials);
  EXPECT_EQ(*partials, namesIn(base + "/_partial"));
}

TEST_F(SnapshotReadTest, UnrecordedFoldersNameTheirJobs) {
  auto manifestOf = [](const std::string& job) { return "{\"job_id\": \"" + job + "\", \"x\": 1}"; };
  auto folder = [&](const std::string& rel, const std::string& manifest) {
    fs::create_directories(base + "/" + rel);
    if (!manifest.empty()) WriteFile(base + "/" + rel + "/manifest.json", manifest);
  };
  folder("deploy-a/recorded", manifestOf("backup-r"));
  folder("deploy-a/left", manifestOf("backup-1"));
  folder("deploy-a/no-job", "{\"x\": 1}");
  folder("deploy-a/not-json", "{");
  folder("deploy-a/empty", "");  // a folder of the user's, or a commit cut short before its archive
  folder("deploy-b/left", manifestOf("backup-3"));
  // Killed before the manifest beside it was written: the archive's own names the job.
  fs::create_directories(base + "/deploy-a/archive-only");
  makeZip(base + "/deploy-a/archive-only/snapshot.zip",
          {{"appvar/x", "x"}, {"_snapshot/manifest.json", manifestOf("backup-2")}});
  // Neither the storage area's own folders nor links are deploy folders.
  folder("_restore_exports/export-x", manifestOf("backup-4"));
  folder("_trash/t", manifestOf("backup-5"));
  TempDir outside;
  fs::create_directories(outside / "s");
  WriteFile(outside / "s/manifest.json", manifestOf("backup-6"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/deploy-link").c_str()), 0);

  const std::set<std::string> held{"deploy-a/recorded"};
  auto all = store.UnrecordedFolders("", held);
  ASSERT_TRUE(all) << ErrText(all);
  std::vector<std::string> got;
  for (const auto& f : *all) got.push_back(f.Folder + " " + f.JobID);
  EXPECT_EQ(got, (std::vector<std::string>{"deploy-a/archive-only backup-2", "deploy-a/left backup-1",
                                           "deploy-b/left backup-3"}));
  // What each says of itself.
  const JobFolder& archiveOnly = (*all)[0];
  EXPECT_TRUE(archiveOnly.ArchiveManifestOnly);
  EXPECT_TRUE(archiveOnly.RunFilesOnly);
  const JobFolder& left = (*all)[1];
  EXPECT_FALSE(left.ArchiveManifestOnly);
  EXPECT_FALSE(left.RunFilesOnly) << "a manifest without its archive";
  struct stat st;
  ASSERT_EQ(::stat((base + "/deploy-a/left").c_str(), &st), 0);
  EXPECT_TRUE(left.Identity == (FolderIdentity{st.st_dev, st.st_ino}));

  auto one = store.UnrecordedFolders("deploy-b", held);
  ASSERT_TRUE(one) << ErrText(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Folder, "deploy-b/left");
  auto none = store.UnrecordedFolders("deploy-missing", held);
  ASSERT_TRUE(none) << ErrText(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ErrText(store.UnrecordedFolders("deploy-link", held)), "storage path contains a symbolic link");
  EXPECT_EQ(ErrText(store.UnrecordedFolders("../x", held)), "unsafe storage path segment");
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

TEST_F(SnapshotReadTest, UnrecordedFoldersReadWhatTheManifestSaysOfItsSnapshot) {
  const std::string manifest =
      R"({"deploy_id": "deploy-a", "job_id": "backup-1", "captured_at": "2026-09-02T08:15:30.5Z",)"
      R"( "storage_path": "deploy-a/s"})";
  auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
    fs::create_directories(base + "/deploy-a/" + name);
    for (const auto& f : files) WriteFile(base + "/deploy-a/" + name + "/" + f, f == "manifest.json" ? manifest : f);
  };
  folder("s", {"snapshot.zip", "manifest.json", ".manifest.json.tmp"});
  folder("with-notes", {"snapshot.zip", "manifest.json", "notes.txt"});
  folder("archive-is-folder", {"manifest.json"});
  fs::create_directories(base + "/deploy-a/archive-is-folder/snapshot.zip");
  // A run writes its manifest's temporary file, never a folder of that name.
  folder("tmp-is-folder", {"snapshot.zip", "manifest.json"});
  fs::create_directories(base + "/deploy-a/tmp-is-folder/.manifest.json.tmp");
  WriteFile(base + "/deploy-a/tmp-is-folder/.manifest.json.tmp/notes.txt", "mine");
  auto got = store.UnrecordedFolders("deploy-a", {});
  ASSERT_TRUE(got) << ErrText(got);
  ASSERT_EQ(got->size(), 4u);
  std::map<std::string, JobFolder> by;
  for (const auto& f : *got) by[f.Folder] = f;
  const JobFolder& s = by["deploy-a/s"];
  EXPECT_EQ(s.JobID, "backup-1");
  EXPECT_EQ(s.DeployID, "deploy-a");
  EXPECT_EQ(s.StoragePath, "deploy-a/s");
  ASSERT_TRUE(s.CapturedAt);
  EXPECT_EQ(*s.CapturedAt, core::Time::Date(2026, 9, 2, 8, 15, 30, 500'000'000));
  EXPECT_TRUE(s.RunFilesOnly);
  EXPECT_FALSE(by["deploy-a/with-notes"].RunFilesOnly);
  EXPECT_FALSE(by["deploy-a/archive-is-folder"].RunFilesOnly);
  EXPECT_FALSE(by["deploy-a/tmp-is-folder"].RunFilesOnly);
}

// The removal is one rename out of the snapshot tree, into the job's
// partial folder, then the removal there.
TEST_F(SnapshotReadTest, DiscardSnapshotFolderMovesOutOfTheTreeFirst) {
  auto made = [&](const std::string& rel) {
    fs::create_directories(base + "/" + rel);
    WriteFile(base + "/" + rel + "/snapshot.zip", "archive of " + rel);
  };
  made("deploy-a/s1");
  std::vector<std::string> moments;
  static std::vector<std::string>* seen = nullptr;
  seen = &moments;
  core::SetMomentHook([](std::string_view name) {
    seen->push_back(std::string(name));
  });
  ASSERT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s1", "backup-1")), "");
  core::SetMomentHook(nullptr);
  EXPECT_EQ(moments, (std::vector<std::string>{"storage.snapshot-folder-moving", "storage.snapshot-folder-moved",
                                               "storage.snapshot-folder-checked"}));
  EXPECT_FALSE(fs::exists(base + "/deploy-a/s1"));
  EXPECT_TRUE(fs::is_directory(base + "/_partial/backup-1"));
  EXPECT_TRUE(fs::is_empty(base + "/_partial/backup-1"));

  // What an older version left of a removal of a folder of the name is
  // not in the way: the name of a move says which folder it took.
  made("deploy-a/s2");
  made("_partial/backup-1/removed-s2");
  ASSERT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s2", "backup-1")), "");
  EXPECT_FALSE(fs::exists(base + "/deploy-a/s2"));
  EXPECT_EQ(namesIn(base + "/_partial/backup-1"), (std::vector<std::string>{"removed-s2"}));
  fs::remove_all(base + "/_partial/backup-1/removed-s2");

  // Gone already: nothing to do.
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s2", "backup-1")), "");
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-none/s2", "backup-1")), "");

  // Another folder under the name than the one judged is put back.
  made("deploy-a/s3");
  struct stat st;
  ASSERT_EQ(::stat((base + "/deploy-a/s3").c_str(), &st), 0);
  const FolderIdentity judged{st.st_dev, st.st_ino};
  fs::rename(base + "/deploy-a/s3", base + "/deploy-a/s3-keep");
  made("deploy-a/s3");
  EXPECT_TRUE(core::Is(store.DiscardSnapshotFolder("deploy-a/s3", "backup-1", &judged), ErrFolderReplaced));
  EXPECT_EQ(ReadFile(base + "/deploy-a/s3/snapshot.zip"), "archive of deploy-a/s3");
  EXPECT_TRUE(fs::exists(base + "/deploy-a/s3-keep/snapshot.zip"));
  ASSERT_EQ(::stat((base + "/deploy-a/s3-keep").c_str(), &st), 0);
  const FolderIdentity kept{st.st_dev, st.st_ino};
  ASSERT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s3-keep", "backup-1", &kept)), "");
  EXPECT_FALSE(fs::exists(base + "/deploy-a/s3-keep"));

  // Links and files are no snapshot folders; unsafe names are refused.
  TempDir outside;
  WriteFile(outside / "snapshot.zip", "theirs");
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/deploy-a/link").c_str()), 0);
  WriteFile(base + "/deploy-a/file", "a file");
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/link", "backup-1")),
            "storage target is not a snapshot folder");
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/file", "backup-1")),
            "storage target is not a snapshot folder");
  EXPECT_TRUE(fs::exists(outside / "snapshot.zip"));
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/../x", "backup-1")), "unsafe storage relative path");
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a", "backup-1")), "unsafe storage relative path");
  EXPECT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s4", "../x")), "unsafe storage path segment");
}

// The removal of a job's partial folder finishes the removals a kill cut
// short there, and takes nothing that is not a run's: a removed folder
// with more in it than a run's files is a person's, caught by a kill
// between its move and the look after it.
TEST_F(SnapshotReadTest, RemovePartialFinishesRemovalsAndKeepsWhatIsNotARunsFolder) {
  const std::string partial = base + "/_partial/backup-1";
  auto made = [&](const std::string& name, const std::vector<std::string>& files) {
    fs::create_directories(partial + "/" + name);
    for (const auto& f : files) WriteFile(partial + "/" + name + "/" + f, "bytes of " + f);
  };
  // A folder moved out of the tree by a removal, which named it after it.
  auto judged = [&](const std::string& name, const std::vector<std::string>& files) {
    made("judged", files);
    const std::string moved = movedName(partial + "/judged", name);
    fs::rename(partial + "/judged", partial + "/" + moved);
    return moved;
  };
  fs::create_directories(partial);
  WriteFile(partial + "/snapshot.zip", "half an archive");
  judged("whole", {"snapshot.zip", "manifest.json", ".manifest.json.tmp"});
  judged("cut-short", {"snapshot.zip"});  // the manifest already removed
  judged("empty", {});
  const std::string withNotes = judged("with-notes", {"snapshot.zip", "manifest.json", "notes.txt"});
  const std::string withFolder = judged("with-folder", {"snapshot.zip"});
  made(withFolder + "/.manifest.json.tmp", {"mine.txt"});
  // Not the folder judged: another one under the name of the move (a
  // person's copy put in place of the folder just before it), a name whose
  // identity is no number, and the name an older version gave, which says
  // nothing of the folder judged.
  const std::string otherIdentity = movedName(partial, "swapped");
  made(otherIdentity, {"snapshot.zip"});
  made("removed-odd@01-2", {"snapshot.zip"});
  made("removed-older", {"snapshot.zip", "manifest.json"});
  made("kept-earlier", {"snapshot.zip"});
  made("scratch", {"x"});
  auto contents = [&](const std::string& name) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(partial + "/" + name)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), partial + "/" + name).string()] = ReadFile(e.path());
    }
    return out;
  };
  struct Kept {
    std::string from, why;
  };
  const std::map<std::string, Kept> kept{
      {"kept-with-notes", {withNotes, "it holds more than a run's files"}},
      {"kept-with-folder", {withFolder, "it holds more than a run's files"}},
      {"kept-swapped", {otherIdentity, "it is not the folder that was judged"}},
      {"kept-odd@01-2", {"removed-odd@01-2", "an older version moved it"}},
      {"kept-older", {"removed-older", "an older version moved it"}},
  };
  std::map<std::string, std::map<std::string, std::string>> before{{"kept-earlier", contents("kept-earlier")}};
  for (const auto& [name, k] : kept) before[name] = contents(k.from);

  testutil::CapturedLog log;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(ErrText(store.RemovePartial("backup-1")), "");
    std::vector<std::string> want{"kept-earlier"};
    for (const auto& [name, k] : kept) want.push_back(name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(namesIn(partial), want);
    for (const auto& [name, files] : before) EXPECT_EQ(contents(name), files) << name;
  }
  for (const auto& [name, k] : kept) {
    EXPECT_EQ(log.With({"WARN folder kept aside: " + k.why, "folder=" + partial + "/" + name + "\n"}).size(), 1u)
        << name << "\n" << ::testing::PrintToString(log.Lines());
  }
  EXPECT_EQ(log.With({"WARN"}).size(), kept.size()) << "told once, on the pass that kept them";

  // A person's folder under the very name the move of a folder takes: it
  // is kept aside, and the folder of the name goes as it would have.
  fs::create_directories(base + "/deploy-a/s1");
  WriteFile(base + "/deploy-a/s1/snapshot.zip", "archive");
  const std::string taken = movedName(base + "/deploy-a/s1", "s1");
  made(taken, {"snapshot.zip", "notes.txt"});
  ASSERT_EQ(ErrText(store.DiscardSnapshotFolder("deploy-a/s1", "backup-1")), "");
  EXPECT_FALSE(fs::exists(base + "/deploy-a/s1"));
  EXPECT_EQ(ReadFile(partial + "/kept-s1/notes.txt"), "bytes of notes.txt");
  EXPECT_FALSE(fs::exists(partial + "/" + taken));

  // A program that has a folder on its way out open writes into it after
  // the look: what it wrote stays, kept aside; the run's files go.
  {
    fs::create_directories(partial + "/s5");
    WriteFile(partial + "/s5/snapshot.zip", "archive");
    core::UniqueFd open(::open((partial + "/s5").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());
    fs::rename(partial + "/s5", partial + "/" + movedName(partial + "/s5", "s5"));
    bool written = false;
    testutil::CapturedLog told;
    {
      testutil::MomentWatch watch([&](std::string_view moment) {
        if (moment != "storage.snapshot-folder-checked" || written) return;
        written = true;
        core::UniqueFd f(::openat(open.get(), "late.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(f.valid());
      });
      ASSERT_EQ(ErrText(store.RemovePartial("backup-1")), "");
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(namesIn(partial + "/kept-s5"), (std::vector<std::string>{"late.txt"}));
    EXPECT_EQ(told.With({"WARN folder kept aside: something was put into it while it was removed",
                         "folder=" + partial + "/kept-s5\n"})
                  .size(),
              1u)
        << ::testing::PrintToString(told.Lines());
  }

  // With nothing to keep, the job's partial folder goes.
  const std::string other = base + "/_partial/backup-2";
  fs::create_directories(other + "/s1");
  WriteFile(other + "/s1/snapshot.zip", "archive");
  WriteFile(other + "/s1/manifest.json", "{}");
  fs::rename(other + "/s1", other + "/" + movedName(other + "/s1", "s1"));
  WriteFile(other + "/snapshot.zip", "half an archive");
  ASSERT_EQ(ErrText(store.RemovePartial("backup-2")), "");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(ErrText(store.RemovePartial("backup-2")), "") << "gone already";

  // A folder to keep aside whose every name is taken: it stays, the
  // removal fails on every pass, and the log says so once.
  const std::string full = withEveryKeptNameTaken("backup-4");
  {
    testutil::CapturedLog told;
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(ErrText(store.RemovePartial("backup-4")), "no name is free to keep " + full + "/removed-full");
    }
    EXPECT_EQ(ReadFile(full + "/removed-full/snapshot.zip"), "archive");
    EXPECT_EQ(told.With({"WARN folder not kept aside", "folder=" + full + "/removed-full "}).size(), 1u)
        << ::testing::PrintToString(told.Lines());
  }
  TempDir outside;
  WriteFile(outside / "theirs", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/_partial/backup-3").c_str()), 0);
  EXPECT_EQ(ErrText(store.RemovePartial("backup-3")), "storage target is a symbolic link");
  EXPECT_TRUE(fs::exists(outside / "theirs"));
  EXPECT_EQ(ErrText(store.RemovePartial("../x")), "unsafe storage path segment");
}

// A warning told once per entry remembers what it told on its own account:
// more links in the storage folder than the figures remember (each told at
// most once, the bound kept) leave the rare word that a folder cannot be
// kept aside as it was, told once.
TEST_F(SnapshotReadTest, AWarningForManyEntriesNeverSilencesAnother) {
  ASSERT_EQ(ErrText(store.makeDirectories("deploy")), "");
  const size_t links = dirs::Told::kAtMost + 8;
  for (size_t n = 0; n < links; ++n) {
    const std::string link = base + "/deploy/link-" + std::to_string(n);
    ASSERT_EQ(::symlink("/nowhere", link.c_str()), 0) << link;
  }
  const std::string full = withEveryKeptNameTaken("backup-full");

  testutil::CapturedLog told;
  for (int pass = 0; pass < 2; ++pass) {
    auto u = store.Usage();
    ASSERT_TRUE(u) << ErrText(u);
  }
  // Its memory is full (what other tests in this process told fills it
  // too), and kept to its bound.
  const size_t leftOut = told.With({"WARN storage figures leave out a symbolic link"}).size();
  EXPECT_LT(leftOut, links);
  EXPECT_LE(leftOut, dirs::Told::kAtMost);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(ErrText(store.RemovePartial("backup-full")), "no name is free to keep " + full + "/removed-full");
  }
  EXPECT_EQ(told.With({"WARN folder not kept aside", "folder=" + full + "/removed-full "}).size(), 1u);
}

// A folder on its way out that cannot be looked at (here: no handle is
// left to list it) is left for the next pass, which takes it: only a
// folder seen to hold more than a run's files is kept aside.
TEST_F(SnapshotReadTest, RemovePartialTriesAgainWhatItCouldNotLookAt) {
  // The sanitizers look up a type the first time a call goes through it,
  // with two handles of their own: the error is made here first, while
  // there are handles to spare.
  ASSERT_EQ(core::ErrnoOf(core::Errno("open", base, EMFILE)), EMFILE);
  int failed = 0;
  for (int spare = 0; spare <= 12; ++spare) {
    SCOPED_TRACE(spare);
    const std::string job = "backup-" + std::to_string(spare);
    const std::string partial = base + "/_partial/" + job;
    fs::create_directories(partial + "/s1");
    WriteFile(partial + "/s1/snapshot.zip", "archive");
    WriteFile(partial + "/s1/manifest.json", "{}");
    fs::rename(partial + "/s1", partial + "/" + movedName(partial + "/s1", "s1"));
    WriteFile(partial + "/snapshot.zip", "half an archive");
    core::Error err;
    {
      testutil::HandleLimit limit(spare);
      err = store.RemovePartial(job);
    }
    if (err) {
      ++failed;
      EXPECT_EQ(core::ErrnoOf(err), EMFILE) << err.Text();
    }
    for (const auto& name : namesIn(partial)) EXPECT_FALSE(name.starts_with("kept-")) << name;
    EXPECT_EQ(ErrText(store.RemovePartial(job)), "");
    EXPECT_FALSE(fs::exists(partial));
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

void put16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One entry of a hand-made archive: what it holds, and what each of its
// headers claims when that is not the truth.
struct RawEntry {
  std::string name = {};
  std::string data = {};  // uncompressed
  bool deflate = true;
  std::optional<uint32_t> crc = {};             // in every header
  std::optional<uint64_t> size = {};            // uncompressed, in every header
  std::optional<uint64_t> localSize = {};       // the local header's own; then it carries CRC and sizes
  std::optional<uint32_t> localCRC = {};        // the local header's own; then it carries CRC and sizes
  std::optional<std::string> localName = {};    // the local header's own
  std::optional<uint16_t> localMethod = {};     // the local header's own
  std::optional<uint32_t> localSignature = {};  // the local header's own
  std::optional<uint64_t> descriptorSize = {};  // the data descriptor's own
  std::optional<uint64_t> centralSize = {};     // the central directory's own
  std::optional<uint32_t> descriptorCRC = {};   // the data descriptor's own
};

// An archive laid out as the backup's writer lays it out: a file entry's
// local header has the descriptor flag and zeros, its data is followed by
// a data descriptor with its signature, and the central directory says it
// all again. A folder entry is stored, without a descriptor.
// A comment at the end makes it one that only libzip reads.
std::string rawZip(const std::vector<RawEntry>& entries, const std::string& comment = "") {
  std::string out, central;
  for (const RawEntry& e : entries) {
    const bool folder = e.name.back() == '/';
    const bool deflated = e.deflate && !folder;
    const std::string stored = deflated ? rawDeflate(e.data) : e.data;
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                        static_cast<uInt>(e.data.size()))));
    const uint64_t size = e.size.value_or(e.data.size());
    const bool described = !folder;
    const bool localCarries = !described || e.localSize || e.localCRC;
    const uint64_t offset = out.size();
    const std::string localName = e.localName.value_or(e.name);
    put32(out, e.localSignature.value_or(0x04034b50));
    put16(out, 20);
    put16(out, described ? 8 : 0);
    put16(out, e.localMethod.value_or(deflated ? 8 : 0));
    put16(out, 0);
    put16(out, 0x21);
    put32(out, localCarries ? e.localCRC.value_or(crc) : 0);
    put32(out, localCarries ? stored.size() : 0);
    put32(out, localCarries ? e.localSize.value_or(size) : 0);
    put16(out, localName.size());
    put16(out, 0);
    out += localName + stored;
    if (described) {
      put32(out, 0x08074b50);
      put32(out, e.descriptorCRC.value_or(crc));
      put32(out, stored.size());
      put32(out, e.descriptorSize.value_or(size));
    }
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);
    put16(central, 20);
    put16(central, described ? 8 : 0);
    put16(central, deflated ? 8 : 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, stored.size());
    put32(central, e.centralSize.value_or(size));
    put16(central, e.name.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, static_cast<uint64_t>(folder ? S_IFDIR | 0700 : S_IFREG | 0600) << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint64_t at = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, central.size());
  put32(out, at);
  put16(out, comment.size());
  return out + comment;
}

// Writes into files are capped at bytes until the end of the scope, for
// this whole process: a write past the cap fails (EFBIG) as a full disk
// would fail it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  sighandler_t oldHandler_;
};

class FullVerifyTest : public SnapshotReadTest {
 protected:
  Snapshot commitBytes(const std::string& bytes, const std::string& stamp) {
    return commitWith([&](const std::string& archive) { WriteFile(archive, bytes); }, stamp);
  }

  // Entries around the one under test, as a snapshot has them.
  std::vector<RawEntry> around(std::vector<RawEntry> middle) {
    std::vector<RawEntry> all{{.name = "appvar/"}, {.name = "appvar/conf/app.ini", .data = "k=v\n"}};
    for (auto& e : middle) all.push_back(std::move(e));
    all.push_back({.name = "_snapshot/file-index.jsonl"});
    all.push_back({.name = "_snapshot/manifest.json", .data = "{}"});
    return all;
  }

  core::Error fullVerify(const Snapshot& snap) { return store.FullVerify(snap.folder, snap.size, snap.digest); }

  std::string database() { return sqliteDatabase(tmp / ("db-" + std::to_string(++databases_) + ".sqlite")); }

 private:
  int databases_ = 0;
};

// The fixture itself: an archive it builds without a lie is whole to an
// independent reader and to the full verification.
TEST_F(FullVerifyTest, AHandMadeArchiveWithoutALieVerifies) {
  const std::string path = tmp / "raw.zip";
  WriteFile(path, rawZip(around({{.name = "appvar/data/app.db", .data = database()},
                                 {.name = "appvar/empty/"},
                                 {.name = "appvar/raw.txt", .data = "stored", .deflate = false}})));
  auto info = backup::ziptest::PythonZipInfo(path);
  EXPECT_TRUE(info["bad"].is_null()) << info.dump();
  EXPECT_EQ(info["entries"].size(), 7u) << info.dump();
  auto snap = commitBytes(ReadFile(path), "raw");
  EXPECT_EQ(ErrText(fullVerify(snap)), "");
  auto commented = commitBytes(rawZip(around({{.name = "appvar/data/app.db", .data = database()}}), "note"), "note");
  EXPECT_EQ(ErrText(fullVerify(commented)), "");
}

// Data longer or shorter than its headers declare, or headers that do not
// agree among themselves, are the archive's fault; an entry is read no
// further than its declared size (and one byte to see that it ends), so
// that a database copy is never larger than that: file sizes are capped
// here, and a copy past the cap would fail as a scratch folder's failure.
TEST_F(FullVerifyTest, AnEntryIsReadNoFurtherThanItsDeclaredSize) {
  const std::string zeros(446464, '\0');
  const std::string text(5000, 't');
  const std::string db = database();
  struct Case {
    const char* name;
    RawEntry entry;
    std::string error;
    // Python's zipfile, which reads the declared size and then checks the
    // CRC-32, finds it too (it passes data that ends early).
    bool independentReaderFinds;
  };
  const Case cases[] = {
      {"inflates past the size every header declares", {.name = "appvar/big.bin", .data = zeros, .size = 4096},
       "archive entry size mismatch", true},
      {"a database that inflates past it",
       {.name = "appvar/data/app.db", .data = db + zeros, .size = db.size()},
       "archive entry size mismatch", true},
      {"ends before it", {.name = "appvar/small.bin", .data = text, .size = 446464}, "archive entry size mismatch",
       false},
      {"stored, ends before it", {.name = "appvar/small.bin", .data = text, .deflate = false, .size = 6000},
       "read appvar/small.bin: Zip archive inconsistent", false},
      {"stored, goes on past it", {.name = "appvar/small.bin", .data = text, .deflate = false, .size = 4000},
       "archive entry size mismatch", false},
      {"the central directory alone says more", {.name = "appvar/t.txt", .data = text, .centralSize = 5001},
       "archive entry size mismatch", false},
      {"the data descriptor alone says less", {.name = "appvar/t.txt", .data = text, .descriptorSize = 4999},
       "archive entry size mismatch", false},
      {"the local header alone says more", {.name = "appvar/t.txt", .data = text, .localSize = 5001},
       "archive entry size mismatch", false},
      {"the data descriptor's CRC-32 is another", {.name = "appvar/t.txt", .data = text, .descriptorCRC = 7},
       "archive entry header mismatch", false},
      {"the local header's CRC-32 is another", {.name = "appvar/t.txt", .data = text, .localCRC = 7},
       "archive entry header mismatch", false},
      {"the local header names another entry", {.name = "appvar/t.txt", .data = text, .localName = "appvar/u.txt"},
       "archive entry header mismatch", false},
      {"the local header says stored", {.name = "appvar/t.txt", .data = text, .localMethod = 0},
       "archive entry header mismatch", false},
      {"no local header where the directory points", {.name = "appvar/t.txt", .data = text, .localSignature = 0},
       "archive entry header mismatch", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / ("case-" + std::to_string(n) + ".zip");
    WriteFile(path, rawZip(around({c.entry})));
    if (c.independentReaderFinds) {
      auto info = backup::ziptest::PythonZipInfo(path);
      EXPECT_FALSE(info["bad"].is_null() && !info.contains("error")) << "damaged as meant: " << info.dump();
    }
    auto snap = commitBytes(ReadFile(path), "c" + std::to_string(n++));
    EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "") << "the names are fine";
    core::Error err;
    {
      FileSizeLimit cap(db.size());
      err = fullVerify(snap);
    }
    EXPECT_EQ(ErrText(err), c.error);
    EXPECT_FALSE(NoVerdict(err)) << "a verdict on the archive";
  }
  EXPECT_FALSE(partialHasScratch());
}

// An archive that only libzip reads (here: it has a comment) has its local
// headers compared by libzip, and its data held to its declared size here.
TEST_F(FullVerifyTest, AnArchiveOnlyLibzipReadsIsHeldToItsDeclaredSizesToo) {
  const std::string zeros(446464, '\0');
  struct Case {
    const char* name;
    RawEntry entry;
    std::string error;
  } cases[] = {
      {"inflates past its declared size", {.name = "appvar/big.bin", .data = zeros, .size = 4096},
       "archive entry size mismatch"},
      {"ends before it", {.name = "appvar/big.bin", .data = "abc", .size = 4096}, "archive entry size mismatch"},
      {"the local header says more", {.name = "appvar/t.txt", .data = "abc", .localSize = 4},
       "open archive: Zip archive inconsistent"},
      {"a folder entry holds data", {.name = "appvar/d/", .data = "abc"}, "archive folder entry holds data"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = commitBytes(rawZip(around({c.entry}), "note"), "c" + std::to_string(n++));
    EXPECT_EQ(ErrText(fullVerify(snap)), c.error);
  }
}

// When a database copy cannot be written (here: larger than files may be),
// the entry is still read to its end, and the entries after it too: a
// fault anywhere is the verdict. Only an archive found sound answers with
// the scratch folder's failure, which is no verdict.
TEST_F(FullVerifyTest, ACopyThatDoesNotFitLeavesTheArchiveToBeJudged) {
  const std::string db = database();
  ASSERT_GT(db.size(), 16384u);
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    std::string error;  // the start of it
    bool noVerdict;
  };
  const Case cases[] = {
      {"the database's CRC-32 is wrong", {{.name = "appvar/data/app.db", .data = db, .crc = 7}},
       "read appvar/data/app.db: CRC error", false},
      {"a later entry's CRC-32 is wrong",
       {{.name = "appvar/data/app.db", .data = db}, {.name = "appvar/later.txt", .data = "later", .crc = 7}},
       "read appvar/later.txt: CRC error", false},
      {"a later database inflates past its size",
       {{.name = "appvar/data/app.db", .data = db},
        {.name = "appvar/data/b.db", .data = db + std::string(100000, '\0'), .size = db.size()}},
       "archive entry size mismatch", false},
      {"nothing else is wrong", {{.name = "appvar/data/app.db", .data = db}, {.name = "appvar/data/b.db", .data = db}},
       "write ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = commitBytes(rawZip(around(c.entries)), "c" + std::to_string(n++));
    core::Error err;
    {
      FileSizeLimit cap(16384);
      err = fullVerify(snap);
    }
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    EXPECT_EQ(NoVerdict(err), c.noVerdict) << err.Text();
    EXPECT_EQ(core::As<ScratchError>(err) != nullptr, c.noVerdict) << err.Text();
  }
  EXPECT_FALSE(partialHasScratch());
}

// A folder entry is skipped, never extracted; one that holds anything is
// malformed.
TEST_F(FullVerifyTest, AFolderEntryThatHoldsDataIsTheArchivesFault) {
  struct Case {
    const char* name;
    RawEntry entry;
  } cases[] = {
      {"a whole database", {.name = "appvar/db/z.sqlite/", .data = database()}},
      {"random bytes and a wrong CRC-32", {.name = "appvar/db/z/", .data = backup::ziptest::RandomBytes(5000, 1), .crc = 7}},
      {"no bytes but a CRC-32", {.name = "appvar/db/y/", .crc = 7}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = commitBytes(rawZip(around({c.entry})), "c" + std::to_string(n++));
    EXPECT_EQ(ErrText(store.QuickVerify(snap.folder, snap.size, snap.digest)), "");
    EXPECT_EQ(ErrText(fullVerify(snap)), "archive folder entry holds data");
  }
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

// A verification that runs out of handles, at whatever step, has judged
// nothing: its error is no verdict, never the archive's. The steps are
// reached with few handles to spare, and by taking every handle left at a
// moment between two steps.
TEST_F(SnapshotReadTest, AVerificationShortOfHandlesJudgesNothing) {
  auto snap = commit(goodItems());
  ASSERT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "");
  // The sanitizers look up a type the first time a call goes through it,
  // with two handles of their own: every kind of error the failures make
  // is made, copied, looked into and dropped here first.
  {
    const core::Error cause = core::Errno("open", base, EMFILE);
    for (const core::Error& e : {cause, core::Wrap("read manifest", cause), core::WithText("x", cause), core::New("x"),
                                 core::Make<ResourceError>(cause), core::Make<ScratchError>(cause)}) {
      core::Result<size_t> r = e;
      core::Error copy = r.error();
      (void)NoVerdict(copy);
      (void)core::ErrnoOf(copy);
      (void)copy.Text();
    }
  }
  struct Row {
    std::string name;
    bool full;
    int spare;
    std::string moment;  // where every handle left is taken
  };
  std::vector<Row> rows;
  for (bool full : {false, true}) {
    for (int spare = 0; spare <= 12; ++spare) rows.push_back({"spare handles", full, spare, ""});
  }
  rows.push_back({"quick, the archive", false, 64, "verify.manifest-found"});
  rows.push_back({"full, the archive", true, 64, "verify.manifest-found"});
  rows.push_back({"full, the scratch folder", true, 64, "verify.archive-opened"});
  rows.push_back({"full, SQLite's check of the copy", true, 64, "verify.database-copied"});
  // The step each failure came from.
  auto stepOf = [&](const core::Error& err) -> std::string {
    const std::string text = err.Text();
    if (text.starts_with("read manifest: ")) return "manifest";
    if (!core::As<ScratchError>(err)) return "archive";
    if (text.find(".sqlite: ") != std::string::npos) return "database copy";
    if (text.find("sqlite") != std::string::npos) return "database check";
    return "scratch folder";
  };
  std::set<std::string> steps;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ", " + (row.full ? "full" : "quick") + ", " + std::to_string(row.spare));
    std::vector<core::UniqueFd> taken;
    taken.reserve(128);
    core::Error err;
    {
      testutil::HandleLimit limit(row.spare);
      std::optional<testutil::MomentWatch> watch;
      if (!row.moment.empty()) {
        watch.emplace([&](std::string_view name) {
          if (name != row.moment) return;
          for (core::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
               fd = core::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            taken.push_back(std::move(fd));
          }
        });
      }
      err = row.full ? store.FullVerify(snap.folder, snap.size, snap.digest)
                     : store.QuickVerify(snap.folder, snap.size, snap.digest);
      watch.reset();
      taken.clear();
    }
    if (!row.moment.empty()) {
      EXPECT_TRUE(err) << "the step after the moment had no handle";
    }
    if (!err) continue;
    EXPECT_TRUE(NoVerdict(err)) << "a verdict from a failure of the process: " << err.Text();
    steps.insert(stepOf(err));
    ASSERT_EQ(ErrText(store.RemoveStaleScratch([](const std::string&) { return false; })), "");
  }
  EXPECT_EQ(steps, (std::set<std::string>{"manifest", "archive", "scratch folder", "database copy", "database check"}));
  EXPECT_EQ(ErrText(store.FullVerify(snap.folder, snap.size, snap.digest)), "");
  EXPECT_FALSE(partialHasScratch());
}

}  // namespace
}  // namespace storage
