#!/usr/bin/python3
"""HTTP latency of the running backup service, measured with wrk on loopback.

Starts the program (a release build gives meaningful figures) with the local
OpenID provider and sample data, signs in, keeps event streams open (20, then
200), and measures GET /api/health and GET /api/tasks (signed in) with wrk:
  - at full speed (requests per second the service sustains),
  - paced at 200 requests per second (the goal: p99 under 20 ms),
first while idle and then while a backup runs the whole time.

With --against OTHER_BINARY (say, a build from before a change) both
programs are measured in the same run, in alternating order over the rounds,
each on a fresh copy of the same data, and their figures are printed side by
side with the ratio of the p99s. The machine may be loaded: only the ratios
of one run compare.

    http_bench.py SERVER_BINARY [--against OTHER_BINARY] [--seconds N]
                  [--streams 20,200] [--rounds N]
"""

import argparse
import json
import os
import random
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

TENANT = "bench-user"
ROUTES = ("/api/health", "/api/tasks")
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


def measure(server, template, work, lua, seconds, streams):
    """One program on a fresh copy of the data: {(state, route, load): figures}."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(template, root, symlinks=True)
    logs = os.path.join(work, "logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    stack = harness.Stack(server, root, tenant=TENANT, log_dir=logs)
    open_streams = []
    out = {}
    try:
        stack.start_idp()
        stack.start_service()
        c = stack.direct()
        harness.sign_in(c, login="bench")
        cookie = "; ".join("%s=%s" % kv for kv in c.cookies[c.base.split("//")[1]].items())
        c.post("/api/applications/sync")
        harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60, "sync")
        for _ in range(streams):
            open_streams.append(harness.EventStream(c))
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
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        print("wrk is not installed (Debian package wrk)", file=sys.stderr)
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
        make_big_app(template)
        lua = os.path.join(work, "bench.lua")
        with open(lua, "w") as f:
            f.write(LUA)
        print("%d s per wrk run, 2 wrk threads, %d round(s) per program%s" %
              (args.seconds, args.rounds, "; programs alternate" if args.against else ""))
        if args.against:
            print("other: %s\nthis:  %s" % (programs[0][1], programs[1][1]))
        for streams in [int(n) for n in args.streams.split(",")]:
            runs = {name: [] for name, _ in programs}
            for i in range(args.rounds):
                order = programs if i % 2 == 0 else list(reversed(programs))
                for name, binary in order:
                    runs[name].append(measure(binary, template, os.path.join(work, name), lua, args.seconds,
                                              streams))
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
