// Throughput, size and peak memory of the snapshot archive writer next to
// the tools a user would otherwise reach for, on one generated data set:
//   (a) 20,000 small text and config files, (b) a few large compressible
//   files, (c) a few large incompressible media files (stored by extension),
//   (d) a SQLite database.
// on a copy of real system files (/usr/share/doc and /usr/include, links
// left out so that every tool sees the same files), and on a few large text
// files of 64 to 192 MiB (bench/common/large_text.h), which our writer
// deflates in blocks on several threads. Every contender runs in
// its own child process (peak RSS from wait4), three times, alternating with
// the others, and has its output flushed to disk before the clock stops, as
// ours does; the figures are medians. System calls per plain file of our
// archive step come from strace: a whole run less a probe-only run.
//
// Usage: archive_bench [work folder] [scale] [sets]
//   (scale 1 = about 700 MB generated, 540 MB large; sets: a comma-separated
//   list of deflated, stored, all, system and large, every one if left out)
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "common/large_text.h"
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

Outcome median(std::vector<Outcome> runs) {
  std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  Outcome m = runs[runs.size() / 2];
  for (const auto& r : runs) m.ok = m.ok && r.ok;
  return m;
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
int ours(const std::string& root, const std::string& docs, const std::string& work, const std::string& job,
         bool probeOnly = false) {
  auto plan = probe::BuildPlan(core::Background(), root, true);
  if (!plan) return std::fprintf(stderr, "probe: %s\n", plan.error().Text().c_str()), 1;
  if (probeOnly) return 0;
  auto store = storage::Store::New(docs);
  if (!store) return 1;
  auto bound = store->ForTenant("bench");
  if (!bound) return 1;
  auto partial = bound->CreatePartial(job);
  if (!partial) return std::fprintf(stderr, "partial: %s\n", partial.error().Text().c_str()), 1;
  fs::create_directories(work);
  backup::manifest m;
  auto start = std::chrono::steady_clock::now();
  if (auto err = backup::writeArchive(core::Background(), *bound, partial->Folder, partial->Archive, work, *plan, m)) {
    std::fprintf(stderr, "write: %s\n", err.Text().c_str());
    return 1;
  }
  // The writer alone (its flush to disk included), without the process
  // start and the probe that a running service does not pay for here.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(work + "/writer-seconds") << seconds;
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

// System calls of one run of ours (probe only, or probe and archive) under
// strace, from its summary's total line; -1 when strace is missing.
long countSyscalls(const std::string& self, const std::string& root, const std::string& docs, const std::string& work,
                   const std::string& job, bool probeOnly, const std::string& summary) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> args = {"strace", "-f", "-c", "-o", summary, self, probeOnly ? "--probe" : "--write",
                                     root, docs, work, job};
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(summary);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("total") != std::string::npos) last = line;
  }
  // "100.00    0.123456    1    123456    78 total": calls is the 4th field.
  std::istringstream fields(last);
  std::string pct, secs, usecs;
  long calls = -1;
  fields >> pct >> secs >> usecs >> calls;
  return calls;
}

int countFiles(const std::string& root) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() && !e.is_symlink();
  return n;
}

