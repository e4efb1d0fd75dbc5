#include "backup/block_deflate.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/zip_readers_test.h"
#include "backup/zip_writer.h"

namespace backup {
namespace {

using ziptest::RandomBytes;
using ziptest::StringSink;

// Threads that may still start before thread creation fails with EAGAIN,
// as on a box out of tasks; negative for no limit.
std::atomic<int> threadsLeft{-1};

// Threads other than the test's own that call deflate while stalling is on
// wait inside it until it is off: threads the box gives no CPU. Only the
// first `left` threads stall (all, when negative).
struct Stall {
  std::mutex mu;
  std::condition_variable changed;
  bool on = false;
  int left = -1;
  pid_t test = 0;
};
Stall stall;

// Stalls threads for as long as it lives; a failed assertion still lets
// them go, so that the deflater's destruction can end them.
class StalledThreads {
 public:
  explicit StalledThreads(int threads) {
    std::lock_guard lock(stall.mu);
    stall.on = true;
    stall.left = threads;
    stall.test = ::gettid();
  }
  ~StalledThreads() { Release(); }
  void Release() {
    {
      std::lock_guard lock(stall.mu);
      stall.on = false;
    }
    stall.changed.notify_all();
  }
};

// A thread's nice value, from the kernel's view of it; none for a thread
// that has gone.
std::optional<int> niceOf(const std::filesystem::path& task) {
  const std::string stat = ziptest::TaskStat(task).value_or("");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return std::nullopt;
  // After the name in parentheses: state, then fields 4 to 19 of stat(5);
  // nice is field 19.
  std::istringstream rest(stat.substr(name + 2));
  std::string field;
  for (int i = 3; i <= 19 && rest >> field; ++i) {
  }
  if (!rest) return std::nullopt;
  return std::stoi(field);
}

// Nice values of the process's threads other than the caller's.
std::vector<int> otherThreadsNice() {
  std::vector<int> out;
  for (const auto& task : ziptest::TaskPaths()) {
    if (task.filename() == std::to_string(::gettid())) continue;
    if (auto nice = niceOf(task)) out.push_back(*nice);
  }
  return out;
}

// Lines that deflate well, but only with matches reaching back into the
// block before: each line repeats one of the last few hundred.
std::string textBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < n) out += "request " + std::to_string(rng() % 600) + " served from cache shard 7\n";
  out.resize(n);
  return out;
}

// The raw deflate stream inflated by zlib, or a text starting "inflate:".
std::string inflateRaw(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "inflate: init";
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "inflate: stream ends with " + std::to_string(rc) + ", " + std::to_string(zs.avail_in) + " left";
}

struct Deflated {
  std::string bytes;
  BlockDeflater::Counts counts;
};

Deflated deflateAll(const std::string& data, int threads, size_t chunk) {
  BlockDeflater d(6, threads);
  StringSink sink;
  d.Begin(sink);
  for (size_t off = 0; off < data.size(); off += chunk) {
    EXPECT_FALSE(d.Write(data.data() + off, std::min(chunk, data.size() - off)));
  }
  EXPECT_FALSE(d.Finish());
  return {sink.bytes, d.Written()};
}

// The blocks join into one stream that inflates to the input, whatever the
// sizes around the block edges and however the input comes in; the thread
// count changes nothing in the bytes.
TEST(BlockDeflater, BlocksJoinIntoOneStreamOnAnyThreadCount) {
  const size_t block = kDeflateBlock;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one block", textBytes(block, 1)},
      {"one block and a byte", textBytes(block + 1, 2)},
      {"many blocks less a byte", textBytes(23 * block - 1, 3)},
      {"random, then text", RandomBytes(12 * block, 4) + textBytes(12 * block + 5, 5)},
      {"text around a random stretch", textBytes(3 * block, 6) + RandomBytes(20 * block + 3, 7) + textBytes(block, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Deflated one = deflateAll(c.data, 1, 65536);
    EXPECT_TRUE(inflateRaw(one.bytes) == c.data);
    const std::pair<int, size_t> runs[] = {{2, 65536},  {3, 65536}, {4, 65536},
                                           {8, 65536},  {3, 7777},  {3, c.data.size() + 1},
                                           {8, 300001}, {5, 65536}};
    for (const auto& [threads, chunk] : runs) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", writes of " + std::to_string(chunk));
      EXPECT_TRUE(deflateAll(c.data, threads, chunk).bytes == one.bytes);
    }
  }
}

