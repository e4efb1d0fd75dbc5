#!/usr/bin/python3
"""HTTP latency of the running backup service, measured with wrk on loopback.

Starts the program (a release build gives meaningful figures) with the local
OpenID provider and sample data, signs in, keeps event streams open (20, then
200), and measures GET /api/health and GET /api/tasks (signed in) with wrk:
  - at full speed (requests per second the service sustains),
  - paced at 200 requests per second (the goal: p99 under 20 ms),
first while idle and then while a backup runs the whole time.

With --h2load, h2load (HTTP/1.1) instead, with many concurrent clients (1,000)
on GET /api/health, on the login icon and, signed in, on a static file of the
web client: every answer that is not 200 and every request that failed are
counted, and p50 and p99 come from h2load's log of each request.

With --hostile, how fast GET /api/health answers (a fresh connection every
10 ms, from a process of its own) while hostile clients hold the service
busy, as in the hostile tests (which only ask that it answers within a
liveness probe's few seconds): 1,000 heads of 64 KiB of tiny fields, and 300
clients that send their heads one byte every half second.

With --against OTHER_BINARY (say, a build from before a change) both
programs are measured in the same run, in alternating order over the rounds,
each on a fresh copy of the same data, and their figures are printed side by
side with the ratio of the p99s. The machine may be loaded: only the ratios
of one run compare.

    http_bench.py SERVER_BINARY [--against OTHER_BINARY] [--rounds N]
                  [--seconds N] [--streams 20,200]
    http_bench.py SERVER_BINARY --h2load [--against OTHER_BINARY] [--rounds N]
                  [--clients 1000] [--requests 100000] [--static-requests N]
                  [--static-kib N] [--threads N]
    http_bench.py SERVER_BINARY --hostile [--against OTHER_BINARY] [--rounds N]
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../apps/server/cmd/server/e2e"))
import harness  # noqa: E402
import hostile_test as hostile  # noqa: E402

TENANT = "bench-user"
# Open event streams of one session, within the service's share of 64.
STREAMS_PER_SESSION = 50
ROUTES = ("/api/health", "/api/tasks")
# The routes of the h2load runs; a static file of the web client needs a session.
STATIC_FILE = "/assets/bench-app.js"
H2LOAD_ROUTES = ("/api/health", "/assets/vrl-icon.png", STATIC_FILE)
LOADS = (("full speed, 8 conns", 8, 0), ("200 req/s, 4 conns", 4, 20))
STATES = ("idle", "backing up")

# wrk's Lua hooks: fixed headers, an optional pause per connection that paces
# the rate, and the figures printed in one line at the end.
LUA = r"""
local pause = tonumber(os.getenv("BENCH_DELAY_MS") or "0")
wrk.headers["Cookie"] = os.getenv("BENCH_COOKIE")
wrk.headers["X-ZR-User-ID"] = os.getenv("BENCH_USER")
wrk.headers["X-Forwarded-Proto"] = "http"
function delay() return pause end
function done(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f socket=%d timeouts=%d non2xx=%d\n",
    summary.requests / secs, latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write, summary.errors.timeout,
    summary.errors.status))
