// The large-text data set of the archive and backup benchmarks: a few text
// files of 50 to 500 MB, the kind a service's logs and exports grow to.
//   logs/access-1.log, access-2.log   generated web-server access logs
//                                     (64 and 160 MiB at scale 1)
//   text/system-1.txt, system-2.txt   real text of this system: the files
//                                     under /usr/include and the plain-text
//                                     ones under /usr/share/doc, laid end to
//                                     end (96 and 192 MiB at scale 1, the
//                                     second from a later starting point)
// Files of this size are deflated in blocks on several threads; the other
// sets are mostly files of a few MiB, which are deflated whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace large_text_detail {

inline void fail(const std::string& what) {
  std::fprintf(stderr, "large text set: %s\n", what.c_str());
  std::exit(1);
}

// Access-log lines whose fields repeat as real ones do: a few clients and
// paths make most of the traffic.
inline void writeAccessLog(const std::string& path, uint64_t bytes, uint64_t seed) {
  static const char* paths[] = {"/",           "/login",        "/api/items",  "/api/items/%u", "/api/search?q=%u",
                                "/static/app.js", "/static/app.css", "/api/orders/%u", "/health",    "/api/users/%u/profile"};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
                                 "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Mobile/15E148",
                                 "curl/7.88.1", "python-requests/2.31.0", "Go-http-client/1.1"};
  static const int statuses[] = {200, 200, 200, 200, 200, 304, 404, 200, 201, 500};
  std::mt19937_64 rng(seed);
  std::geometric_distribution<int> popular(0.3);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("create " + path);
  uint64_t written = 0;
  time_t second = 1765857600;  // 2025-12-16 04:00:00 UTC
  char target[96], stamp[40], line[512];
  while (written < bytes) {
    second += static_cast<time_t>(rng() % 2);
    struct tm t {};
    gmtime_r(&second, &t);
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &t);
    const unsigned client = static_cast<unsigned>(popular(rng) % 200);
    const char* form = paths[popular(rng) % std::size(paths)];
    std::snprintf(target, sizeof target, form, static_cast<unsigned>(rng() % 5000));
    const int n = std::snprintf(line, sizeof line, "10.%u.%u.%u - user%u [%s] \"%s %s HTTP/1.1\" %d %u \"-\" \"%s\" %u.%03u\n",
                                client / 50, client % 50, client % 7, client, stamp, rng() % 5 ? "GET" : "POST", target,
                                statuses[rng() % std::size(statuses)], static_cast<unsigned>(200 + rng() % 40000),
                                agents[popular(rng) % std::size(agents)], static_cast<unsigned>(rng() % 2),
                                static_cast<unsigned>(rng() % 1000));
    if (std::fwrite(line, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) fail("write " + path);
    written += static_cast<uint64_t>(n);
  }
  if (std::fclose(f) != 0) fail("close " + path);
}

// Regular files under the folders that hold text: no NUL byte in their
// first 4 KiB, and not compressed already.
inline std::vector<std::string> systemTextFiles() {
  std::vector<std::string> out;
  for (const char* top : {"/usr/include", "/usr/share/doc"}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(top, ec)) continue;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string p = it->path().string();
      const std::string ext = it->path().extension().string();
      if (ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".zip" || ext == ".png" || ext == ".jpg") continue;
      std::ifstream in(p, std::ios::binary);
      char head[4096];
      in.read(head, sizeof head);
      if (std::find(head, head + in.gcount(), '\0') == head + in.gcount()) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) fail("no text under /usr/include or /usr/share/doc");
  return out;
}

// The files laid end to end from index first on, over again from the start
// when they run out, up to bytes.
inline void writeSystemText(const std::string& path, uint64_t bytes, const std::vector<std::string>& files,
                            size_t first) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  uint64_t written = 0;
  for (size_t i = first; written < bytes; i = (i + 1) % files.size()) {
    std::ifstream in(files[i], std::ios::binary);
    while (written < bytes && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), bytes - written)));
      out.write(buf.data(), in.gcount());
      written += static_cast<uint64_t>(in.gcount());
    }
  }
  if (!out.flush()) fail("write " + path);
}

}  // namespace large_text_detail

inline void MakeLargeText(const std::string& root, double scale) {
  namespace d = large_text_detail;
  const auto mib = [scale](double n) { return static_cast<uint64_t>(n * scale * 1024 * 1024); };
  std::filesystem::create_directories(root + "/logs");
  std::filesystem::create_directories(root + "/text");
  d::writeAccessLog(root + "/logs/access-1.log", mib(64), 21);
  d::writeAccessLog(root + "/logs/access-2.log", mib(160), 22);
  const std::vector<std::string> files = d::systemTextFiles();
  d::writeSystemText(root + "/text/system-1.txt", mib(96), files, 0);
  d::writeSystemText(root + "/text/system-2.txt", mib(192), files, files.size() / 2);
}

}  // namespace bench