// A stretch that does not compress goes out stored, but for the few blocks
// deflated before the first of them is seen; compressible data after it is
// deflated at once, and one that follows compressible data is noticed again.
TEST(BlockDeflater, IncompressibleStretchesAreStored) {
  const size_t block = kDeflateBlock;
  const std::string firstRandom = RandomBytes(40 * block, 9), text = textBytes(20 * block, 10),
                    secondRandom = RandomBytes(20 * block, 11);
  const std::string data = firstRandom + text + secondRandom;
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Deflated d = deflateAll(data, threads, 65536);
    ASSERT_TRUE(inflateRaw(d.bytes) == data);
    EXPECT_EQ(d.counts.Deflated + d.counts.Stored, 80u);
    // At most 8 blocks of each random stretch are deflated.
    EXPECT_GE(d.counts.Stored, 32u + 12u) << d.counts.Deflated;
    const size_t textAlone = deflateAll(text, threads, 65536).bytes.size();
    // Every text block was deflated: the random bytes at their own size and
    // the stored blocks' headers, the text as well as it deflates alone.
    EXPECT_LT(d.bytes.size(), firstRandom.size() + secondRandom.size() + textAlone + 60 * block / 1000);
  }
}

// A box that cannot start the deflater's threads, or only some of them,
// still gets the same stream, on the threads it has or on the caller's.
TEST(BlockDeflater, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  const std::string data = textBytes(20 * kDeflateBlock + 3, 12);
  const std::string one = deflateAll(data, 1, 65536).bytes;
  for (int startable : {0, 1}) {
    SCOPED_TRACE("threads that start: " + std::to_string(startable));
    threadsLeft = startable;
    const std::string three = deflateAll(data, 3, 65536).bytes;
    threadsLeft = -1;
    EXPECT_TRUE(three == one);
  }
}

// The deflater's own threads run at the lowest priority, the caller's
// thread at the one it had; they end with the deflater.
TEST(BlockDeflater, ThreadsRunAtTheLowestPriorityAndTheCallerAtItsOwn) {
  const std::string data = textBytes(12 * kDeflateBlock, 13);
  const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const size_t before = ziptest::ThreadCount();
  {
    BlockDeflater d(6, 3);
    StringSink sink;
    d.Begin(sink);
    ASSERT_FALSE(d.Write(data.data(), data.size()));
    // Each thread lowers its own priority as it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<int> nice = otherThreadsNice();
    while (std::count(nice.begin(), nice.end(), 19) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      nice = otherThreadsNice();
    }
    EXPECT_EQ(std::count(nice.begin(), nice.end(), 19), 3) << ::testing::PrintToString(nice);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), callerNice);
    ASSERT_FALSE(d.Finish());
    EXPECT_TRUE(inflateRaw(sink.bytes) == data);
  }
  EXPECT_EQ(ziptest::ThreadCount(), before);
}

// Threads that hold a block and never get the CPU to deflate it (a busy
// box, their low priority) do not hold the stream up: the caller's thread
// deflates those blocks itself, with the same bytes, and the threads that
// come back later give them up.
TEST(BlockDeflater, BlocksOfThreadsWithoutCPUAreDeflatedByTheCaller) {
  const std::string data = textBytes(30 * kDeflateBlock + 11, 14);
  const std::string one = deflateAll(data, 1, 65536).bytes;
  for (int stalled : {-1, 1}) {
    SCOPED_TRACE(stalled < 0 ? "every thread stalls" : "one thread stalls");
    const size_t before = ziptest::ThreadCount();
    {
      BlockDeflater d(6, 3);
      StalledThreads stalling(stalled);
      StringSink sink;
      d.Begin(sink);
      for (size_t off = 0; off < data.size(); off += 65536) {
        ASSERT_FALSE(d.Write(data.data() + off, std::min<size_t>(65536, data.size() - off)));
      }
      ASSERT_FALSE(d.Finish());
      stalling.Release();
      EXPECT_TRUE(sink.bytes == one);
      // The same deflater goes on with the threads it has.
      StringSink again;
      d.Begin(again);
      ASSERT_FALSE(d.Write(data.data(), data.size()));
      ASSERT_FALSE(d.Finish());
      EXPECT_TRUE(again.bytes == one);
    }
    EXPECT_EQ(ziptest::ThreadCount(), before);
  }
}

// As many threads as the cores the process may run on, at most eight.
TEST(DeflateThreads, FollowTheCoresThisProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  for (size_t k = 1; k <= cpus.size(); ++k) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(DeflateThreads(), std::min<int>(static_cast<int>(k), 8)) << k << " cores";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace backup

extern "C" int deflate(z_streamp strm, int flush) {
  using deflateFn = int (*)(z_streamp, int);
  static const deflateFn real = reinterpret_cast<deflateFn>(dlsym(RTLD_NEXT, "deflate"));
  {
    std::unique_lock lock(backup::stall.mu);
    if (backup::stall.on && ::gettid() != backup::stall.test && backup::stall.left != 0) {
      if (backup::stall.left > 0) --backup::stall.left;
      backup::stall.changed.wait(lock, [] { return !backup::stall.on; });
    }
  }
  return real(strm, flush);
}

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const create real = reinterpret_cast<create>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = backup::threadsLeft.load(); left >= 0;) {
    if (left == 0) return EAGAIN;
    if (backup::threadsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}
