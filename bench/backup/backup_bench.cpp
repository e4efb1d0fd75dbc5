// Wall time, throughput and peak memory of one whole backup job (probe,
// SQLite online copy, archive, flush, digest, commit, manifest, quick
// verification, record) next to the shell pipeline a user would otherwise
// run on the same data:
//   sqlite3 DB ".backup copy"   for each database,
//   zip -r -6 -y                over the data and the copies,
//   sha256sum                   of the archive,
// with the archive flushed to disk in both cases before the clock stops.
//
// Three data sets, each timed over several runs (medians reported):
//   generated  the archive benchmark's shape: 20,000 small text and
//              configuration files, four large compressible logs, four
//              large media files of already-compressed types, and a SQLite
//              database;
//   system     a copy of /usr/share/doc and /usr/include (links and special
//              files removed from the copy, which the probe would skip and
//              "zip -y" would store as links; names the probe takes for a
//              database it refuses renamed), three 64 MiB random files of
//              an unknown extension (".bin", so deflated) and a SQLite
//              database;
//   large      four text files of 64 to 192 MiB (bench/common/large_text.h):
//              two generated access logs and two of real system text.
// Each set also reports the size of our archive against zip's.
//
// Every job runs in a process of its own (this program again, "--job"),
// which reports its peak resident set (VmHWM of the fresh process image, so
// nothing of the parent's memory is counted).
//
// The memory mode builds the worst cases for memory instead and reports the
// peak resident set of one job on each, against the 64 MiB target:
//   one large random file of an unknown extension (deflated), the same file
//   renamed to ".mp4" (stored), and 100,000 entries below the data folder
//   (100 folders of 999 small files: the probe's entry limit), with short
//   names and with names of 120 bytes (paths of about 250).
//
// Where restic is installed (the benchmark installs nothing), each run also
// backs the same data up with it, into a fresh local repository, after the
// same SQLite copies the pipeline makes, with its files flushed to disk.
//
// With --against OTHER_BINARY (this benchmark built from other sources, say
// from before a change) every run also times that build's job, in
// alternating order with ours, and the summary gives both side by side.
//
// With --hog, one CPU-bound process per core this benchmark may run on runs
// beside every measurement, at the usual priority and in this benchmark's
// session, as a busy neighbour would; each line then gives the share of
// their cores the hogs kept (100% = every core all the time), against their
// share while nothing else runs. --hog-apart starts them in a session of
// their own instead, where the kernel's session groups (autogroup), when on,
// share the CPU between the sessions whatever the threads' priorities.
//
// Usage:
//   backup_bench [--against OTHER_BINARY] [--hog | --hog-apart]
//                [work folder] [scale] [runs] [sets]
//                (scale 1 = about 600 MB generated, 540 MB large; sets: all,
//                generated, system or large)
//   backup_bench --memory [work folder] [GiB] [cases]
//                (default 3 GiB; cases: all, large, many or long)
//   backup_bench --job <bench folder>            (internal: one job, prints seconds and memory)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/service.h"
#include "common/large_text.h"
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
constexpr double kRatioTarget = 2.0;
constexpr double kMemoryTargetMiB = 64.0;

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
  static const char* vocabulary[] = {"GET",     "POST",  "/api/items", "/login",    "200",
                                     "404",     "user",  "session",    "cache hit", "cache miss",
                                     "timeout", "retry", "ok",         "done",      "queued"};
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

// Random bytes written in pieces, so that a file of any size costs this
// process 1 MiB.
void putNoise(std::mt19937_64& rng, const std::string& path, uint64_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("create " + path);
  std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
  while (n > 0) {
    for (auto& v : chunk) v = rng();
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, chunk.size() * sizeof(uint64_t)));
    if (std::fwrite(chunk.data(), 1, take, f) != take) die("write " + path);
    n -= take;
  }
  if (std::fclose(f) != 0) die("close " + path);
}

void makeDatabase(std::mt19937_64& rng, const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open database " + path);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); BEGIN;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes(body) VALUES (?)", -1, &insert, nullptr);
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
  for (const char* kind : kinds) putNoise(rng, root + "/media/" + kind, large);
  fs::create_directories(root + "/db");
  makeDatabase(rng, root + "/db/app.db", static_cast<int>(100000 * scale));
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

