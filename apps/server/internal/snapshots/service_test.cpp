// The snapshot library over a real control database and real snapshots in a
// storage area. The archives are made by libzip, an independent writer, so
// that damaged ones can be built as easily as good ones.
#include "snapshots/service.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/zip_readers_test.h"
#include "core/context.h"
#include "persistence/conventions.h"
#include "persistence/store.h"
#include "testutil/testutil.h"

namespace snapshots {
namespace {

namespace fs = std::filesystem;
using backup::ziptest::ReadFile;
using backup::ziptest::TempDir;

// The store rows, the bound scope and the storage folder in these tests share this id, so that
// what addSnapshot plants is what the library looks up.
constexpr const char* kTenant = "tenant-1";

// One archive entry. makeZip lends data to libzip instead of copying it, so the items must stay
// alive until the archive is closed.
struct Item {
  std::string name;
  std::string data;
};

// No error reads as an empty text, so comparing with "" both asserts success and prints the
// message when there is one.
std::string errText(const core::Error& err) { return err.Text(); }
// The same for a result: its value is ignored, and "" means it holds one.
template <class T>
std::string errText(const core::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Returns the bytes of a finished SQLite file. The path must be new for each call: on an existing
// one CREATE TABLE fails, and sqlite3_exec stops at the first error.
std::string sqliteDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The recursive query counts from 1 to 300, and the precision in printf repeats the letter 200
  // times. That is 60,000 bytes of text in the table and again in the index, so the file spans
  // many pages for the damage to hit.
  sqlite3_exec(db,
               "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
               "INSERT INTO t SELECT printf('%.200c', 'v') FROM n; CREATE INDEX i ON t(x);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ReadFile(path);
}

// Returns void because gtest's ASSERT macros need it. A failed one leaves this function only, and
// the calling test goes on.
void makeZip(const std::string& path, const std::vector<Item>& items) {
  int code = 0;
  // ZIP_EXCL makes the open fail when the file exists, so entries are never added to an older
  // archive.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& it : items) {
    // The last argument, 0, leaves the buffer with its owner. libzip reads it only in zip_close,
    // not here.
    zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    // The upper 16 bits hold the Unix mode: 0100600 is 0x8180, stored as 0x81800000. It marks the
    // entry as a regular file that its owner may read and write.
    zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0600) << 16);
  }
  // The archive is written here and not before, so an error in reading a source or writing the
  // file shows up in this result.
  ASSERT_EQ(zip_close(za), 0);
}

