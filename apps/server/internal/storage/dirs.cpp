#include "storage/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace storage::dirs {

std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    i = j + 1;
  }
  return out;
}

namespace {

// Why opening name in dir as a directory failed: a link is named as such.
core::Error openFailure(int dir, const std::string& name, int err, const std::string& display) {
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ErrSymlink;
  }
  return core::Errno("open", display, err);
}

}  // namespace

core::Result<core::UniqueFd> OpenDir(int from, const std::vector<std::string>& elements, bool create, mode_t mode) {
  core::UniqueFd cur;
  int at = from;
  std::string display = from < 0 ? "" : ".";
  if (from < 0) {
    cur = core::UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return core::Errno("open", "/", errno);
    at = cur.get();
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& e = elements[i];
    display += "/" + e;
    if (e == "..") return core::New("unexpected \"..\" in " + display);
    if (create && ::mkdirat(at, e.c_str(), mode) != 0 && errno != EEXIST) return core::Errno("mkdir", display, errno);
    // Search permission is all the upper folders need; the last one is
    // opened for real so that it can be listed and flushed.
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (i + 1 == elements.size() ? O_RDONLY : O_PATH);
    core::UniqueFd next(::openat(at, e.c_str(), flags));
    if (!next.valid()) return openFailure(at, e, errno, display);
    cur = std::move(next);
    at = cur.get();
  }
  if (!cur.valid()) {
    cur = core::UniqueFd(::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return core::Errno("open", display, errno);
  }
  return cur;
}

core::Result<core::UniqueFd> CreateFile(int dir, const std::string& name, mode_t mode, const std::string& display) {
  core::UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return core::Errno("open", display, errno);
  return fd;
}

core::Error RemoveTree(int dir, const std::string& name, const std::string& display) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::Errno("lstat", display, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    core::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOENT) return {};
      return core::Errno("open", display, errno);
    }
    auto names = List(sub.get(), display);
    if (!names) return names.error();
    for (const auto& n : *names) {
      if (auto err = RemoveTree(sub.get(), n, display + "/" + n)) return err;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return core::Errno("remove", display, errno);
    }
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return core::Errno("remove", display, errno);
  return {};
}

core::Error WriteAll(int fd, const char* data, size_t n, const std::string& display) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Errno("write", display, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

core::Result<std::vector<std::string>> List(int dir, const std::string& display) {
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return core::Errno("open", display, errno);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return core::Errno("readdir", display, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return core::Errno("readdir", display, e);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace storage::dirs
