#!/usr/bin/python3
"""Hostile clients against the real program, on loopback with no ingress in
front: what each one sends, and what the service must still do.

| client                         | expected                                          |
| 200 MiB chunked                | 413; resident memory grows by less than 16 MiB    |
| 20,000 headers                 | 431                                               |
| 300 slow clients               | a normal request is still answered within 5 s     |
| two pipelined GETs             | two answers, in order                             |
| POST without Content-Length    | served as an empty body                           |
| conflicting Content-Length     | 400, and the connection closes                    |
| 500 simultaneous connects      | none reset                                        |
| a second process on the port   | exit 1 with its ERROR line                        |
| event stream, Connection: close| one Connection header, "close"                    |
| event stream start             | carries its position as an id                     |
| 1,100 idle connections         | a backup still succeeds (descriptors to spare)    |
| 500 keep-alive clients asking  | every answer 200, none reset                      |
|   for the login icon, 600 fresh|                                                   |
|   connections for it and for   |                                                   |
|   the sign-in page at once     |                                                   |
| one session holding 256 slow   | /api/health, the sign-in page and a second        |
|   downloads and 256 event      |   session's task list answer 200 within 5 s       |
|   streams                      |                                                   |
| the open-connection limit full | a newcomer is answered within 5 s, again and      |
|   of clients that pipeline and |   again                                           |
|   never read                   |                                                   |
| 1,000 heads of 64 KiB of tiny  | resident memory grows by less than 32 MiB;        |
|   fields                       |   /api/health meanwhile answers 200 within 5 s    |
| a complete request, then the   | the whole answer, then the end of the connection  |
|   client half-closes (200 at   |                                                   |
|   once, 20 one at a time)      |                                                   |

Every case runs, and the failures are listed together at the end.

The answer times are bounds a busy machine of two cores keeps, as long as
a platform's liveness probe waits: they tell an answer from none, not a
fast service from a slow one (bench/http/http_bench.py --hostile prints
how fast /api/health answers under these loads). The times and the memory
bound of the tiny fields are a release build's; --sanitized (CTest passes
it for the sanitizer build) doubles the times and quadruples the bound,
since AddressSanitizer slows every step and holds freed memory in
quarantine for a while.

    hostile_test.py SERVER_BINARY [--only CASE,...] [--sanitized]
"""

import argparse
import collections
import errno
import json
import os
import re
import resource
import select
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

# Counts and waits of the load cases.
ICON_CLIENTS = 500  # keep-alive clients of the login icon
ICON_REQUESTS = 10  # requests of each, one after the other
BURST = 600  # fresh connections at once
HELD = 256  # slow downloads of one session, and as many of its event streams
LARGE_FILE = 32 * MiB  # the static file they download
HALF_CLOSED = 200  # at once; then one at a time:
HALF_CLOSED_ALONE = 20
FLOOD = 1000  # connections sending a head of tiny fields each
# The program of the connection-limit case starts with this descriptor
# limit (soft and hard), which leaves it half as many connections.
LIMITED_NOFILE = 64
# At the open-connection limit the service may close a connection whose
# answer has not moved for this long (its default) to make room.
WRITE_STALL = 3.0
NEWCOMERS = 5
# How soon an answer must come while others hold the service busy: a
# liveness probe's few seconds, which a small busy machine keeps.
ANSWER_WITHIN = 5.0
FLOOD_GROWTH = 32 * MiB  # what the heads of tiny fields may add to the service


def check(cond, what, *context):
    if not cond:
        raise AssertionError(what + "".join("\n  " + repr(c)[:600] for c in context))


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS for %d" % pid)


class PeakMemory:
    """Samples the resident memory of a process from now until growth()."""

    def __init__(self, pid):
        self.pid = pid
        self.before = self.peak = rss(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss(self.pid))
            time.sleep(0.02)

    def growth(self):
        """The peak since the start, less the start."""
        self.stop.set()
        self.thread.join()
        return self.peak - self.before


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