// Real files of a real system: documentation (many small texts, compressed
// man pages and change logs) and C headers, with the large random files and
// the database the generated set has too.
void copySystem(const std::string& root) {
  fs::create_directories(root);
  for (const char* from : {"/usr/share/doc", "/usr/include"}) {
    if (fs::is_directory(from)) shell("cp -a " + shellQuote(from) + " " + shellQuote(root + "/"));
  }
  // The probe skips links and special files; zip should see what we see.
  shell("find " + shellQuote(root) + " ! -type f ! -type d -delete");
  // Names the probe takes for a database it may not copy would refuse the
  // whole backup (in /usr: examples/mysql, absl/base, xtrans.html.db).
  shell("find " + shellQuote(root) +
        " -depth \\( -iname pg_version -o -iname ibdata1 -o -iname wiredtiger -o -iname dump.rdb"
        " -o -iname appendonly.aof -o -iname appendonlydir -o -iname '*.wt' -o -iname 'collection-*'"
        " -o -iname base -o -iname global -o -iname pg_wal -o -iname mysql -o -iname performance_schema"
        " -o -iname '*.sqlite' -o -iname '*.sqlite3' -o -iname '*.db' \\)"
        " -exec sh -c 'mv \"$1\" \"${1%/*}/renamed-${1##*/}-renamed\"' _ {} \\;");
  std::mt19937_64 rng(11);
  fs::create_directories(root + "/blobs");
  for (int i = 0; i < 3; ++i) putNoise(rng, root + "/blobs/blob" + std::to_string(i) + ".bin", 64ull << 20);
  fs::create_directories(root + "/db");
  makeDatabase(rng, root + "/db/app.db", 100000);
}

// 100 folders of 999 files: with the folders, exactly the probe's limit of
// 100,000 entries below the data folder. With pad, every folder and file
// name is made that long (a relative path of about twice it).
void manyFiles(const std::string& root, size_t pad = 0) {
  std::mt19937_64 rng(13);
  auto padded = [pad](std::string name) {
    if (name.size() < pad) name.append(pad - name.size(), 'x');
    return name;
  };
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/" + padded("d" + std::to_string(d) + "-");
    fs::create_directories(dir);
    for (int i = 0; i < 999; ++i) {
      put(dir + "/" + padded("file-" + std::to_string(i) + "-") + ".txt", logText(rng, 100 + rng() % 1900));
    }
  }
}

struct Tally {
  int64_t bytes = 0;
  int64_t entries = 0;
};

Tally tallyBelow(const std::string& root) {
  Tally t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ++t.entries;
    if (e.is_regular_file()) t.bytes += static_cast<int64_t>(e.file_size());
  }
  return t;
}

// The cores this process may run on (taskset narrows them).
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One bench folder: the control database, the data below appvar/benchapp,
// the documents folder receiving the snapshots, and the cache.
struct Folder {
  std::string top;
  std::string appvar() const { return top + "/appvar"; }
  std::string data() const { return appvar() + "/" + kApp; }
  std::string docs() const { return top + "/docs"; }
  std::string snapshots() const { return docs() + "/" + storage::kStorageFolder + "/" + kDeploy; }
};

Folder prepare(const std::string& top) {
  Folder f{top};
  fs::remove_all(top);
  fs::create_directories(f.data());
  fs::create_directories(f.docs());
  return f;
}

void registerInstance(const Folder& f) {
  auto opened = persistence::Store::Open(f.top + "/control.db");
  if (!opened) die("control database: " + opened.error().Text());
  domain::ApplicationInstance inst;
  inst.TenantUID = kTenant;
  inst.AppID = kApp;
  inst.Name = "Bench";
  inst.DeployID = kDeploy;
  inst.MultiInstance = true;
  inst.CapabilityStatus = std::string(domain::kCapabilityBackupable);
  if (auto err = (*opened)->ReplaceInstances(core::Background(), kTenant, {inst}, core::Now())) die(err.Text());
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// The child's side: one whole job, as the queue would run it.
int runJobHere(const std::string& top) {
  Folder f{top};
  auto opened = persistence::Store::Open(f.top + "/control.db");
  if (!opened) die("control database: " + opened.error().Text());
  std::unique_ptr<persistence::Store> db = std::move(*opened);
  source::Resolver resolver;
  resolver.Root = f.appvar();
  resolver.AllowNonstandardRoot = true;
  backup::EngineConfig cfg;
  cfg.TenantUID = kTenant;
  cfg.DocumentRoot = f.docs();
  cfg.CacheRoot = f.top + "/cache";
  cfg.ManagedByQueue = true;
  auto engine = backup::Service::New(db.get(), resolver, cfg);
  if (!engine) die("engine: " + engine.error().Text());
  auto job = (*engine)->CreateJob(core::Background(), kDeploy, false, "bench",
                                  {"ADMIN", "", "", "", "manual", core::Now(), {"FULL", {}, {}, 1, ""}});
  if (!job) die("create job: " + job.error().Text());
  long before = statusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  if (auto err = (*engine)->ExecuteJob(core::Background(), job->ID)) die("backup: " + err.Text());
  double seconds = secondsSince(start);
  std::printf("%.6f %ld %ld\n", seconds, before, statusKiB("VmHWM"));
  return 0;
}

struct JobRun {
  double seconds = 0;
  double startMiB = 0;  // resident before the job began (program, libraries, engine)
  double peakMiB = 0;   // the process's peak resident set, the job included
};

std::string selfExe() {
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) die("read /proc/self/exe: " + ec.message());
  return self;
}

