#include "source/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/files.h"

namespace source {
namespace {

core::Error coded(std::string_view code, core::Error cause) {
  return core::Make<Error>(std::string(code), std::move(cause));
}

core::Error ownerMismatch() { return Fail(kCodeOwnerMismatch, "source owner does not match tenant"); }

// realpath(3) with the failure as a SysError.
core::Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> out(realpath(path.c_str(), nullptr), &free);
  if (!out) return core::Errno("realpath", path, errno);
  return std::string(out.get());
}

}  // namespace

core::Error Fail(std::string_view code, std::string text) { return coded(code, core::New(std::move(text))); }

core::Error validateID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail(kCodeInstanceNotFound, "unsafe source identifier");
  }
  return {};
}

core::Error projectionError(core::Error err) {
  int n = core::ErrnoOf(err);
  if (n == ENOENT) return coded(kCodeProjectionUnavailable, std::move(err));
  if (n == EACCES || n == EPERM) return coded(kCodePermissionDenied, std::move(err));
  return coded(kCodeNotReady, std::move(err));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

core::Result<Resolution> Resolver::Resolve(const SourceRequest& req) const {
  if (req.TenantUID.empty() || req.OwnerUID.empty()) return ownerMismatch();
  if (!req.AllowSharedApps && !req.SkipOwnerCheck && req.TenantUID != req.OwnerUID) return ownerMismatch();

  if (core::Error err = validateID(req.AppID)) return err;
  if (core::Error err = validateID(req.DeployID)) return err;

  std::string root = Root.empty() ? std::string(kStandardRoot) : Root;
  // A NUL would make every later C call see a shorter root than the one checked.
  if (root.find('\0') != std::string::npos ||
      (!AllowNonstandardRoot && CleanPath(root) != kStandardRoot)) {
    return Fail(kCodeProjectionNotVisible, "runtime appvar root is invalid");
  }

  core::Result<std::string> realRoot = realPath(root);
  if (!realRoot) return coded(kCodeProjectionNotVisible, realRoot.error());
  // The target is looked up through a handle on the resolved root, so the
  // root cannot be swapped between its check and the lookup below it.
  core::UniqueFd rootFd(open(realRoot->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!rootFd.valid() || fstat(rootFd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(kCodeProjectionNotVisible, "runtime appvar root is unavailable");
  }

  std::string target = *realRoot == "/" ? "/" + req.AppID : *realRoot + "/" + req.AppID;
  if (fstatat(rootFd.get(), req.AppID.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return projectionError(core::Errno("lstat", target, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(kCodePermissionDenied, "source projection target is a symlink");
  // The application id is one element that is no link, below a root without
  // links, so the target is already its own resolved path and cannot lie
  // outside the root.
  if (!S_ISDIR(st.st_mode)) return Fail(kCodeInstanceNotFound, "source is not a directory");
  return Resolution{std::move(target), std::string(kReadOnlyMode)};
}

}  // namespace source
