#!/usr/bin/python3
"""HTTP latency of the running backup service, measured with wrk on loopback.

Starts the program (a release build gives meaningful figures) with the local
OpenID provider and sample data, signs in, keeps 20 event streams open, and
measures GET /api/health and GET /api/tasks (signed in):
  - at full speed (requests per second the service sustains),
  - paced at 200 requests per second (the goal: p99 under 20 ms),
first while idle and then while a backup runs the whole time.

    http_bench.py SERVER_BINARY [--seconds N] [--streams N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../apps/server/cmd/server/e2e"))
import harness  # noqa: E402

TENANT = "bench-user"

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
  io.write(string.format("RESULT rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f errors=%d non2xx=%d\n",
    summary.requests / secs, latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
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
    import json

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
            return dict(kv.split("=") for kv in line.split()[1:])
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--streams", type=int, default=20)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        print("wrk is not installed (Debian package wrk)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="backup-http-bench-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant", TENANT],
                   check=True)
    make_big_app(root)
    lua = os.path.join(work, "bench.lua")
    with open(lua, "w") as f:
        f.write(LUA)
    stack = harness.Stack(os.path.abspath(args.server), root, tenant=TENANT, log_dir=work)
    streams = []
    try:
        stack.start_idp()
        stack.start_service()
        c = stack.direct()
        harness.sign_in(c, login="bench")
        cookie = "; ".join("%s=%s" % kv for kv in c.cookies[c.base.split("//")[1]].items())
        c.post("/api/applications/sync")
        harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60, "sync")
        for _ in range(args.streams):
            streams.append(harness.EventStream(c))
        env = {"BENCH_COOKIE": cookie, "BENCH_USER": TENANT}
        base = "http://127.0.0.1:%d" % stack.service_port
        print("%d event streams open; %d s per run; wrk with 2 threads" % (len(streams), args.seconds))
        print("%-12s %-14s %-22s %8s %8s %8s %8s %6s" % ("state", "route", "load", "req/s", "p50 ms", "p99 ms",
                                                          "max ms", "errors"))

        def runs(state):
            for route in ("/api/health", "/api/tasks"):
                for load, conns, delay in (("full speed, 8 conns", 8, 0), ("200 req/s, 4 conns", 4, 20)):
                    r = wrk(base + route, lua, env, args.seconds, conns, delay)
                    errors = int(r["errors"]) + int(r["non2xx"])
                    print("%-12s %-14s %-22s %8s %8s %8s %8s %6d" % (state, route, load, r["rps"], r["p50_ms"],
                                                                      r["p99_ms"], r["max_ms"], errors))
                    if delay and float(r["p99_ms"]) >= 20:
                        print("  goal missed: p99 %.2f ms at 200 req/s (goal: under 20 ms)" % float(r["p99_ms"]))

        runs("idle")
        backups = Backups(c)
        backups.thread.start()
        time.sleep(1)
        runs("backing up")
        backups.stop.set()
        backups.thread.join()
        print("backups started during the runs: %d" % backups.count)
    finally:
        for s in streams:
            s.close()
        stack.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