// Runs one job in a process of its own (exe --job; this benchmark unless
// another build is named) and collects what it reports.
JobRun runJob(const Folder& f, const std::string& exe = selfExe()) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const std::string& self = exe;
  // BACKUP_BENCH_WRAPPER (say "heaptrack -o /tmp/job") runs the job's
  // process under a profiler; its figures then include the profiler's.
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("BACKUP_BENCH_WRAPPER")) {
    std::string w;
    for (const char* c = wrapper;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!w.empty()) words.push_back(w);
        w.clear();
        if (*c == '\0') break;
      } else {
        w += *c;
      }
    }
  }
  for (const std::string& w : {self, std::string("--job"), f.top}) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the job's process failed");
  JobRun r;
  long before = 0, peak = 0;
  if (std::sscanf(out.c_str(), "%lf %ld %ld", &r.seconds, &before, &peak) != 3) die("job output: " + out);
  r.startMiB = static_cast<double>(before) / 1024;
  r.peakMiB = static_cast<double>(peak) / 1024;
  return r;
}

// The pipeline: database copies into a staging folder, one zip over the data
// and the copies, its digest, and a flush of the archive.
void copyDatabases(const std::string& data, const std::string& copies) {
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.path().extension() == ".db") {
      shell("sqlite3 " + shellQuote(e.path().string()) + " " +
            shellQuote(".backup " + copies + "/" + e.path().filename().string()));
    }
  }
}

void fsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

double pipeline(const std::string& data, const std::string& out) {
  fs::remove_all(out);
  fs::create_directories(out + "/copies");
  auto start = std::chrono::steady_clock::now();
  copyDatabases(data, out + "/copies");
  shell("cd " + shellQuote(data) + " && zip -r -6 -q -y " + shellQuote(out + "/snapshot.zip") + " . " +
        shellQuote(out + "/copies"));
  shell("sha256sum " + shellQuote(out + "/snapshot.zip") + " > /dev/null");
  fsyncFile(out + "/snapshot.zip");
  return secondsSince(start);
}

bool haveRestic() { return std::system("command -v restic > /dev/null 2>&1") == 0; }

// restic into a fresh local repository (made before the clock starts): the
// same database copies first, then one backup of the data and the copies,
// then every file of the repository flushed to disk. Returns the seconds
// and leaves the repository's size in *bytes.
double resticRun(const std::string& data, const std::string& out, int64_t* bytes) {
  fs::remove_all(out);
  fs::create_directories(out + "/copies");
  const std::string password = out + "/password";
  put(password, "backup-bench\n");
  const std::string common = "restic --quiet --repo " + shellQuote(out + "/repo") + " --password-file " +
                             shellQuote(password) + " --cache-dir " + shellQuote(out + "/cache");
  shell(common + " init > /dev/null");
  auto start = std::chrono::steady_clock::now();
  copyDatabases(data, out + "/copies");
  shell("cd " + shellQuote(data) + " && " + common + " backup . " + shellQuote(out + "/copies") + " > /dev/null");
  *bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(out + "/repo")) {
    if (!e.is_regular_file()) continue;
    fsyncFile(e.path().string());
    *bytes += static_cast<int64_t>(e.file_size());
  }
  const double seconds = secondsSince(start);
  return seconds;
}

