#!/usr/bin/python3
"""Memory of the running backup service over many backups in a row.

Starts the program (a release build gives meaningful figures) with the local
OpenID provider and the sample data of scripts/run, signs in, and runs N
manual backups one after another, turn by turn over the three sample
applications. After each backup it reads the snapshot, task and overview
pages, as a person watching the web client would. Every 30 backups it prints
the service's resident memory (VmRSS), threads and open descriptors. The
goal: after N backups the resident memory is within 8 MiB of where the first
30 left it.

With --against OTHER_BINARY (say, a build from before a change) both
programs run the same soak, one after the other, each on a fresh copy of the
data, and their figures are printed side by side. --env NAME=VALUE (again for
more) is given to every program, for instance MALLOC_ARENA_MAX=2 or
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2.

    soak_bench.py SERVER_BINARY [--against OTHER_BINARY] [--backups N]
                  [--env NAME=VALUE]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../apps/server/cmd/server/e2e"))
import harness  # noqa: E402

TENANT = "bench-user"
DEPLOYS = ("notes-main", "photos-main", "recorder-main")
EVERY = 30
GOAL_MIB = 8.0
TERMINAL = {"SUCCEEDED", "SUCCEEDED_WITH_WARNINGS", "FAILED", "CANCELLED", "TIMED_OUT", "SKIPPED"}


def status_of(pid):
    """VmRSS in MiB, threads and open descriptors of a process."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0]), len(os.listdir("/proc/%d/fd" % pid))


def expect(res, status, what):
    if res.status != status:
        raise RuntimeError("%s: want %d, got %r" % (what, status, res))
    return res.json()


def one_backup(c, deploy):
    """A manual backup to its end, then the pages a person would look at."""
    job = expect(c.post("/api/instances/%s/backup" % deploy, body={"sharedRiskAccepted": True}), 202,
                 "backup start")["job"]
    done = harness.wait_until(
        lambda: (lambda j: j if j["status"] in TERMINAL else None)(
            expect(c.get("/api/backup-jobs/" + job["id"]), 200, "job")),
        300, "the backup of " + deploy, interval=0.02)
    if done["status"] != "SUCCEEDED":
        raise RuntimeError("backup of %s ended %s" % (deploy, done))
    expect(c.get("/api/backups/" + done["snapshotId"]), 200, "snapshot page")
    expect(c.get("/api/backups"), 200, "snapshot list")
    expect(c.get("/api/tasks"), 200, "task page")
    expect(c.get("/api/overview"), 200, "overview page")


def soak(server, template, work, backups, env):
    """One program on a fresh copy of the data: [(backups done, MiB, threads, fds)]."""
    stack = harness.fresh_stack(server, template, work, tenant=TENANT, env=env)
    samples = []
    try:
        stack.start_idp()
        stack.start_service()
        pid = stack.service.pid
        c = stack.direct()
        harness.sign_in(c, login="bench")
        c.post("/api/applications/sync")
        harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60, "sync")
        samples.append((0,) + status_of(pid))
        start = time.monotonic()
        for n in range(1, backups + 1):
            one_backup(c, DEPLOYS[(n - 1) % len(DEPLOYS)])
            if n % EVERY == 0 or n == backups:
                samples.append((n,) + status_of(pid))
                mib, threads, fds = samples[-1][1:]
                print("  %5d backups  %7.1f MiB  %3d threads  %3d descriptors  %6.0f s" %
                      (n, mib, threads, fds, time.monotonic() - start), flush=True)
    except Exception:
        print(stack.logs(), file=sys.stderr)
        raise
    finally:
        stack.stop()
    return samples


def at(samples, n):
    return next(s for s in samples if s[0] >= n)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--against", help="another build of the program, soaked the same way before it")
    parser.add_argument("--backups", type=int, default=900)
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE given to every program")
    args = parser.parse_args()
    env = dict(kv.split("=", 1) for kv in args.env)
    programs = [("this", os.path.abspath(args.server))]
    if args.against:
        programs.insert(0, ("other", os.path.abspath(args.against)))
    work = tempfile.mkdtemp(prefix="backup-soak-bench-")
    results = {}
    try:
        template = os.path.join(work, "template")
        os.makedirs(template)
        subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", template,
                        "--tenant", TENANT], check=True, stdout=subprocess.DEVNULL)
        extra = " with " + " ".join(args.env) if args.env else ""
        print("%d backups over %s, each followed by the snapshot, task and overview pages%s" %
              (args.backups, ", ".join(DEPLOYS), extra))
        for name, binary in programs:
            print("%s: %s" % (name, binary), flush=True)
            results[name] = soak(binary, template, os.path.join(work, name), args.backups, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    first = min(EVERY, args.backups)
    print("\nresident memory (VmRSS) after sign-in, after %d and after %d backups (goal: within %.0f MiB of "
          "the %d-backup figure)" % (first, args.backups, GOAL_MIB, first))
    failed = False
    for name, _ in programs:
        s = results[name]
        start, early, last = s[0], at(s, first), s[-1]
        grew = last[1] - early[1]
        ok = grew <= GOAL_MIB
        failed |= not ok
        print("  %-5s  start %6.1f MiB   %d: %6.1f MiB   %d: %6.1f MiB   growth %+6.1f MiB  %s   "
              "threads %d -> %d, descriptors %d -> %d" %
              (name, start[1], early[0], early[1], last[0], last[1], grew, "ok" if ok else "OVER",
               early[2], last[2], early[3], last[3]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
