#include "backup/block_deflate.h"

#include <libdeflate.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
// which is written by the time the block is submitted, on any number of
// threads.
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

// Deflate input is fed in pieces of this size, and a thread of the
// deflater's own tells its progress, and looks whether it should give up
// the block, between two pieces. zlib's output does not depend on how its
// input is cut, as long as the flush comes with the last piece.
constexpr size_t kPiece = 64 * 1024;
// The deflater's own threads take only what the box leaves over: the
// tenant's applications keep their CPU, and the caller's thread, at its
// usual priority, still deflates as fast as one thread can.
constexpr int kThreadNice = 19;
// What the caller's thread takes per byte to deflate until it has deflated
// a block itself (about 50 MB/s).
constexpr double kFirstNanosPerByte = 20.0;

bool shrank(size_t in, size_t out) { return out * 50 < in * 49; }

// A deflated or stored block, made by one thread.
struct Output {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t produced = 0;
  bool stored = false;
  bool failed = false;

  void reserve(size_t n) {
    if (capacity >= n) return;
    data = std::make_unique_for_overwrite<char[]>(n);
    capacity = n;
  }
  void grow() {
    auto grown = std::make_unique_for_overwrite<char[]>(capacity * 2);
    std::memcpy(grown.get(), data.get(), produced);
    data = std::move(grown);
    capacity *= 2;
  }
};

// What a thread of the deflater's own and the caller's thread share about
// a block the thread holds.
struct Hold {
  std::atomic<size_t> consumed{0};       // input bytes deflated so far
  std::atomic<bool> abandoned{false};    // the caller's thread deflates it instead
};

struct Block {
  // The history in front, then the block's own data. Never changed while
  // a thread reads it.
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(kDictionary + kDeflateBlock);
  size_t dictionary = 0;
  size_t size = 0;
  uint64_t index = 0;
  bool last = false;    // ends the stream: the final bit
  bool sample = false;  // tried on its start before it is deflated
  Output out;
  Hold hold;
  // Guarded by the deflater's mutex while it has threads.
  bool done = false;  // out holds the block
  bool held = false;  // a thread of the deflater's own reads the input
  std::chrono::steady_clock::time_point since;  // when that thread took it

  const char* data() const { return input.get() + dictionary; }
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

  // Deflates or stores b into out. With a hold, the progress is told there,
  // and the block is given up, with false, once it is abandoned or stop is
  // requested.
  bool Process(const Block& b, Output& out, Hold* hold = nullptr, const std::stop_token* stop = nullptr) {
    out.stored = b.sample && b.size > 0 && !sampleShrinks(b);
    if (out.stored) {
      out.failed = !store(b, out);
      return true;
    }
    auto giveUp = [&] {
      return hold != nullptr && (hold->abandoned.load(std::memory_order_relaxed) || stop->stop_requested());
    };
    auto progress = [&](size_t n) {
      if (hold != nullptr) hold->consumed.store(n, std::memory_order_relaxed);
    };
    switch (deflateBlock(b, out, giveUp, progress)) {
      case Deflated::Whole:
        out.failed = false;
        return true;
      case Deflated::Failed:
        out.failed = true;
        return true;
      case Deflated::GivenUp:
        break;
    }
    return false;
  }

 private:
  enum class Deflated { Whole, Failed, GivenUp };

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
  static bool store(const Block& b, Output& o) {
    o.reserve(b.size + (b.size / kStoredMax + 1) * 5);
    char* out = o.data.get();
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
    o.produced = static_cast<size_t>(out - o.data.get());
    return true;
  }

  template <typename GiveUp, typename Progress>
  Deflated deflateBlock(const Block& b, Output& o, GiveUp giveUp, Progress progress) {
    int rc = ready_ ? deflateReset(&zs_) : deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Deflated::Failed;
    ready_ = true;
    // A reset puts back the level's own limits.
    if (level_ == kTunedLevel && deflateTune(&zs_, kTuneGood, kTuneLazy, kTuneNice, kTuneChain) != Z_OK) {
      return Deflated::Failed;
    }
    if (b.dictionary > 0 &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(b.input.get()), static_cast<uInt>(b.dictionary)) !=
            Z_OK) {
      return Deflated::Failed;
    }
    // The bound covers a finished stream; a sync flush adds an empty stored
    // block. Should deflate still want more, it gets more.
    o.reserve(deflateBound(&zs_, b.size) + 16);
    o.produced = 0;
    size_t fed = 0;
    do {
      if (giveUp()) return Deflated::GivenUp;
      const size_t take = std::min(b.size - fed, kPiece);
      const bool end = fed + take == b.size;
      const int flush = !end ? Z_NO_FLUSH : b.last ? Z_FINISH : Z_SYNC_FLUSH;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + fed));
      zs_.avail_in = static_cast<uInt>(take);
      for (;;) {
        zs_.next_out = reinterpret_cast<Bytef*>(o.data.get() + o.produced);
        zs_.avail_out = static_cast<uInt>(o.capacity - o.produced);
        rc = deflate(&zs_, flush);
        o.produced = o.capacity - zs_.avail_out;
        if (rc == Z_STREAM_ERROR) return Deflated::Failed;
        if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out > 0) break;
        o.grow();
      }
      fed += take;
      progress(fed);
    } while (fed < b.size);
    return Deflated::Whole;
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
  return std::clamp(cores, 1, 8);
}

