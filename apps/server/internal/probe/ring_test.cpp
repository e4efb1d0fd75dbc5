/*
 * These tests drive a Ring through its cycle of queueing opens, reads and closes under
 * caller-chosen tags, then calling Run to carry out the batch and collect the results. Descriptors
 * returned by one batch feed the next, so the order open, read, close matters. Further tests cover
 * the cases where no ring can be made, and where a working ring is cut off from the kernel midway.
 * The filter tests do their work inside InChild and hand back a string, which the parent compares.
 */
#include "probe/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/files.h"
#include "probe/refused_test.h"
#include "probe/tree_test.h"

namespace probe::detail {
namespace {

using probe::testing::InChild;
using probe::testing::Refuse;
using probe::testing::TempTree;

// O_NOFOLLOW makes opening a symbolic link fail with ELOOP, and O_NONBLOCK keeps an open from
// waiting on something like a named pipe.
constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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
  // Queueing alone takes up room: 8 slots less 4 requests leaves 4, and Run gives them back.
  EXPECT_EQ(ring->Room(), 4u);
  const std::vector<Ring::Done> opened = ring->Run();
  EXPECT_EQ(ring->Room(), 8u);
  ASSERT_EQ(opened.size(), 4u);
  // The checks below index by position, so they rely on results coming back in the order of
  // queueing.
  EXPECT_EQ(opened[0].tag, 10u);
  EXPECT_GE(opened[0].result, 0);
  EXPECT_GE(opened[1].result, 0);
  // A failed request reports the negated errno in its own result and does not disturb the others
  // in the batch.
  EXPECT_EQ(opened[2].result, -ELOOP);
  EXPECT_EQ(opened[3].result, -ENOENT);
  // Handles come with close-on-exec, as asked.
  EXPECT_EQ(fcntl(opened[0].result, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // File "a" holds 19 bytes, so a read of 16 is filled completely, while "short" yields only its
  // 3.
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
  // F_GETFD fails on a closed descriptor, which shows that the close really took place.
  EXPECT_EQ(fcntl(opened[0].result, F_GETFD), -1);
  EXPECT_TRUE(ring->Run().empty());
}

TEST(RingTest, NoneWhereNotAllowed) {
  SetRingAllowed(false);
  EXPECT_EQ(Ring::Create(8), nullptr);
  // The setting outlives this test, so it must be restored or later tests in the same process
  // would get no ring.
  SetRingAllowed(true);
}

TEST(RingTest, NoneWhereAFilterRefusesTheRing) {
  // A seccomp filter cannot be removed once installed, so it must not be set in the test process
  // itself.
  const std::string got = InChild([] {
    if (!Refuse(SYS_io_uring_setup)) return std::string("child: no seccomp filter");
    std::string out = Ring::Create(8) ? "ring" : "none";
    // The second attempt shows that a refusal is repeatable.
    out += Ring::Create(8) ? " ring" : " none";
    return out;
  });
  if (got == "child: no seccomp filter") GTEST_SKIP() << got;
  EXPECT_EQ(got, "none none");
}

// A ring that the kernel stops taking requests from (a filter set after it
// was made) hands its batch to the plain calls, and every later one: the
// same results, and nothing left with the kernel.
TEST(RingTest, ARefusedRingFallsBackToThePlainCalls) {
  if (!Ring::Create(8)) GTEST_SKIP() << "no io_uring here";
  TempTree tree({"f:a=0123456789abcdefXYZ", "f:short=abc"});
  const std::string got = InChild([&tree] {
    std::unique_ptr<Ring> ring = Ring::Create(8);
    core::UniqueFd dir(open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!ring || !dir.valid()) return std::string("no ring or no folder");
    // One batch through the kernel first, so the failure meets a ring in use.
    ring->OpenAt(dir.get(), "missing", kFlags, 1);
    std::string out = std::to_string(ring->Run()[0].result) + " ";
    // The ring already exists here, so only handing over requests is refused, not setup.
    if (!Refuse(SYS_io_uring_enter)) return std::string("child: no seccomp filter");
    ring->OpenAt(dir.get(), "a", kFlags, 10);
    ring->OpenAt(dir.get(), "short", kFlags, 11);
    ring->OpenAt(dir.get(), "missing", kFlags, 12);
    std::vector<int> fds;
    for (const Ring::Done& d : ring->Run()) {
      // Descriptor numbers vary between runs, so a success is written as "fd" to keep the string
      // comparable.
      out += std::to_string(d.tag) + ":" + (d.result >= 0 ? "fd" : std::to_string(d.result)) + " ";
      if (d.result >= 0) fds.push_back(d.result);
    }
    out += ring->Broken() ? "broken " : "whole ";
    out += ring->Stuck() ? "stuck " : "free ";
    // Both opens must have succeeded before fds[0] and fds[1] may be used; the partial string then
    // fails the comparison and shows how far the child came.
    if (fds.size() != 2) return out;
    ring->Read(fds[0], 16, 20);
    ring->Close(fds[1], 21);
    for (const Ring::Done& d : ring->Run()) {
      out += std::to_string(d.tag) + ":" + std::to_string(d.result);
      if (d.tag == 20 && d.result > 0) out += "=" + std::string(d.data, static_cast<size_t>(d.result));
      out += " ";
    }
    out += fcntl(fds[1], F_GETFD) == -1 ? "closed" : "open";
    return out;
  });
  if (got == "child: no seccomp filter") GTEST_SKIP() << got;
  const std::string missing = std::to_string(-ENOENT);
  // With ENOENT as 2 this reads "-2 10:fd 11:fd 12:-2 broken free", followed by the read, the
  // close and the state of the closed descriptor.
  EXPECT_EQ(got, missing + " 10:fd 11:fd 12:" + missing + " broken free 20:16=0123456789abcdef 21:0 closed");
}

}  // namespace
}  // namespace probe::detail
