#!/usr/bin/python3
"""Hostile clients against the real program, on loopback with no ingress in
front: what each one sends, and what the service must still do.

| client                         | expected                                          |
| 200 MiB chunked                | 413; resident memory grows by less than 16 MiB    |
| 20,000 headers                 | 431                                               |
| 300 slow clients               | a normal request is still answered within 1 s     |
| two pipelined GETs             | two answers, in order                             |
| POST without Content-Length    | served as an empty body                           |
| conflicting Content-Length     | 400, and the connection closes                    |
| 500 simultaneous connects      | none reset                                        |
| a second process on the port   | exit 1 with its ERROR line                        |
| event stream, Connection: close| one Connection header, "close"                    |
| event stream start             | carries its position as an id                     |
| 1,100 idle connections         | a backup still succeeds (descriptors to spare)    |

Every case runs, and the failures are listed together at the end.

    hostile_test.py SERVER_BINARY
"""

import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TENANT = "hostile-user"
MiB = 1 << 20


def check(cond, what, *context):
    if not cond:
        raise AssertionError(what + "".join("\n  " + repr(c)[:600] for c in context))


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS for %d" % pid)


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_all(s):
    """Everything until the server closes; (data, closed)."""
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out, True
            out += chunk
    except ConnectionResetError:
        return out, True
    except socket.timeout:
        return out, False


def exchange(port, data, timeout=10):
    s = connect(port, timeout)
    try:
        s.sendall(data)
        return read_all(s)
    finally:
        s.close()


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return int(m.group(1)) if m else None


class IdleConnections:
    """n connections that send nothing, opened again as the service closes
    them (at its head deadline, or to make room), until close()."""

    def __init__(self, port, n):
        self.port = port
        self.socks = [connect(port) for _ in range(n)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._keep)
        self.thread.start()

    def _keep(self):
        while not self.stop.wait(0.2):
            sel = selectors.DefaultSelector()
            for i, s in enumerate(self.socks):
                if s is not None:
                    sel.register(s, selectors.EVENT_READ, i)
            gone = [key.data for key, _ in sel.select(0)]
            sel.close()
            for i in gone:
                self.socks[i].close()
                self.socks[i] = None
            for i, s in enumerate(self.socks):
                if s is None:
                    try:
                        self.socks[i] = connect(self.port)
                    except OSError:
                        pass  # again in the next round

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


