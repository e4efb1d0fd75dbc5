// Reading application data that belongs to other users, who may change it
// while we work: every open goes through directory handles and refuses
// symbolic links at every path element, first opens never block on a FIFO,
// and the metadata that decides comes from fstat on the open handle.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"
#include "core/time.h"

namespace probe {

// An entry's own metadata, links not followed.
struct FileInfo {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  int64_t Size = 0;
  core::Time ModTime;

  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
  uint32_t Perm() const { return Mode & 07777; }
  // Same device and inode: the same file, whatever its path now.
  bool SameFile(const FileInfo& other) const { return Device == other.Device && Inode == other.Inode; }
  bool operator==(const FileInfo&) const = default;
};

FileInfo InfoFromStat(const struct stat& st);
// fstat on an open handle.
core::Result<FileInfo> StatFd(int fd);

// True when the name holds a NUL byte; C calls would see a shorter name.
bool HasNul(std::string_view name);

// Opens relative, a "/"-separated path below the directory handle dirfd,
// refusing a symbolic link at any element (ELOOP) and any ".." or absolute
// path that would leave dirfd. flags are open(2) flags; O_NOFOLLOW and
// O_CLOEXEC are always added. Pass O_NONBLOCK for anything that could be a
// FIFO, then decide on StatFd of the handle.
core::Result<core::UniqueFd> OpenBeneath(int dirfd, std::string_view relative, int flags);

// Opens an absolute path, refusing a symbolic link at any element. Use it for
// paths that were fully resolved before (the resolver's data directory and
// the probe's entries below it), so that a link found now was swapped in.
core::Result<core::UniqueFd> OpenNoFollow(std::string_view absolute, int flags);

namespace detail {
// The element-by-element walk OpenBeneath falls back to where openat2 is not
// available; exposed so that tests cover it on kernels that have openat2.
core::Result<core::UniqueFd> OpenBeneathByElements(int dirfd, std::string_view relative, int flags);
}  // namespace detail

}  // namespace probe
