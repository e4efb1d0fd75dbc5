#include "probe/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "probe/tree_test.h"

namespace probe::detail {
namespace {

using probe::testing::TempTree;

TEST(RingTest, OpensReadsAndClosesLikeThePlainCalls) {
  std::unique_ptr<Ring> ring = Ring::Create(8);
  if (!ring) GTEST_SKIP() << "no io_uring here";
  TempTree tree({"f:a=0123456789abcdefXYZ", "f:short=abc", "l:link>a"});
  core::UniqueFd dir(open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(ring->Room(), 8u);
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  ring->OpenAt(dir.get(), "a", flags, 10);
  ring->OpenAt(dir.get(), "short", flags, 11);
  ring->OpenAt(dir.get(), "link", flags, 12);
  ring->OpenAt(dir.get(), "missing", flags, 13);
  EXPECT_EQ(ring->Room(), 4u);
  const std::vector<Ring::Done> opened = ring->Run();
  EXPECT_EQ(ring->Room(), 8u);
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0].tag, 10u);
  EXPECT_GE(opened[0].result, 0);
  EXPECT_GE(opened[1].result, 0);
  EXPECT_EQ(opened[2].result, -ELOOP);
  EXPECT_EQ(opened[3].result, -ENOENT);
  // Handles come with close-on-exec, as asked.
  EXPECT_EQ(fcntl(opened[0].result, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ring->Read(opened[0].result, 16, 20);
  ring->Read(opened[1].result, 16, 21);
  const std::vector<Ring::Done> read = ring->Run();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].result, 16);
  EXPECT_EQ(std::string(read[0].data, 16), "0123456789abcdef");
  EXPECT_EQ(read[1].result, 3);
  EXPECT_EQ(std::string(read[1].data, 3), "abc");

  ring->Close(opened[0].result, 30);
  ring->Close(opened[1].result, 31);
  const std::vector<Ring::Done> closed = ring->Run();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].result, 0);
  EXPECT_EQ(closed[1].result, 0);
  EXPECT_EQ(fcntl(opened[0].result, F_GETFD), -1);
  EXPECT_TRUE(ring->Run().empty());
}

TEST(RingTest, NoneWhereNotAllowed) {
  SetRingAllowed(false);
  EXPECT_EQ(Ring::Create(8), nullptr);
  SetRingAllowed(true);
}

}  // namespace
}  // namespace probe::detail