// CPU-bound processes beside the backup, one per core this benchmark may
// run on, each spinning until it is killed; their CPU share is read from
// /proc/<pid>/stat.
class Hogs {
 public:
  Hogs(int n, bool apart) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        // A benchmark that stops on a failure leaves no hog behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (apart) ::setsid();
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~Hogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Hogs(const Hogs&) = delete;
  Hogs& operator=(const Hogs&) = delete;

  struct Mark {
    double cpu = 0;  // seconds, over every hog
    std::chrono::steady_clock::time_point at;
  };
  Mark Now() const {
    Mark m{0, std::chrono::steady_clock::now()};
    for (pid_t pid : pids_) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // utime and stime are fields 14 and 15; the fields after the name in
      // parentheses start at 3.
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      long ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) ticks += std::atol(field.c_str());
      }
      m.cpu += static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return m;
  }
  // The share of the hogs' cores they used since m, in percent.
  double ShareSince(const Mark& m) const {
    const Mark now = Now();
    const double wall = std::chrono::duration<double>(now.at - m.at).count();
    return 100.0 * (now.cpu - m.cpu) / (wall * static_cast<double>(pids_.size()));
  }

 private:
  std::vector<pid_t> pids_;
};

struct Options {
  std::string against;  // another build's benchmark, whose jobs run beside ours
  bool hog = false;
  bool hogApart = false;
};

// The one committed snapshot folder of the set, relative to the storage
// folder.
std::string onlySnapshot(const Folder& f) {
  for (const auto& e : fs::directory_iterator(f.snapshots())) {
    if (e.is_directory()) return std::string(kDeploy) + "/" + e.path().filename().string();
  }
  die("no snapshot in " + f.snapshots());
}

// Both read passes of a run on the committed archive (hot in the page
// cache, as right after the run's own flush): the digest and the quick
// verification (digest again, central directory, entry names).
void timeDigestPasses(const Folder& f, int reps) {
  auto unbound = storage::Store::New(f.docs());
  if (!unbound) die("store: " + unbound.error().Text());
  auto store = unbound->ForTenant(kTenant);
  if (!store) die("store: " + store.error().Text());
  std::string folder = onlySnapshot(f);
  auto archive = store->resolve(folder + "/snapshot.zip");
  if (!archive) die(archive.error().Text());
  std::vector<double> digest, quick;
  storage::DigestResult d;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = store->Digest(*archive);
    digest.push_back(secondsSince(start));
    if (!got) die("digest: " + got.error().Text());
    d = *got;
  }
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (auto err = store->QuickVerify(folder, d.Size, d.SHA256)) die("quick verification: " + err.Text());
    quick.push_back(secondsSince(start));
  }
  const double mb = static_cast<double>(d.Size) / 1e6;
  std::printf(
      "  read passes over the %.1f MB archive (median of %d): digest %.3f s (%.0f MB/s), "
      "quick verification %.3f s (%.0f MB/s; %.3f s past its digest)\n",
      mb, reps, median(digest), mb / median(digest), median(quick), mb / median(quick), median(quick) - median(digest));
}

struct SetResult {
  std::string name;
  double ours = 0, other = -1, pipe = 0, restic = -1;  // seconds; -1: not measured
  double peakMiB = 0, otherPeakMiB = 0;
  double mb = 0;
  double sizeVsZip = 0;     // our archive against zip's, in percent
  double otherVsOurs = 0;   // the other build's archive against ours, in percent
  double resticVsZip = 0;   // restic's repository against zip's archive, in percent
  // Medians of the hogs' share of their cores, in percent; -1: no hogs.
  double hogAlone = -1, hogOurs = -1, hogOther = -1, hogPipe = -1, hogRestic = -1;
};

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) die("size of " + path + ": " + ec.message());
  return static_cast<int64_t>(n);
}

int64_t snapshotBytes(const Folder& f) {
  return fileSize(f.docs() + "/" + storage::kStorageFolder + "/" + onlySnapshot(f) + "/snapshot.zip");
}

// Times what a measurement takes, and the hogs' share meanwhile.
template <typename Fn>
auto measured(const std::optional<Hogs>& hogs, std::vector<double>& shares, Fn fn) {
  const Hogs::Mark mark = hogs ? hogs->Now() : Hogs::Mark{};
  auto result = fn();
  if (hogs) shares.push_back(hogs->ShareSince(mark));
  return result;
}

double medianOr(const std::vector<double>& v, double none) { return v.empty() ? none : median(v); }

