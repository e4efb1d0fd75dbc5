#include "probe/ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace probe::detail {
namespace {

std::atomic<bool> g_allowed{true};
// Cleared once the kernel refuses io_uring for good (no such call, not
// allowed, too old): later probes then do not ask again.
std::atomic<bool> g_available{true};

// liburing answers with -errno and leaves errno alone.
int setUp(unsigned entries, io_uring& ring, io_uring_params& p, unsigned flags) {
  p = io_uring_params{};
  p.flags = flags;
  return io_uring_queue_init_params(entries, &ring, &p);
}

}  // namespace

void SetRingAllowed(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }
bool RingAllowed() { return g_allowed.load(std::memory_order_relaxed); }

Ring::Ring() : ring_(std::make_unique<io_uring>()) {}

std::unique_ptr<Ring> Ring::Create(unsigned entries) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer sees neither the descriptors the kernel opens for the
  // ring nor the ring's memory, which liburing maps and unmaps with system
  // calls of its own; it takes every later reuse of such a number or such
  // an address by another thread for a race. Under it, the walk makes the
  // plain calls.
  return nullptr;
#endif
  if (!RingAllowed() || !g_available.load(std::memory_order_relaxed)) return nullptr;
  entries = std::clamp(entries, 1u, 4096u);
  std::unique_ptr<Ring> ring(new Ring);
  io_uring_params p;
  // Completions are run only when this thread waits for them (6.1), or at
  // least without interrupting it (5.19); older kernels take neither.
  int rc = setUp(entries, *ring->ring_, p, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
  if (rc == -EINVAL) rc = setUp(entries, *ring->ring_, p, IORING_SETUP_COOP_TASKRUN);
  if (rc == -EINVAL) rc = setUp(entries, *ring->ring_, p, 0);
  if (rc < 0) {
    if (rc == -ENOSYS || rc == -EPERM || rc == -EACCES) g_available.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  ring->ready_ = true;
  // 5.12 brought the workers that act with this process's credentials and
  // files (and with them every request used here, which came with 5.6).
  if (!(p.features & IORING_FEAT_NATIVE_WORKERS) || p.cq_entries < p.sq_entries) {
    g_available.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  ring->entries_ = p.sq_entries;
  ring->requests_.resize(p.sq_entries);
  ring->done_.reserve(p.sq_entries);
  return ring;
}

Ring::~Ring() {
  if (ready_) io_uring_queue_exit(ring_.get());
}

unsigned Ring::queue(Op op, int fd, uint64_t tag) {
  Request& req = requests_[queued_];
  req.tag = tag;
  req.op = op;
  req.pending = true;
  req.fd = fd;
  req.flags = 0;
  req.len = 0;
  req.name = nullptr;
  return queued_++;
}

// Puts the request into the kernel's submission queue; once the ring has
// failed it waits for the plain calls instead.
void Ring::submit(unsigned index) {
  if (broken_) return;
  Request& req = requests_[index];
  io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
  if (sqe == nullptr) {
    // The queue is full although every earlier batch was taken: nothing of
    // this batch has reached the kernel, so the plain calls make all of it.
    broken_ = true;
    return;
  }
  switch (req.op) {
    case Op::kOpenAt:
      io_uring_prep_openat(sqe, req.fd, req.name, req.flags, 0);
      break;
    case Op::kRead:
      io_uring_prep_read(sqe, req.fd, req.buf, req.len, 0);
      break;
    case Op::kClose:
      io_uring_prep_close(sqe, req.fd);
      break;
  }
  io_uring_sqe_set_data64(sqe, index);
}

void Ring::OpenAt(int dirfd, const char* name, int flags, uint64_t tag) {
  const unsigned index = queue(Op::kOpenAt, dirfd, tag);
  requests_[index].name = name;
  requests_[index].flags = flags;
  submit(index);
}

void Ring::Read(int fd, unsigned len, uint64_t tag) {
  const unsigned index = queue(Op::kRead, fd, tag);
  requests_[index].len = std::min(len, kReadMax);
  submit(index);
}

void Ring::Close(int fd, uint64_t tag) { submit(queue(Op::kClose, fd, tag)); }

void Ring::complete(uint64_t index, int result) {
  if (index >= done_.size()) return;
  Request& req = requests_[index];
  if (!req.pending) return;
  req.pending = false;
  done_[index] = Done{req.tag, result, req.buf};
}

// The requests of this batch from index from on, as plain calls.
void Ring::runPlain(unsigned from) {
  for (unsigned i = from; i < done_.size(); ++i) {
    Request& req = requests_[i];
    if (!req.pending) continue;
    int res = 0;
    switch (req.op) {
      case Op::kOpenAt:
        res = openat(req.fd, req.name, req.flags);
        break;
      case Op::kRead: {
        ssize_t n;
        do n = pread(req.fd, req.buf, req.len, 0);
        while (n < 0 && errno == EINTR);
        res = static_cast<int>(n);
        break;
      }
      case Op::kClose:
        res = close(req.fd);
        break;
    }
    complete(i, res < 0 ? -errno : res);
  }
}

const std::vector<Ring::Done>& Ring::Run() {
  const unsigned batch = queued_;
  done_.assign(batch, Done{0, -ECANCELED, nullptr});
  queued_ = 0;
  if (broken_) {
    runPlain(0);
    return done_;
  }
  unsigned toSubmit = batch;
  unsigned inFlight = 0;
  int retries = 0;
  while (toSubmit > 0 || inFlight > 0) {
    // The kernel waits only where it took all it was given.
    const int r = io_uring_submit_and_wait(ring_.get(), toSubmit + inFlight);
    unsigned taken = 0;
    if (r >= 0) {
      taken = std::min(static_cast<unsigned>(r), toSubmit);
      toSubmit -= taken;
      inFlight += taken;
    }
    // Whatever has completed, also after a failed or interrupted call.
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(ring_.get(), head, cqe) {
      complete(io_uring_cqe_get_data64(cqe), cqe->res);
      ++seen;
    }
    io_uring_cq_advance(ring_.get(), seen);
    inFlight -= std::min(seen, inFlight);
    if (r >= 0 && (taken > 0 || seen > 0)) continue;
    // An interrupted wait, a kernel short of memory for the moment, or a
    // call that took nothing and ended nothing: again, a bounded number of
    // times.
    if ((r >= 0 || r == -EINTR || r == -EAGAIN || r == -EBUSY) && ++retries < 1000) continue;
    // The ring is of no further use: what it has not taken is done by plain
    // calls, now and from now on.
    broken_ = true;
    stuck_ = inFlight > 0;
    runPlain(batch - std::min(io_uring_sq_ready(ring_.get()), batch));
    break;
  }
  return done_;
}

}  // namespace probe::detail
