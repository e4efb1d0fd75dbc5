// Throughput, size and peak memory of the snapshot archive writer next to
// the tools a user would otherwise reach for, on one generated data set:
//   (a) 20,000 small text and config files, (b) a few large compressible
//   files, (c) a few large incompressible media files (stored by extension),
//   (d) a SQLite database.
// Every contender runs in its own child process (peak RSS from wait4) and
// has its output flushed to disk before the clock stops, as ours does.
//
// Usage: archive_bench [work folder] [scale]   (scale 1 = about 700 MB)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "core/context.h"
#include "probe/plan.h"
#include "storage/store.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  double seconds = 0;
  long maxRssKiB = 0;
  int64_t outputBytes = 0;
  bool ok = false;
};

void writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Text that deflates about as well as logs and configuration do.
std::string textBlock(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"error", "request", "user", "id", "status", "200", "timeout", "cache", "GET",
                                "POST", "/api/v1/items", "session", "true", "false", "null", "value", "key"};
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    out += "2026-12-16T03:";
    out += std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60) + "Z ";
    for (int w = 0; w < 8; ++w) {
      out += words[rng() % (sizeof words / sizeof *words)];
      out += (w == 7) ? '\n' : ' ';
    }
    out += std::to_string(rng() % 1000000) + "\n";
  }
  out.resize(n);
  return out;
}

std::string randomBlock(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

void generate(const std::string& data, double scale) {
  std::mt19937_64 rng(42);
  const int small = 20000;
  for (int i = 0; i < small; ++i) {
    std::string dir = data + "/text/d" + std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    writeFile(dir + "/f" + std::to_string(i) + (i % 3 ? ".conf" : ".txt"), textBlock(rng, 200 + rng() % 4000));
  }
  const size_t large = static_cast<size_t>(64.0 * scale * 1024 * 1024);
  fs::create_directories(data + "/text/logs");
  for (int i = 0; i < 4; ++i) writeFile(data + "/text/logs/big" + std::to_string(i) + ".log", textBlock(rng, large));
  fs::create_directories(data + "/media");
  const char* exts[] = {".mp4", ".jpg", ".zip", ".gz"};
  for (int i = 0; i < 4; ++i) writeFile(data + "/media/m" + std::to_string(i) + exts[i], randomBlock(rng, large));

  fs::create_directories(data + "/db");
  sqlite3* db = nullptr;
  sqlite3_open((data + "/db/app.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES (?)", -1, &st, nullptr);
  const int rows = static_cast<int>(100000 * scale);
  for (int i = 0; i < rows; ++i) {
    std::string body = textBlock(rng, 300);
    sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

int64_t treeBytes(const std::string& root) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

// Reads every file once so that every contender reads from the page cache
// alike (tar to /dev/null would skip the data).
void warm(const std::string& root) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

void fsyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Runs fn in a child process; the clock includes flushing output.
Outcome measure(const std::function<int()>& fn, const std::string& output) {
  fs::remove(output);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  fsyncPath(output);
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.maxRssKiB = ru.ru_maxrss;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  o.outputBytes = static_cast<int64_t>(fs::file_size(output, ec));
  return o;
}

int execIn(const std::string& dir, std::vector<std::string> args, const std::string& stdoutPath = "") {
  if (::chdir(dir.c_str()) != 0) return 127;
  if (!stdoutPath.empty()) {
    int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 127;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

// Our writer, the whole way a backup takes: probe, partial folder, archive.
int ours(const std::string& root, const std::string& docs, const std::string& work, const std::string& job) {
  auto plan = probe::BuildPlan(core::Background(), root, true);
  if (!plan) return std::fprintf(stderr, "probe: %s\n", plan.error().Text().c_str()), 1;
  auto store = storage::Store::New(docs);
  if (!store) return 1;
  auto bound = store->ForTenant("bench");
  if (!bound) return 1;
  auto partial = bound->CreatePartial(job);
  if (!partial) return std::fprintf(stderr, "partial: %s\n", partial.error().Text().c_str()), 1;
  fs::create_directories(work);
  backup::manifest m;
  if (auto err = backup::writeArchive(core::Background(), *bound, partial->Folder, partial->Archive, work, *plan, m)) {
    std::fprintf(stderr, "write: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

void report(const char* set, const char* who, int64_t input, const Outcome& o, const Outcome* mine) {
  double mbps = static_cast<double>(input) / 1e6 / o.seconds;
  std::printf("%-9s %-8s %8.1f MB/s %12lld bytes %8.1f MiB peak RSS%s", set, who, mbps,
              static_cast<long long>(o.outputBytes), static_cast<double>(o.maxRssKiB) / 1024, o.ok ? "" : "  FAILED");
  if (mine && mine != &o) {
    std::printf("   ours/%s: speed %.2fx, size %+.2f%%", who, o.seconds / mine->seconds,
                100.0 * (static_cast<double>(mine->outputBytes) / static_cast<double>(o.outputBytes) - 1));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string top = argc > 1 ? argv[1] : (fs::temp_directory_path() / "archive-bench").string();
  double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::string data = top + "/data", out = top + "/out", docs = top + "/docs";
  fs::remove_all(top);
  fs::create_directories(data);
  fs::create_directories(out);
  fs::create_directories(docs);
  generate(data, scale);
  std::string base = docs + "/" + storage::kStorageFolder;

  struct Set {
    const char* name;
    std::string root;
  } sets[] = {{"deflated", data + "/text"}, {"stored", data + "/media"}, {"all", data}};
  int job = 0;
  for (const auto& s : sets) {
    int64_t input = treeBytes(s.root);
    warm(s.root);
    std::string jobID = "bench-" + std::to_string(++job);
    std::string mineOut = base + "/_partial/" + jobID + "/snapshot.zip";
    Outcome mine = measure([&] { return ours(s.root, docs, out + "/work-" + jobID, jobID); }, mineOut);
    std::printf("%s: %.1f MB in\n", s.name, static_cast<double>(input) / 1e6);
    report(s.name, "ours", input, mine, &mine);
    if (std::string(s.name) == "stored") {
      std::vector<std::string> args = {"cat"};
      for (const auto& e : fs::directory_iterator(s.root)) args.push_back(e.path().string());
      Outcome cat = measure([&] { return execIn(s.root, args, out + "/cat.bin"); }, out + "/cat.bin");
      report(s.name, "cat", input, cat, &mine);
    }
    Outcome zip = measure([&] { return execIn(s.root, {"zip", "-r", "-6", "-q", out + "/zip.zip", "."}); },
                          out + "/zip.zip");
    report(s.name, "zip-6", input, zip, &mine);
    Outcome tar = measure([&] { return execIn(s.root, {"bsdtar", "--format", "zip", "-cf", out + "/tar.zip", "."}); },
                          out + "/tar.zip");
    report(s.name, "bsdtar", input, tar, &mine);
  }
  fs::remove_all(top);
  return 0;
}
