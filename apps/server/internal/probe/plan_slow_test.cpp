/*
 * Builds a real tree of exactly kEntryLimit entries and checks that BuildPlan accepts it, then
 * adds one file and checks that it fails with the limit error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "probe/plan.h"
#include "probe/tree_test.h"

namespace probe {
namespace {

using testing::TempTree;

TEST(BuildPlanTest, DefaultEntryLimit) {
  // 100000 entries below the root pass; one more fails.
  TempTree tree;
  const int kPerDir = 1000;
  int made = 0;
  for (int d = 0; made < kEntryLimit; ++d) {
    const std::string dir = tree.path("d" + std::to_string(d));
    mkdir(dir.c_str(), 0700);
    ++made;
    // The directory counts as an entry too, so it gets 999 files to make 1000; 100 such
    // directories reach 100000 exactly. The test on made stops the fill at the limit even if it
    // were no multiple of kPerDir.
    for (int i = 0; i < kPerDir - 1 && made < kEntryLimit; ++i, ++made) {
      close(open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  }
  core::Result<ProbePlan> at = BuildPlan(core::Background(), tree.root(), true);
  ASSERT_TRUE(at.has_value()) << at.error().Text();
  EXPECT_EQ(static_cast<int>(at->Directories.size() + at->Files.size()), kEntryLimit);
  std::ofstream(tree.path("one-more"));
  core::Result<ProbePlan> over = BuildPlan(core::Background(), tree.root(), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(core::Is(over.error(), ErrEntryLimitExceeded));
}

}  // namespace
}  // namespace probe
