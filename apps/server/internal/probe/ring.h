// The probe's io_uring, through which the walk hands the kernel many opens,
// header reads and closes in one system call instead of one each. The ring
// itself is liburing's. Where the kernel (or a seccomp filter) refuses
// io_uring, Create gives nothing and the caller makes the plain calls; where a
// ring that worked fails later, the requests it has not taken are made as
// plain calls, so the caller sees the same results either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// liburing's ring; its header stays with the implementation.
struct io_uring;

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
  enum class Op : unsigned char { kOpenAt, kRead, kClose };

  // One queued request, kept so that the plain calls can stand in for the
  // ring; its index in the batch is the kernel's user data.
  struct Request {
    uint64_t tag = 0;
    Op op = Op::kClose;
    bool pending = false;
    int fd = -1;
    int flags = 0;
    unsigned len = 0;
    const char* name = nullptr;
    char buf[kReadMax];
  };

  Ring();
  unsigned queue(Op op, int fd, uint64_t tag);  // the request's index
  void submit(unsigned index);
  void complete(uint64_t index, int result);
  void runPlain(unsigned from);

  std::unique_ptr<io_uring> ring_;
  bool ready_ = false;  // ring_ was set up and is to be torn down
  unsigned entries_ = 0;
  unsigned queued_ = 0;  // queued since the last Run
  bool broken_ = false;  // the kernel's ring failed: plain calls from now on
  bool stuck_ = false;   // failed with requests in flight

  std::vector<Request> requests_;  // the batch in queue order; room for entries_
  std::vector<Done> done_;
};

// Whether probes may use a ring at all; on by default. Tests turn it off to
// cover the plain calls on kernels that have io_uring.
void SetRingAllowed(bool allowed);
bool RingAllowed();

}  // namespace probe::detail
