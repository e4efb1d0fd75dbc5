#include "probe/ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace probe::detail {
namespace {

std::atomic<bool> g_allowed{true};
// Cleared once the kernel refuses io_uring for good (no such call, not
// allowed): later probes then do not ask again.
std::atomic<bool> g_available{true};

int setup(unsigned entries, io_uring_params& p, unsigned flags) {
  std::memset(&p, 0, sizeof p);
  p.flags = flags;
  return static_cast<int>(syscall(SYS_io_uring_setup, entries, &p));
}

int enter(int fd, unsigned toSubmit, unsigned minComplete, unsigned flags) {
  return static_cast<int>(syscall(SYS_io_uring_enter, fd, toSubmit, minComplete, flags, nullptr, 0));
}

unsigned loadAcquire(unsigned* p) { return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire); }
void storeRelease(unsigned* p, unsigned v) { std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release); }

}  // namespace

void SetRingAllowed(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }
bool RingAllowed() { return g_allowed.load(std::memory_order_relaxed); }

std::unique_ptr<Ring> Ring::Create(unsigned entries) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see the descriptors the kernel opens for the
  // ring, and so takes every later reuse of such a number by another thread
  // for a race; under it, the walk makes the plain calls.
  return nullptr;
#endif
  if (!RingAllowed() || !g_available.load(std::memory_order_relaxed)) return nullptr;
  entries = std::clamp(entries, 1u, 4096u);
  io_uring_params p;
  // Completions are run only when this thread waits for them (6.1), or at
  // least without interrupting it (5.19); older kernels take neither.
  int fd = setup(entries, p, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
  if (fd < 0 && errno == EINVAL) fd = setup(entries, p, IORING_SETUP_COOP_TASKRUN);
  if (fd < 0 && errno == EINVAL) fd = setup(entries, p, 0);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM || errno == EACCES) g_available.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  std::unique_ptr<Ring> ring(new Ring);
  ring->fd_ = fd;
  // 5.12 brought the workers that act with this process's credentials and
  // files (and with them every request used here, which came with 5.6).
  if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_NATIVE_WORKERS) ||
      p.cq_entries < p.sq_entries) {
    g_available.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  ring->ringSize_ = std::max<size_t>(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                                     p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
  void* r = mmap(nullptr, ring->ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (r == MAP_FAILED) return nullptr;
  ring->ring_ = r;
  ring->sqesSize_ = p.sq_entries * sizeof(io_uring_sqe);
  void* s = mmap(nullptr, ring->sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (s == MAP_FAILED) return nullptr;
  ring->sqes_ = static_cast<io_uring_sqe*>(s);
  char* base = static_cast<char*>(r);
  ring->sqHead_ = reinterpret_cast<unsigned*>(base + p.sq_off.head);
  ring->sqTailShared_ = reinterpret_cast<unsigned*>(base + p.sq_off.tail);
  ring->sqMask_ = *reinterpret_cast<unsigned*>(base + p.sq_off.ring_mask);
  ring->sqArray_ = reinterpret_cast<unsigned*>(base + p.sq_off.array);
  ring->cqHead_ = reinterpret_cast<unsigned*>(base + p.cq_off.head);
  ring->cqTail_ = reinterpret_cast<unsigned*>(base + p.cq_off.tail);
  ring->cqMask_ = *reinterpret_cast<unsigned*>(base + p.cq_off.ring_mask);
  ring->cqes_ = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
  ring->entries_ = p.sq_entries;
  ring->sqTail_ = *ring->sqTailShared_;
  // Slot i is always submission entry i.
  for (unsigned i = 0; i < p.sq_entries; ++i) ring->sqArray_[i] = i;
  ring->slots_.resize(p.sq_entries);
  ring->done_.reserve(p.sq_entries);
  return ring;
}

Ring::~Ring() {
  if (sqes_ != nullptr) munmap(sqes_, sqesSize_);
  if (ring_ != nullptr) munmap(ring_, ringSize_);
  if (fd_ >= 0) close(fd_);
}

io_uring_sqe* Ring::next(uint64_t tag) {
  const unsigned slot = sqTail_ & sqMask_;
  io_uring_sqe* sqe = &sqes_[slot];
  std::memset(sqe, 0, sizeof *sqe);
  sqe->user_data = slot;
  slots_[slot].tag = tag;
  slots_[slot].pending = true;
  ++sqTail_;
  ++queued_;
  return sqe;
}

void Ring::OpenAt(int dirfd, const char* name, int flags, uint64_t tag) {
  io_uring_sqe* sqe = next(tag);
  sqe->opcode = IORING_OP_OPENAT;
  sqe->fd = dirfd;
  sqe->addr = reinterpret_cast<uint64_t>(name);
  sqe->open_flags = static_cast<uint32_t>(flags);
}

void Ring::Read(int fd, unsigned len, uint64_t tag) {
  io_uring_sqe* sqe = next(tag);
  sqe->opcode = IORING_OP_READ;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<uint64_t>(slots_[sqe->user_data].buf);
  sqe->len = std::min(len, kReadMax);
  sqe->off = 0;
}

void Ring::Close(int fd, uint64_t tag) {
  io_uring_sqe* sqe = next(tag);
  sqe->opcode = IORING_OP_CLOSE;
  sqe->fd = fd;
}

void Ring::complete(unsigned slot, int result) {
  Slot& s = slots_[slot & sqMask_];
  if (!s.pending) return;
  s.pending = false;
  const unsigned pos = (slot - (sqTail_ - static_cast<unsigned>(done_.size()))) & sqMask_;
  done_[pos] = Done{s.tag, result, s.buf};
}

// The requests from submission index from up to the tail, as plain calls.
void Ring::runPlain(unsigned from) {
  for (unsigned i = from; i != sqTail_; ++i) {
    const unsigned slot = i & sqMask_;
    if (!slots_[slot].pending) continue;
    const io_uring_sqe& sqe = sqes_[slot];
    int res = 0;
    switch (sqe.opcode) {
      case IORING_OP_OPENAT:
        res = openat(sqe.fd, reinterpret_cast<const char*>(sqe.addr), static_cast<int>(sqe.open_flags));
        break;
      case IORING_OP_READ: {
        ssize_t n;
        do n = pread(sqe.fd, reinterpret_cast<void*>(sqe.addr), sqe.len, 0);
        while (n < 0 && errno == EINTR);
        res = static_cast<int>(n);
        break;
      }
      case IORING_OP_CLOSE:
        res = close(sqe.fd);
        break;
      default:
        res = -1;
        errno = EINVAL;
    }
    complete(slot, res < 0 ? -errno : res);
  }
}

const std::vector<Ring::Done>& Ring::Run() {
  done_.assign(queued_, Done{0, -ECANCELED, nullptr});
  const unsigned first = sqTail_ - queued_;
  unsigned toSubmit = queued_;
  queued_ = 0;
  if (broken_) {
    runPlain(first);
    return done_;
  }
  storeRelease(sqTailShared_, sqTail_);
  unsigned inFlight = 0;
  int retries = 0;
  while (toSubmit > 0 || inFlight > 0) {
    // The kernel waits only where it took all it was given.
    const int r = enter(fd_, toSubmit, toSubmit + inFlight, IORING_ENTER_GETEVENTS);
    if (r >= 0) {
      toSubmit -= static_cast<unsigned>(r);
      inFlight += static_cast<unsigned>(r);
    }
    // Whatever has completed, also after a failed or interrupted call.
    unsigned head = *cqHead_;
    const unsigned tail = loadAcquire(cqTail_);
    for (; head != tail; ++head) {
      const io_uring_cqe& cqe = cqes_[head & cqMask_];
      complete(static_cast<unsigned>(cqe.user_data), cqe.res);
      --inFlight;
    }
    storeRelease(cqHead_, head);
    if (r >= 0) continue;
    if ((errno == EINTR || errno == EAGAIN || errno == EBUSY) && ++retries < 1000) continue;
    // The ring is of no further use: what it has not taken is done by plain
    // calls, now and from now on.
    broken_ = true;
    stuck_ = inFlight > 0;
    runPlain(loadAcquire(sqHead_));
    break;
  }
  return done_;
}

}  // namespace probe::detail