// While it lives, the calling thread cannot pass file permissions by
// privilege (as root otherwise does), so that a folder without write
// permission refuses root's writes too. Capabilities are per thread, and
// the verification runs on the caller's.
class withoutPermissionOverride {
 public:
  // Clears bits in the effective set only. The permitted set is left alone, which is what lets the
  // destructor raise them again.
  withoutPermissionOverride() {
    // When the sets cannot be read nothing is dropped and nothing will be restored. The object
    // does not report this, so a test that depends on it has to probe for itself.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // The sets are split into 32-bit words: cap / 32 picks the word and cap % 32 the bit. The
      // three capabilities are numbers 1, 2 and 3, so bits 1 to 3 of word 0 are cleared, a mask of
      // 0xE.
      dropped[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~withoutPermissionOverride() {
    // Must run on the thread that ran the constructor, since the call acts on the calling thread.
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved sets a second time, perhaps while the first object still needs
  // them dropped.
  withoutPermissionOverride(const withoutPermissionOverride&) = delete;
  withoutPermissionOverride& operator=(const withoutPermissionOverride&) = delete;

 private:
  // Version 3 of the interface describes 64 capabilities in two structures, hence the arrays of
  // two. Process id 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// One line of the index, ending in a newline so that lines can be joined with +. Path and type go
// in unescaped and must hold no quotes or backslashes. The time is fixed, and FilesFollowTheIndex
// expects it.
std::string indexLine(const std::string& path, const std::string& type, int64_t size) {
  return "{\"path\":\"" + path + "\",\"type\":\"" + type + "\",\"size\":" + std::to_string(size) +
         ",\"modified\":\"2026-01-02T03:04:05Z\"}\n";
}

class SnapshotLibraryTest : public ::testing::Test {
 protected:
  // Prepares one tenant with one installed application, then two views of the same folder:
  // library, which is under test, and area_, through which tests plant and inspect files without
  // going through the library.
  void SetUp() override {
    docs = tmp / "docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0700), 0);
    auto opened = persistence::Store::Open(tmp / "control.db");
    ASSERT_TRUE(opened) << errText(opened);
    db = std::move(*opened);
    // AppID and DeployID are the ones addSnapshot gives its jobs and snapshots.
    domain::ApplicationInstance inst;
    inst.TenantUID = kTenant;
    inst.AppID = "notes";
    inst.Name = "Notes";
    inst.Version = "1.0";
    inst.DeployID = "deploy-1";
    inst.MultiInstance = true;
    inst.CapabilityStatus = std::string(domain::kCapabilityBackupable);
    ASSERT_EQ(errText(db->ReplaceInstances(ctx, kTenant, {inst}, core::Now())), "");

    // Bound before New, which takes its tenant from the scope. With an unbound scope the library
    // would answer that its storage tenant is not bound.
    scope = std::make_shared<tenant::Scope>();
    ASSERT_EQ(errText(scope->Bind(kTenant)), "");
    auto lib = Service::New(db.get(), docs, kTenant, scope);
    ASSERT_TRUE(lib) << errText(lib);
    library = *lib;
    auto area = storage::Store::New(docs);
    ASSERT_TRUE(area);
    auto bound = area->ForTenant(kTenant);
    ASSERT_TRUE(bound);
    area_ = *bound;
  }

  // A good snapshot: a plain file, a database and the internal entries.
  std::vector<Item> goodItems(const std::string& dbData) {
    // These 6 bytes match the size in the index line. VerifyRecordsItsOutcome also searches the
    // archive for them. The database's 4096 is a fixed figure, whatever the length of dbData.
    std::string text = "hello\n";
    return {
        {"appvar/notes.txt", text},
        {"appvar/data/app.db", dbData},
        {"_snapshot/file-index.jsonl", indexLine("notes.txt", "file", 6) + indexLine("data/app.db", "sqlite", 4096)},
        {"_snapshot/warnings.json", "[]"},
        {"_snapshot/manifest.json", "{}"},
    };
  }

  // Commits items as a snapshot through the storage area and records it
  // through a job that ran, as the backup engine does.
  // damage, when given, changes the archive before its digest is taken,
  // so that only the entries' own checks can find it.
  domain::Snapshot addSnapshot(const std::string& n, const std::vector<Item>& items,
                               const std::function<void(const std::string& archive)>& damage = nullptr) {
    // n has to be a decimal number and differ between the snapshots of a test: it ends the job and
    // snapshot ids, names the folder and shifts the verification time.
    domain::Snapshot snap;
    std::string hex(32, '0');
    // Right-aligns n in 32 digits: for "1" one character is replaced at position 31, giving 31
    // zeros and a 1.
    hex.replace(hex.size() - n.size(), n.size(), n);
    std::string jobID = "backup-" + hex;
    domain::BackupJob job;
    job.ID = jobID;
    job.TenantUID = kTenant;
    job.UserRole = "ADMIN";
    job.AppID = "notes";
    job.ApplicationName = "Notes";
    job.DeployID = "deploy-1";
    job.MultiInstance = true;
    job.Status = std::string(domain::kJobQueued);
    job.TriggerType = "manual";
    job.Scope = domain::DefaultScope();
    job.CreatedAt = core::Now();
    // EXPECT rather than ASSERT from here on, because a function that returns a value cannot use
    // ASSERT.
    EXPECT_EQ(errText(db->CreateBackupJob(ctx, job)), "");
    EXPECT_EQ(errText(db->StartBackupJob(ctx, kTenant, jobID, core::Now())), "");

    auto partial = area_.CreatePartial(jobID);
    EXPECT_TRUE(partial) << errText(partial);
    makeZip(partial->Archive, items);
    if (damage) damage(partial->Archive);
    // Size and SHA-256 are those of the bytes as they are now, damage included, so a quick
    // verification of the snapshot still passes.
    auto digest = area_.Digest(partial->Archive);
    EXPECT_TRUE(digest);
    auto committed = area_.CommitArchive(partial->Archive, "stamp-" + n, "deploy-1", n);
    EXPECT_TRUE(committed) << errText(committed);
    EXPECT_EQ(errText(area_.WriteManifest(committed->Folder, committed->Archive, "{}")), "");
    EXPECT_EQ(errText(area_.RemoveDirectory(partial->Folder)), "");

    snap.ID = "snapshot-" + hex;
    snap.TenantUID = kTenant;
    snap.JobID = jobID;
    snap.AppID = "notes";
    snap.ApplicationName = "Notes";
    snap.DeployID = "deploy-1";
    snap.MultiInstance = true;
    snap.Status = std::string(domain::kSnapshotCompleted);
    snap.StoragePath = committed->Folder;
    snap.ArchiveName = "snapshot.zip";
    snap.ArchiveSize = digest->Size;
    snap.ArchiveSHA256 = digest->SHA256;
    snap.FileCount = 2;
    snap.CapturedAt = core::Time::Unix(1767000000);
    snap.FinishedAt = core::Time::Unix(1767000001);
    snap.VerificationStatus = std::string(domain::kVerificationVerified);
    // A later time for each higher n: "1" gives 1767000003 and "3" gives 1767000005. All lie
    // before the time at which a test runs, which the scan test relies on when it looks for the
    // latest verification.
    snap.VerifiedAt = core::Time::Unix(1767000002 + static_cast<int64_t>(std::stoi(n)));
    snap.TriggerType = "manual";
    snap.RetentionStatus = std::string(domain::kRetentionActive);
    snap.Scope = domain::DefaultScope();
    EXPECT_EQ(errText(db->CommitSnapshot(ctx, snap)), "");
    snap.VerifiedAt = snap.VerifiedAt->TruncateToSecond();
    return snap;
  }

  // StoragePath is relative to the tenant's storage area, so the base has to go in front.
  std::string archiveOf(const domain::Snapshot& snap) { return area_.base() + "/" + snap.StoragePath + "/snapshot.zip"; }

  // Changes the row alone and leaves the archive in place. A trashed snapshot is therefore refused
  // for its status, not because its files are gone.
  void trash(const std::string& id) {
    auto r = db->WithConn(ctx, [&](persistence::Conn& c) -> core::Error {
      return c.Exec("UPDATE snapshots SET retention_status = 'TRASHED' WHERE id = ?", {id}).err();
    });
    ASSERT_EQ(errText(r), "");
  }

  // Reads the row straight from the store, so trashed snapshots can be looked at too, which the
  // library would report as not found. A failed read fails the test and gives an empty snapshot.
  domain::Snapshot stored(const std::string& id) {
    auto s = db->Snapshot(ctx, kTenant, id);
    EXPECT_TRUE(s) << errText(s);
    return s ? *s : domain::Snapshot{};
  }

  core::Context ctx = core::Background();
  TempDir tmp;
  std::string docs;
  // Members are destroyed in reverse order. library holds a plain pointer to this store and so has
  // to come after it, while the folder with the database file comes before.
  std::unique_ptr<persistence::Store> db;
  std::shared_ptr<tenant::Scope> scope;
  Service library;
  storage::Store area_;
};

TEST_F(SnapshotLibraryTest, NewRefusesMissingStoreOrTenant) {
  struct Case {
    const char* name;
    persistence::Store* store;
    std::string tenant;
  };
  for (const Case& c : {Case{"no store", nullptr, kTenant}, Case{"no tenant", db.get(), ""}}) {
    auto lib = Service::New(c.store, docs, c.tenant);
    EXPECT_EQ(errText(lib), "snapshot store and tenant are required") << c.name;
  }
  // Three spaces pass New's check for an empty id and are then trimmed to nothing. New succeeds,
  // and the missing tenant shows only when an operation asks for its storage.
  auto blank = Service::New(db.get(), docs, "   ");
  ASSERT_TRUE(blank) << "a blank id is not empty: " << errText(blank);
  EXPECT_EQ(errText(blank->Summary(ctx)), "snapshot storage tenant is not bound");
}

TEST_F(SnapshotLibraryTest, FilesFollowTheIndex) {
  auto full = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  auto files = library.Files(ctx, full.ID);
  ASSERT_TRUE(files) << errText(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Path, "notes.txt");
  EXPECT_EQ((*files)[0].Type, "file");
  EXPECT_EQ((*files)[0].Size, 6);
  EXPECT_EQ((*files)[0].Modified, core::Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ((*files)[1].Path, "data/app.db");
  EXPECT_EQ((*files)[1].Type, "sqlite");

  // An index without lines is a valid, empty list and not an error.
  auto empty = addSnapshot("2", {{"_snapshot/file-index.jsonl", ""},
                                 {"_snapshot/warnings.json", "[]"},
                                 {"_snapshot/manifest.json", "{}"}});
  auto none = library.Files(ctx, empty.ID);
  ASSERT_TRUE(none) << errText(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SnapshotLibraryTest, TrashedAndUnknownSnapshotsAreNotFound) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  trash(snap.ID);
  // The two ids fail at different points: the store finds the trashed row and locate refuses it,
  // while the unknown id is not found at all. Callers see the same error for both.
  for (const std::string& id : {snap.ID, std::string("snapshot-unknown")}) {
    EXPECT_TRUE(core::Is(library.Files(ctx, id).err(), persistence::ErrRecordNotFound)) << id;
    EXPECT_TRUE(core::Is(library.Verify(ctx, id, false).err(), persistence::ErrRecordNotFound)) << id;
    EXPECT_TRUE(core::Is(library.Verify(ctx, id, true).err(), persistence::ErrRecordNotFound)) << id;
    EXPECT_TRUE(core::Is(library.Export(ctx, id).err(), persistence::ErrRecordNotFound)) << id;
  }
  // The lookup fails before the export touches the disk, so no folder is made.
  EXPECT_FALSE(fs::exists(area_.base() + "/_restore_exports/export-" + snap.ID));
}

TEST_F(SnapshotLibraryTest, VerifyRecordsItsOutcome) {
  // A database whose pages are damaged but whose archive is intact: quick
  // verification passes, full verification runs the database check.
  std::string dbData = sqliteDatabase(tmp / "a.db");
  std::string damaged = dbData;
  // The first 4096 bytes, with SQLite's header, stay whole, so the file still opens as a database.
  // After that every 97th byte is changed; XOR with a value other than zero always alters it.
  for (size_t i = 4096; i < damaged.size(); i += 97) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  auto good = addSnapshot("1", goodItems(dbData));
  auto bad = addSnapshot("2", goodItems(damaged));
  // A file that only begins as a database: SQLite refuses to read it at
  // all, which is the database's fault, not the scratch folder's.
  auto foreign = addSnapshot("4", goodItems(std::string("SQLite format 3", 16) + std::string(2000, 'Z')));
  // An entry whose stored bytes changed before the digest was taken: only
  // its CRC-32 tells.
  auto badEntry = addSnapshot("3", goodItems(dbData), [](const std::string& archive) {
    std::string bytes = ReadFile(archive);
    size_t at = bytes.find("hello\n");
    ASSERT_NE(at, std::string::npos) << "the text is stored as it is";
    // "hello" becomes "jello", the same length, so all offsets and sizes in the archive still
    // hold.
    bytes[at] = 'j';
    // The temporary stream is closed at the end of this statement, so the digest taken next sees
    // the complete file.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  });

  struct Case {
    const char* name;
    const domain::Snapshot* snap;
    bool full;
    bool ok;
  };
  // Each damaged snapshot passes the quick check, which compares size and SHA-256 of the archive,
  // and fails the full one, which reads the entries. The rows run in order on the same snapshots,
  // so a FAILED stays for later rows.
  for (const Case& c : {Case{"quick, good", &good, false, true}, Case{"full, good", &good, true, true},
                        Case{"quick, damaged database", &bad, false, true},
                        Case{"full, damaged database", &bad, true, false},
                        Case{"full, no database after its header", &foreign, true, false},
                        Case{"quick, bad CRC", &badEntry, false, true},
                        Case{"full, bad CRC", &badEntry, true, false}}) {
    SCOPED_TRACE(c.name);
    auto before = stored(c.snap->ID);
    auto got = library.Verify(ctx, c.snap->ID, c.full);
    auto after = stored(c.snap->ID);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << errText(got);
    ASSERT_TRUE(after.VerifiedAt.has_value());
    if (c.ok) {
      EXPECT_EQ(got->VerificationStatus, "VERIFIED");
      // Verify returns the time in full while the store keeps whole seconds, so the returned one
      // is cut before the comparison.
      EXPECT_EQ(got->VerifiedAt->TruncateToSecond(), *after.VerifiedAt);
      EXPECT_EQ(got->ArchiveSHA256, c.snap->ArchiveSHA256);
      EXPECT_EQ(after.VerificationStatus, "VERIFIED");
    } else {
      EXPECT_FALSE(core::As<storage::ScratchError>(got.error())) << "a verdict on the archive: " << errText(got);
      EXPECT_EQ(after.VerificationStatus, "FAILED");
      // Puts the two fields that a verification may change back to their old values and compares
      // the rest as JSON, so that a change to another field shows as well.
      after.VerificationStatus = before.VerificationStatus;
      after.VerifiedAt = before.VerifiedAt;
      nlohmann::ordered_json a = after, b = before;
      EXPECT_EQ(a.dump(), b.dump()) << "only the verification changes";
    }
  }
}

// The full verification's scratch folder lies under _partial, in a folder a
// person can change. When that working space fails, the archive was not
// judged: the snapshot keeps its status, and the error says it is no verdict
// (so that no one is told an intact backup is broken).
TEST_F(SnapshotLibraryTest, AFullVerificationWithoutItsScratchFolderJudgesNothing) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  const std::string partial = area_.base() + "/_partial";
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  // Called from inside the running verification. Once the database has been copied it deletes the
  // copies, so the check that follows finds its file gone.
  auto removeCopies = [&](std::string_view moment) {
    if (moment != "verify.database-copied") return;
    for (const auto& scratch : fs::directory_iterator(partial)) {
      for (const auto& copy : fs::directory_iterator(scratch.path())) fs::remove(copy.path());
    }
  };

  // arrange puts an obstacle where _partial belongs before the verification; during, when set,
  // interferes while it runs.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool withoutPermissionOverride = false;
    std::function<void(std::string_view)> during = nullptr;
  };
  const Case cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, partial); }},
      {"a link to nothing", [&] { fs::create_directory_symlink(tmp / "nothing", partial); }},
      {"a plain file", [&] { ASSERT_TRUE(testutil::WriteFile(partial, "in the way")); }},
      {"a folder without write permission",
       [&] {
         // Read and execute without write: the folder can be entered and listed, but making a
         // scratch folder in it is refused.
         fs::create_directory(partial);
         fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_exec);
       },
       true},
      {"a folder whose database copy goes before its check", [&] { fs::create_directory(partial); }, false,
       removeCopies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Write permission comes back first, since entries cannot be deleted from a folder without it.
    // ec takes the error when _partial is absent or a link to nothing. remove_all then deletes a
    // link itself and not its target.
    fs::permissions(partial, fs::perms::owner_all, ec);
    fs::remove_all(partial);
    c.arrange();
    const auto before = stored(snap.ID);
    core::Result<domain::Snapshot> got;
    {
      // The block ends before the checks, so the privileges are back when the results are read.
      // emplace builds the object in place, as it cannot be copied.
      std::optional<withoutPermissionOverride> unprivileged;
      if (c.withoutPermissionOverride) {
        unprivileged.emplace();
        // If this folder can be made, permissions do not bind this thread and the case cannot be
        // set up. It is then skipped with a message instead of failing.
        if (::mkdir((partial + "/probe").c_str(), 0700) == 0) {
          ::rmdir((partial + "/probe").c_str());
          std::cout << "[  SKIPPED ] " << c.name << ": this thread passes file permissions\n";
          continue;
        }
      }
      std::optional<testutil::MomentWatch> watch;
      if (c.during) watch.emplace(c.during);
      got = library.Verify(ctx, snap.ID, true);
    }
    ASSERT_FALSE(got) << "the check cannot have run";
    EXPECT_TRUE(core::As<storage::ScratchError>(got.error())) << "no verdict: " << errText(got);
    // Taken before the verification and after it, the whole rows must be equal, the verification
    // time included.
    nlohmann::ordered_json a = stored(snap.ID), b = before;
    EXPECT_EQ(a.dump(), b.dump()) << "the snapshot keeps its verification";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through a link";
  }
  fs::permissions(partial, fs::perms::owner_all);
  fs::remove_all(partial);
  // With the obstacle gone and _partial absent, the same snapshot passes. The failures above came
  // from the working space and not from the archive.
  auto verified = library.Verify(ctx, snap.ID, true);
  ASSERT_TRUE(verified) << errText(verified);
  EXPECT_TRUE(fs::is_empty(partial)) << "no scratch folder stays";
}

// A verification that runs out of handles has judged nothing, whatever the
// step it fails at: quick or full, or in a scan, the snapshot is never
// recorded FAILED, and the error says it is no verdict.
TEST_F(SnapshotLibraryTest, AVerificationShortOfHandlesRecordsNothing) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  struct Op {
    const char* name;
    std::function<core::Error()> run;
    bool verifies;  // every failure of it is one of the verification
  };
  // A scan ends with the summary, which can run out of handles too without that being a
  // verification's failure. Hence false for it.
  const Op ops[] = {
      {"quick", [&] { return library.Verify(ctx, snap.ID, false).err(); }, true},
      {"full", [&] { return library.Verify(ctx, snap.ID, true).err(); }, true},
      {"scan", [&] { return library.Scan(ctx).err(); }, false},
  };
  // The sanitizers look up a type the first time a call goes through it,
  // with two handles of their own: what the failures make is made here
  // first, while there are handles to spare.
  for (const Op& op : ops) ASSERT_EQ(errText(op.run()), "") << op.name;
  {
    const core::Error cause = core::Errno("open", docs, EMFILE);
    for (const core::Error& e : {cause, core::Wrap("read manifest", cause), core::WithText("x", cause),
                                 core::Make<storage::ResourceError>(cause), core::Make<storage::ScratchError>(cause)}) {
      // Passes each error from one result type to another, as locate, Verify and Scan do when they
      // hand a failure on.
      core::Result<domain::Snapshot> r = e;
      core::Result<domain::StorageSummary> sum = r.error();
      (void)storage::NoVerdict(sum.error());
      (void)core::Is(sum.error(), persistence::ErrRecordNotFound);
      (void)sum.error().Text();
    }
  }
  for (const Op& op : ops) {
    int unjudged = 0;
    // Each further spare handle lets the operation get further before an open fails, so the
    // shortage reaches different steps in turn. With enough of them it succeeds.
    for (int spare = 0; spare <= 16; ++spare) {
      SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(spare) + " spare");
      core::Error err;
      {
        // The limit ends with this block, before the store is read and the leftovers are removed,
        // as both may need handles of their own.
        testutil::HandleLimit limit(spare);
        err = op.run();
      }
      EXPECT_EQ(stored(snap.ID).VerificationStatus, "VERIFIED") << errText(err);
      // (A scan's summary that runs out of handles after it is a failure
      // of the figures, told as such.)
      if (op.verifies) {
        EXPECT_TRUE(!err || storage::NoVerdict(err)) << "told as a verdict: " << errText(err);
      }
      if (err) ++unjudged;
      // A full verification cut short may leave its scratch folder; removing it gives the next
      // round a clean start.
      ASSERT_EQ(errText(library.RemoveStaleWork()), "");
    }
    // Without at least one failure the loop would have proved nothing about a shortage.
    EXPECT_GT(unjudged, 0) << op.name << ": no spare count failed the verification itself";
  }
}