SetResult timeSet(const std::string& name, const Folder& f, int runs, const Options& opts) {
  Tally t = tallyBelow(f.data());
  const double mb = static_cast<double>(t.bytes) / 1e6;
  registerInstance(f);
  // Warm the page cache so that both sides read from memory alike.
  shell("tar cf /dev/null -C " + shellQuote(f.data()) + " .");
  std::printf("[%s] data: %.1f MB, %lld entries in %s\n", name.c_str(), mb, static_cast<long long>(t.entries),
              f.data().c_str());
  const bool restic = haveRestic();
  std::optional<Hogs> hogs;
  std::vector<double> alone;
  if (opts.hog || opts.hogApart) {
    hogs.emplace(cores(), opts.hogApart);
    const Hogs::Mark mark = hogs->Now();
    ::sleep(3);
    alone.push_back(hogs->ShareSince(mark));
  }
  std::vector<double> ours, other, pipe, rest, hogOurs, hogOther, hogPipe, hogRestic;
  double peak = 0, otherPeak = 0;
  int64_t oursBytes = 0, otherBytes = 0, resticBytes = 0;
  for (int run = 1; run <= runs; ++run) {
    JobRun r, o;
    // The two builds take turns at going first.
    std::vector<bool> turns{true};
    if (!opts.against.empty()) turns = {run % 2 == 1, run % 2 == 0};
    for (bool oursNow : turns) {
      // One snapshot at a time: the last one stays for the read passes below.
      fs::remove_all(f.snapshots());
      if (oursNow) {
        r = measured(hogs, hogOurs, [&] { return runJob(f); });
        oursBytes = snapshotBytes(f);
      } else {
        o = measured(hogs, hogOther, [&] { return runJob(f, opts.against); });
        otherBytes = snapshotBytes(f);
      }
    }
    double p = measured(hogs, hogPipe, [&] { return pipeline(f.data(), f.top + "/pipeline"); });
    std::printf("  run %d: ours %.2f s (%.1f MB/s, peak RSS %.1f MiB)", run, r.seconds, mb / r.seconds, r.peakMiB);
    if (!opts.against.empty()) {
      std::printf("   other %.2f s (%.1f MB/s, peak RSS %.1f MiB)", o.seconds, mb / o.seconds, o.peakMiB);
    }
    std::printf("   pipeline %.2f s (%.1f MB/s) ratio %.2fx", p, mb / p, p / r.seconds);
    if (restic) {
      double q = measured(hogs, hogRestic, [&] { return resticRun(f.data(), f.top + "/restic", &resticBytes); });
      std::printf("   restic %.2f s (%.1f MB/s) ratio %.2fx", q, mb / q, q / r.seconds);
      rest.push_back(q);
    }
    std::printf("\n");
    if (hogs) {
      std::printf("         hogs kept %.0f%% of their cores during ours", hogOurs.back());
      if (!opts.against.empty()) std::printf(", %.0f%% during the other's", hogOther.back());
      std::printf(", %.0f%% during the pipeline", hogPipe.back());
      if (restic) std::printf(", %.0f%% during restic", hogRestic.back());
      std::printf(" (%.0f%% alone)\n", alone.front());
    }
    ours.push_back(r.seconds);
    if (!opts.against.empty()) other.push_back(o.seconds);
    pipe.push_back(p);
    peak = std::max(peak, r.peakMiB);
    otherPeak = std::max(otherPeak, o.peakMiB);
  }
  if (hogs) {
    const Hogs::Mark mark = hogs->Now();
    ::sleep(3);
    alone.push_back(hogs->ShareSince(mark));
    hogs.reset();
  }
  const int64_t zipBytes = fileSize(f.top + "/pipeline/snapshot.zip");
  fs::remove_all(f.top + "/pipeline");
  fs::remove_all(f.top + "/restic");
  SetResult s;
  s.name = name;
  s.ours = median(ours);
  s.other = medianOr(other, -1);
  s.pipe = median(pipe);
  s.restic = medianOr(rest, -1);
  s.peakMiB = peak;
  s.otherPeakMiB = otherPeak;
  s.mb = mb;
  s.sizeVsZip = 100.0 * (static_cast<double>(oursBytes) / static_cast<double>(zipBytes) - 1);
  s.otherVsOurs = 100.0 * (static_cast<double>(otherBytes) / static_cast<double>(oursBytes) - 1);
  s.resticVsZip = 100.0 * (static_cast<double>(resticBytes) / static_cast<double>(zipBytes) - 1);
  if (hogs || !alone.empty()) {
    s.hogAlone = median(alone);
    s.hogOurs = median(hogOurs);
    s.hogOther = medianOr(hogOther, -1);
    s.hogPipe = median(hogPipe);
    s.hogRestic = medianOr(hogRestic, -1);
  }
  std::printf(
      "  median of %d: ours %.2f s (%.1f MB/s)   pipeline %.2f s (%.1f MB/s)   ratio %.2fx "
      "(target at least %.2fx)\n",
      runs, s.ours, mb / s.ours, s.pipe, mb / s.pipe, s.pipe / s.ours, kRatioTarget);
  if (s.other > 0) {
    std::printf("  other build: %.2f s (%.1f MB/s), ratio %.2fx; ours takes %.2f of its time\n", s.other, mb / s.other,
                s.pipe / s.other, s.ours / s.other);
  }
  if (s.restic > 0) {
    std::printf("  restic %.2f s (%.1f MB/s): restic time / our time %.2fx\n", s.restic, mb / s.restic,
                s.restic / s.ours);
  }
  std::printf("  archive %lld bytes, zip's %lld bytes: %+.2f%%\n", static_cast<long long>(oursBytes),
              static_cast<long long>(zipBytes), s.sizeVsZip);
  if (s.other > 0) {
    std::printf("  the other build's archive %lld bytes: %+.4f%% of ours\n", static_cast<long long>(otherBytes),
                s.otherVsOurs);
  }
  if (s.restic > 0) {
    std::printf("  restic's repository %lld bytes: %+.2f%% of zip's archive\n", static_cast<long long>(resticBytes),
                s.resticVsZip);
  }
  std::printf("  peak RSS of our job: %.1f MiB (highest of %d runs; target under %.0f MiB)\n", peak, runs,
              kMemoryTargetMiB);
  timeDigestPasses(f, 5);
  return s;
}

