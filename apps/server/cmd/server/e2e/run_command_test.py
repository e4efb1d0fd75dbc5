#!/usr/bin/python3
"""scripts/run as a user and a script start and stop it, over the real program
and its real neighbours; only its build is a stub (cmake on PATH does
nothing, the build folder holds the program given):

- started with SIGINT ignored (a background job of a script) and stopped
  with SIGINT, or started plainly and stopped with SIGTERM, it says that
  everything stopped and reports no child as one that ended on its own, and
  nothing it started is left;
- a second run on the same run folder, on other ports, refuses at once and
  names the first, whose logs it leaves as they were.

    run_command_test.py SERVER_BINARY
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RUN = os.path.join(harness.REPO, "scripts/run")
STARTED = "The backup service runs."


class Run:
    """One scripts/run with its own ports, its output gathered as it comes."""

    def __init__(self, work, root, ignore_sigint=False):
        self.ports = [harness.free_port() for _ in range(3)]
        env = dict(os.environ)
        for k in list(env):
            if k.startswith(("BACKUP_", "VORREL_", "OIDC_", "DEV_MODE", "RUN_")):
                del env[k]
        env.update({
            "PATH": os.path.join(work, "bin") + ":" + env.get("PATH", ""),
            "BUILD_DIR": os.path.join(work, "build"),
            "RUN_ROOT": root,
            "SERVICE_PORT": str(self.ports[0]),
            "INGRESS_PORT": str(self.ports[1]),
            "IDP_PORT": str(self.ports[2]),
        })
        # As bash starts a background job without job control.
        preexec = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        self.proc = subprocess.Popen([RUN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, preexec_fn=preexec)
        self.output = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.output.append(line)

    def text(self):
        with self.lock:
            return "".join(self.output)

    def wait_started(self):
        harness.wait_until(lambda: STARTED in self.text() or self.proc.poll() is not None, 120, "scripts/run to start")
        if STARTED not in self.text():
            raise AssertionError("scripts/run ended before it started:\n" + self.text())

    def finish(self, timeout=60):
        status = self.proc.wait(timeout=timeout)
        self.reader.join(10)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def lock_free(root):
    """True once nothing holds the run folder's lock: every process the run
    started inherits it."""
    return subprocess.run(["flock", "-n", os.path.join(root, "run.lock"), "true"]).returncode == 0


def expect_stopped(run, sig, status, root):
    os.kill(run.proc.pid, sig)
    got = run.finish()
    out = run.text()
    name = signal.Signals(sig).name
    if got != status:
        raise AssertionError("%s: want exit %d, got %d:\n%s" % (name, status, got, out))
    if "Stopped by %s: everything this run started has ended." % name not in out:
        raise AssertionError("%s: no stop line:\n%s" % (name, out))
    if " ended (status" in out or "--- last lines of" in out:
        raise AssertionError("%s: a stop reported as a child that ended:\n%s" % (name, out))
    for port in run.ports:
        if harness.port_open(port):
            raise AssertionError("%s: port %d still served after the stop" % (name, port))
    if not lock_free(root):
        raise AssertionError("%s: a process the run started still holds the run folder" % name)
    print("%s: exit %d, %r" % (name, got, out.strip().splitlines()[-1]))


def main():
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-run-command-")
    runs = []
    try:
        os.makedirs(os.path.join(work, "bin"))
        calls = os.path.join(work, "cmake-calls")
        with open(os.path.join(work, "bin/cmake"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >>%s\n" % calls)
        os.chmod(os.path.join(work, "bin/cmake"), 0o755)
        program = os.path.join(work, "build/apps/server/cmd/server")
        os.makedirs(program)
        os.symlink(server, os.path.join(program, "server"))
        root = os.path.join(work, "run")

        first = Run(work, root, ignore_sigint=True)
        runs.append(first)
        first.wait_started()
        logs = {n: open(os.path.join(root, "logs", n), "rb").read() for n in ("idp.log", "ingress.log")}
        builds = open(calls).read()

        second = Run(work, root)
        runs.append(second)
        status = second.finish()
        out = second.text()
        if status != 1 or "Another scripts/run (process %d) uses %s." % (first.proc.pid, root) not in out:
            raise AssertionError("second run: want exit 1 naming process %d, got %d:\n%s" %
                                 (first.proc.pid, status, out))
        if open(calls).read() != builds:
            raise AssertionError("the second run went on to its build")
        for n, before in logs.items():
            now = open(os.path.join(root, "logs", n), "rb").read()
            if not now.startswith(before):
                raise AssertionError("the second run rewrote the first one's %s" % n)
        if any(harness.port_open(p) for p in second.ports):
            raise AssertionError("the second run started something")
        print("second run refused: %r" % out.strip().splitlines()[0])

        expect_stopped(first, signal.SIGINT, 130, root)

        # Once the first has ended, the folder is free again.
        third = Run(work, root)
        runs.append(third)
        third.wait_started()
        expect_stopped(third, signal.SIGTERM, 143, root)
        print("PASS")
        return 0
    except Exception:
        traceback.print_exc()
        for r in runs:
            print("--- output of scripts/run (pid %d) ---\n%s" % (r.proc.pid, r.text()))
        return 1
    finally:
        for r in runs:
            r.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
