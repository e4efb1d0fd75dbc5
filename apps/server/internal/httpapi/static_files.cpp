// The single-page web client: its files, the entry page for every path the
// client routes itself, and the sign-in page's icon. Conditional requests,
// byte ranges, HEAD and content types are written here; the frame sends the
// file range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "core/files.h"
#include "core/time.h"
#include "httpapi/frame.h"
#include "httpapi/server.h"

namespace httpapi {

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";

void notFound(Response& w) {
  w.status = 404;
  setHeader(w, "X-Content-Type-Options", "nosniff");
  w.SetContent(std::string(kNotFound), "text/plain; charset=utf-8");
}

std::string joinPath(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return root.back() == '/' ? root + std::string(rel) : root + "/" + std::string(rel);
}

std::optional<time_t> parseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string_view extensionType(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

// The type of content whose name says nothing: text or bytes, by a look at
// its first bytes.
std::string sniffType(std::string_view content) {
  if (content.empty()) return "text/plain; charset=utf-8";
  std::string_view head = content.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    std::string lower(head.substr(start, 14));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string sniffType(int fd) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return sniffType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, or a
// header that is not understood, are ignored (the whole file is sent);
// nullopt with unsatisfiable set means 416.
std::optional<byteRange> parseRange(const std::string& header, int64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    int64_t n = std::stoll(b);
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    n = std::min(n, size);
    return byteRange{size - n, n};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  int64_t first = std::stoll(a);
  int64_t last = b.empty() ? size - 1 : std::stoll(b);
  if (!b.empty() && last < first) return std::nullopt;
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  last = std::min(last, size - 1);
  return byteRange{first, last - first + 1};
}

// A file of at most this many bytes is read whole and answered from
// memory, like a text answer: it needs no place of its own, and what is
// sent is what was read, even when the file changes meanwhile. A larger one
// is sent by the frame, from the file.
constexpr int64_t kSmallFile = 64 * 1024;
// How often a file that changes while it is looked at is looked at again.
constexpr int kLookups = 3;

enum class lookup { answered, changed };

FileIdentity identityOfFile(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Reads up to limit bytes at offset; fewer only at the end of the file.
bool readAt(int fd, int64_t offset, size_t limit, std::string& out) {
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

void failedOpen(Response& w, int e) {
  w.RemoveHeader("Cache-Control");
  if (e == ENOENT || e == ENOTDIR) {
    notFound(w);
  } else if (e == EACCES || e == EPERM) {
    w.status = 403;
    w.SetContent("403 Forbidden\n", "text/plain; charset=utf-8");
  } else {
    w.status = 500;
    w.SetContent("500 Internal Server Error\n", "text/plain; charset=utf-8");
  }
}

// One look at the file: answers w, or says the file changed while it was
// read (w is then as it came).
lookup sendLookedUp(Response& w, const Request& r, const std::string& path) {
  const Response before = w;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    failedOpen(w, errno);
    return lookup::answered;
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    w.RemoveHeader("Cache-Control");
    notFound(w);
    return lookup::answered;
  }
  // The descriptor was opened without blocking only so that a FIFO cannot
  // hold the thread; reads of a regular file block as usual.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  // A small file is read whole before anything is decided: its length,
  // ranges and content all come from what was read.
  std::string content;
  const bool small = st.st_size <= kSmallFile;
  if (small) {
    if (!readAt(fd.get(), 0, static_cast<size_t>(kSmallFile) + 1, content)) {
      failedOpen(w, EIO);
      return lookup::answered;
    }
    // It grew past the size of a small file as it was read.
    if (static_cast<int64_t>(content.size()) > kSmallFile) return lookup::changed;
  }
  const int64_t size = small ? static_cast<int64_t>(content.size()) : st.st_size;
  const time_t mtime = st.st_mtim.tv_sec;
  std::string contentType(extensionType(path));
  if (contentType.empty()) contentType = small ? sniffType(content) : sniffType(fd.get());
  setHeader(w, "Last-Modified", core::FormatHTTPDate(mtime));
  setHeader(w, "Accept-Ranges", "bytes");

  if (r.method == "GET" || r.method == "HEAD") {
    if (auto since = parseHTTPDate(r.Header("If-Modified-Since")); since && mtime <= *since) {
      w.RemoveHeader("Content-Type");
      w.status = 304;
      return lookup::answered;
    }
  }

  byteRange range{0, size};
  bool partial = false;
  std::string rangeHeader = r.Header("Range");
  if (!rangeHeader.empty() && (r.method == "GET" || r.method == "HEAD")) {
    bool honour = true;
    if (r.headers.Has("If-Range")) {
      auto when = parseHTTPDate(r.Header("If-Range"));
      honour = when && *when == mtime;
    }
    if (honour) {
      bool unsatisfiable = false;
      auto got = parseRange(rangeHeader, size, unsatisfiable);
      if (unsatisfiable) {
        setHeader(w, "Content-Range", "bytes */" + std::to_string(size));
        w.status = 416;
        w.SetContent("invalid range: failed to overlap\n", "text/plain; charset=utf-8");
        return lookup::answered;
      }
      if (got) {
        range = *got;
        partial = true;
      }
    }
  }
  std::string body;
  if (small) {
    body = content.substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length));
  } else if (range.length <= kSmallFile) {
    // A small range of a large file, read now like a small file. A file
    // that shrank under it cannot give what was announced: look again.
    if (!readAt(fd.get(), range.start, static_cast<size_t>(range.length), body) ||
        static_cast<int64_t>(body.size()) != range.length) {
      w = before;
      return lookup::changed;
    }
  }
  if (partial) {
    setHeader(w, "Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                      std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
  }
  w.status = partial ? 206 : 200;
  if (small || range.length <= kSmallFile) {
    w.SetContent(std::move(body), contentType);
    return lookup::answered;
  }
  setHeader(w, "Content-Type", contentType);
  w.file = FileBody{path, identityOfFile(st), range.start, range.length};
  return lookup::answered;
}

}  // namespace

core::UniqueFd openFileBody(const FileBody& file) {
  core::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fd;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(identityOfFile(st) == file.identity)) {
    return core::UniqueFd();
  }
  return fd;
}

void Server::setStaticCacheHeaders(Response& w, std::string_view relativePath) {
  if (relativePath == "index.html") {
    setHeader(w, "Cache-Control", "no-store");
  } else if (relativePath.rfind("assets/", 0) == 0) {
    setHeader(w, "Cache-Control", "public, max-age=31536000, immutable");
  } else {
    setHeader(w, "Cache-Control", "no-cache");
  }
}

void Server::sendFile(Response& w, const Request& r, const std::string& path) {
  // A request for ".../index.html" goes to its folder. The target is
  // relative, so that "//evil.example/index.html" stays on this site.
  constexpr std::string_view kIndex = "/index.html";
  const std::string& urlPath = r.path;
  if (urlPath.size() >= kIndex.size() && urlPath.compare(urlPath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    size_t q = r.target.find('?');
    std::string location = "./";
    if (q != std::string::npos) location += r.target.substr(q);
    w.RemoveHeader("Cache-Control");
    redirect(w, location, 301);
    return;
  }

  // A file that changes while it is read is looked at again, a few times.
  for (int attempt = 0; attempt < kLookups; ++attempt) {
    if (sendLookedUp(w, r, path) != lookup::changed) return;
  }
  w.RemoveHeader("Cache-Control");
  writeEnvelope(w, 503, "SERVER_BUSY", "服务繁忙，请稍后重试。", r.requestID);
}

void Server::serveStatic(Response& w, const Request& r) {
  if (staticRoot_.empty()) {
    notFound(w);
    return;
  }
  std::string rel = cleanRelative(r.path);
  if (!rel.empty() && rel != ".." && rel.rfind("../", 0) != 0) {
    std::string full = joinPath(staticRoot_, rel);
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      setStaticCacheHeaders(w, rel);
      sendFile(w, r, full);
      return;
    }
  }
  std::string index = joinPath(staticRoot_, "index.html");
  struct stat st{};
  if (::stat(index.c_str(), &st) != 0 && errno == ENOENT) {
    notFound(w);
    return;
  }
  setHeader(w, "Cache-Control", "no-store");
  sendFile(w, r, index);
}

void Server::loginIcon(Response& w, const Request& r) {
  if (staticRoot_.empty()) {
    notFound(w);
    return;
  }
  sendFile(w, r, joinPath(joinPath(staticRoot_, "assets"), "vrl-icon.png"));
}

}  // namespace httpapi
