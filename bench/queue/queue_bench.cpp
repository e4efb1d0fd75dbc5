// The queue's own cost per task: claim under a lease, the heartbeat thread,
// the phase write, the run (a stand-in engine that does nothing), the finish
// and the two reports, on a real control database on disk. Then the latency
// of one claim when 10,000 tasks wait, which is what every idle poll pays.
//
// On a disk folder every commit waits for its sync, which then dominates
// both figures; a tmpfs folder (/dev/shm) shows the CPU cost alone.
//
// Usage: queue_bench [work folder] [tasks per throughput run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/service.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/catalog.h"
#include "persistence/store.h"
#include "queue/service.h"
#include "tenant/scope.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The catalog, the queue options and the claims must all name this same tenant, or the claims
// would look for tasks under another one.
constexpr const char* kTenant = "bench-tenant";
constexpr int kInstances = 16;
constexpr int kQueuedForClaims = 10000;
// Far below the number queued, so the backlog only shrinks from 10,000 to 9,500 while claims are
// timed.
constexpr int kClaimSamples = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
  std::exit(1);
}

// Jobs that succeed at once and are never stored: only the queue and its
// store work are measured.
class standIn final : public queue::Engine {
 public:
  // The counter alone makes each ID distinct within one engine; the task's ID is appended to it.
  // The job is returned without being kept, so Job has to rebuild its answer from the ID.
  core::Result<domain::BackupJob> CreateJob(core::Context, const std::string& deployID, bool,
                                            const std::string& subject, const backup::JobRequest& req) override {
    domain::BackupJob job;
    job.ID = "backup-" + std::to_string(++next_) + "-" + req.TaskID;
    job.TenantUID = kTenant;
    job.DeployID = deployID;
    job.OIDCSubject = subject;
    job.Status = "QUEUED";
    return job;
  }
  // An empty error means success, so the run itself adds almost nothing to the time per task.
  core::Error ExecuteJob(core::Context, const std::string&) override { return {}; }
  // Reports success for whatever ID it is asked about, without a lookup. The throughput run counts
  // only tasks that reach SUCCEEDED, so any other status here would leave it waiting until its
  // timeout.
  core::Result<domain::BackupJob> Job(core::Context, const std::string& jobID) override {
    domain::BackupJob job;
    job.ID = jobID;
    job.Status = "SUCCEEDED";
    job.SnapshotID = "snapshot-" + jobID;
    return job;
  }
  core::Error ValidateScope(core::Context, const std::string&, const domain::BackupScope&) override { return {}; }
  std::string Code(const core::Error&) const override { return "BACKUP_FAILED"; }

 private:
  // Atomic because up to four workers share one engine and may create jobs at the same time.
  std::atomic<int64_t> next_{0};
};

// Starts from an empty database with 16 instances and hands its ownership to the caller. Any
// failure ends the program, so the result is never null on account of an error.
std::unique_ptr<persistence::Store> openStore(const std::string& path) {
  std::error_code ec;
  // The -wal and -shm files belong to the SQLite database beside them and must go with it, or a
  // new file could meet the log of an old one. Files that do not exist are no error here.
  fs::remove(path, ec);
  fs::remove(path + "-wal", ec);
  fs::remove(path + "-shm", ec);
  auto store = persistence::Store::Open(path);
  if (!store) die("open store: " + store.error().Text());
  std::vector<domain::ApplicationInstance> instances;
  for (int i = 0; i < kInstances; ++i) {
    domain::ApplicationInstance inst;
    inst.TenantUID = kTenant;
    inst.AppID = "app" + std::to_string(i);
    inst.Name = "App " + std::to_string(i);
    inst.DeployID = "deploy-" + std::to_string(i);
    inst.MultiInstance = true;
    inst.CapabilityStatus = std::string(domain::kCapabilityBackupable);
    instances.push_back(inst);
  }
  if (auto err = (*store)->ReplaceInstances(core::Background(), kTenant, instances, core::Now())) {
    die("catalog: " + err.Text());
  }
  return std::move(*store);
}

// Queues n manual tasks with no worker running.
void enqueue(persistence::Store* store, const std::shared_ptr<queue::Engine>& engine, int n) {
  queue::QueueOptions o;
  o.TenantUID = kTenant;
  // This service only writes the tasks. It is stopped before the first StartManual, so the backlog
  // stays in the store for whoever opens it next.
  auto q = queue::Service::NewWithEngine(store, engine, o);
  if (!q) die("queue: " + q.error().Text());
  (*q)->Stop();
  for (int i = 0; i < n; ++i) {
    // Tasks go round the 16 instances in turn: number 17 goes to deploy-1.
    auto job = (*q)->StartManual(core::Background(), "deploy-" + std::to_string(i % kInstances), false, "bench",
                                 "ADMIN");
    if (!job) die("enqueue: " + job.error().Text());
  }
}