def answer_length(buf):
    """(status, length) of the first whole answer in buf, or None while it is
    incomplete. The answers read here are framed by Content-Length."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end]
    status = status_of(head)
    if status is None:
        raise ValueError("not an answer: %r" % head[:200])
    m = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", head, re.I)
    if m:
        length = int(m.group(1))
    elif status < 200 or status in (204, 304):
        length = 0
    else:
        raise ValueError("an answer without a length: %r" % head[:300])
    total = end + 4 + length
    return (status, total) if len(buf) >= total else None


def read_answer(s, timeout):
    """Reads one answer (framed by its Content-Length) from a blocking socket;
    its status, or what went wrong instead."""
    s.settimeout(timeout)
    buf = b""
    try:
        while True:
            got = answer_length(buf)
            if got:
                return got[0]
            chunk = s.recv(65536)
            if not chunk:
                return "closed after %d bytes" % len(buf)
            buf += chunk
    except socket.timeout:
        return "no answer within %.0f s" % timeout
    except OSError as e:
        return errno.errorcode.get(e.errno, repr(e))


class _Peer:
    __slots__ = ("sock", "requests", "next", "out", "buf", "started", "connected", "answers", "error", "eof",
                 "done")

    def __init__(self, sock, requests):
        self.sock = sock
        self.requests = requests
        self.next = 0
        self.out = b""
        self.buf = b""
        self.started = 0.0
        self.connected = False
        self.answers = []  # (status, seconds)
        self.error = None
        self.eof = False
        self.done = False

    def send_next(self):
        self.out = self.requests[self.next]
        self.next += 1
        self.started = time.monotonic()


class Crowd:
    """n connections made at once and driven together on one selector. Each
    sends its requests one after the other, taking every answer whole before
    the next; with half_close it shuts down its sending side once its last
    request is out, and with until_eof it reads on after its last answer until
    the service closes."""

    def __init__(self, port, requests, n, half_close=False, until_eof=False, timeout=60):
        self.peers = []
        sel = selectors.DefaultSelector()
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            p = _Peer(s, requests)
            self.peers.append(p)
            sel.register(s, selectors.EVENT_WRITE, p)
        live = n
        deadline = time.monotonic() + timeout
        while live and time.monotonic() < deadline:
            for key, mask in sel.select(0.2):
                p = key.data
                try:
                    self._step(p, mask, half_close, until_eof)
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    p.error, p.done = "reset", True
                except OSError as e:
                    p.error, p.done = errno.errorcode.get(e.errno, repr(e)), True
                except ValueError as e:
                    p.error, p.done = str(e), True
                if p.done:
                    sel.unregister(p.sock)
                    p.sock.close()
                    live -= 1
                else:
                    sel.modify(p.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if p.out else 0), p)
        for p in self.peers:
            if not p.done:
                p.error = "timed out after %d of %d answers" % (len(p.answers), len(requests))
                p.sock.close()
        sel.close()

    @staticmethod
    def _step(p, mask, half_close, until_eof):
        if not p.connected:
            err = p.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                raise OSError(err, os.strerror(err))
            p.connected = True
            p.send_next()
        if mask & selectors.EVENT_WRITE and p.out:
            n = p.sock.send(p.out)
            p.out = p.out[n:]
            if not p.out and half_close and p.next == len(p.requests):
                p.sock.shutdown(socket.SHUT_WR)
        if mask & selectors.EVENT_READ:
            chunk = p.sock.recv(1 << 16)
            if not chunk:
                p.eof = p.done = True
                if len(p.answers) < len(p.requests) or p.buf:
                    p.error = "closed after %d of %d answers" % (len(p.answers), len(p.requests))
                return
            p.buf += chunk
            while (got := answer_length(p.buf)) is not None:
                status, total = got
                p.buf = p.buf[total:]
                p.answers.append((status, time.monotonic() - p.started))
                if p.next < len(p.requests):
                    p.send_next()
                elif not until_eof:
                    p.done = True
                    return

    def statuses(self):
        return collections.Counter(status for p in self.peers for status, _ in p.answers)

    def errors(self):
        return collections.Counter(p.error for p in self.peers if p.error)

    def summary(self):
        return "answers %s, failed connections %s" % (dict(self.statuses()), dict(self.errors()))


class Holders:
    """Connections that each sent one request and hold on to its answer:
    "still" ones read nothing, "slow" ones a little now and then, "drain" ones
    whatever comes. A thread reads for them until close()."""

    def __init__(self, interval=0.25, slow_bytes=1024):
        self.interval = interval
        self.slow_bytes = slow_bytes
        self.held = []  # [mode, socket, the first bytes of its answer]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)

    def open(self, port, request, n, mode, rcvbuf=None):
        for _ in range(n):
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            s.setblocking(False)
            self.held.append([mode, s, b""])

    def _read(self):
        while not self.stop.wait(self.interval):
            for entry in self.held:
                mode, s, head = entry
                if mode not in ("slow", "drain"):
                    continue
                try:
                    while True:
                        chunk = s.recv(self.slow_bytes if mode == "slow" else 1 << 16)
                        if not chunk:
                            entry[0] = "ended"
                            break
                        if len(head) < 64:
                            head = entry[2] = head + chunk[:64]
                        if mode == "slow":
                            break
                except BlockingIOError:
                    pass
                except OSError:
                    entry[0] = "ended"

    def statuses(self):
        """How the answers began so far, by mode: {mode: {status: count}}."""
        out = collections.defaultdict(collections.Counter)
        for mode, s, head in self.held:
            if mode == "still":
                try:
                    head = s.recv(64, socket.MSG_PEEK)
                except OSError:
                    head = b""
            out[mode][status_of(head)] += 1
        return {mode: dict(c) for mode, c in out.items()}

    def close(self):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join()
        for _, s, _ in self.held:
            s.close()


class Pipeliners:
    """Connections that send request after request and never read an answer:
    a thread keeps writing to each for as long as the service takes bytes,
    until close()."""

    def __init__(self, request):
        self.blob = request * max(1, 4096 // len(request))
        # [socket, when it last took bytes, closed by the service, what is
        # left of the requests it is sending]
        self.socks = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._write, daemon=True)
        self.thread.start()

    def add(self, s):
        s.setblocking(False)
        with self.lock:
            self.socks.append([s, time.monotonic(), False, self.blob])

    def _write(self):
        while not self.stop.wait(0.02):
            with self.lock:
                for entry in self.socks:
                    if entry[2]:
                        continue
                    try:
                        n = entry[0].send(entry[3])
                        entry[1] = time.monotonic()
                        entry[3] = entry[3][n:] or self.blob
                    except BlockingIOError:
                        pass
                    except OSError:
                        entry[2] = True

    def server_queues(self, port):
        """What the service has queued for each of these connections and not
        yet sent, by client port, from the kernel's own table: it stops
        changing once the service's writes are stuck."""
        with self.lock:
            mine = {s.getsockname()[1] for s, _, gone, _ in self.socks if not gone}
        queues = {}
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, queue = fields[1], fields[2], fields[4]
                if int(local.split(":")[1], 16) != port:
                    continue
                client = int(remote.split(":")[1], 16)
                if client in mine:
                    queues[client] = int(queue.split(":")[0], 16)
        return queues

    def quiet_for(self):
        """Seconds since any open one of them got a byte through."""
        with self.lock:
            last = [t for _, t, gone, _ in self.socks if not gone]
        return time.monotonic() - max(last) if last else float("inf")

    def closed(self):
        with self.lock:
            return sum(1 for _, _, gone, _ in self.socks if gone)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s, *_ in self.socks:
            s.close()


