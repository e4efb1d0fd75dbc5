// Lexical path checks. They decide on text alone; the file-system side
// (links, existence) is checked by the store as it walks.
#include <vector>

#include "storage/store.h"

namespace storage {
namespace {

// Keeps empty elements: "a//b" gives "a", "", "b". The views point into path, so its text must
// outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes size() so that a trailing "/" yields its last empty element and an empty
  // path yields one.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text is clean, not "..", not absolute and does not climb out.
bool cleanAndInside(std::string_view path) {
  // Comparing with the cleaned form refuses "a//b", "a/./b" and "a/". A leading ".." survives
  // cleaning, hence the tests of its own. "." passes here.
  return !path.empty() && path[0] != '/' && cleanPath(path) == path && path != ".." && !startsWith(path, "../");
}

}  // namespace

// Resolves elements on a stack, by text alone: "a/../b" gives "b", "/../a" gives "/a", "../a/../b"
// gives "../b".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : splitPath(path)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." cancels only a real name before it. With none, a relative path keeps it and a rooted
      // one drops it, as nothing lies above "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

// Climbs from base to the shared prefix, then descends: "/a/b" to "/a/c/d" shares "a" and gives
// "../c/d".
core::Result<std::string> relativePath(const std::string& base, const std::string& target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (b == t) return std::string(".");
  // cleanPath never returns an empty string, so index 0 exists in both.
  if ((b[0] == '/') != (t[0] == '/')) return core::New("can't make " + target + " relative to " + base);
  auto elems = [](const std::string& p) {
    std::vector<std::string_view> out;
    for (std::string_view e : splitPath(p)) {
      if (!e.empty() && e != ".") out.push_back(e);
    }
    return out;
  };
  auto be = elems(b);
  auto te = elems(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string rel;
  for (size_t i = common; i < be.size(); ++i) {
    // A ".." left in base stands for a folder whose name the text does not tell, so there is no
    // way back down into it.
    if (be[i] == "..") return core::New("can't make " + target + " relative to " + base);
    rel += rel.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += te[i];
  }
  return rel.empty() ? std::string(".") : rel;
}

core::Error safeSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos ||
      segment.find('\\') != std::string_view::npos || segment.find('\0') != std::string_view::npos) {
    return core::New("unsafe storage path segment");
  }
  return {};
}

// A NUL is refused because system calls would end the path there, short of the text checked.
bool safeRelative(std::string_view path) {
  return path.find('\0') == std::string_view::npos && cleanAndInside(path) && path != ".";
}

bool safeZipPath(std::string_view name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string_view::npos) return false;
  // Folder entries end in one "/". Only one is dropped: "conf//" leaves "conf/", which is not
  // clean.
  if (name.back() == '/') name.remove_suffix(1);
  return cleanAndInside(name);
}

// Both paths are compared after cleaning: folder "/p/x" with target "/p/y" gives "../y" and is
// refused. The folder itself gives "." and passes, as does a child named "..a".
core::Error ensureChild(const std::string& folder, const std::string& target) {
  auto rel = relativePath(folder, target);
  if (!rel || *rel == ".." || startsWith(*rel, "../") || startsWith(*rel, "/")) {
    return core::New("archive path escapes export root");
  }
  return {};
}

}  // namespace storage
