// Two figures of the plan schedules.
//
// 1. Next-activation computations per second for a table of expressions and
//    zones, walking one whole year (2026, both daylight-saving changes) from
//    activation to activation. Every chain is checked against a plain scan
//    of each minute of that year, which reads the same rules directly: a
//    minute fires when its local time matches at its first occurrence, or
//    when it ends a gap in which a skipped local minute matches. The two
//    must agree exactly; the scan's speed is printed beside.
// 2. One due-run pass over N enabled plans (default 1,000), each due once
//    and handed to the real queue on a real control database.
//
//   plans_bench [parent folder, default $TMPDIR or /tmp] [plans, default 1000]

#include <date/date.h>
#include <date/tz.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/service.h"
#include "core/context.h"
#include "core/time.h"
#include "persistence/store.h"
#include "plans/cron.h"
#include "plans/service.h"
#include "queue/service.h"
#include "tenant/scope.h"

namespace {

using Steady = std::chrono::steady_clock;

// The default period of duration<double> is one second, so the tick count becomes a fraction
// instead of being cut: 1,500 ms gives 1.5.
double secondsOf(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Since this never returns, callers can use a result right after its failure check. std::exit does
// not unwind the stack, so the caller's locals are not destroyed and a work folder made earlier
// stays on disk.
[[noreturn]] void die(const std::string& what, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

// Covers from up to but not including to, in steps of 60 seconds, so from must lie on a whole
// minute. The result is ascending and holds a minute at most once, which lets the caller compare
// it directly with the chain built from Next.
std::vector<int64_t> scanYear(const plans::CronSchedule& s, const date::time_zone* tz, int64_t from, int64_t to) {
  using namespace std::chrono;
  auto matches = [&](date::local_seconds local) {
    // The local time is split into its day and the time since that midnight. No zone is consulted
    // here, so a local minute that the clock skipped can be tested as well.
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> tod{local - day};
    // The arguments go in as month, day, weekday, hour, minute, not in the order of a cron line.
    // c_encoding counts from Sunday as 0, so Friday is 5.
    return s.Matches(static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())),
                     static_cast<int>(date::weekday{day}.c_encoding()), static_cast<int>(tod.hours().count()),
                     static_cast<int>(tod.minutes().count()));
  };
  std::vector<int64_t> out;
  for (int64_t u = from; u < to; u += 60) {
    const date::sys_seconds t{seconds{u}};
    const date::local_seconds local = tz->to_local(t);
    bool fires = false;
    // A repeated local minute counts only at its earlier instant. In Berlin on 25 October 2026,
    // 02:30 comes at 00:30 UTC (offset +2 h) and at 01:30 UTC (+1 h); subtracting the first offset
    // gives 00:30, so the second pass does not fire.
    if (matches(local)) {
      const date::local_info li = tz->get_info(local);
      fires = li.result != date::local_info::ambiguous ||
              t == date::sys_seconds{local.time_since_epoch() - li.first.offset};
    }
    // An offset period that begins exactly at t may have skipped local minutes. In Berlin on 29
    // March 2026 at 01:00 UTC the old offset gives 02:00 and the new one 03:00, so 02:00 to 02:59
    // are tried and "30 2 * * *" fires at 01:00 UTC. When clocks go back the start lies after the
    // end and the loop does not run.
    const date::sys_info si = tz->get_info(t);
    if (!fires && si.begin == t) {
      const date::sys_info before = tz->get_info(t - seconds{1});
      for (auto l = date::local_seconds{t.time_since_epoch() + before.offset};
           l < date::local_seconds{t.time_since_epoch() + si.offset}; l += minutes{1}) {
        fires = fires || matches(l);
      }
    }
    if (fires) out.push_back(u);
  }
  return out;
}

// Runs each expression in each zone, 48 rows in all. One mismatch makes the return value false,
// but the remaining rows still run and print.
bool benchCron() {
  // Hours 1 to 3 are well covered because the daylight-saving changes fall there: Berlin skips and
  // repeats hour 2, New York skips hour 2 and repeats hour 1. "0 0 29 2 *" has no match in 2026,
  // so its chain must stay empty.
  const char* exprs[] = {"0 2 * * *",       "30 2 * * *",    "0 * * * *",     "*/15 * * * *", "* * * * *",
                         "15 3 * * 1",      "0 9 * * MON-FRI", "0 0 1 * *",   "0 0 13 * FRI", "0 0 29 2 *",
                         "45 1-3 * * 0,6",  "*/7 2,3 * JAN,MAR,OCT,NOV *"};
  const char* zones[] = {"UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York"};
  // Both bounds are UTC instants whatever zone is being tested, so chain and scan cover the same
  // span.
  const int64_t from = core::Time::Date(2026, 1, 1).UnixSeconds();
  const int64_t to = core::Time::Date(2027, 1, 1).UnixSeconds();
  bool agree = true;
  int64_t totalNext = 0;
  double totalNextSeconds = 0;
  std::printf("%-30s %-17s %8s %14s %12s %6s\n", "expression", "zone", "fires", "next/s", "scan min/s", "agree");
  for (const char* zoneName : zones) {
    auto zone = plans::LoadZone(zoneName);
    if (!zone) die("zone", zone.error());
    for (const char* expr : exprs) {
      auto s = plans::CronSchedule::Parse(expr);
      if (!s) die(expr, s.error());
      std::vector<int64_t> chain;
      const auto t0 = Steady::now();
      int64_t calls = 0;
      // Starting one second early lets an activation exactly at from be found. Each result is the
      // next starting point, so Next must return a strictly later time or the walk would not end.
      for (auto next = s->Next(core::Time::Unix(from - 1), *zone); next && next->UnixSeconds() < to;
           next = s->Next(*next, *zone)) {
        chain.push_back(next->UnixSeconds());
        ++calls;
      }
      ++calls;  // the call that left the year
      const double nextSeconds = secondsOf(Steady::now() - t0);
      const auto t1 = Steady::now();
      const std::vector<int64_t> scanned = scanYear(*s, *zone, from, to);
      const double scanSeconds = secondsOf(Steady::now() - t1);
      const bool same = chain == scanned;
      agree = agree && same;
      // Calls and seconds are summed separately, so the final rate is weighted by work and is not
      // a mean of the rows' rates.
      totalNext += calls;
      totalNextSeconds += nextSeconds;
      std::printf("%-30s %-17s %8zu %14.0f %12.0f %6s\n", expr, zoneName, chain.size(), calls / nextSeconds,
                  double(to - from) / 60 / scanSeconds, same ? "yes" : "NO");
    }
  }
  std::printf("all expressions: %.0f next activations per second; scan %s\n", totalNext / totalNextSeconds,
              agree ? "agrees everywhere" : "DISAGREES");
  return agree;
}

// Builds a control database with one instance and one plan per index, then times a single pass.
// Setup has its own timer and is kept out of the pass figure.
void benchRunDue(const std::string& parent, int count) {
  namespace fs = std::filesystem;
  // mkdtemp needs the six trailing X characters and overwrites them in place, so the string must
  // be writable and is read back as the folder's name.
  std::string tmpl = parent + "/plans-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp", core::New(tmpl));
  const std::string dir = tmpl;
  const std::string appvar = dir + "/appvar";
  fs::create_directories(appvar + "/app.bench");
  fs::create_directories(dir + "/docs");
  const std::string tenantUID = "tenant-bench";