end
"""


def make_big_app(root):
    """A data directory big enough that a backup takes a while."""
    base = os.path.join(root, "appvar/cloud.vorrel.app.archive")
    rnd = random.Random(1)
    for i in range(40):
        path = os.path.join(base, "blobs", "part-%03d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # Half random, half text: both deflate paths get work.
            f.write(rnd.randbytes(1 << 20))
            f.write((b"line of text for the archive %d\n" % i) * 30000)
    path = os.path.join(root, "applications.json")
    with open(path) as f:
        catalog = json.load(f)
    catalog["applications"].append({"appid": "cloud.vorrel.app.archive", "name": "Archive", "version": "1",
                                    "icon": "", "deploy_id": "archive-main", "owner_uid": TENANT,
                                    "multi_instance": False})
    with open(path, "w") as f:
        json.dump(catalog, f)


def make_static_file(root, kib):
    """A script of the web client, of a size a bundle has."""
    line = b"console.log('a line of the web client bundle');\n"
    with open(os.path.join(root, "web", STATIC_FILE.lstrip("/")), "wb") as f:
        f.write((line * (kib * 1024 // len(line) + 1))[:kib * 1024])


def h2load(url, headers, clients, requests, threads, log):
    """One h2load run over HTTP/1.1: request rate, p50 and p99 of the answered
    requests, answers other than 200, and failed requests (those h2load logs
    as failed, and those it never finished)."""
    if os.path.exists(log):
        os.remove(log)  # h2load appends
    argv = ["h2load", "--h1", "-c%d" % clients, "-n%d" % requests, "-t%d" % threads, "--log-file=" + log]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [url], capture_output=True, text=True, check=True).stdout
    rps = 0.0
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])
    micros, non200, failed = [], 0, 0
    with open(log) as f:
        for row in f:
            cols = row.split("\t")
            status = int(cols[1])
            if status < 0:
                failed += 1
                continue
            non200 += status != 200
            micros.append(int(cols[2]))
    failed += requests - failed - len(micros)
    if not micros:
        raise RuntimeError("no answered request in h2load's log:\n" + out)
    micros.sort()

    def pct(p):
        return micros[min(len(micros) - 1, int(p / 100 * len(micros)))] / 1000

    return {"rps": rps, "p50_ms": pct(50), "p99_ms": pct(99), "non200": non200, "failed": failed}


def measure_h2load(server, template, work, args):
    """One program on a fresh copy of the data: {route: figures}."""
    stack, _, cookie = start_signed_in(server, template, work)
    out = {}
    try:
        # What the wrk runs send: the session and the ingress's headers.
        headers = ["Cookie: " + cookie, "X-ZR-User-ID: " + TENANT, "X-Forwarded-Proto: http"]
        base = "http://127.0.0.1:%d" % stack.service_port
        for route in H2LOAD_ROUTES:
            n = args.static_requests if route == STATIC_FILE else args.requests
            out[route] = h2load(base + route, headers, args.clients, max(n, args.clients), args.threads,
                                os.path.join(work, "h2load.log"))
    finally:
        stack.stop()
    return out


def print_head(programs, width, first, cols):
    """The two head lines of a table with a column group per program, and
    the p99 ratio when there are two."""
    both = len(programs) > 1
    print("%-*s" % (width, "") + "".join(" | %-*s" % (len(cols), name) for name, _ in programs) +
          (" | %6s" % "p99" if both else ""))
    print("%-*s" % (width, first) + " | " + cols + (" | " + cols if both else "") + (" | %6s" % "ratio" if both else ""))


def each_round(programs, args, measure_one):
    """{program: [figures of each round]}, the programs alternating."""
    runs = {name: [] for name, _ in programs}
    for i in range(args.rounds):
        order = programs if i % 2 == 0 else list(reversed(programs))
        for name, binary in order:
            runs[name].append(measure_one(name, binary))
    return runs


def print_h2load(programs, runs):
    both = len(programs) > 1
    print_head(programs, 22, "route", "%8s %7s %7s %8s %8s" % ("req/s", "non-200", "failed", "p50 ms", "p99 ms"))
    for route in H2LOAD_ROUTES:
        line = "%-22s" % route
        p99s = []
        for name, _ in programs:
            rs = [r[route] for r in runs[name]]
            p99s.append(statistics.median(r["p99_ms"] for r in rs))
            line += " | %8.0f %7d %7d %8.2f %8.2f" % (statistics.median(r["rps"] for r in rs),
                                                        sum(r["non200"] for r in rs), sum(r["failed"] for r in rs),
                                                        statistics.median(r["p50_ms"] for r in rs), p99s[-1])
        if both:
            line += " | %6.2f" % (p99s[1] / p99s[0] if p99s[0] else float("nan"))
        print(line)
    print("p50 and p99 of every answer, 200 or not; non-200 and failed are summed over the rounds, the rest are "
          "medians; the ratio is this over other")


HOSTILE_LOADS = ("1,000 heads of tiny fields", "300 slow clients")


def health_while(port, load):
    """[(seconds, status)] of the health probes while load(port) runs."""
    probe = hostile.HealthProbe(port)
    try:
        time.sleep(0.2)
        load(port)
        time.sleep(0.2)
    finally:
        probes = probe.finish()
    return probes


def tiny_fields_flood(port):
    hostile.Crowd(port, [hostile.tiny_fields_head()], hostile.FLOOD, timeout=120)


def slow_clients(port):
    slow = []
    try:
        for _ in range(300):
            s = hostile.connect(port)
            s.sendall(b"GET /api/health HTTP/1.1\r\n")
            slow.append(s)
        for _ in range(6):
            for s in slow:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            time.sleep(0.5)
    finally:
        for s in slow:
            s.close()


def measure_hostile(server, template, work):
    """One program on a fresh copy of the data: {load: [(seconds, status)]}."""
    stack = harness.fresh_stack(server, template, work, tenant=TENANT)
    out = {}
    try:
        stack.start_idp()
        stack.start_service()
        for name, load in zip(HOSTILE_LOADS, (tiny_fields_flood, slow_clients)):
            out[name] = health_while(stack.service_port, load)
    finally:
        stack.stop()
    return out


def print_hostile(programs, runs):
    both = len(programs) > 1
    print_head(programs, 28, "GET /api/health during",
               "%7s %7s %8s %8s %8s" % ("probes", "non-200", "p50 ms", "p99 ms", "max ms"))
    for load in HOSTILE_LOADS:
        line = "%-28s" % load
        p99s = []
        for name, _ in programs:
            probes = [p for r in runs[name] for p in r[load]]
            times = [t for t, _ in probes]
            p99s.append(hostile.percentile(times, 99) * 1000)
            line += " | %7d %7d %8.1f %8.1f %8.1f" % (len(probes), sum(1 for _, st in probes if st != 200),
                                                      hostile.percentile(times, 50) * 1000, p99s[-1],
                                                      max(times) * 1000)
        if both:
            line += " | %6.2f" % (p99s[1] / p99s[0] if p99s[0] else float("nan"))
        print(line)
    print("every probe of every round together; the ratio is this over other")


def wrk(url, lua, env, seconds, connections, delay_ms):
    e = dict(os.environ, **env, BENCH_DELAY_MS=str(delay_ms))
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "-s", lua, url], env=e,
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    raise RuntimeError("no result from wrk:\n" + out)


class Backups:
    """Keeps one backup running: a new one starts whenever the last ended."""

    def __init__(self, client):
        self.client = client
        self.stop = threading.Event()
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            res = self.client.post("/api/instances/archive-main/backup", body={"sharedRiskAccepted": True})
            if res.status == 202:
                self.count += 1
            time.sleep(0.2)


def start_signed_in(server, template, work):
    """The program with its provider on a fresh copy of the data, and a
    signed-in client: (stack, client, session cookie). The caller stops the
    stack."""
    stack = harness.fresh_stack(server, template, work, tenant=TENANT)
    try:
        stack.start_idp()
        stack.start_service()
        c = stack.direct()
        harness.sign_in(c, login="bench")
    except BaseException:
        stack.stop()
        raise
    return stack, c, "; ".join("%s=%s" % kv for kv in c.cookies[c.base.split("//")[1]].items())


def measure(server, template, work, lua, seconds, streams):
    """One program on a fresh copy of the data: {(state, route, load): figures}."""
    stack, c, cookie = start_signed_in(server, template, work)
    open_streams = []
    out = {}
    try:
        c.post("/api/applications/sync")
        harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60, "sync")
        # The streams are spread over sessions as browsers would hold them:
        # the service sends at most a share of its streams for one session.
        holders = [c]
        while len(holders) * STREAMS_PER_SESSION < streams:
            other = stack.direct()
            harness.sign_in(other, login="bench")
            holders.append(other)
        for i in range(streams):
            open_streams.append(harness.EventStream(holders[i // STREAMS_PER_SESSION]))
        env = {"BENCH_COOKIE": cookie, "BENCH_USER": TENANT}
        base = "http://127.0.0.1:%d" % stack.service_port
        backups = None
        for state in STATES:
            if state == "backing up":
                backups = Backups(c)
                backups.thread.start()
                time.sleep(1)
            for route in ROUTES:
                for load, conns, delay in LOADS:
                    out[(state, route, load)] = wrk(base + route, lua, env, seconds, conns, delay)
        if backups:
            backups.stop.set()
            backups.thread.join()
            out["backups"] = backups.count
    finally:
        for s in open_streams:
            s.close()
        stack.stop()
    return out


def median_of(runs, key, field):
    return statistics.median(r[key][field] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--against", help="another build of the program, measured beside it")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--streams", default="20,200", help="event streams held open, one run per number")
    parser.add_argument("--rounds", type=int, default=2, help="measurements of each program; medians are printed")
    parser.add_argument("--h2load", action="store_true", help="h2load with many clients instead of wrk")
    parser.add_argument("--clients", type=int, default=1000, help="h2load: concurrent clients")
    parser.add_argument("--requests", type=int, default=100000, help="h2load: requests per route")
    parser.add_argument("--static-requests", type=int, default=20000, help="h2load: requests of the static file")
    parser.add_argument("--static-kib", type=int, default=256, help="h2load: size of the static file")
    parser.add_argument("--threads", type=int, default=2, help="h2load: its threads")
    parser.add_argument("--hostile", action="store_true", help="/api/health while hostile clients load the service")
    args = parser.parse_args()
    tool = "h2load" if args.h2load else "wrk"
    if not args.hostile and shutil.which(tool) is None:
        print("%s is not installed (Debian package %s)" % (tool, "nghttp2-client" if args.h2load else "wrk"),
              file=sys.stderr)
        return 1
    # Every client is a socket of this process's children.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.h2load and min(hard, resource.getrlimit(resource.RLIMIT_NOFILE)[0]) < args.clients + 100:
        print("the descriptor limit (%d) is too low for %d clients" % (hard, args.clients), file=sys.stderr)
        return 1
    programs = [("this", os.path.abspath(args.server))]
    if args.against:
        programs.insert(0, ("other", os.path.abspath(args.against)))
    work = tempfile.mkdtemp(prefix="backup-http-bench-")
    try:
        template = os.path.join(work, "template")
        os.makedirs(template)
        subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", template,
                        "--tenant", TENANT], check=True)
        if args.hostile:
            print("/api/health every 10 ms under hostile loads, %d round(s) per program%s" %
                  (args.rounds, "; programs alternate" if args.against else ""))
            if args.against:
                print("other: %s\nthis:  %s" % (programs[0][1], programs[1][1]))
            runs = each_round(programs, args,
                              lambda name, binary: measure_hostile(binary, template, os.path.join(work, name)))
            print()
            print_hostile(programs, runs)
            return 0
        if args.h2load:
            make_static_file(template, args.static_kib)
            print("h2load --h1, %d clients, %d requests per route (%d of the %d KiB static file), %d round(s) per "
                  "program%s" % (args.clients, args.requests, args.static_requests, args.static_kib, args.rounds,
                                 "; programs alternate" if args.against else ""))
            if args.against:
                print("other: %s\nthis:  %s" % (programs[0][1], programs[1][1]))
            runs = each_round(programs, args,
                              lambda name, binary: measure_h2load(binary, template, os.path.join(work, name), args))
            print()
            print_h2load(programs, runs)
            return 0
        make_big_app(template)
        lua = os.path.join(work, "bench.lua")
        with open(lua, "w") as f:
            f.write(LUA)
        print("%d s per wrk run, 2 wrk threads, %d round(s) per program%s" %
              (args.seconds, args.rounds, "; programs alternate" if args.against else ""))
        if args.against:
            print("other: %s\nthis:  %s" % (programs[0][1], programs[1][1]))
        for streams in [int(n) for n in args.streams.split(",")]:
            runs = each_round(programs, args, lambda name, binary: measure(
                binary, template, os.path.join(work, name), lua, args.seconds, streams))
            print("\n%d event streams open" % streams)
            if args.against:
                print("%-11s %-12s %-20s | %8s %7s %7s | %8s %7s %7s | %6s" %
                      ("state", "route", "load", "req/s", "p50 ms", "p99 ms", "req/s", "p50 ms", "p99 ms",
                       "p99"))
                print("%-45s | %-24s | %-24s | %6s" % ("", "other", "this", "ratio"))
            else:
                print("%-11s %-12s %-20s | %8s %7s %7s" % ("state", "route", "load", "req/s", "p50 ms", "p99 ms"))
            for state in STATES:
                for route in ROUTES:
                    for load, _, delay in LOADS:
                        key = (state, route, load)
                        cols = []
                        for name, _ in programs:
                            errors = {kind: sum(r[key][kind] for r in runs[name])
                                      for kind in ("socket", "timeouts", "non2xx")}
                            cols.append((median_of(runs[name], key, "rps"), median_of(runs[name], key, "p50_ms"),
                                         median_of(runs[name], key, "p99_ms"), errors))
                        line = "%-11s %-12s %-20s" % (state, route, load)
                        notes = []
                        for (name, _), (rps, p50, p99, errors) in zip(programs, cols):
                            line += " | %8.0f %7.2f %7.2f" % (rps, p50, p99)
                            # wrk gives up on an answer after 2 s (a timeout).
                            notes += ["%s: %d %s" % (name, n, kind) for kind, n in errors.items() if n]
                        if args.against:
                            line += " | %6.2f" % (cols[1][2] / cols[0][2] if cols[0][2] else float("nan"))
                        print(line)
                        if notes:
                            print("  errors: " + ", ".join(notes))
                        if delay and cols[-1][2] >= 20:
                            print("  goal missed: p99 %.2f ms at 200 req/s (goal: under 20 ms)" % cols[-1][2])
            for name, _ in programs:
                print("backups started during the runs (%s): %s" % (name, [r.get("backups") for r in runs[name]]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
