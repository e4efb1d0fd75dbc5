/*
 * Drives the snapshot and storage routes over the fixture's server and checks three things
 * together: the answer, the files on disk, and the audit entries or events left behind. Each test
 * that needs a snapshot first catalogs an instance and then backs it up, since the backup names
 * the cataloged deployment. The failure cases pin the status, code and message, and that a failed
 * export leaves no audit entry.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "httpapi/api_fixture_test.h"

namespace httpapi {
namespace {

using apitest::ApiTest;
using apitest::Json;
using apitest::Reply;
using apitest::Wiring;
namespace fs = std::filesystem;

constexpr const char* kNotes = "cloud.vorrel.app.notes";

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened reads as
// an empty string, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(ApiTest, FilesAndExportOfASnapshot) {
  // A fatal assertion inside a helper returns from the helper only; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());

  Reply files = Get("/api/backups/" + snapshotID + "/files");
  ASSERT_EQ(files.status, 200) << files.body;
  bool sawNotes = false;
  // Or-ing keeps a match found earlier when later files differ, so the order of the list does not
  // matter.
  for (const Json& file : files.json["items"]) sawNotes |= file["path"] == "data/notes.txt";
  EXPECT_TRUE(sawNotes) << files.body;

  Reply exported = Post("/api/backups/" + snapshotID + "/export");
  ASSERT_EQ(exported.status, 202) << exported.body;
  EXPECT_EQ(exported.json["accepted"], true);
  const std::string exportPath = exported.json["exportPath"];
  ASSERT_FALSE(exportPath.empty());
  // The export path is relative to the storage area; find the text file.
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(docs_)) {
    // The file name alone could match a copy elsewhere under docs_; requiring exportPath in the
    // full path ties the match to this export.
    if (entry.path().filename() == "notes.txt" && entry.path().string().find(exportPath) != std::string::npos) {
      found = entry.path();
    }
  }
  ASSERT_FALSE(found.empty()) << exportPath;
  EXPECT_EQ(ReadAll(found), ReadAll(appvar_ + "/" + kNotes + "/data/notes.txt"));

  std::vector<domain::AuditEntry> exports;
  for (const auto& a : Audits()) {
    if (a.Action == "snapshot.exported") exports.push_back(a);
  }
  // Counted before the failing requests below, so exactly one entry belongs to the one successful
  // export.
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].EntityType, "snapshot");
  EXPECT_EQ(exports[0].EntityID, snapshotID);

  struct Case {
    std::string method, path;
  };
  // An unknown snapshot must give the same 404 on the read route and on the export route, not an
  // empty list or a 202.
  for (const Case& c :
       {Case{"GET", "/api/backups/snapshot-none/files"}, Case{"POST", "/api/backups/snapshot-none/export"}}) {
    Reply reply = c.method == "GET" ? Get(c.path) : Post(c.path);
    EXPECT_EQ(reply.status, 404) << c.path << " " << reply.body;
    EXPECT_EQ(reply.code(), "RESOURCE_NOT_FOUND");
    EXPECT_EQ(reply.message(), "资源不存在");
  }
}

TEST_F(ApiTest, ExportOfADamagedSnapshotFailsUnaudited) {
  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  const std::string snapshotID = Backup("deploy-notes");
  ASSERT_FALSE(snapshotID.empty());
  for (const auto& entry : fs::recursive_directory_iterator(docs_)) {
    if (entry.path().filename() == "snapshot.zip") {
      // Appending one byte leaves the archive's earlier content intact but makes the file differ
      // from what the backup wrote. The snapshot is still cataloged, so the export fails with 500
      // and not with the 404 of an unknown ID.
      std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "x";
    }
  }
  Reply reply = Post("/api/backups/" + snapshotID + "/export");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.code(), "PHASE4_OPERATION_FAILED");
  EXPECT_EQ(reply.message(), "操作未完成");
  // Other actions may have been audited by the setup; only the export's must be absent.
  for (const auto& a : Audits()) EXPECT_NE(a.Action, "snapshot.exported");
  EXPECT_TRUE(Alerts().empty()) << "a failed export raises no alert";
}

TEST_F(ApiTest, StorageSummaryAndScan) {
  Reply empty = Post("/api/storage/scan");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json["snapshotCount"], 0);
  // With no snapshots the key is left out altogether; a null value would still count as contained.
  EXPECT_FALSE(empty.json.contains("lastVerifiedAt")) << empty.body;

  auto events = Events();
  // Read before the backup below, so the two events are the scan's own, in the order scanStorage
  // emits them: audit first, then the update.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "audit.created");
  EXPECT_EQ(events[0].Data, R"({"action":"storage.scanned","entityId":"current","entityType":"storage"})");
  EXPECT_EQ(events[1].Type, "storage.updated");
  EXPECT_EQ(events[1].Data, R"({"action":"scan"})");

  ASSERT_NO_FATAL_FAILURE(Catalog({{kNotes, "deploy-notes"}}));
  ASSERT_FALSE(Backup("deploy-notes").empty());
  // No second scan is made: the count of 1 shows that the summary takes in a new backup without
  // one.
  Reply summary = Get("/api/storage");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.json["snapshotCount"], 1);
  EXPECT_GT(summary.json["archiveBytes"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace httpapi
