// Small file-system helpers shared by the packages that touch files.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace core {

// Owns a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates path and every missing parent with mode (before the umask), like
// "mkdir -p". An existing directory is fine; an existing non-directory fails
// with "mkdir <path>: not a directory".
Error MkdirAll(const std::string& path, mode_t mode);

// Raises the process's soft limit of open descriptors to its hard limit.
// Many systems start services with a soft limit of 1024 under a far higher
// hard one; held client connections must not leave the backup work without
// descriptors. Nothing in the process uses select(), which a descriptor
// past 1023 would break.
void RaiseOpenFileLimit();

}  // namespace core
