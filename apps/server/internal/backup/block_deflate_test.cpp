#include "backup/block_deflate.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include "backup/zip_readers_test.h"
#include "backup/zip_writer.h"

namespace backup {
namespace {

using ziptest::RandomBytes;
using ziptest::StringSink;

// Threads that may still start before thread creation fails with EAGAIN,
// as on a box out of tasks; negative for no limit.
std::atomic<int> threadsLeft{-1};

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
    const std::pair<int, size_t> runs[] = {{2, 65536}, {3, 65536}, {4, 65536}, {3, 7777}, {3, c.data.size() + 1}};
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

}  // namespace
}  // namespace backup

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