int timeMode(const std::string& top, double scale, int runs, const std::string& sets, const Options& opts) {
  std::vector<SetResult> results;
  if (sets == "all" || sets == "generated") {
    Folder f = prepare(top + "/generated");
    generate(f.data(), scale);
    results.push_back(timeSet("generated", f, runs, opts));
    fs::remove_all(f.top);
  }
  if (sets == "all" || sets == "system") {
    Folder f = prepare(top + "/system");
    copySystem(f.data());
    results.push_back(timeSet("system", f, runs, opts));
    fs::remove_all(f.top);
  }
  if (sets == "all" || sets == "large") {
    Folder f = prepare(top + "/large");
    bench::MakeLargeText(f.data(), scale);
    results.push_back(timeSet("large", f, runs, opts));
    fs::remove_all(f.top);
  }
  std::printf(
      "summary (medians of %d runs; ratio = pipeline time / our time, target at least %.2fx; "
      "peak RSS target under %.0f MiB; %d cores to run on%s):\n",
      runs, kRatioTarget, kMemoryTargetMiB, cores(),
      opts.hogApart ? "; a hog on each, in its own session" : opts.hog ? "; a hog on each" : "");
  for (const SetResult& s : results) {
    std::printf(
        "  %-9s %8.1f MB   ours %6.2f s   pipeline %6.2f s   ratio %.2fx %s   size vs zip %+.2f%%   peak RSS %.1f MiB "
        "%s\n",
        s.name.c_str(), s.mb, s.ours, s.pipe, s.pipe / s.ours, s.pipe / s.ours >= kRatioTarget ? "ok" : "BELOW",
        s.sizeVsZip, s.peakMiB, s.peakMiB < kMemoryTargetMiB ? "ok" : "OVER");
    if (s.other > 0) {
      std::printf("  %-9s %8s      other %6.2f s   ratio %.2fx %s   ours / other %.2f   archive %+.4f%% of ours   "
                  "peak RSS %.1f MiB\n",
                  "", "", s.other, s.pipe / s.other, s.pipe / s.other >= kRatioTarget ? "ok" : "BELOW",
                  s.ours / s.other, s.otherVsOurs, s.otherPeakMiB);
    }
    if (s.restic > 0) {
      std::printf("  %-9s %8s      restic %6.2f s   restic / ours %.2fx", "", "", s.restic, s.restic / s.ours);
      if (s.other > 0) std::printf("   restic / other %.2fx", s.restic / s.other);
      std::printf("   repository %+.2f%% of zip's archive\n", s.resticVsZip);
    }
    if (s.hogAlone >= 0) {
      std::printf("  %-9s %8s      hogs kept %.0f%% of their cores alone, %.0f%% during ours", "", "", s.hogAlone,
                  s.hogOurs);
      if (s.hogOther >= 0) std::printf(", %.0f%% during the other's", s.hogOther);
      std::printf(", %.0f%% during the pipeline", s.hogPipe);
      if (s.hogRestic >= 0) std::printf(", %.0f%% during restic", s.hogRestic);
      std::printf("\n");
    }
  }
  fs::remove_all(top);
  return 0;
}