// A copy of real system text and packages' documentation, without links.
void copySystemFiles(const std::string& dest) {
  fs::create_directories(dest);
  for (const char* src : {"/usr/share/doc", "/usr/include"}) {
    std::string cmd = std::string("cp -a ") + src + " " + dest + "/ 2>/dev/null; true";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  }
  std::string prune = "find " + dest + " -type l -delete";
  if (std::system(prune.c_str()) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && (std::string(argv[1]) == "--write" || std::string(argv[1]) == "--probe")) {
    fs::create_directories(argv[4]);
    return ours(argv[2], argv[3], argv[4], argv[5], std::string(argv[1]) == "--probe");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string top = argc > 1 ? argv[1] : (fs::temp_directory_path() / "archive-bench").string();
  double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string only = argc > 3 ? std::string(",") + argv[3] + "," : ",all,deflated,stored,system,large,";
  auto wanted = [&](const std::string& name) { return only.find("," + name + ",") != std::string::npos; };
  std::string data = top + "/data", out = top + "/out", docs = top + "/docs", system = top + "/system",
              large = top + "/large";
  fs::remove_all(top);
  fs::create_directories(data);
  fs::create_directories(out);
  fs::create_directories(docs);
  if (wanted("deflated") || wanted("stored") || wanted("all")) generate(data, scale);
  if (wanted("system")) copySystemFiles(system);
  if (wanted("large")) bench::MakeLargeText(large, scale);
  std::string base = docs + "/" + storage::kStorageFolder;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) std::printf("%d cores to run on\n", CPU_COUNT(&cpus));

  struct Set {
    const char* name;
    std::string root;
  } sets[] = {{"deflated", data + "/text"}, {"stored", data + "/media"}, {"all", data}, {"system", system},
              {"large", large}};
  int job = 0;
  for (const auto& s : sets) {
    if (!wanted(s.name)) continue;
    int64_t input = treeBytes(s.root);
    warm(s.root);
    std::vector<Outcome> mineRuns, writerRuns, catRuns, zipRuns, tarRuns;
    std::vector<std::string> catArgs = {"cat"};
    for (const auto& e : fs::directory_iterator(s.root)) catArgs.push_back(e.path().string());
    const bool withCat = std::string(s.name) == "stored";
    for (int run = 0; run < 3; ++run) {
      std::string jobID = "bench-" + std::to_string(++job);
      std::string mineOut = base + "/_partial/" + jobID + "/snapshot.zip";
      std::string work = out + "/work-" + jobID;
      mineRuns.push_back(measure([&] { return ours(s.root, docs, work, jobID); }, mineOut));
      Outcome writer = mineRuns.back();
      std::ifstream(work + "/writer-seconds") >> writer.seconds;
      writerRuns.push_back(writer);
      fs::remove_all(base + "/_partial/" + jobID);
      if (withCat) {
        catRuns.push_back(measure([&] { return execIn(s.root, catArgs, out + "/cat.bin"); }, out + "/cat.bin"));
      }
      zipRuns.push_back(measure([&] { return execIn(s.root, {"zip", "-r", "-6", "-q", out + "/zip.zip", "."}); },
                                out + "/zip.zip"));
      tarRuns.push_back(
          measure([&] { return execIn(s.root, {"bsdtar", "--format", "zip", "-cf", out + "/tar.zip", "."}); },
                  out + "/tar.zip"));
    }
    Outcome mine = median(mineRuns);
    std::printf("%s: %.1f MB in, medians of 3\n", s.name, static_cast<double>(input) / 1e6);
    Outcome writer = median(writerRuns);
    report(s.name, "ours", input, mine, &mine);
    report(s.name, "writer", input, writer, &writer);
    if (withCat) {
      Outcome cat = median(catRuns);
      report(s.name, "cat", input, cat, &mine);
      std::printf("%-9s writer alone/cat: speed %.2fx (target at least 0.85x)\n", s.name, cat.seconds / writer.seconds);
    }
    report(s.name, "zip-6", input, median(zipRuns), &mine);
    report(s.name, "bsdtar", input, median(tarRuns), &mine);

    // Counted on the set's files of under 64 KiB in a copy of their own,
    // so that the reads of large files do not hide the cost per file.
    std::string small = out + "/small";
    fs::remove_all(small);
    fs::create_directories(small);
    for (const auto& e : fs::recursive_directory_iterator(s.root)) {
      if (!e.is_regular_file() || e.is_symlink() || e.file_size() >= 65536) continue;
      fs::path to = small / fs::relative(e.path(), s.root);
      fs::create_directories(to.parent_path());
      fs::copy_file(e.path(), to);
    }
    std::string jobID = "bench-" + std::to_string(++job);
    long whole = countSyscalls(self, small, docs, out + "/work-" + jobID, jobID, false, out + "/strace-write");
    fs::remove_all(base + "/_partial/" + jobID);
    jobID = "bench-" + std::to_string(++job);
    long probeOnly = countSyscalls(self, small, docs, out + "/work-" + jobID, jobID, true, out + "/strace-probe");
    int files = countFiles(small);
    if (whole >= 0 && probeOnly >= 0 && files > 0) {
      std::printf("%-9s archive step: %.2f system calls per plain file under 64 KiB (%d files; target at most 6)\n",
                  s.name, static_cast<double>(whole - probeOnly) / files, files);
    }
    fs::remove_all(small);
  }
  fs::remove_all(top);
  return 0;
}
