#!/usr/bin/python3
"""scripts/run as a user and a script start and stop it, over the real program
and its real neighbours; only its build is a stub (cmake on PATH does
nothing, or stands in for a build that takes its time; the build folder
holds the program given):

- started with SIGINT ignored (a background job of a script) and stopped
  with SIGINT, started plainly and stopped with SIGTERM, or started on a
  terminal and stopped with Ctrl-C there, it says that everything stopped
  and reports no child as one that ended on its own, and nothing it started
  is left;
- a second run on the same run folder, on other ports, refuses at once and
  names the first, whose logs it leaves as they were;
- killed with SIGKILL once everything is up, while it waits for the
  service to listen or while it builds, it leaves nothing it started
  running: within seconds the run folder and the ports are free and a next
  run starts; stopped with Ctrl-C or SIGTERM while it builds, it stops at
  once, all of the build ended;
- a run folder held by a process left over (not a run, whatever pid the
  lock file holds) is refused naming that process and how to stop it, and
  once that is done a run starts.

    run_command_test.py SERVER_BINARY
"""

import fcntl
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RUN = os.path.join(harness.REPO, "scripts/run")
STARTED = "The backup service runs."


class Run:
    """One scripts/run with its own ports, its output gathered as it comes."""

    def __init__(self, work, root, ignore_sigint=False, terminal=False):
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
            # Longer than a stop may take here: a build is stopped whole,
            # not killed piece by piece once the grace is over.
            "RUN_STOP_GRACE": "30",
        })
        self.output = []
        self.lock = threading.Lock()
        self.terminal = None
        if terminal:
            # As a person starts it in a terminal: the leader of its own
            # session there, in the terminal's foreground, where Ctrl-C
            # reaches every process of that group.
            self.terminal, tty = pty.openpty()
            self.proc = subprocess.Popen([RUN], env=env, stdin=tty, stdout=tty, stderr=tty, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(tty)
            self.reader = threading.Thread(target=self._read_terminal, daemon=True)
        else:
            # As bash starts a background job without job control.
            preexec = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
            self.proc = subprocess.Popen([RUN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, preexec_fn=preexec)
            self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.output.append(line)

    def _read_terminal(self):
        while True:
            try:
                data = os.read(self.terminal, 65536)
            except OSError:  # EIO once no process has the terminal open
                break
            if not data:
                break
            with self.lock:
                self.output.append(data.decode(errors="replace").replace("\r\n", "\n"))
        os.close(self.terminal)

    def ctrl_c(self):
        os.write(self.terminal, b"\x03")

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
    lock = os.path.join(root, "run.lock")
    return not os.path.exists(lock) or subprocess.run(["flock", "-n", lock, "true"]).returncode == 0


def descendants(pid):
    """The processes below pid, as they are now."""
    parents = {int(p): parent_of(int(p)) for p in os.listdir("/proc") if p.isdigit()}
    below, grew = set(), True
    while grew:
        grew = False
        for p, parent in parents.items():
            if p not in below and (parent == pid or parent in below):
                below.add(p)
                grew = True
    return below


def stat_of(pid):
    """The fields of /proc/pid/stat after the command's name, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def parent_of(pid):
    fields = stat_of(pid)
    return int(fields[1]) if fields else None


# Processes this test started that a run may leave behind, with their start
# times, so that only they are ended when the test ends (a pid may be
# another's by then).
LEFT = {}


def leave(pids):
    for p in pids:
        fields = stat_of(p)
        if fields:
            LEFT[p] = fields[19]


def still_runs(pid):
    """True while the process left at pid has not ended (a zombie has)."""
    fields = stat_of(pid)
    return fields is not None and fields[19] == LEFT.get(pid) and fields[0] != "Z"


def end_left():
    for p in LEFT:
        if still_runs(p):
            os.kill(p, signal.SIGKILL)


def expect_killed(run, root, moment):
    """SIGKILL of the run at moment: within seconds nothing it started runs
    and the run folder and the ports are free."""
    started = descendants(run.proc.pid)
    leave(started)
    os.kill(run.proc.pid, signal.SIGKILL)
    run.finish()
    try:
        harness.wait_until(lambda: not any(still_runs(p) for p in started) and lock_free(root)
                           and not any(harness.port_open(p) for p in run.ports), 10, "the run's processes to end")
    except Exception:
        left = []
        for p in sorted(started):
            try:
                with open("/proc/%d/cmdline" % p, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if still_runs(p):
                left.append("%d (parent %s): %s" % (p, parent_of(p), command))
        raise AssertionError("SIGKILL %s: left running after 10 s:\n%s" % (moment, "\n".join(left)))
    print("SIGKILL %s: the %d processes it started ended" % (moment, len(started)))


def expect_stopped(run, sig, status, root, typed=False):
    """The run stopped with sig (typed: Ctrl-C on its terminal) ends with
    status at once, says so, and leaves nothing it started."""
    asked = time.monotonic()
    if typed:
        run.ctrl_c()
    else:
        os.kill(run.proc.pid, sig)
    got = run.proc.wait(timeout=60)
    took = time.monotonic() - asked
    # As it ends, before its output is read to the end (which waits for
    # every process that holds its standard output).
    held = not lock_free(root)
    run.finish()
    out = run.text()
    name = signal.Signals(sig).name
    if took > 10:
        raise AssertionError("%s: the stop took %.1f s" % (name, took))
    if got != status:
        raise AssertionError("%s: want exit %d, got %d:\n%s" % (name, status, got, out))
    if "Stopped by %s: everything this run started has ended." % name not in out:
        raise AssertionError("%s: no stop line:\n%s" % (name, out))
    if " ended (status" in out or "--- last lines of" in out:
        raise AssertionError("%s: a stop reported as a child that ended:\n%s" % (name, out))
    for port in run.ports:
        if harness.port_open(port):
            raise AssertionError("%s: port %d still served after the stop" % (name, port))
    if held:
        raise AssertionError("%s: a process the run started still held the run folder as it ended" % name)
    print("%s: exit %d, %r" % (name, got, out.strip().splitlines()[-1]))


class Context:
    """The stub build, the program and the run folder every row shares."""

    def __init__(self, server, work):
        self.server, self.work = server, work
        self.runs = []
        os.makedirs(os.path.join(work, "bin"))
        self.calls = os.path.join(work, "cmake-calls")
        self.cmake = os.path.join(work, "bin/cmake")
        self.stub_build("")
        self.program = os.path.join(work, "build/apps/server/cmd/server/server")
        os.makedirs(os.path.dirname(self.program))
        os.symlink(server, self.program)
        self.root = os.path.join(work, "run")

    def stub_build(self, build):
        """cmake on PATH: notes its call, then runs the shell text build on --build."""
        with open(self.cmake + ".new", "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >>%s\ncase \"$1\" in --build) %s;; esac\n" % (self.calls, build or ":"))
        os.chmod(self.cmake + ".new", 0o755)
        os.replace(self.cmake + ".new", self.cmake)

    def run(self, **kw):
        r = Run(self.work, self.root, **kw)
        self.runs.append(r)
        return r

    def next_run_starts(self):
        r = self.run()
        r.wait_started()
        expect_stopped(r, signal.SIGTERM, 143, self.root)


def second_run_refuses_and_stops_end_all(ctx):
    first = ctx.run(ignore_sigint=True)
    first.wait_started()
    logs = {n: open(os.path.join(ctx.root, "logs", n), "rb").read() for n in ("idp.log", "ingress.log")}
    builds = open(ctx.calls).read()

    second = ctx.run()
    status = second.finish()
    out = second.text()
    if status != 1 or "Another scripts/run (process %d) uses %s." % (first.proc.pid, ctx.root) not in out:
        raise AssertionError("second run: want exit 1 naming process %d, got %d:\n%s" %
                             (first.proc.pid, status, out))
    if open(ctx.calls).read() != builds:
        raise AssertionError("the second run went on to its build")
    for n, before in logs.items():
        now = open(os.path.join(ctx.root, "logs", n), "rb").read()
        if not now.startswith(before):
            raise AssertionError("the second run rewrote the first one's %s" % n)
    if any(harness.port_open(p) for p in second.ports):
        raise AssertionError("the second run started something")
    print("second run refused: %r" % out.strip().splitlines()[0])

    expect_stopped(first, signal.SIGINT, 130, ctx.root)
    # Once the first has ended, the folder is free again.
    ctx.next_run_starts()


def ctrl_c_on_its_terminal_once_up(ctx):
    run = ctx.run(terminal=True)
    run.wait_started()
    expect_stopped(run, signal.SIGINT, 130, ctx.root, typed=True)


def killed_once_up(ctx):
    run = ctx.run()
    run.wait_started()
    if len(descendants(run.proc.pid)) < 4:
        raise AssertionError("the run started fewer than its four children")
    expect_killed(run, ctx.root, "once everything is up")
    ctx.next_run_starts()


def killed_while_the_service_starts(ctx):
    # A service that waits for a gate to open stands in for one that takes
    # its time to listen.
    waiting = os.path.join(ctx.work, "service-waits")
    gate = os.path.join(ctx.work, "gate")
    with open(ctx.program + ".new", "w") as f:
        f.write("#!/usr/bin/python3\nimport os, sys, time\n"
                "open(%r, 'w').write(str(os.getpid()))\n"
                "while not os.path.exists(%r):\n    time.sleep(0.05)\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n" % (waiting, gate, ctx.server, ctx.server))
    os.chmod(ctx.program + ".new", 0o755)
    os.replace(ctx.program + ".new", ctx.program)
    try:
        run = ctx.run()
        harness.wait_until(lambda: (os.path.exists(waiting) and open(waiting).read()) or run.proc.poll() is not None,
                           120, "the run to start its service")
        if harness.port_open(run.ports[0]) or STARTED in run.text():
            raise AssertionError("the service listens before its gate is open")
        if int(open(waiting).read()) not in descendants(run.proc.pid):
            raise AssertionError("the waiting service is not the run's")
        expect_killed(run, ctx.root, "while it waits for the service")
    finally:
        os.unlink(ctx.program)
        os.symlink(ctx.server, ctx.program)
    ctx.next_run_starts()


def stopped_while_it_builds(ctx):
    # A build that takes its time ends with the run, all of it: here a
    # child of its own that takes a second to end once asked (as cmake
    # starts ninja, and ninja ends its compilers first), which the stop
    # waits for.
    building = os.path.join(ctx.work, "building")
    ctx.stub_build("echo $$ >%s; sh -c 'trap \"sleep 1; exit 0\" TERM; while :; do sleep 0.1; done' & wait"
                   % building)
    try:
        for stop in ("Ctrl-C", signal.SIGTERM, signal.SIGKILL):
            if os.path.exists(building):
                os.unlink(building)
            run = ctx.run(terminal=stop == "Ctrl-C")
            harness.wait_until(lambda: os.path.exists(building) or run.proc.poll() is not None, 60, "the run to build")
            if stop == "Ctrl-C":
                leave(descendants(run.proc.pid))
                expect_stopped(run, signal.SIGINT, 130, ctx.root, typed=True)
            elif stop == signal.SIGTERM:
                leave(descendants(run.proc.pid))
                expect_stopped(run, stop, 143, ctx.root)
            else:
                expect_killed(run, ctx.root, "while it builds")
    finally:
        ctx.stub_build("")
    ctx.next_run_starts()


def leftover_holder_named(ctx):
    # A process left over holds the folder, while the lock file names a
    # process long gone.
    gone = subprocess.Popen(["true"])
    gone.wait()
    lock = os.path.join(ctx.root, "run.lock")
    os.makedirs(ctx.root, exist_ok=True)
    holder = subprocess.Popen([sys.executable, "-c",
                               "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(600)\n",
                               lock], stdout=subprocess.PIPE, text=True)
    leave([holder.pid])
    try:
        holder.stdout.readline()
        with open(lock, "w") as f:
            f.write("%d\n" % gone.pid)
        refused = ctx.run()
        status = refused.finish()
        out = refused.text()
        if (status != 1 or "Process %d holds %s" % (holder.pid, lock) not in out
                or "kill %d)" % holder.pid not in out or "process %d" % gone.pid in out.lower()
                or "kill -INT %d" % gone.pid in out):
            raise AssertionError("held by process %d (the file names %d): want exit 1 naming %d and how to "
                                 "stop it, got %d:\n%s" % (holder.pid, gone.pid, holder.pid, status, out))
        print("a leftover holder named: %r" % out.strip().splitlines())
        # As the refusal says.
        os.kill(holder.pid, signal.SIGTERM)
        holder.wait()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    ctx.next_run_starts()


ROWS = [second_run_refuses_and_stops_end_all, ctrl_c_on_its_terminal_once_up, killed_once_up, killed_while_the_service_starts,
        stopped_while_it_builds, leftover_holder_named]


def main():
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-run-command-")
    failed = []
    try:
        ctx = Context(server, work)
        for row in ROWS:
            print("== %s" % row.__name__)
            ctx.runs = []
            try:
                row(ctx)
            except Exception:
                traceback.print_exc()
                for r in ctx.runs:
                    print("--- output of scripts/run (pid %d) ---\n%s" % (r.proc.pid, r.text()))
                failed.append(row.__name__)
            finally:
                for r in ctx.runs:
                    r.kill()
                # What a failed row left ends before the next one starts.
                end_left()
                harness.wait_until(lambda: lock_free(ctx.root), 10, "the run folder to be free")
        if failed:
            print("FAIL: %s" % ", ".join(failed))
            return 1
        print("PASS")
        return 0
    finally:
        end_left()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