def small_buffer_socket(rcvbuf=4096, sndbuf=4096):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    return s


def timed_exchange(port, data, timeout=10):
    """(status or what went wrong, seconds) of one request on a fresh connection."""
    t = time.monotonic()
    try:
        answer, _ = exchange(port, data, timeout)
        status = status_of(answer) or "no answer: %r" % answer[:80]
    except OSError as e:
        status = errno.errorcode.get(e.errno, repr(e))
    return status, time.monotonic() - t


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


HEALTH = b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def tiny_fields_head():
    """A head of 64 KiB, nearly all of it empty header fields."""
    prefix = b"GET /api/health HTTP/1.1\r\nHost: x\r\n"
    return prefix + b"a:\r\n" * ((64 * 1024 - len(prefix) - 2) // 4) + b"\r\n"


def probe_loop(port, interval):
    """Asks for /api/health on a fresh connection every interval seconds until
    standard input has a line or ends; then prints (seconds, status) of each
    as JSON. Runs as a process of its own, so that the load the test makes
    meanwhile does not time the probes too."""
    print("ready", flush=True)
    out = []
    while not select.select([sys.stdin], [], [], 0)[0]:
        out.append(timed_exchange(port, HEALTH, timeout=30)[::-1])
        time.sleep(interval)
    print(json.dumps(out), flush=True)


class HealthProbe:
    def __init__(self, port, interval=0.01):
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe", str(port), str(interval)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(self.p.stdout.readline().strip() == "ready", "the health probe did not start")

    def finish(self):
        """[(seconds, status)] of every probe."""
        out, _ = self.p.communicate("stop\n", timeout=120)
        return json.loads(out)


def cookie_of(client):
    return "; ".join("%s=%s" % kv for kv in client.cookies[client.base.split("//")[1]].items())


class Case:
    def __init__(self, stack, client):
        self.stack = stack
        self.port = stack.service_port
        self.client = client
        self.pid = stack.service.pid
        self.cookie = cookie_of(client)

    def signed_in(self, cookie=None):
        return ("Cookie: %s\r\nX-ZR-User-ID: %s\r\nX-Forwarded-Proto: http\r\n" %
                (cookie or self.cookie, TENANT)).encode()

    # ---- the cases

    def chunked_200_mib(self):
        memory = PeakMemory(self.pid)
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
        grown = memory.growth()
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
                                     timeout=2 * ANSWER_WITHIN)
                took = time.monotonic() - t
                worst = max(worst, took)
                check(status_of(answer) == 200, "300 slow clients: a normal request, round %d" % round_, answer[:300])
                time.sleep(0.5)
            print("  slowest normal request among 300 slow clients: %.0f ms" % (worst * 1000))
            check(worst < ANSWER_WITHIN, "300 slow clients: a normal request took %.2f s" % worst)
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

    def icon_load(self):
        icon = b"GET /assets/vrl-icon.png HTTP/1.1\r\nHost: x\r\n\r\n"
        runs = (("%d keep-alive clients, %d icons each" % (ICON_CLIENTS, ICON_REQUESTS), [icon] * ICON_REQUESTS,
                 ICON_CLIENTS),
                ("%d fresh connections for the icon" % BURST,
                 [b"GET /assets/vrl-icon.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"], BURST),
                ("%d fresh connections for the sign-in page" % BURST,
                 [b"GET /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"], BURST))
        failures = []
        for what, requests, n in runs:
            t = time.monotonic()
            crowd = Crowd(self.port, requests, n, timeout=120)
            print("  %s: %s in %.1f s" % (what, crowd.summary(), time.monotonic() - t))
            missed = n * len(requests) - crowd.statuses()[200]
            if missed:
                failures.append("%s: %d of %d not answered 200" % (what, missed, n * len(requests)))
        check(not failures, "ordinary load: " + "; ".join(failures))

    def held_by_one_session(self):
        large = os.path.join(self.stack.root, "web/assets/large.bin")
        with open(large, "wb") as f:
            f.truncate(LARGE_FILE)
        other = self.stack.direct()
        harness.sign_in(other, login="mallory")
        check(cookie_of(other) != self.cookie, "a second sign-in gives a second session")
        held = Holders()
        try:
            download = b"GET /assets/large.bin HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n"
            # Small receive buffers: the service's writes stall at once.
            held.open(self.port, download, HELD // 2, "still", rcvbuf=4096)
            held.open(self.port, download, HELD - HELD // 2, "slow", rcvbuf=4096)
            held.open(self.port, b"GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" +
                      self.signed_in() + b"\r\n", HELD, "drain")
            held.thread.start()
            time.sleep(1)
            probes = (("/api/health", HEALTH),
                      ("GET /auth/login", b"GET /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                      ("a second session's /api/tasks", b"GET /api/tasks HTTP/1.1\r\nHost: x\r\n" +
                       self.signed_in(cookie_of(other)) + b"Connection: close\r\n\r\n"))
            late = []
            worst = collections.Counter()
            for _ in range(5):
                for what, request in probes:
                    status, took = timed_exchange(self.port, request, timeout=2 * ANSWER_WITHIN)
                    worst[what] = max(worst[what], took)
                    if status != 200 or took >= ANSWER_WITHIN:
                        late.append((what, status, "%.2f s" % took))
                time.sleep(0.3)
            print("  how the held answers began: %s" % held.statuses())
            print("  slowest: " + ", ".join("%s %.0f ms" % (what, t * 1000) for what, t in worst.items()))
            check(not late, "%d slow downloads and %d event streams of one session: want 200 within %.0f s" %
                  (HELD, HELD, ANSWER_WITHIN), late[:10])
        finally:
            held.close()
            os.remove(large)

    def pipeliners_at_limit(self):
        root = os.path.join(self.stack.log_dir, "limited")
        os.makedirs(root)
        subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant",
                        TENANT], check=True, stdout=subprocess.DEVNULL)
        limited = harness.Stack(self.stack.server, root, tenant=TENANT, log_dir=root,
                                nofile=(LIMITED_NOFILE, LIMITED_NOFILE))
        limited.issuer = self.stack.issuer
        pipe = None
        try:
            limited.start_service()
            port = limited.service_port
            pipe = Pipeliners(b"GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n")
            for _ in range(LIMITED_NOFILE // 2):
                s = small_buffer_socket()
                s.connect(("127.0.0.1", port))
                pipe.add(s)
            harness.wait_until(lambda: pipe.quiet_for() >= 1.0, 60, "the service to stop taking requests")
            # A slow build goes on answering what it has taken for a while:
            # wait until what it has queued for each client stops changing,
            # then for as long as an answer must stall to make room.
            seen = {}

            def stuck():
                nonlocal seen
                now = pipe.server_queues(port)
                same = len(now) == LIMITED_NOFILE // 2 and now == seen
                seen = now
                return same
            harness.wait_until(stuck, 60, "the service's answers to stop moving", interval=0.5)
            time.sleep(WRITE_STALL + 0.5)
            print("  %d connections that never read, %d closed by the service so far" %
                  (LIMITED_NOFILE // 2, pipe.closed()))
            results = []
            for _ in range(NEWCOMERS):
                s = small_buffer_socket()
                t = time.monotonic()
                try:
                    s.settimeout(2 * ANSWER_WITHIN)
                    s.connect(("127.0.0.1", port))
                    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
                    status = read_answer(s, 2 * ANSWER_WITHIN)
                except OSError as e:
                    status = errno.errorcode.get(e.errno, repr(e))
                results.append((status, time.monotonic() - t))
                # It stops reading too, and stays: the next one finds the limit full again.
                pipe.add(s)
                time.sleep(0.2)
            shown = ["%s in %.2f s" % r for r in results]
            print("  newcomers: %s; %d connections closed by the service" % (", ".join(shown), pipe.closed()))
            late = [r for r in results if r[0] != 200 or r[1] >= ANSWER_WITHIN]
            check(not late, "at the open-connection limit, full of clients that never read: want each newcomer "
                  "answered 200 within %.0f s" % ANSWER_WITHIN, shown)
        except Exception:
            print(limited.logs())
            raise
        finally:
            if pipe:
                pipe.close()
            limited.stop()

    def tiny_fields_flood(self):
        head = tiny_fields_head()
        memory = PeakMemory(self.pid)
        probe = HealthProbe(self.port)
        try:
            time.sleep(0.2)
            t = time.monotonic()
            crowd = Crowd(self.port, [head], FLOOD, timeout=120)
            took = time.monotonic() - t
            time.sleep(0.2)
        finally:
            probes = probe.finish()
            grown = memory.growth()
        times = [seconds for seconds, _ in probes]
        print("  %d heads of %d bytes in %.1f s: %s" % (FLOOD, len(head), took, crowd.summary()))
        print("  resident memory grew by %.1f MiB (from %.0f MiB)" % (grown / MiB, memory.before / MiB))
        print("  /api/health meanwhile: %d probes, p99 %.1f ms, max %.1f ms" %
              (len(times), percentile(times, 99) * 1000, max(times) * 1000))
        failed = [p for p in probes if p[1] != 200]
        check(grown < FLOOD_GROWTH, "heads of tiny fields: memory grew by %.1f MiB" % (grown / MiB))
        check(not failed, "heads of tiny fields: /api/health not answered 200", failed[:10])
        check(max(times) < ANSWER_WITHIN, "heads of tiny fields: /api/health took %.0f ms" % (max(times) * 1000))

    def half_close(self):
        login = b"GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n"

        def incomplete(crowd):
            return [p.error or p.answers for p in crowd.peers
                    if p.error or [status for status, _ in p.answers] != [200] or not p.eof]

        together = incomplete(Crowd(self.port, [login], HALF_CLOSED, half_close=True, until_eof=True))
        alone = []
        for _ in range(HALF_CLOSED_ALONE):
            alone += incomplete(Crowd(self.port, [login], 1, half_close=True, until_eof=True, timeout=10))
        print("  without their whole answer and the end: %d of %d at once, %d of %d one at a time" %
              (len(together), HALF_CLOSED, len(alone), HALF_CLOSED_ALONE))
        check(not together and not alone, "a complete request, then a half-close: want the answer, then the end",
              together[:5], alone[:5])


CASES = ["chunked_200_mib", "many_headers", "slow_clients", "pipelined", "post_without_length", "conflicting_length",
         "simultaneous_connects", "stream_connection_close", "stream_start_id", "idle_connections", "second_process",
         "icon_load", "held_by_one_session", "pipeliners_at_limit", "tiny_fields_flood", "half_close"]


def main():
    if sys.argv[1:2] == ["--probe"]:
        probe_loop(int(sys.argv[2]), float(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--only", help="the cases to run, by name, separated by commas")
    parser.add_argument("--sanitized", action="store_true",
                        help="a sanitizer build: slower, and its allocator keeps what is freed for a while")
    args = parser.parse_args()
    if args.sanitized:
        global ANSWER_WITHIN, FLOOD_GROWTH
        ANSWER_WITHIN *= 2
        FLOOD_GROWTH *= 4
    cases = args.only.split(",") if args.only else CASES
    unknown = [name for name in cases if name not in CASES]
    if unknown:
        parser.error("no such case: " + ", ".join(unknown))
    server = os.path.abspath(args.server)
    sys.stdout.reconfigure(line_buffering=True)  # in order with the tracebacks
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
        for name in cases:
            print(name)
            started = time.monotonic()
            try:
                getattr(case, name)()
                print("  ok (%.1f s)" % (time.monotonic() - started))
            except Exception:
                traceback.print_exc()
                print("  FAILED (%.1f s)" % (time.monotonic() - started))
                failures.append(name)
            if stack.service.poll() is not None:
                failures.append("the service exited (%s) during %s" % (stack.service.returncode, name))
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
