#include "backup/block_deflate.h"

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/zip_writer.h"

namespace backup {
namespace {

// What deflate may refer back to: the history each block is primed with.
constexpr size_t kDictionary = 32 * 1024;
// Blocks submitted and not yet written. Whether a block is tested for
// compressibility first depends on the block this many places before it,
// which is written by the time the block is submitted, with one thread or
// with four.
constexpr uint64_t kInFlight = 8;
// Once a deflated block did not shrink by 2%, each block is first tried on
// this much of its start at libdeflate's fastest level: what does not
// shrink there is stored, at copying speed, and what does is deflated, so
// compressible data after an incompressible stretch is deflated at once.
constexpr size_t kSample = 64 * 1024;
constexpr size_t kStoredMax = 65535;  // bytes per stored deflate block
// zlib's level 6 follows long match chains that buy little; these limits
// (good, lazy, nice, chain) keep within 0.5 to 3% of its size on text and
// logs at 1.3 to 2 times its speed. A chain of 96 would halve that loss at
// a sixth less speed, which a box of two cores, deflating on one thread,
// would feel.
constexpr int kTunedLevel = 6;
constexpr int kTuneGood = 4, kTuneLazy = 16, kTuneNice = 128, kTuneChain = 64;

bool shrank(size_t in, size_t out) { return out * 50 < in * 49; }

struct Block {
  // The history in front, then the block's own data.
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(kDictionary + kDeflateBlock);
  size_t dictionary = 0;
  size_t size = 0;
  uint64_t index = 0;
  bool last = false;    // ends the stream: the final bit
  bool sample = false;  // tried on its start before it is deflated
  // Set by whoever processes the block.
  std::unique_ptr<char[]> output;
  size_t capacity = 0;
  size_t produced = 0;
  bool stored = false;
  bool failed = false;
  // Guarded by the deflater's mutex while it has threads.
  bool done = false;

  const char* data() const { return input.get() + dictionary; }
  void reserve(size_t n) {
    if (capacity >= n) return;
    output = std::make_unique_for_overwrite<char[]>(n);
    capacity = n;
  }
};

// One thread's deflate state, kept from one block to the next.
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  ~Compressor() {
    if (ready_) deflateEnd(&zs_);
    if (sampler_ != nullptr) libdeflate_free_compressor(sampler_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Process(Block& b) {
    b.stored = b.sample && b.size > 0 && !sampleShrinks(b);
    b.failed = b.stored ? !store(b) : !deflateBlock(b);
  }

 private:
  bool sampleShrinks(const Block& b) {
    if (sampler_ == nullptr) sampler_ = libdeflate_alloc_compressor(1);
    if (sampler_ == nullptr) return true;
    const size_t n = std::min(b.size, kSample);
    if (scratch_.size() < n) scratch_.resize(n);
    // Output that does not fit 98% of the input is no output at all.
    return libdeflate_deflate_compress(sampler_, b.data(), n, scratch_.data(), n * 49 / 50) != 0;
  }

  // Stored deflate blocks: a header byte (final bit, type 0), the length
  // and its complement, the bytes.
  static bool store(Block& b) {
    b.reserve(b.size + (b.size / kStoredMax + 1) * 5);
    char* out = b.output.get();
    const char* in = b.data();
    size_t left = b.size;
    do {
      const size_t take = std::min(left, kStoredMax);
      *out++ = static_cast<char>(b.last && take == left ? 1 : 0);
      const uint16_t len = static_cast<uint16_t>(take), nlen = static_cast<uint16_t>(~len);
      *out++ = static_cast<char>(len & 0xFF);
      *out++ = static_cast<char>(len >> 8);
      *out++ = static_cast<char>(nlen & 0xFF);
      *out++ = static_cast<char>(nlen >> 8);
      std::memcpy(out, in, take);
      out += take;
      in += take;
      left -= take;
    } while (left > 0);
    b.produced = static_cast<size_t>(out - b.output.get());
    return true;
  }

  bool deflateBlock(Block& b) {
    int rc = ready_ ? deflateReset(&zs_) : deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return false;
    ready_ = true;
    // A reset puts back the level's own limits.
    if (level_ == kTunedLevel && deflateTune(&zs_, kTuneGood, kTuneLazy, kTuneNice, kTuneChain) != Z_OK) return false;
    if (b.dictionary > 0 &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(b.input.get()), static_cast<uInt>(b.dictionary)) !=
            Z_OK) {
      return false;
    }
    // The bound covers a finished stream; a sync flush adds an empty stored
    // block. Should deflate still want more, it gets more.
    b.reserve(deflateBound(&zs_, b.size) + 16);
    b.produced = 0;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
    zs_.avail_in = static_cast<uInt>(b.size);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(b.output.get() + b.produced);
      zs_.avail_out = static_cast<uInt>(b.capacity - b.produced);
      rc = deflate(&zs_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
      b.produced = b.capacity - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (b.last ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out > 0) return true;
      auto grown = std::make_unique_for_overwrite<char[]>(b.capacity * 2);
      std::memcpy(grown.get(), b.output.get(), b.produced);
      b.output = std::move(grown);
      b.capacity *= 2;
    }
  }

  int level_;
  z_stream zs_{};
  bool ready_ = false;
  libdeflate_compressor* sampler_ = nullptr;
  std::vector<char> scratch_;
};

}  // namespace

int DeflateThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                          : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

class BlockDeflater::Impl {
 public:
  Impl(int level, int threads) : level_(level), threads_(std::max(threads, 1)), inline_(level) {}

  ~Impl() {
    // Blocks a thread is deflating are finished, the ones queued are
    // dropped; the blocks themselves go only after every thread has ended.
    for (std::jthread& t : workers_) t.request_stop();
    workers_.clear();
  }