class Case:
    def __init__(self, stack, client):
        self.stack = stack
        self.port = stack.service_port
        self.client = client
        self.pid = stack.service.pid
        self.cookie = "; ".join("%s=%s" % kv for kv in client.cookies[client.base.split("//")[1]].items())

    def signed_in(self):
        return ("Cookie: %s\r\nX-ZR-User-ID: %s\r\nX-Forwarded-Proto: http\r\n" % (self.cookie, TENANT)).encode()

    # ---- the cases

    def chunked_200_mib(self):
        before = rss(self.pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss(self.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        s = connect(self.port, timeout=60)
        answer = [b""]

        def reader():
            answer[0], _ = read_all(s)

        r = threading.Thread(target=reader, daemon=True)
        r.start()
        chunk = b"%x\r\n%s\r\n" % (64 * 1024, b"x" * (64 * 1024))
        sent = 0
        try:
            s.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            while sent < 200 * MiB and not answer[0]:
                s.sendall(chunk)
                sent += 64 * 1024
            if sent >= 200 * MiB:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the server stopped reading: that is allowed
        r.join(60)
        s.close()
        stop.set()
        sampler.join()
        grown = peak[0] - before
        print("  sent %d MiB, resident memory grew by %.1f MiB" % (sent // MiB, grown / MiB))
        check(status_of(answer[0]) == 413, "200 MiB chunked: want 413", answer[0][:300])
        check(grown < 16 * MiB, "200 MiB chunked: memory grew by %.1f MiB" % (grown / MiB))

    def many_headers(self):
        head = b"GET /api/health HTTP/1.1\r\nHost: x\r\n" + b"".join(
            b"X-Filler-%d: %s\r\n" % (i, b"v" * 20) for i in range(20000)) + b"\r\n"
        try:
            answer, _ = exchange(self.port, head)
        except (BrokenPipeError, ConnectionResetError) as e:
            answer = str(e).encode()
        check(status_of(answer) == 431, "20,000 headers: want 431", answer[:300])

    def slow_clients(self):
        slow = []
        try:
            for _ in range(300):
                s = connect(self.port)
                s.sendall(b"GET /api/health HTTP/1.1\r\n")
                slow.append(s)
            worst = 0.0
            for round_ in range(5):
                # Each slow client sends one more byte of its head.
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                t = time.monotonic()
                answer, _ = exchange(self.port, b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                     timeout=5)
                took = time.monotonic() - t
                worst = max(worst, took)
                check(status_of(answer) == 200, "300 slow clients: a normal request, round %d" % round_, answer[:300])
                time.sleep(0.5)
            print("  slowest normal request among 300 slow clients: %.0f ms" % (worst * 1000))
            check(worst < 1.0, "300 slow clients: a normal request took %.2f s" % worst)
        finally:
            for s in slow:
                s.close()

    def pipelined(self):
        answer, _ = exchange(self.port, b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                                        b"GET /auth/error?code=SECOND HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        first = answer.find(b"HTTP/1.1 200")
        second = answer.find(b"HTTP/1.1 400")
        check(first >= 0 and second > first and b"SECOND" in answer[second:],
              "two pipelined GETs: want two answers in order", answer[:600])

    def post_without_length(self):
        for path, want in (("/api/applications/sync", {202}),
                           # The shared-risk flag is off: a shared instance refuses with its code.
                           ("/api/instances/notes-main/backup", {202, 409})):
            answer, _ = exchange(self.port, b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + self.signed_in() +
                                 b"Connection: close\r\n\r\n")
            check(status_of(answer) in want, "POST %s without a length: want %s" % (path, sorted(want)), answer[:400])
            if status_of(answer) == 409:
                check(b"SHARED_INSTANCE_CONFIRMATION_REQUIRED" in answer or b"BACKUP_ALREADY_RUNNING" in answer,
                      "backup start without a body", answer[:400])
            else:
                check(b'"sharedRiskAccepted":false' in answer or path.endswith("sync"), "backup start without a body",
                      answer[:400])

    def conflicting_length(self):
        answer, closed = exchange(self.port, b"POST /auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                                             b"Content-Length: 2\r\n\r\nab")
        check(status_of(answer) == 400, "two Content-Lengths: want 400", answer[:300])
        check(closed, "two Content-Lengths: the connection closes")
        answer, closed = exchange(self.port, b"POST /auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        check(status_of(answer) == 400 and closed, "Content-Length with chunked: want 400 and a close", answer[:300])

    def simultaneous_connects(self):
        n = 500
        barrier = threading.Barrier(n)
        results = [None] * n

        connect_times = [0.0] * n

        def one(i):
            try:
                barrier.wait(30)
                t = time.monotonic()
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                connect_times[i] = time.monotonic() - t
                s.settimeout(30)
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer, _ = read_all(s)
                s.close()
                results[i] = status_of(answer)
            except Exception as e:  # reset, refused, timed out
                results[i] = repr(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        failed = [r for r in results if r != 200]
        print("  slowest connect: %.0f ms" % (max(connect_times) * 1000))
        check(not failed, "500 simultaneous connects: %d not answered 200" % len(failed), failed[:10])
        # Where the kernel does not reset what overflows the backlog it drops
        # the handshake and the client tries again a second later; the
        # backlog itself says whether 500 fit.
        if shutil.which("ss"):
            out = subprocess.run(["ss", "-ltnH", "sport = :%d" % self.port], capture_output=True, text=True).stdout
            backlog = int(out.split()[2]) if out.split() else 0
            print("  listen backlog: %d" % backlog)
            check(backlog >= n, "500 simultaneous connects: the listen backlog is %d" % backlog, out)

    def idle_connections(self):
        # The service starts with a soft descriptor limit of 1024 under a
        # higher hard one, as many systems start services; connections that
        # only wait must not leave the backup without descriptors.
        with open("/proc/%d/limits" % self.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        check(soft == hard, "the service runs with its hard descriptor limit", line)
        held = IdleConnections(self.port, 1100)
        try:
            deadline = time.monotonic() + 90
            record = {}
            while True:
                answer, _ = exchange(self.port, b"POST /api/instances/notes-main/backup HTTP/1.1\r\nHost: x\r\n" +
                                     self.signed_in() + b"Connection: close\r\n\r\n")
                if status_of(answer) != 409 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)  # the backup of an earlier case still runs
            check(status_of(answer) == 202, "a backup among 1,100 idle connections: want 202", answer[:400])
            job = re.search(rb'"job":\{"id":"([^"]+)"', answer).group(1).decode()
            most = 0
            while time.monotonic() < deadline:
                most = max(most, len(os.listdir("/proc/%d/fd" % self.pid)))
                record = self.client.get("/api/backup-jobs/" + job).json()
                if record.get("status") in ("SUCCEEDED", "FAILED"):
                    break
                time.sleep(0.2)
            print("  most descriptors of the service during the backup: %d" % most)
            check(record.get("status") == "SUCCEEDED", "a backup among 1,100 idle connections: want SUCCEEDED", record)
            check(most >= 1000, "the idle connections were held during the backup: %d descriptors" % most)
        finally:
            held.close()

    def second_process(self):
        env = self.stack.service_env()
        t = time.monotonic()
        try:
            p = subprocess.run([self.stack.server], env=env, capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired as e:
            raise AssertionError("a second process on the port is still running after 30 s: %s" %
                                 (e.stderr or b"")[-400:])
        errors = [line for line in p.stderr.splitlines() if " ERROR " in line]
        print("  second process ended after %.1f s: %s" % (time.monotonic() - t, errors))
        check(p.returncode == 1, "second process: want exit 1", p.returncode, p.stderr[-600:])
        check(len(errors) == 1 and " ERROR server stopped error=" in errors[0], "second process: one ERROR line",
              p.stderr[-600:])
        answer, _ = exchange(self.port, b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        check(status_of(answer) == 200, "the first process still serves", answer[:300])

    def stream_connection_close(self):
        s = connect(self.port)
        try:
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"Connection: close\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
        finally:
            s.close()
        lines = [line.lower() for line in head.split(b"\r\n\r\n")[0].split(b"\r\n")]
        connection = [line for line in lines if line.startswith(b"connection:")]
        check(status_of(head) == 200 and connection == [b"connection: close"],
              "event stream with Connection: close: want one Connection header", head[:600])

    def stream_start_id(self):
        s = connect(self.port)
        try:
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"Connection: close\r\n\r\n")
            data = b""
            while b"stream.ready" not in data or b"}\n\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        m = re.search(rb"id: (\d+)\nevent: stream.ready\ndata: \{\"after\":(\d+)\}\n\n", data)
        check(m and m.group(1) == m.group(2), "event stream start: want an id line with its position", data[-400:])


CASES = ["chunked_200_mib", "many_headers", "slow_clients", "pipelined", "post_without_length", "conflicting_length",
         "simultaneous_connects", "stream_connection_close", "stream_start_id", "idle_connections", "second_process"]


def main():
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-hostile-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant", TENANT],
                   check=True)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY:
        hard = min(hard, 4096)
    # This side holds the idle connections of its own case too.
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    stack = harness.Stack(server, root, tenant=TENANT, log_dir=work, nofile=(min(1024, hard), hard))
    failures = []
    try:
        stack.start_idp()
        stack.start_service()
        c = stack.direct()
        harness.sign_in(c, login="mallory")
        c.post("/api/applications/sync")
        harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60, "sync")
        case = Case(stack, c)
        for name in CASES:
            print(name)
            try:
                getattr(case, name)()
                print("  ok")
            except Exception:
                traceback.print_exc()
                failures.append(name)
            if stack.service.poll() is not None:
                failures.append("the service exited during " + name)
                break
    except Exception:
        traceback.print_exc()
        failures.append("set-up")
    finally:
        if failures:
            print(stack.logs())
        stack.stop()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("hostile: FAILED: " + ", ".join(failures))
        return 1
    print("hostile: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
