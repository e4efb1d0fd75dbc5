// Deflate of one large stream in blocks, on a few threads at once.
//
// The input is cut into blocks of kDeflateBlock bytes. Each block is deflated
// by zlib on its own, primed with the 32 KiB before it as a dictionary, and
// every block but the last ends with a sync flush (a byte boundary and no
// final bit), so the blocks laid end to end are one standard raw deflate
// stream. A block that the ones before it show to be incompressible goes out
// as stored deflate blocks instead, at copying speed. Which blocks are
// stored depends only on the data, never on the thread count or timing: the
// same input always gives the same bytes.
//
// Internal to the ZIP writer; not part of the package's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"

namespace backup {

class ByteSink;

inline constexpr size_t kDeflateBlock = 512 * 1024;

// Threads that deflate one large entry beside the caller's: as many as the
// cores this process may run on, at most eight. They run at the lowest CPU
// priority, so on a box shared with the tenant's own applications they get
// only the CPU those leave over.
int DeflateThreads();

// Deflates one stream after another into a sink. With threads of 1 every
// block is deflated on the caller's thread; with more, that many threads of
// its own (as many as can be started) deflate blocks at the lowest CPU
// priority while the caller reads and writes, at most a fixed number of
// blocks in flight, so memory stays flat. Whenever the caller's thread
// would wait for a block, it deflates one itself, at its own priority: a
// block no thread has taken, or the one it waits for once the thread that
// holds it would take longer than the caller's thread alone. So a box with
// no CPU to spare still deflates at one thread's speed. The threads start
// with the first stream and end when the deflater is destroyed;
// destruction drops any blocks still in flight. Calls come from one thread
// at a time. After an error the stream is unusable; destroy the deflater.
class BlockDeflater {
 public:
  BlockDeflater(int level, int threads);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Starts a stream whose bytes go to out, in order. out must stay valid
  // until Finish returns.
  void Begin(ByteSink& out);
  core::Error Write(const char* data, size_t n);
  // The last block, with the final bit, and everything still in flight.
  core::Error Finish();

  // Blocks written so far, over every stream.
  struct Counts {
    uint64_t Deflated = 0;
    uint64_t Stored = 0;
  };
  Counts Written() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace backup
