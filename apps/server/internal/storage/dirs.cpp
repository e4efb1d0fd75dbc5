#include "storage/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

// Directories nearer the top than this keep their handle while the walk is
// below them; deeper ones are opened again through ".." on the way back.
constexpr size_t kHeldHandles = 32;

struct Frame {
  core::UniqueFd fd;  // always open for the deepest frame
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in its parent
  std::vector<std::string> names;
  size_t next = 0;
  size_t displayLen = 0;  // the display's length before this folder's part
};

}  // namespace

core::Error WalkTree(int dir, const std::string& name, const std::string& display, const TreeVisitor& visitor) {
  std::vector<Frame> stack;
  std::string shown = display;  // the current entry's path, for messages
  // What cannot be looked at is skipped (false) where the visitor says so.
  auto failed = [&](const core::Error& err) -> core::Result<bool> {
    if (!visitor.unreadable) return err;
    if (auto stop = visitor.unreadable(shown, err)) return stop;
    return false;
  };
  // Opens child below at as the new deepest frame; a child gone meanwhile is
  // skipped (false).
  auto enter = [&](int at, const std::string& child, size_t displayLen) -> core::Result<bool> {
    core::UniqueFd fd(::openat(at, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return false;
      return failed(openFailure(at, child, errno, shown));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed(core::Errno("fstat", shown, errno));
    auto names = List(fd.get(), shown);
    if (!names) return failed(names.error());
    if (stack.size() > kHeldHandles) stack.back().fd.reset();
    Frame f;
    f.fd = std::move(fd);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.name = child;
    f.names = std::move(*names);
    f.displayLen = displayLen;
    stack.push_back(std::move(f));
    return true;
  };
  if (auto entered = enter(dir, name, display.size()); !entered) return entered.error();
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.names.size()) {
      std::string child = std::move(top.names[top.next++]);
      const size_t before = shown.size();
      shown += "/" + child;
      struct stat st;
      if (::fstatat(top.fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          if (auto skipped = failed(core::Errno("lstat", shown, errno)); !skipped) return skipped.error();
        }
        shown.resize(before);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        auto entered = enter(top.fd.get(), child, before);
        if (!entered) return entered.error();
        if (!*entered) shown.resize(before);
        continue;
      }
      if (auto err = visitor.entry(top.fd.get(), child, st, shown)) return err;
      shown.resize(before);
      continue;
    }
    // Every entry of the deepest folder is done: back to its parent.
    Frame done = std::move(stack.back());
    stack.pop_back();
    int parent = dir;
    if (!stack.empty()) {
      Frame& up = stack.back();
      if (!up.fd.valid()) {
        core::UniqueFd fd(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return core::Errno("open", shown, errno);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return core::Errno("fstat", shown, errno);
        // A folder moved elsewhere while the walk was below it has another
        // parent now; going on there would leave the tree.
        if (st.st_dev != up.dev || st.st_ino != up.ino) return core::Errno("open", shown, ESTALE);
        up.fd = std::move(fd);
      }
      parent = up.fd.get();
    }
    if (visitor.leave) {
      if (auto err = visitor.leave(parent, done.name, shown)) return err;
    }
    shown.resize(done.displayLen);
  }
  return {};
}

core::Error RemoveTree(int dir, const std::string& name, const std::string& display) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::Errno("lstat", display, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return core::Errno("remove", display, errno);
    return {};
  }
  TreeVisitor remover;
  remover.entry = [](int at, const std::string& n, const struct stat&, const std::string& shown) -> core::Error {
    if (::unlinkat(at, n.c_str(), 0) != 0 && errno != ENOENT) return core::Errno("remove", shown, errno);
    return {};
  };
  remover.leave = [](int parent, const std::string& n, const std::string& shown) -> core::Error {
    if (::unlinkat(parent, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return core::Errno("remove", shown, errno);
    }
    return {};
  };
  return WalkTree(dir, name, display, remover);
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

core::Error Sync(int fd, const std::string& display) {
  if (::fsync(fd) != 0) return core::Errno("fsync", display, errno);
  return {};
}

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  int rc = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE));
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // A file system without the flag. A hard link refuses an existing target
  // just the same; a folder cannot be linked, so the target is looked for
  // first, and on such a file system one made in between could be replaced
  // if it is empty.
  struct stat st;
  if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(fromDir, from, toDir, to);
  }
  if (::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
  ::unlinkat(fromDir, from, 0);
  return 0;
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

bool Told::First(const std::string& key) {
  std::lock_guard lock(mu_);
  return keys_.size() < kAtMost && keys_.insert(key).second;
}

}  // namespace storage::dirs
