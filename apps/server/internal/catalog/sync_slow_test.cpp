/*
 * Syncs one application over the entry limit beside a tiny one, on real files, and checks in the
 * stored instances that only the first is refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "catalog/service.h"
#include "catalog/sync_fixture.h"
#include "probe/plan.h"

namespace catalog {
namespace {

using testing::App;
using testing::scriptedCatalog;
using testing::SyncTest;

TEST_F(SyncTest, DataPastTheEntryLimitIsUnsupportedWithoutSizes) {
  MakeDir("com.example.huge");
  // The inclusive bound makes one file more than the limit: a limit of 3 would give f0 to f3.
  for (int i = 0; i <= probe::kEntryLimit; ++i) {
    const std::string path = Path("com.example.huge/f" + std::to_string(i));
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  WriteFile("com.example.small/a", "a");
  scriptedCatalog provider;
  provider.Set({App("com.example.huge", "huge-1"), App("com.example.small", "small-1")});
  Service svc = NewService(provider);
  SyncNow(svc);

  EXPECT_EQ(Status().State, "SUCCEEDED");
  auto got = Instances();
  const auto& huge = got["huge-1"];
  EXPECT_EQ(huge.CapabilityStatus, "SYSTEM_UNSUPPORTED");
  EXPECT_EQ(huge.ProbeErrorCode, "SOURCE_ENTRY_LIMIT_EXCEEDED");
  // Resolving the source sets this before the plan fails; the counts and probe time below are
  // filled only after a plan succeeds.
  EXPECT_EQ(huge.ReadOnlyMode, "service-enforced");
  EXPECT_EQ(huge.FileCount, 0);
  EXPECT_EQ(huge.TotalBytes, 0);
  EXPECT_FALSE(huge.LastProbedAt.has_value());
  // One instance's failure does not touch the others.
  EXPECT_EQ(got["small-1"].CapabilityStatus, "BACKUPABLE");
}

}  // namespace
}  // namespace catalog