TEST_F(SnapshotLibraryTest, ExportExtractsTheDataOfAnIntactSnapshot) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  auto folder = library.Export(ctx, snap.ID);
  ASSERT_TRUE(folder) << errText(folder);
  EXPECT_EQ(*folder, "_restore_exports/export-" + snap.ID);
  EXPECT_EQ(ReadFile(area_.base() + "/" + *folder + "/notes.txt"), "hello\n");

  auto broken = addSnapshot("2", goodItems(sqliteDatabase(tmp / "b.db")));
  // Four bytes more than the recorded size: the quick check that Export makes first fails, and
  // nothing is extracted.
  std::ofstream(archiveOf(broken), std::ios::binary | std::ios::app) << "tail";
  EXPECT_FALSE(library.Export(ctx, broken.ID));
  EXPECT_FALSE(fs::exists(area_.base() + "/_restore_exports/export-" + broken.ID));
  // Export returns the failed check's error without recording it; that is left to Verify and Scan.
  EXPECT_EQ(stored(broken.ID).VerificationStatus, "VERIFIED") << "an export records nothing";
}

// An export killed mid-way left its working folder; the next export of the
// snapshot replaces it. One export of a snapshot runs at a time, and a
// completed one is never redone.
TEST_F(SnapshotLibraryTest, ExportReplacesAKilledOneAndRunsOnceAtATime) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  // The name the export itself will use. The file in it holds only "hel", so reading "hello" later
  // proves that the leftover was replaced and not reused.
  const std::string working = area_.base() + "/_partial/export-" + snap.ID;
  fs::create_directories(working + "/data");
  std::ofstream(working + "/notes.txt") << "hel";

  std::string second;
  bool workingKept = false;
  {
    testutil::MomentWatch watch([&](std::string_view name) {
      // The moment may come once per file, and the nested calls are wanted once. The nested export
      // cannot start a further round, since its claim is refused before it writes a file.
      if (name != "export.file-written" || !second.empty()) return;
      second = errText(library.Export(ctx, snap.ID));
      // Runs while the outer export holds its claim. The name is in the running set, so the
      // removal skips the folder. The claim does not keep the mutex locked, so this call does not
      // deadlock.
      EXPECT_EQ(errText(library.RemoveStaleWork()), "");
      workingKept = fs::exists(working + "/notes.txt");
    });
    auto folder = library.Export(ctx, snap.ID);
    ASSERT_TRUE(folder) << errText(folder);
    EXPECT_EQ(ReadFile(area_.base() + "/" + *folder + "/notes.txt"), "hello\n");
  }
  EXPECT_EQ(second, "export of this snapshot is already running");
  EXPECT_TRUE(workingKept) << "a running export's working folder is not stale";
  EXPECT_FALSE(fs::exists(working));
  // The claim ended with the first export, so this refusal comes from the finished folder and not
  // from the running set.
  EXPECT_EQ(errText(library.Export(ctx, snap.ID)), "export destination already exists");
}

