// This program references no generated type at all: every definition file
// must still have entered the pool at start, because the binding libraries
// are linked whole.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "definition_files.h"

namespace {

TEST(Registration, EveryFileRegistersWithoutBeingReferenced) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& path : protocheck::kDefinitionFiles) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  const auto* metrics = pool->FindFileByName("sys/stats/cgroup_metrics.proto");
  ASSERT_NE(metrics, nullptr);
  EXPECT_NE(metrics->FindMessageTypeByName("Metrics"), nullptr);
}

// A file's imports come with it: looking up a file that imports the security
// context definitions finds those registered as well.
TEST(Registration, ImportsOfTheSameSetResolve) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* users = pool->FindFileByName("common/users.proto");
  ASSERT_NE(users, nullptr);
  bool found = false;
  for (int i = 0; i < users->dependency_count(); ++i) {
    found = found || users->dependency(i)->name() == "common/security_context.proto";
  }
  EXPECT_TRUE(found);
  EXPECT_NE(pool->FindExtensionByName("cloud.vorrel.apis.common.scontext"), nullptr);
}

}  // namespace
