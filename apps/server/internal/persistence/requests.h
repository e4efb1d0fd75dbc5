// Request and result records of store operations that no domain record
// covers: the list filters passed through from the web front, the instance
// page and the snapshot counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "domain/catalog.h"

namespace persistence {

// The instance list request, passed unchanged from the web front.
struct InstanceFilter {
  std::string Cursor;  // empty for the first page
  int Limit = 0;       // below 1 becomes 50, above 200 becomes 200
  std::string Query;   // search text as typed
  std::string Mode;    // "single", "multi" or empty
  std::string CapabilityStatus;  // empty for all; "BACKUPABLE" also matches the shared-warning value
  std::string ProtectionStatus;  // "PROTECTED", "UNPROTECTED" or empty
};

// One page of instances; NextCursor is empty on the last page.
struct InstancePage {
  std::vector<domain::ApplicationInstance> Items;
  std::string NextCursor;
};

// The task list request. An empty filter text means no filter.
struct TaskFilter {
  int Limit = 0;
  std::string Cursor;
  std::string Status;
  std::string BatchID;
  std::string DeployID;
};

// A plan's schedule advance after its due instant From was handled: the
// next run and the last scheduled instant, stamped UpdatedAt.
struct PlanAdvance {
  core::Time From;  // the next run the caller read; the advance holds only while it is still stored
  std::optional<core::Time> NextRun;
  core::Time LastScheduledAt;
  core::Time UpdatedAt;
};

// A run whose job had already ended FAILED when the expired-lease pass took
// its task back: the job's code and the task's retry policy.
struct FailedRun {
  std::string Code;
  int64_t AttemptCount = 0;
  int64_t MaxRetries = 0;
  int64_t RetryBackoffSeconds = 0;
};

// What becomes of such a task: "QUEUED" again from AvailableAt, or ended
// with the final Status ("FAILED", "TIMED_OUT" or "CANCELLED").
struct RunOutcome {
  std::string Status;
  core::Time AvailableAt;
};

// One expired-lease pass at Now.
struct ExpiredLeasePass {
  core::Time Now;
  // The leases of runs that go on in this process: never taken back,
  // whatever a clock that jumped says of their expiry.
  std::vector<std::string> LiveTokens;
  // The end of a task whose job already FAILED; empty: "FAILED".
  std::function<RunOutcome(const FailedRun&)> AfterFailedJob;
};

// One task that the pass changed, as it left it.
struct ExpiredTask {
  std::string TaskID;
  std::string BatchID;
  std::string JobID;
  std::string Status;     // "QUEUED", "SUCCEEDED" or the final status
  std::string ErrorCode;  // the code written, empty for "SUCCEEDED"
};

// Counters over a tenant's snapshots that are not in the trash.
struct SnapshotTotals {
  int64_t Count = 0;
  int64_t ArchiveBytes = 0;
  int64_t FailedVerifications = 0;
  std::optional<core::Time> LastVerifiedAt;
};

}  // namespace persistence