  // The clock reads this variable by reference, so it is declared outside the block that holds the
  // services and outlives them. It stays at 23:30; the pass gets its own time as an argument.
  core::Time now = core::Time::Date(2026, 4, 30, 23, 30);
  core::Clock clock = [&now] { return now; };
  const core::Context ctx = core::Background();
  {
    // The block closes before the folder is removed. Its locals are destroyed in reverse order:
    // plan service, queue and engine go before the store whose raw pointer they were given.
    auto store = persistence::Store::Open(dir + "/control.db");
    if (!store) die("open control database", store.error());
    auto scope = std::make_shared<tenant::Scope>();
    (void)scope->Bind(tenantUID);
    std::vector<domain::ApplicationInstance> instances;
    for (int i = 0; i < count; ++i) {
      domain::ApplicationInstance inst;
      inst.TenantUID = tenantUID;
      inst.AppID = "app.bench";
      inst.Name = "Bench";
      // These ids, "d0" upwards, are the ones the plan targets name below, so both loops must
      // build them alike.
      inst.DeployID = "d" + std::to_string(i);
      inst.MultiInstance = true;
      inst.CapabilityStatus = std::string(domain::kCapabilityBackupable);
      instances.push_back(inst);
    }
    if (auto err = (*store)->ReplaceInstances(ctx, tenantUID, instances, now)) die("catalog", err);

    backup::EngineConfig cfg;
    cfg.TenantUID = tenantUID;
    cfg.DocumentRoot = dir + "/docs";
    cfg.CacheRoot = dir + "/cache";
    cfg.ManagedByQueue = true;
    cfg.Clock = clock;
    source::Resolver resolver;
    resolver.Root = appvar;
    resolver.AllowNonstandardRoot = true;
    auto engine = backup::Service::New(store->get(), resolver, cfg, scope);
    if (!engine) die("engine", engine.error());
    queue::QueueOptions opts;
    opts.TenantUID = tenantUID;
    opts.Clock = clock;
    auto tasks = queue::Service::New(store->get(), engine->get(), opts, scope);
    if (!tasks) die("queue", tasks.error());
    (*tasks)->Stop();  // the pass is measured, not the backups
    auto service = plans::Service::New(store->get(), tasks->get(), tenantUID, scope, clock);
    if (!service) die("plan service", service.error());

    const auto c0 = Steady::now();
    for (int i = 0; i < count; ++i) {
      domain::PlanInput in;
      in.Name = "Plan " + std::to_string(i);
      domain::PlanTarget t;
      t.DeployID = "d" + std::to_string(i);
      in.Targets = std::vector<domain::PlanTarget>{t};
      in.ScheduleType = "HOURLY";
      in.Timezone = i % 2 ? "Europe/Berlin" : "Asia/Shanghai";
      in.Enabled = true;
      in.CatchUp = true;
      auto p = (*service)->Create(ctx, "bench", in);
      if (!p) die("create plan", p.error());
    }
    const double createSeconds = secondsOf(Steady::now() - c0);

    // Thirty minutes and thirty seconds after the clock at which the plans were created.
    const core::Time pass = core::Time::Date(2026, 5, 1, 0, 0, 30);
    const auto t0 = Steady::now();
    if (auto err = (*service)->RunDue(ctx, pass)) die("due-run pass", err);
    const double passSeconds = secondsOf(Steady::now() - t0);
    // Asked after the timer has stopped, with the same instant as the pass, so the count shows
    // what the pass left due. It is printed only and does not change the exit status.
    auto due = (*store)->DuePlans(ctx, tenantUID, pass);
    if (!due) die("due plans", due.error());
    std::printf("\n%d plans created in %.3f s (%.0f per second)\n", count, createSeconds, count / createSeconds);
    std::printf("one due-run pass over %d due plans: %.3f s (%.0f plans per second), %zu still due after it\n",
                count, passSeconds, count / passSeconds, due->size());
  }
  // With an error code remove_all reports failure without throwing, and a failed removal is
  // ignored.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// The exit status reflects only the comparison of chain and scan; the second benchmark runs even
// after a mismatch. An empty TMPDIR counts as unset, and a plan count that is not a positive
// number falls back to 1,000.
int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool agree = benchCron();
  benchRunDue(parent, count > 0 ? count : 1000);
  return agree ? 0 : 1;
}