TEST_F(SnapshotLibraryTest, StaleExportsAndVerificationsAreRemovedRunningOnesKept) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  const std::string partial = area_.base() + "/_partial/";
  // An export's folder, a verification's and a backup job's. Nothing runs in this library now, so
  // the first two count as stale.
  for (const char* d : {"export-snapshot-old", "verify-0123456789abcdef", "backup-0000000000000000000000000000000f"}) {
    fs::create_directories(partial + d);
    std::ofstream(partial + d + "/x") << "left";
  }
  ASSERT_EQ(errText(library.RemoveStaleWork()), "");
  EXPECT_FALSE(fs::exists(partial + "export-snapshot-old"));
  EXPECT_FALSE(fs::exists(partial + "verify-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(partial + "backup-0000000000000000000000000000000f/x")) << "a backup's is the engine's";

  // While a full verification runs, every verification folder is kept.
  fs::create_directories(partial + "verify-fedcba9876543210");
  int scratchDuring = 0;
  {
    // goodItems holds one database, so the moment comes once and each folder is counted once.
    testutil::MomentWatch watch([&](std::string_view name) {
      if (name != "verify.database-copied") return;
      EXPECT_EQ(errText(library.RemoveStaleWork()), "");
      for (const auto& e : fs::directory_iterator(partial)) {
        if (e.path().filename().string().starts_with("verify-")) ++scratchDuring;
      }
    });
    auto verified = library.Verify(ctx, snap.ID, true);
    ASSERT_TRUE(verified) << errText(verified);
  }
  // The planted folder and the running verification's own. Running ones are counted and not named,
  // so the removal cannot tell the two apart and keeps both.
  EXPECT_EQ(scratchDuring, 2);
  // The count is back to zero, so the planted folder goes now.
  ASSERT_EQ(errText(library.RemoveStaleWork()), "");
  EXPECT_FALSE(fs::exists(partial + "verify-fedcba9876543210"));

  // Before anyone signed in there may be no storage folder; none is made.
  TempDir fresh;
  // The scope is unbound, as before a sign-in. The removal works with the tenant id given to New
  // and ends without an error when the storage folder does not exist.
  auto lib = Service::New(db.get(), fresh.path(), kTenant, std::make_shared<tenant::Scope>());
  ASSERT_TRUE(lib) << errText(lib);
  EXPECT_EQ(errText(lib->RemoveStaleWork()), "");
  EXPECT_FALSE(fs::exists(fresh / "ZuzoAppBakcup"));
}

// At start the stale work goes on a thread of its own while the service
// already answers. An export or full verification asked meanwhile waits for
// it (or for its own context), since the folder being removed may be the
// one it is about to write; every other read is served at once.
TEST_F(SnapshotLibraryTest, ExportsAndFullVerificationsWaitForTheStartSweep) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  const std::string partial = area_.base() + "/_partial/";
  const std::string working = partial + "export-" + snap.ID;
  // Twenty files in each of ten folders. File 3 lands in data/d3/f3, which is looked for below as
  // proof that the removal is still held.
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(working + "/data/d" + std::to_string(i % 10));
    std::ofstream(working + "/data/d" + std::to_string(i % 10) + "/f" + std::to_string(i)) << "half";
  }
  fs::create_directories(partial + "verify-0123456789abcdef");

  std::promise<void> reached;
  std::promise<void> release;
  // The promises and this future live outside the block, so they outlast the sweep's thread, which
  // blocks on one and sets the others.
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> ended;
  {
    // Stops the sweep after it has found the storage folder and before it removes anything.
    // set_value may be called once only, so the moment must come once while the watch is in place.
    testutil::MomentWatch watch([&](std::string_view name) {
      if (name != "start.stale-work-found") return;
      reached.set_value();
      released.wait();
    });
    library.RemoveStaleWorkInBackground([&](const core::Error& err) { ended.set_value(err.Text()); });
    // The library counts as sweeping as soon as the call above returns. Waiting here makes sure
    // that the thread has also reached the point where it is held.
    reached.get_future().wait();

    // Held in the sweep: reads and quick verifications are served.
    EXPECT_EQ(errText(library.Files(ctx, snap.ID)), "");
    EXPECT_EQ(errText(library.Verify(ctx, snap.ID, false)), "");
    EXPECT_EQ(errText(library.Summary(ctx)), "");
    // launch::async forces a thread of its own. A deferred task would run only at get, on this
    // thread, and wait_for would not report a timeout.
    auto exporting = std::async(std::launch::async, [&] { return library.Export(ctx, snap.ID); });
    auto verifying = std::async(std::launch::async, [&] { return library.Verify(ctx, snap.ID, true); });
    // A request that ends while it waits gets its context's error, and a
    // full verification that never ran records nothing.
    auto [gone, cancel] = core::WithCancel(core::Background());
    auto abandoned = std::async(std::launch::async, [&, gone = gone] { return library.Verify(gone, snap.ID, true); });
    // The timeout is the success here: an export that finished within 300 ms would have passed the
    // held sweep.
    EXPECT_EQ(exporting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "export waits";
    // Cancelling wakes the waiters; the abandoned one sees that its context has ended while the
    // sweep still runs, and returns the context's error.
    cancel();
    auto left = abandoned.get();
    ASSERT_FALSE(left);
    EXPECT_TRUE(core::Is(left.error(), core::ErrCanceled)) << errText(left);
    // The wake-up reaches this waiter too, but its own context is alive and the sweep goes on, so
    // it waits again.
    EXPECT_EQ(verifying.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "verification waits";
    EXPECT_TRUE(fs::exists(working + "/data/d3/f3")) << "nothing of the export began";
    EXPECT_FALSE(fs::exists(area_.base() + "/_restore_exports/export-" + snap.ID));
    EXPECT_EQ(stored(snap.ID).VerificationStatus, "VERIFIED");

    // Lets the removal run. The waiters are woken before done is called, so the export may already
    // be at work when ended is set.
    release.set_value();
    EXPECT_EQ(ended.get_future().get(), "");
    // The export uses the folder name that the sweep has just removed. Complete contents show that
    // the two did not overlap.
    auto folder = exporting.get();
    ASSERT_TRUE(folder) << errText(folder);
    EXPECT_EQ(ReadFile(area_.base() + "/" + *folder + "/notes.txt"), "hello\n");
    auto verified = verifying.get();
    ASSERT_TRUE(verified) << errText(verified);
    EXPECT_EQ(verified->VerificationStatus, "VERIFIED");
  }
  EXPECT_FALSE(fs::exists(working));
  EXPECT_FALSE(fs::exists(partial + "verify-0123456789abcdef"));
  // Later work does not wait for anything.
  auto quick = std::async(std::launch::async, [&] { return library.Verify(ctx, snap.ID, true); });
  EXPECT_EQ(errText(quick.get()), "");
}

TEST_F(SnapshotLibraryTest, SummaryWithoutSnapshots) {
  auto sum = library.Summary(ctx);
  ASSERT_TRUE(sum) << errText(sum);
  EXPECT_EQ(sum->SnapshotCount, 0);
  EXPECT_EQ(sum->MissingCount, 0);
  EXPECT_EQ(sum->ArchiveBytes, 0);
  // Free space does not depend on snapshots, so it is there even for an empty library, whereas the
  // last verification stays unset.
  EXPECT_GT(sum->AvailableBytes, 0);
  EXPECT_FALSE(sum->LastVerifiedAt.has_value());
}

TEST_F(SnapshotLibraryTest, ScanRecordsOnlyTheDamagedSnapshot) {
  auto intact = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  auto damaged = addSnapshot("2", goodItems(sqliteDatabase(tmp / "b.db")));
  auto missing = addSnapshot("3", goodItems(sqliteDatabase(tmp / "c.db")));
  auto trashed = addSnapshot("4", goodItems(sqliteDatabase(tmp / "d.db")));
  trash(trashed.ID);
  // The archive is still in its place and only its size is wrong: this one counts as damaged but
  // not as missing.
  std::ofstream(archiveOf(damaged), std::ios::binary | std::ios::app) << "tail";
  // The folder goes and the row stays. The scan records a failure for it, and the summary counts
  // it as missing.
  fs::remove_all(area_.base() + "/" + missing.StoragePath);

  auto sum = library.Scan(ctx);
  ASSERT_TRUE(sum) << errText(sum);
  EXPECT_EQ(stored(intact.ID).VerificationStatus, "VERIFIED");
  EXPECT_EQ(stored(intact.ID).VerifiedAt, intact.VerifiedAt) << "a pass is not recorded";
  EXPECT_EQ(stored(damaged.ID).VerificationStatus, "FAILED");
  EXPECT_EQ(stored(missing.ID).VerificationStatus, "FAILED");
  EXPECT_EQ(stored(trashed.ID).VerificationStatus, "VERIFIED") << "the trash is not scanned";
  // Four were added and one is in the trash.
  EXPECT_EQ(sum->SnapshotCount, 3);
  EXPECT_EQ(sum->MissingCount, 1);
  ASSERT_TRUE(sum->LastVerifiedAt.has_value());
  // A failure is recorded with the present time, and the summary takes the latest time of any
  // outcome, not only of passes.
  EXPECT_GT(*sum->LastVerifiedAt, *intact.VerifiedAt) << "the failures are the latest verifications";
  EXPECT_GT(sum->ArchiveBytes, 0);
}

TEST_F(SnapshotLibraryTest, CopyForAnotherUserServesTheBoundTenant) {
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  // An empty id, a blank one and a foreign one. The copy stores each trimmed, but the bound scope
  // is asked first, so the stored id is never used.
  for (const char* user : {"", "  ", "someone-else"}) {
    Service copy = library.ForTenant(user);
    EXPECT_EQ(scope->UID(), kTenant);
    auto files = copy.Files(ctx, snap.ID);
    EXPECT_TRUE(files) << user << ": " << errText(files);
  }
}

TEST_F(SnapshotLibraryTest, ForTenantBindsAnUnboundScope) {
  auto shared = std::make_shared<tenant::Scope>();
  // With a scope given, the id passed here is not used for requests: the tenant comes from the
  // scope, which is still unbound. The id serves only the removal of stale work.
  auto lib = Service::New(db.get(), docs, "start-up-id", shared);
  ASSERT_TRUE(lib) << errText(lib);
  EXPECT_EQ(errText(lib->Summary(ctx)), "snapshot storage tenant is not bound") << "unbound at start-up";
  // Goes through area_, which has its own binding to the tenant, so the snapshot can be made while
  // the shared scope is still unbound.
  auto snap = addSnapshot("1", goodItems(sqliteDatabase(tmp / "a.db")));
  // The spaces around the id are trimmed when the scope is bound. As lib shares that scope, it
  // serves this tenant from now on as well.
  Service copy = lib->ForTenant(std::string("  ") + kTenant + " ");
  EXPECT_EQ(shared->UID(), kTenant);
  auto files = copy.Files(ctx, snap.ID);
  EXPECT_TRUE(files) << errText(files);
}

}  // namespace
}  // namespace snapshots
