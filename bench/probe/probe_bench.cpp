// Probes a generated tree of small files and compares the time with
// `find DIR -printf '%s\n' > /dev/null` on the same tree: the median of three
// rounds each, taken in turns after one warm-up pass of both. Also the probe
// without its io_uring (plain calls for every open, read and close), and the
// system calls per regular file of each, counted with
// `perf stat -e raw_syscalls:sys_enter` or else `strace -f -c` where either
// works.
//
//   probe_bench [parent folder, default $TMPDIR or /tmp] [files, default 100000]

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "probe/plan.h"
#include "probe/ring.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 1000 files per folder, 64 to 575 bytes each, a SQLite header in every
// hundredth so the header test has something to find.
void generate(const std::string& root, int files) {
  std::string content(600, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/dir" + std::to_string(i / 1000);
    if (i % 1000 == 0) mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/file" + std::to_string(i) + (i % 100 == 0 ? ".db" : ".txt");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    const size_t size = 64 + static_cast<size_t>(i * 7919 % 512);
    if (i % 100 == 0) content.replace(0, 16, std::string("SQLite format 3\0", 16));
    else content.replace(0, 16, std::string(16, 'x'));
    if (write(fd, content.data(), size) != static_cast<ssize_t>(size)) std::exit(1);
    close(fd);
  }
}

// Runs argv with standard output (and, unless quiet is false, standard
// error) on /dev/null; false when it could not start or did not exit with 0.
bool run(const std::vector<std::string>& args, bool quiet = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double timeFind(const std::string& root) {
  const auto start = Clock::now();
  const bool ok = run({"find", root, "-printf", "%s\n"}, false);
  const auto elapsed = Clock::now() - start;
  if (!ok) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return seconds(elapsed);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The system calls cmd makes, it and its children: perf's count of the
// raw_syscalls:sys_enter tracepoint, else the total of strace's summary; -1
// where neither works here.
long countSyscalls(const std::vector<std::string>& cmd, const std::string& scratch) {
  std::vector<std::string> perf = {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", scratch, "--"};
  perf.insert(perf.end(), cmd.begin(), cmd.end());
  if (run(perf)) {
    std::istringstream lines(slurp(scratch));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      char* end = nullptr;
      const long n = std::strtol(line.c_str(), &end, 10);
      if (end != line.c_str() && *end == ',') return n;
    }
  }
  std::vector<std::string> strace = {"strace", "-f", "-c", "-o", scratch};
  strace.insert(strace.end(), cmd.begin(), cmd.end());
  if (run(strace)) {
    // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
    std::istringstream lines(slurp(scratch));
    std::string last;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("total") != std::string::npos) last = line;
    }
    std::istringstream fields(last);
    std::string pct, secs, usecs;
    long calls = -1;
    if (fields >> pct >> secs >> usecs >> calls) return calls;
  }
  return -1;
}

void printPerFile(const char* what, long calls, int files) {
  if (calls < 0) std::printf("%s: no perf or strace that works here\n", what);
  else std::printf("%s: %ld, %.2f per regular file\n", what, calls, static_cast<double>(calls) / files);
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeProbe(const std::string& root, int files, size_t* entries) {
  // 100000 files and their folders are more entries than a real instance may
  // have; the limit is raised for the measurement.
  probe::ProbeOptions opts;
  opts.EntryLimit = std::max(probe::kEntryLimit, files + files / 1000 + 1);
  const auto start = Clock::now();
  core::Result<probe::ProbePlan> plan = probe::BuildPlan(core::Background(), root, true, opts);
  const auto elapsed = Clock::now() - start;
  if (!plan) {
    std::fprintf(stderr, "probe: %s\n", plan.error().Text().c_str());
    std::exit(1);
  }
  *entries = plan->Directories.size() + plan->Files.size() + plan->SQLite.size();
  return seconds(elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  // One probe and nothing else, for counting its system calls:
  //   probe_bench --probe-once ROOT FILES ring|plain
  if (argc == 5 && std::string(argv[1]) == "--probe-once") {
    if (std::string(argv[4]) == "plain") probe::detail::SetRingAllowed(false);
    size_t entries = 0;
    timeProbe(argv[2], std::atoi(argv[3]), &entries);
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (files < 1 || files > 10000000) {
    std::fprintf(stderr, "files must be between 1 and 10000000\n");
    return 2;
  }
  std::string tmpl = parent + "/probe-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = std::filesystem::canonical(tmpl).string();
  std::printf("generating %d files under %s\n", files, root.c_str());
  generate(root, files);

  size_t entries = 0;
  timeFind(root);
  timeProbe(root, files, &entries);
  std::vector<double> findTimes, probeTimes, plainTimes;
  for (int round = 0; round < 3; ++round) {
    findTimes.push_back(timeFind(root));
    probeTimes.push_back(timeProbe(root, files, &entries));
    probe::detail::SetRingAllowed(false);
    plainTimes.push_back(timeProbe(root, files, &entries));
    probe::detail::SetRingAllowed(true);
  }
  const double findTime = median3(findTimes), probeTime = median3(probeTimes), plainTime = median3(plainTimes);
  // find also lists the root itself; the probe does not.
  std::printf("entries: %zu (medians of 3)\n", entries);
  std::printf("probe: %.3f s, %.0f entries/s\n", probeTime, static_cast<double>(entries) / probeTime);
  std::printf("probe, plain calls: %.3f s, %.0f entries/s\n", plainTime, static_cast<double>(entries) / plainTime);
  std::printf("find:  %.3f s, %.0f entries/s\n", findTime, static_cast<double>(entries + 1) / findTime);
  std::printf("probe time / find time: %.2fx (target: at most 1.6x); plain calls: %.2fx\n", probeTime / findTime,
              plainTime / findTime);

  // Counted on one more pass each, outside the timed ones.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string scratch = root + ".syscalls";
  const std::string count = std::to_string(files);
  printPerFile("system calls, probe", countSyscalls({self, "--probe-once", root, count, "ring"}, scratch), files);
  printPerFile("system calls, probe, plain calls", countSyscalls({self, "--probe-once", root, count, "plain"}, scratch),
               files);
  printPerFile("system calls, find", countSyscalls({"find", root, "-printf", "%s\n"}, scratch), files);

  std::error_code ec;
  std::filesystem::remove(scratch, ec);
  std::filesystem::remove_all(root, ec);
  return 0;
}