  void Begin(ByteSink& out) {
    out_ = &out;
    next_ = 0;
    suspect_ = false;
    filling_ = take();
  }

  core::Error Write(const char* data, size_t n) {
    while (n > 0) {
      // A full block goes once more data follows: the last block is known
      // only at the end.
      if (filling_->size == kDeflateBlock) {
        if (auto err = submit(false)) return err;
      }
      const size_t take = std::min(n, kDeflateBlock - filling_->size);
      std::memcpy(filling_->input.get() + filling_->dictionary + filling_->size, data, take);
      filling_->size += take;
      data += take;
      n -= take;
    }
    return {};
  }

  Counts Written() const { return counts_; }

  core::Error Finish() {
    if (auto err = submit(true)) return err;
    while (!flight_.empty()) {
      if (auto err = writeOldest(true)) return err;
    }
    out_ = nullptr;
    return {};
  }

 private:
  struct Outcome {
    bool deflated = false;
    bool shrank = true;
  };

  std::unique_ptr<Block> take() {
    std::unique_ptr<Block> b;
    if (free_.empty()) {
      b = std::make_unique<Block>();
    } else {
      b = std::move(free_.back());
      free_.pop_back();
    }
    b->dictionary = b->size = b->produced = 0;
    b->last = b->sample = b->stored = b->failed = b->done = false;
    return b;
  }

  core::Error submit(bool last) {
    // Block k is decided on what became of block k - kInFlight, which is
    // written once fewer than kInFlight blocks are in flight.
    while (flight_.size() >= kInFlight) {
      if (auto err = writeOldest(true)) return err;
    }
    std::unique_ptr<Block> b = std::move(filling_);
    b->index = next_++;
    b->last = last;
    if (b->index >= kInFlight) {
      const Outcome& seen = outcomes_[b->index % kInFlight];
      if (seen.deflated) suspect_ = !seen.shrank;
    }
    b->sample = suspect_;
    if (!last) {
      // The next block's history is this one's end.
      filling_ = take();
      const size_t have = b->dictionary + b->size;
      const size_t keep = std::min(kDictionary, have);
      std::memcpy(filling_->input.get(), b->input.get() + have - keep, keep);
      filling_->dictionary = keep;
    }
    Block* raw = b.get();
    flight_.push_back(std::move(b));
    dispatch(*raw);
    // Whatever is done at the front goes out now, so the disk keeps up.
    while (!flight_.empty()) {
      bool wrote = false;
      if (auto err = writeOldest(false, &wrote)) return err;
      if (!wrote) break;
    }
    return {};
  }

  void dispatch(Block& b) {
    if (threads_ > 1 && !started_) startWorkers();
    if (workers_.empty()) {
      inline_.Process(b);
      b.done = true;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&b);
    }
    work_.notify_one();
  }

  // Once, with the first block. A box that is out of threads (a limit on
  // tasks, memory pressure) still gets its backup: the threads that did
  // start share the blocks, and with none the caller's thread deflates
  // them, as with a thread count of one.
  void startWorkers() {
    started_ = true;
    try {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back([this](std::stop_token st) { work(st); });
    } catch (const std::system_error&) {
    }
  }

  // Writes the oldest block in flight, waiting for it if wait is set;
  // *wrote says whether it went.
  core::Error writeOldest(bool wait, bool* wrote = nullptr) {
    Block& b = *flight_.front();
    if (!workers_.empty()) {
      std::unique_lock lock(mu_);
      if (wait) done_.wait(lock, [&] { return b.done; });
      if (!b.done) return {};
    }
    if (b.failed) return core::New("deflate failed");
    outcomes_[b.index % kInFlight] = Outcome{!b.stored, shrank(b.size, b.produced)};
    ++(b.stored ? counts_.Stored : counts_.Deflated);
    if (auto err = out_->Write(b.output.get(), b.produced)) return err;
    free_.push_back(std::move(flight_.front()));
    flight_.pop_front();
    if (wrote != nullptr) *wrote = true;
    return {};
  }

  void work(std::stop_token st) {
    Compressor compressor(level_);
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mu_);
        if (!work_.wait(lock, st, [&] { return !queue_.empty(); }) || st.stop_requested()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      compressor.Process(*b);
      {
        std::lock_guard lock(mu_);
        b->done = true;
      }
      done_.notify_one();
    }
  }

  const int level_;
  const int threads_;
  Compressor inline_;  // with one thread
  ByteSink* out_ = nullptr;
  bool started_ = false;  // the threads were asked for
  uint64_t next_ = 0;  // index of the next block submitted
  bool suspect_ = false;
  Outcome outcomes_[kInFlight];
  Counts counts_;
  std::unique_ptr<Block> filling_;
  std::deque<std::unique_ptr<Block>> flight_;  // submission order
  std::vector<std::unique_ptr<Block>> free_;

  std::mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable done_;
  std::deque<Block*> queue_;  // waiting for a thread; guarded by mu_
  // Last, so that the threads end before anything they use goes.
  std::vector<std::jthread> workers_;
};

BlockDeflater::BlockDeflater(int level, int threads) : impl_(std::make_unique<Impl>(level, threads)) {}
BlockDeflater::~BlockDeflater() = default;
void BlockDeflater::Begin(ByteSink& out) { impl_->Begin(out); }
core::Error BlockDeflater::Write(const char* data, size_t n) { return impl_->Write(data, n); }
core::Error BlockDeflater::Finish() { return impl_->Finish(); }
BlockDeflater::Counts BlockDeflater::Written() const { return impl_->Written(); }

}  // namespace backup