// Fills a database of its own for each worker count, then times a second service draining it.
// Queueing is finished before the clock starts.
double throughput(const std::string& folder, int workers, int tasks) {
  auto store = openStore(folder + "/throughput-" + std::to_string(workers) + ".sqlite");
  auto engine = std::make_shared<standIn>();
  enqueue(store.get(), engine, tasks);

  // The callback holds references to these three, so they are declared before the service and
  // outlive it.
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  queue::QueueOptions o;
  o.TenantUID = kTenant;
  o.Workers = workers;
  o.Poll = std::chrono::milliseconds(1);
  o.OnTaskUpdated = [&](core::Context, const domain::BackupTask& t) {
    // Updates with another status are skipped, so a task counts when it reports success and not
    // when it is claimed or changes phase.
    if (t.Status != "SUCCEEDED") return;
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  };
  // Taken before the service is built, because its workers may start on the waiting tasks during
  // construction.
  auto start = Clock::now();
  auto q = queue::Service::NewWithEngine(store.get(), engine, o);
  if (!q) die("queue: " + q.error().Text());
  {
    std::unique_lock lock(mu);
    // The predicate is checked before the first wait, so tasks that finished earlier are not
    // missed. After ten minutes the benchmark gives up.
    if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return finished >= tasks; })) die("tasks did not finish");
  }
  // Read before Stop, so shutting the workers down is not part of the figure.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*q)->Stop();
  return tasks / seconds;
}

void claimLatency(const std::string& folder) {
  auto store = openStore(folder + "/claims.sqlite");
  auto engine = std::make_shared<standIn>();
  auto t0 = Clock::now();
  enqueue(store.get(), engine, kQueuedForClaims);
  double fill = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("queued %d tasks in %.2f s (%.0f StartManual calls/s)\n", kQueuedForClaims, fill,
              kQueuedForClaims / fill);

  std::vector<double> micros;
  // One second ahead, so that the tasks just queued are due. All claims use this same instant and
  // their leases end 120 seconds later, so no lease expires between samples.
  const core::Time now = core::Now().AddSeconds(1);
  for (int i = 0; i < kClaimSamples; ++i) {
    auto start = Clock::now();
    auto task = store->ClaimNextTask(core::Background(), kTenant, "worker-bench-1", "lease-" + std::to_string(i), now,
                                     now.AddSeconds(120));
    // The sample is stored before the result is checked, which keeps the check out of the measured
    // time.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!task) die("claim: " + task.error().Text());
  }
  // An idle poll when nothing is due among all those queued tasks.
  std::vector<double> empty;
  // The epoch lies before every queued task's time, so no claim may succeed although some 9,500
  // tasks still wait.
  const core::Time early = core::Time::Unix(0);
  for (int i = 0; i < kClaimSamples; ++i) {
    auto start = Clock::now();
    auto task = store->ClaimNextTask(core::Background(), kTenant, "worker-bench-1", "lease-x", early,
                                     early.AddSeconds(120));
    empty.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (task) die("claim of a task not yet due");
  }
  // Takes its samples by value, so sorting leaves the caller's order alone; the list must not be
  // empty. With 500 samples the median is index 250 and p99 is index 495.
  auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.0f us, p99 %.0f us, max %.0f us\n", what, v[v.size() / 2], v[v.size() * 99 / 100],
                v.back());
  };
  report("claim with ~10,000 queued", micros);
  report("claim with nothing due  ", empty);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : (fs::temp_directory_path() / "queue-bench").string();
  // Text that is not a number becomes 0 and is refused, since a run of no tasks has no rate.
  int tasks = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (tasks <= 0) die("tasks must be positive");
  fs::create_directories(folder);
  for (int workers : {1, 4}) {
    std::printf("%d worker%s: %.0f tasks/s (claim, run, finish, reports; %d tasks)\n", workers,
                workers == 1 ? " " : "s", throughput(folder, workers, tasks), tasks);
  }
  claimLatency(folder);
  std::error_code ec;
  // The whole work folder is deleted, also one named on the command line, so it must hold nothing
  // else worth keeping.
  fs::remove_all(folder, ec);
  return 0;
}