class BlockDeflater::Impl {
 public:
  Impl(int level, int threads) : level_(level), threads_(std::max(threads, 1)), inline_(level) {}

  ~Impl() {
    // Blocks a thread is deflating are given up, the ones queued are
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
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<Block> take() {
    if (!retired_.empty()) {
      std::lock_guard lock(mu_);
      std::erase_if(retired_, [&](std::unique_ptr<Block>& b) {
        if (b->held) return false;
        free_.push_back(std::move(b));
        return true;
      });
    }
    std::unique_ptr<Block> b;
    if (free_.empty()) {
      b = std::make_unique<Block>();
    } else {
      b = std::move(free_.back());
      free_.pop_back();
    }
    b->dictionary = b->size = b->out.produced = 0;
    b->last = b->sample = b->out.stored = b->out.failed = b->done = false;
    b->hold.consumed = 0;
    b->hold.abandoned = false;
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
      deflateHere(b);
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
  // start share the blocks with the caller's, and with none the caller's
  // thread deflates them, as with a thread count of one.
  void startWorkers() {
    started_ = true;
    try {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back([this](std::stop_token st) { work(st); });
    } catch (const std::system_error&) {
    }
  }

  // On the caller's thread, into the block's own output; the caller's pace
  // per byte is what a thread that holds a block is measured against.
  void deflateHere(Block& b) {
    const Clock::time_point start = Clock::now();
    inline_.Process(b, b.out);
    if (!b.out.stored && b.size == kDeflateBlock) {
      const double took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      nanosPerByte_ = took / static_cast<double>(b.size);
    }
  }

  // Whether the thread that holds b (under mu_) would finish it later than
  // the caller's thread could from the start: a thread the box gives no CPU
  // (its low priority on a busy box) must not hold the whole stream up.
  // The thread gets credit for the piece it is on.
  bool lagging(const Block& b, Clock::time_point now) const {
    const double alone = nanosPerByte_ * static_cast<double>(b.size);
    const double elapsed = std::chrono::duration<double, std::nano>(now - b.since).count();
    const size_t consumed = b.hold.consumed.load(std::memory_order_relaxed);
    const double left = static_cast<double>(b.size - std::min(consumed, b.size));
    return elapsed * left > alone * static_cast<double>(std::min(consumed + kPiece, b.size));
  }

  // Writes the oldest block in flight, waiting for it if wait is set;
  // *wrote says whether it went. While it waits, the caller's thread
  // deflates the blocks no thread has taken yet, and the oldest itself
  // once the thread that holds it lags.
  core::Error writeOldest(bool wait, bool* wrote = nullptr) {
    Block& b = *flight_.front();
    bool held = false;
    if (!workers_.empty()) {
      std::unique_lock lock(mu_);
      while (!b.done && wait) {
        Block* mine = nullptr;
        if (!queue_.empty()) {
          mine = queue_.front();
          queue_.pop_front();
        } else if (b.held && lagging(b, Clock::now())) {
          b.hold.abandoned = true;
          mine = &b;
        }
        if (mine != nullptr) {
          lock.unlock();
          deflateHere(*mine);
          lock.lock();
          mine->done = true;
          continue;
        }
        // Woken when a thread finishes a block; else looked at again after
        // the time the caller's thread takes for a piece.
        done_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(nanosPerByte_ * kPiece / 1000) + 1));
      }
      if (!b.done) return {};
      held = b.held;
    }
    if (b.out.failed) return core::New("deflate failed");
    outcomes_[b.index % kInFlight] = Outcome{!b.out.stored, shrank(b.size, b.out.produced)};
    ++(b.out.stored ? counts_.Stored : counts_.Deflated);
    if (auto err = out_->Write(b.out.data.get(), b.out.produced)) return err;
    // A block the caller's thread took over may still be read by the thread
    // that gave it up: it is used again only once that thread has let go.
    (held ? retired_ : free_).push_back(std::move(flight_.front()));
    flight_.pop_front();
    if (wrote != nullptr) *wrote = true;
    return {};
  }

  void work(std::stop_token st) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kThreadNice);
    Compressor compressor(level_);
    Output mine;
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mu_);
        if (!work_.wait(lock, st, [&] { return !queue_.empty(); }) || st.stop_requested()) return;
        b = queue_.front();
        queue_.pop_front();
        b->held = true;
        b->since = Clock::now();
      }
      const bool whole = compressor.Process(*b, mine, &b->hold, &st);
      {
        std::lock_guard lock(mu_);
        b->held = false;
        if (whole && !b->hold.abandoned) {
          std::swap(b->out, mine);
          b->done = true;
        }
      }
      done_.notify_one();
    }
  }

  const int level_;
  const int threads_;
  Compressor inline_;  // the caller's thread's
  double nanosPerByte_ = kFirstNanosPerByte;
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
  // Written out while a thread that gave them up may still read them;
  // the vector is the caller's, each block's held flag is guarded by mu_.
  std::vector<std::unique_ptr<Block>> retired_;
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
