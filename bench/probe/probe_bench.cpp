// Probes a generated tree of small files and compares the entry rate with
// `find DIR -printf '%s\n' > /dev/null` on the same tree, best of three
// rounds each, after one warm-up pass of both.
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
#include <string>

#include "core/context.h"
#include "probe/plan.h"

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

double timeFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"find", root.c_str(), "-printf", "%s\n", nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto elapsed = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return seconds(elapsed);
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
  double bestFind = 1e9, bestProbe = 1e9;
  for (int round = 0; round < 3; ++round) {
    bestFind = std::min(bestFind, timeFind(root));
    bestProbe = std::min(bestProbe, timeProbe(root, files, &entries));
  }
  // find also lists the root itself; the probe does not.
  const double findRate = static_cast<double>(entries + 1) / bestFind;
  const double probeRate = static_cast<double>(entries) / bestProbe;
  std::printf("entries: %zu\n", entries);
  std::printf("probe: %.3f s, %.0f entries/s\n", bestProbe, probeRate);
  std::printf("find:  %.3f s, %.0f entries/s\n", bestFind, findRate);
  std::printf("probe time / find time: %.2fx (target: at most 1.5x)\n", bestProbe / bestFind);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
