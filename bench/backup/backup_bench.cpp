// Wall time and throughput of one whole backup job (probe, SQLite online
// copy, archive, flush, digest, commit, manifest, quick verification, record)
// next to the shell pipeline a user would otherwise run on the same data:
//   sqlite3 DB ".backup copy"   for each database,
//   zip -r -6                   over the data and the copies,
//   sha256sum                   of the archive,
// with the archive flushed to disk in both cases before the clock stops.
//
// The data set has the shape of the archive benchmark's: 20,000 small text
// and configuration files, four large compressible logs, four large media
// files of already-compressed types, and a SQLite database.
//
// Usage: backup_bench [work folder] [scale] [runs]   (scale 1 = about 700 MB)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/service.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/catalog.h"
#include "persistence/store.h"
#include "storage/store.h"
#include "tenant/scope.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTenant = "bench-tenant";
constexpr const char* kApp = "benchapp";
constexpr const char* kDeploy = "deploy-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  std::exit(1);
}

void put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("create " + path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("write " + path);
  std::fclose(f);
}

// Log-like lines: deflate shrinks them to roughly a fifth.
std::string logText(std::mt19937_64& rng, size_t n) {
  static const char* vocabulary[] = {"GET", "POST", "/api/items", "/login", "200", "404", "user", "session",
                                     "cache hit", "cache miss", "timeout", "retry", "ok", "done", "queued"};
  std::string out;
  out.reserve(n + 128);
  while (out.size() < n) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "2026-12-16 04:%02d:%02d.%03d ", static_cast<int>(rng() % 60),
                  static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000));
    out += stamp;
    for (int w = 0; w < 7; ++w) {
      out += vocabulary[rng() % (sizeof vocabulary / sizeof *vocabulary)];
      out += ' ';
    }
    out += std::to_string(rng() % 100000);
    out += '\n';
  }
  out.resize(n);
  return out;
}

std::string noise(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t v = rng();
    std::memcpy(&out[i], &v, sizeof v);
  }
  return out;
}

void generate(const std::string& root, double scale) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string dir = root + "/conf/group" + std::to_string(i / 400);
    if (i % 400 == 0) fs::create_directories(dir);
    put(dir + "/item" + std::to_string(i) + (i % 4 == 0 ? ".txt" : ".conf"), logText(rng, 300 + rng() % 3500));
  }
  const size_t large = static_cast<size_t>(64.0 * scale * 1024 * 1024);
  fs::create_directories(root + "/logs");
  for (int i = 0; i < 4; ++i) put(root + "/logs/app" + std::to_string(i) + ".log", logText(rng, large));
  fs::create_directories(root + "/media");
  const char* kinds[] = {"clip.mp4", "photo.jpg", "bundle.zip", "dump.gz"};
  for (const char* kind : kinds) put(root + "/media/" + kind, noise(rng, large));

  fs::create_directories(root + "/db");
  sqlite3* db = nullptr;
  if (sqlite3_open((root + "/db/app.db").c_str(), &db) != SQLITE_OK) die("open database");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); BEGIN;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes(body) VALUES (?)", -1, &insert, nullptr);
  const int rows = static_cast<int>(100000 * scale);
  for (int i = 0; i < rows; ++i) {
    std::string body = logText(rng, 300);
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

int64_t bytesBelow(const std::string& root) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pipeline: database copies into a staging folder, one zip over the data
// and the copies, its digest, and a flush of the archive.
double pipeline(const std::string& data, const std::string& out) {
  fs::remove_all(out);
  fs::create_directories(out + "/copies");
  auto start = std::chrono::steady_clock::now();
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.path().extension() == ".db") {
      shell("sqlite3 " + shellQuote(e.path().string()) + " " +
            shellQuote(".backup " + out + "/copies/" + e.path().filename().string()));
    }
  }
  shell("cd " + shellQuote(data) + " && zip -r -6 -q " + shellQuote(out + "/snapshot.zip") + " . " +
        shellQuote(out + "/copies"));
  shell("sha256sum " + shellQuote(out + "/snapshot.zip") + " > /dev/null");
  int fd = ::open((out + "/snapshot.zip").c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string top = argc > 1 ? argv[1] : (fs::temp_directory_path() / "backup-bench").string();
  double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::string appvar = top + "/appvar", data = appvar + "/" + kApp, docs = top + "/docs";
  fs::remove_all(top);
  fs::create_directories(data);
  fs::create_directories(docs);
  generate(data, scale);
  int64_t input = bytesBelow(data);

  auto opened = persistence::Store::Open(top + "/control.db");
  if (!opened) die("control database: " + opened.error().Text());
  std::unique_ptr<persistence::Store> db = std::move(*opened);
  domain::ApplicationInstance inst;
  inst.TenantUID = kTenant;
  inst.AppID = kApp;
  inst.Name = "Bench";
  inst.DeployID = kDeploy;
  inst.MultiInstance = true;
  inst.CapabilityStatus = std::string(domain::kCapabilityBackupable);
  if (auto err = db->ReplaceInstances(core::Background(), kTenant, {inst}, core::Now())) die(err.Text());

  source::Resolver resolver;
  resolver.Root = appvar;
  resolver.AllowNonstandardRoot = true;
  backup::EngineConfig cfg;
  cfg.TenantUID = kTenant;
  cfg.DocumentRoot = docs;
  cfg.CacheRoot = top + "/cache";
  cfg.ManagedByQueue = true;
  auto engine = backup::Service::New(db.get(), resolver, cfg);
  if (!engine) die("engine: " + engine.error().Text());

  // Warm the page cache so that both sides read from memory alike.
  shell("tar cf /dev/null -C " + shellQuote(data) + " .");
  std::printf("data: %.1f MB in %s\n", static_cast<double>(input) / 1e6, data.c_str());

  double bestOurs = 0, bestPipe = 0;
  for (int run = 1; run <= runs; ++run) {
    auto job = (*engine)->CreateJob(core::Background(), kDeploy, false, "bench", {"ADMIN", "", "", "", "manual",
                                                                                  core::Now(), {"FULL", {}, {}, 1, ""}});
    if (!job) die("create job: " + job.error().Text());
    auto start = std::chrono::steady_clock::now();
    if (auto err = (*engine)->ExecuteJob(core::Background(), job->ID)) die("backup: " + err.Text());
    double ours = secondsSince(start);
    double pipe = pipeline(data, top + "/pipeline");
    std::printf("run %d: ours %.2f s (%.1f MB/s)   pipeline %.2f s (%.1f MB/s)   ratio %.2fx\n", run, ours,
                static_cast<double>(input) / 1e6 / ours, pipe, static_cast<double>(input) / 1e6 / pipe, pipe / ours);
    bestOurs = run == 1 ? ours : std::min(bestOurs, ours);
    bestPipe = run == 1 ? pipe : std::min(bestPipe, pipe);
    // Keep the disk from filling up over many runs.
    fs::remove_all(docs + "/" + storage::kStorageFolder + "/" + kDeploy);
  }
  std::printf("best: ours %.1f MB/s, pipeline %.1f MB/s, ratio %.2fx (target at least 1.00x)\n",
              static_cast<double>(input) / 1e6 / bestOurs, static_cast<double>(input) / 1e6 / bestPipe,
              bestPipe / bestOurs);
  fs::remove_all(top);
  return 0;
}
