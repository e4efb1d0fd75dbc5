// A small io_uring of the probe's own, through which the walk hands the
// kernel many opens, header reads and closes in one system call instead of
// one each. Where the kernel (or a seccomp filter) refuses io_uring, Create
// gives nothing and the caller makes the plain calls; where a ring that
// worked fails later, the requests it has not taken are made as plain calls,
// so the caller sees the same results either way.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace probe::detail {

class Ring {
 public:
  // The most bytes one Read takes.
  static constexpr unsigned kReadMax = 16;

  // A ring with room for entries requests between two Runs (at most 4096),
  // or nullptr where the kernel has no usable io_uring (before 5.12,
  // disabled, filtered) or the probe may not use it.
  static std::unique_ptr<Ring> Create(unsigned entries);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Room for this many more requests before the next Run.
  unsigned Room() const { return entries_ - queued_; }

  // Queue one request; Room() must be above zero. name stays valid and
  // unchanged until Run returns. flags as for openat(2); a Read goes to a
  // buffer of the ring's own, at offset 0, at most kReadMax bytes.
  void OpenAt(int dirfd, const char* name, int flags, uint64_t tag);
  void Read(int fd, unsigned len, uint64_t tag);
  void Close(int fd, uint64_t tag);

  struct Done {
    uint64_t tag;
    int result;        // as the plain call returns it: a handle, a count or 0; or -errno
    const char* data;  // a Read's bytes, result of them
  };
  // Hands the queued requests to the kernel and waits for all of them. On
  // return nothing is in flight; the results are in queue order and valid
  // until the next call that queues.
  const std::vector<Done>& Run();

  // Once the kernel's ring failed, Run makes plain calls; a caller may as
  // well destroy the ring and make them itself.
  bool Broken() const { return broken_; }
  // The ring failed with requests the kernel still holds and may yet carry
  // out: it must never be destroyed (release it), and its results for those
  // are -ECANCELED.
  bool Stuck() const { return stuck_; }

 private:
  struct Slot {
    uint64_t tag = 0;
    bool pending = false;
    char buf[kReadMax];
  };

  Ring() = default;
  io_uring_sqe* next(uint64_t tag);
  void complete(unsigned slot, int result);
  void runPlain(unsigned from);

  int fd_ = -1;
  unsigned entries_ = 0;
  unsigned queued_ = 0;  // queued since the last Run
  unsigned sqTail_ = 0;  // our copy of the submission tail
  bool broken_ = false;  // the kernel's ring failed: plain calls from now on
  bool stuck_ = false;   // failed with requests in flight

  std::vector<Slot> slots_;  // one per submission entry
  std::vector<Done> done_;
  std::vector<unsigned> order_;  // slots in queue order, for done_

  void* ring_ = nullptr;
  size_t ringSize_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqesSize_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTailShared_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// Whether probes may use a ring at all; on by default. Tests turn it off to
// cover the plain calls on kernels that have io_uring.
void SetRingAllowed(bool allowed);
bool RingAllowed();

}  // namespace probe::detail
