// Shared by the tests of the store operations: a fresh control database in
// a temp directory, raw SQL behind the operations' back, fixed instants and
// sample records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "persistence/store.h"
#include "persistence/test_support.h"

namespace persistence::testing {

// A fixed instant: base + seconds. The store keeps whole seconds.
inline core::Time At(int64_t seconds) { return core::Time::Unix(1'700'000'000 + seconds); }

inline std::string ErrText(const core::Error& err) { return err ? err.Text() : "no error"; }

// The value of a read, or an empty record after failing the test at the
// caller's line: a failed read is reported, never dereferenced.
template <class T>
T Got(const core::Result<T>& r, std::source_location at = std::source_location::current()) {
  if (r) return *r;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "read failed: " << r.error().Text();
  return T{};
}

class StoreTest : public ::testing::Test {
 protected:
  // Each call starts over on a new, empty database, so that a test can run a
  // table of cases on fresh stores.
  void SetUp() override {
    auto opened = Store::Open(dir_.Join("control-" + std::to_string(++opened_) + ".sqlite"));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
  }

  Store& store() { return *store_; }

  // Runs one statement on the store's connection.
  void Exec(std::string_view sql, Args args = {}) {
    core::Error err = store_->WithConn(ctx, [&](Conn& conn) { return conn.Exec(sql, args).err(); });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // Makes every later statement that runs `event` ("INSERT", "DELETE") on
  // `table` fail at its commit: a trigger adds a row whose deferred foreign
  // key has no parent, which only the commit checks.
  void FailCommitsAfter(const std::string& event, const std::string& table) {
    Exec("CREATE TABLE IF NOT EXISTS test_parent (id INTEGER PRIMARY KEY)");
    Exec("CREATE TABLE IF NOT EXISTS test_orphan (parent INTEGER REFERENCES test_parent (id) "
         "DEFERRABLE INITIALLY DEFERRED)");
    Exec("CREATE TRIGGER test_fail_" + table + " AFTER " + event + " ON " + table +
         " BEGIN INSERT INTO test_orphan (parent) VALUES (-1); END");
  }
  void StopFailingCommits(const std::string& table) { Exec("DROP TRIGGER test_fail_" + table); }

  // Each row of a query as its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> Dump(std::string_view sql, Args args = {}) {
    std::vector<std::string> out;
    core::Error err = store_->WithConn(ctx, [&](Conn& conn) {
      return conn.Query(sql, args, [&](const Row& row) {
        std::string line;
        for (int i = 0; i < row.Columns(); ++i) {
          if (i > 0) line += '|';
          line += row.IsNull(i) ? "NULL" : row.Text(i);
        }
        out.push_back(line);
      });
    });
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }

  // The single value of a one-row, one-column query.
  std::string One(std::string_view sql, Args args = {}) {
    auto rows = Dump(sql, args);
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.empty() ? std::string() : rows[0];
  }

  // Every column of every row of the task, job, attempt and batch tables of
  // the tenant: what a refused operation must leave exactly as it was.
  std::vector<std::string> QueueState() {
    std::vector<std::string> all;
    for (const char* sql : {"SELECT * FROM backup_tasks ORDER BY id", "SELECT * FROM backup_jobs ORDER BY id",
                            "SELECT * FROM task_attempts ORDER BY id", "SELECT * FROM backup_batches ORDER BY id"}) {
      for (auto& line : Dump(sql)) all.push_back(line);
    }
    return all;
  }

  core::Context ctx = core::Background();

 private:
  TempDir dir_;
  int opened_ = 0;
  std::unique_ptr<Store> store_;
};

inline domain::BackupJob SampleJob(const std::string& tenant, const std::string& id, const std::string& deployID) {
  domain::BackupJob job;
  job.ID = id;
  job.TenantUID = tenant;
  job.OIDCSubject = "subject-1";
  job.UserRole = "ADMIN";
  job.AppID = "app-" + deployID;
  job.ApplicationName = "Photos";
  job.ApplicationVersion = "1.2";
  job.DeployID = deployID;
  job.MultiInstance = true;
  job.Status = "QUEUED";
  job.TriggerType = "manual";
  job.Scope = domain::DefaultScope();
  job.CreatedAt = At(0);
  return job;
}

inline domain::Snapshot SampleSnapshot(const domain::BackupJob& job, int64_t finished) {
  domain::Snapshot s;
  s.ID = "snapshot-" + job.ID;
  s.TenantUID = job.TenantUID;
  s.JobID = job.ID;
  s.AppID = job.AppID;
  s.ApplicationName = job.ApplicationName;
  s.DeployID = job.DeployID;
  s.MultiInstance = job.MultiInstance;
  s.SharedInstanceWarning = !job.MultiInstance;
  s.Status = "COMPLETED";
  s.StoragePath = "snapshots/" + job.ID;
  s.ArchiveName = "snapshot.zip";
  s.ArchiveSize = 100;
  s.ArchiveSHA256 = std::string(64, 'a');
  s.CapturedAt = At(finished - 10);
  s.FinishedAt = At(finished);
  s.VerificationStatus = "VERIFIED";
  s.RetentionStatus = "ACTIVE";
  s.Scope = domain::DefaultScope();
  return s;
}

inline domain::BackupBatch SampleBatch(const std::string& tenant, const std::string& id) {
  domain::BackupBatch b;
  b.ID = id;
  b.TenantUID = tenant;
  b.PlanID = "manual-" + id;
  b.PlanName = "manual";
  b.TriggerType = "manual";
  b.Status = "QUEUED";
  b.ScheduledAt = At(0);
  b.CreatedAt = At(0);
  return b;
}

inline domain::BackupTask SampleTask(const std::string& tenant, const std::string& batchID, const std::string& id,
                                     const std::string& deployID) {
  domain::BackupTask t;
  t.ID = id;
  t.TenantUID = tenant;
  t.BatchID = batchID;
  t.BackupJobID = "job-" + id;
  t.AppID = "app-" + deployID;
  t.ApplicationName = "Photos";
  t.DeployID = deployID;
  t.MultiInstance = true;
  t.TriggerType = "manual";
  t.Status = "QUEUED";
  t.RetryBackoffSeconds = 60;
  t.AvailableAt = At(0);
  t.ScheduledAt = At(0);
  t.CreatedAt = At(0);
  t.Scope = domain::DefaultScope();
  return t;
}

}  // namespace persistence::testing
