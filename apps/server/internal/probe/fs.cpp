/*
 * Opens files below a directory handle without following symbolic links, and reads metadata from
 * open handles. OpenNoFollow turns an absolute path into one relative to a handle on "/" and
 * passes it to OpenBeneath. That tries openat2 in one step and falls back to walkBeneath, which
 * opens one element after another. A process-wide flag remembers that openat2 is refused, so later
 * calls go straight to the walk. Failures come back as errno-based errors, and opened descriptors
 * are owned by the returned UniqueFd.
 */
#include "probe/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace probe {
namespace {

// Cleared once the kernel (or a seccomp filter) refuses openat2; the
// element-by-element walk below gives the same guarantees.
std::atomic<bool> g_openat2{true};

// Goes through syscall directly and so follows its convention: -1 on failure, with the reason in
// errno. The structure is zeroed because the kernel checks its fields.
int openat2NoLinks(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Opens one element below dirfd without following it; an intermediate
// element that is a link reports ELOOP like the final one does.
int openElement(int dirfd, const std::string& name, int flags, bool intermediate) {
  int fd = openat(dirfd, name.c_str(), flags);
  // With O_DIRECTORY and O_NOFOLLOW a link and a plain file can both report ENOTDIR, so a second
  // look at the entry has to tell them apart.
  if (fd < 0 && intermediate && errno == ENOTDIR) {
    struct stat st {};
    // fstatat may overwrite errno, so both branches set it again for the caller.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// Splits the path first and opens afterwards, so a ".." anywhere fails before anything is opened.
// flags must already contain O_NOFOLLOW, as this function does not add it for the last element.
core::Result<core::UniqueFd> walkBeneath(int dirfd, std::string_view relative, int flags) {
  const std::string path(relative);
  std::vector<std::string> elems;
  // j + 1 steps over the slash: for "a/b" i runs 0, 2, 4 and the loop ends. A trailing slash
  // leaves i equal to the size, which yields an empty element that is skipped.
  for (size_t i = 0; i <= relative.size();) {
    size_t j = std::min(relative.find('/', i), relative.size());
    std::string_view elem = relative.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // Also refuses a/../b, although that path would stay below dirfd.
    if (elem == "..") return core::Errno("open", path, EXDEV);
    elems.emplace_back(elem);
  }
  // A path such as "./" leaves no elements and means the directory itself.
  if (elems.empty()) elems.emplace_back(".");
  core::UniqueFd cur;
  for (size_t k = 0; k < elems.size(); ++k) {
    const int at = cur.valid() ? cur.get() : dirfd;
    const bool last = k + 1 == elems.size();
    // Only the last element gets the caller's flags. Those before it are opened with O_PATH, which
    // needs no read permission on the directory.
    int fd = last ? openElement(at, elems[k], flags, false)
                  : openElement(at, elems[k], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, true);
    if (fd < 0) return core::Errno("open", path, errno);
    // Closes the previous directory, which is no longer needed once the next one is open. dirfd
    // itself is never put in cur, so it stays open for the caller.
    cur.reset(fd);
  }
  return cur;
}

}  // namespace

namespace detail {
core::Result<core::UniqueFd> OpenBeneathByElements(int dirfd, std::string_view relative, int flags) {
  if (HasNul(relative)) return core::Errno("open", std::string(relative), EINVAL);
  if (relative.empty() || relative.front() == '/') return core::Errno("open", std::string(relative), EXDEV);
  return walkBeneath(dirfd, relative, flags | O_NOFOLLOW | O_CLOEXEC);
}
}  // namespace detail

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.Mode = static_cast<uint32_t>(st.st_mode);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = core::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

core::Result<FileInfo> StatFd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return core::Errno("fstat", "", errno);
  return InfoFromStat(st);
}

bool HasNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

core::Result<core::UniqueFd> OpenBeneath(int dirfd, std::string_view relative, int flags) {
  if (HasNul(relative)) return core::Errno("open", std::string(relative), EINVAL);
  // EXDEV is also what openat2 reports under RESOLVE_BENEATH for a path that leaves the directory,
  // so callers see one error for both.
  if (relative.empty() || relative.front() == '/') return core::Errno("open", std::string(relative), EXDEV);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // Relaxed order is enough, since the flag protects no other data; a thread that still reads true
  // merely tries openat2 once more.
  if (g_openat2.load(std::memory_order_relaxed)) {
    std::string path(relative);
    int fd = openat2NoLinks(dirfd, path.c_str(), flags);
    if (fd >= 0) return core::UniqueFd(fd);
    // A path longer than the kernel takes in one piece is walked element by
    // element instead, with the same guarantees.
    if (errno == ENAMETOOLONG) return walkBeneath(dirfd, relative, flags);
    // These three errors lead to the walk and turn openat2 off for the process. Others, such as
    // ENOENT or ELOOP, are the answer for this path and are returned.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return core::Errno("open", path, errno);
    g_openat2.store(false, std::memory_order_relaxed);
  }
  return walkBeneath(dirfd, relative, flags);
}

core::Result<core::UniqueFd> OpenNoFollow(std::string_view absolute, int flags) {
  if (HasNul(absolute)) return core::Errno("open", std::string(absolute), EINVAL);
  if (absolute.empty() || absolute.front() != '/') return core::Errno("open", std::string(absolute), EINVAL);
  core::UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return core::Errno("open", "/", errno);
  // Skips all leading slashes, because OpenBeneath refuses a path that starts with one: "//a/b" is
  // passed on as "a/b".
  size_t start = absolute.find_first_not_of('/');
  if (start == std::string_view::npos) {
    // The path was slashes only, so the root directory is opened again with the caller's flags;
    // the handle in root is just O_PATH.
    core::UniqueFd fd(openat(root.get(), ".", flags | O_CLOEXEC));
    if (!fd.valid()) return core::Errno("open", "/", errno);
    return fd;
  }
  core::Result<core::UniqueFd> fd = OpenBeneath(root.get(), absolute.substr(start), flags);
  // Rebuilds the error with the full path while keeping its errno, since OpenBeneath knew only the
  // part after the leading slashes.
  if (!fd) return core::Errno("open", std::string(absolute), core::ErrnoOf(fd.error()));
  return fd;
}

}  // namespace probe