void memoryCase(const std::string& name, const Folder& f) {
  Tally t = tallyBelow(f.data());
  fs::remove_all(f.snapshots());
  fs::remove_all(f.docs() + "/" + storage::kStorageFolder + "/_partial");
  JobRun r = runJob(f);
  std::printf("  %-34s %9.1f MB %7lld entries   %7.2f s   peak RSS %6.1f MiB (%.1f MiB before the job)   %s\n",
              name.c_str(), static_cast<double>(t.bytes) / 1e6, static_cast<long long>(t.entries), r.seconds, r.peakMiB,
              r.startMiB, r.peakMiB < kMemoryTargetMiB ? "ok" : "OVER the target");
  timeDigestPasses(f, 3);
  fs::remove_all(f.snapshots());
}

int memoryMode(const std::string& top, double gib, const std::string& cases) {
  std::printf("peak RSS of one whole job (target under %.0f MiB whatever the data):\n", kMemoryTargetMiB);
  if (cases == "all" || cases == "large") {
    Folder f = prepare(top + "/large");
    registerInstance(f);
    std::mt19937_64 rng(17);
    const std::string bin = f.data() + "/large.bin";
    putNoise(rng, bin, static_cast<uint64_t>(gib * 1024 * 1024 * 1024));
    memoryCase("one random file, .bin (deflated)", f);
    fs::rename(bin, f.data() + "/large.mp4");
    memoryCase("one random file, .mp4 (stored)", f);
    fs::remove_all(f.top);
  }
  if (cases == "all" || cases == "many") {
    Folder f = prepare(top + "/many");
    registerInstance(f);
    manyFiles(f.data());
    memoryCase("100 folders x 999 small files", f);
    fs::remove_all(f.top);
  }
  if (cases == "all" || cases == "long") {
    Folder f = prepare(top + "/long");
    registerInstance(f);
    manyFiles(f.data(), 120);
    memoryCase("the same, 120-byte names", f);
    fs::remove_all(f.top);
  }
  fs::remove_all(top);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also in a file
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--job") {
    if (args.size() != 2) die("usage: backup_bench --job <bench folder>");
    return runJobHere(args[1]);
  }
  const std::string defaultTop = (fs::temp_directory_path() / "backup-bench").string();
  if (!args.empty() && args[0] == "--memory") {
    std::string top = args.size() > 1 ? args[1] : defaultTop;
    double gib = args.size() > 2 ? std::atof(args[2].c_str()) : 3.0;
    if (gib <= 0) die("size must be positive");
    std::string cases = args.size() > 3 ? args[3] : "all";
    if (cases != "all" && cases != "large" && cases != "many" && cases != "long") {
      die("cases: all, large, many or long");
    }
    return memoryMode(top, gib, cases);
  }
  Options opts;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--against" && args.size() > 1) {
      opts.against = fs::absolute(args[1]).string();
      if (::access(opts.against.c_str(), X_OK) != 0) die("not a program: " + opts.against);
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--hog" || args[0] == "--hog-apart") {
      (args[0] == "--hog" ? opts.hog : opts.hogApart) = true;
      args.erase(args.begin());
    } else {
      die("unknown option " + args[0]);
    }
  }
  std::string top = !args.empty() ? args[0] : defaultTop;
  double scale = args.size() > 1 ? std::atof(args[1].c_str()) : 1.0;
  int runs = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 3;
  std::string sets = args.size() > 3 ? args[3] : "all";
  if (sets != "all" && sets != "generated" && sets != "system" && sets != "large") {
    die("sets: all, generated, system or large");
  }
  return timeMode(top, scale, runs, sets, opts);
}
