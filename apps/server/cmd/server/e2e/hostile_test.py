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
| 1,000 connections each sending | each refused 400 at the form's limit (or 503 past |
|   999,999 bytes of a sign-in   |   the anonymous share); resident memory grows by  |
|   form (half announced, half   |   less than 32 MiB                                |
|   chunked)                     |                                                   |
| 1,000 connections each sending | resident memory grows by less than 32 MiB         |
|   65,535 of 65,536 bytes of a  |                                                   |
|   plan, without a session      |                                                   |
| 1,000 clients posting the      | a signed-in user's /api/session, /api/tasks and   |
|   sign-in form (h2load), half  |   index page answer 200 within 5 s                |
|   of them with forged cookies  |                                                   |
| downloads read at 3, 8, 20 and | each goes on past twice the write time, and ends  |
|   35 KB/s and 64 KiB per 20 s  |   complete once read to its end                   |
|   for 65 s                     |                                                   |
| 16 downloads at 100 KB/s while | all 16 end complete                               |
|   1,100 slowloris connections  |                                                   |
|   arrive                       |                                                   |
| 80 and 256 downloads of a      | each answered 200 in full or 503, never 500 or    |
|   service limited to 64 and    |   a close without an answer; a backup started     |
|   128 descriptors              |   meanwhile succeeds                              |
| more keep-alive clients without| a fresh /api/health, a signed-in user's new       |
|   a session than connections   |   connection and its kept-alive one answer 200    |
|   may be open (h2load), asking |   within 5 s, again and again                     |
|   for /api/health, then posting|                                                   |
|   the sign-in form             |                                                   |
| one session's keep-alive       | a fresh /api/health, another session's new        |
|   clients, more than           |   connection and its kept-alive one, the sign-in  |
|   connections may be open      |   page without a session and a sign-in answer 200 |
|   (h2load on /api/session)     |   within 5 s, again and again                     |
| four sessions of one user, each| the same                                          |
|   within its share, together   |                                                   |
|   holding every connection     |                                                   |
|   (h2load, 300 clients each;   |                                                   |
|   and 8 each at a limit of 24) |                                                   |
| four sessions with 64 downloads| a fifth session's 256 KiB file begins within 5 s  |
|   each at 3 KB/s, every place  |   and comes whole, again and again                |
|   to send held                 |                                                   |
| 40 clients without a session at| /api/health and a signed-in user's page answer    |
|   a limit of 24 connections,   |   200 within 5 s; a signed-in slow download ends  |
|   and 1,200 at the default,    |   complete                                        |
|   that pipeline the sign-in    |                                                   |
|   page and read 1 KB a second  |                                                   |
| 3,000 chunks of 1 byte, each   | 431 once their extensions pass 64 KiB, the        |
|   with 60,000 bytes of         |   connection closed                               |
|   extensions                   |                                                   |
| 4,200 sessions admitted after  | the first one's plan post is served, never 503    |
|   the first one                |   SERVER_BUSY                                     |
| one session's 40 full          | another session's new connections and its         |
|   verifications holding every  |   kept-alive one answered 200, never 503, the     |
|   handler thread (held 6 s at a|   kept-alive one never closed; every sign-in      |
|   time), while 40 threads send |   succeeds                                        |
|   its GET /api/session and     |                                                   |
|   reset after 50 ms            |                                                   |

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
import struct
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
# limit (soft and hard). Half of it is for connections and files being
# sent, a quarter of that half for the files: 24 connections.
LIMITED_NOFILE = 64
LIMITED_CONNECTIONS = 24
# At the open-connection limit the service may close a connection whose
# answer has not moved for this long (its default) to make room.
WRITE_STALL = 3.0
NEWCOMERS = 5
# Downloads read slowly for SLOW_FOR seconds (more than twice the write
# time) at these rates, and by one reader that takes 64 KiB every 20 s; then
# the rest at once.
SLOW_RATES = (3000, 8000, 20000, 35000)
SLOW_FOR = 65.0
# Downloads at 100 KB/s while slowloris connections keep arriving, more
# than the open-connection limit (1,024) holds.
FLOOD_DOWNLOADS = 16
FLOOD_RATE = 100 * 1000
SLOWLORIS = 1100
# Downloads of a service started with so few descriptors.
LIMITED_DOWNLOADS = ((64, 80), (128, 256))
# Keep-alive clients without a session, more than the open connections
# the service may hold (1,024), for this long each flood; and clients that
# pipeline the sign-in page and read it at about 1 KB a second through a
# small receive buffer, at the limited service and at this one.
KEEPALIVE_CLIENTS = 1100
KEEPALIVE_SECONDS = 15
SESSION_FLOODS = 4  # sessions of one user flooding at once, each within its share
SESSION_FLOOD_CLIENTS = 300  # h2load's keep-alive clients of each
FEW_DESCRIPTORS_CLIENTS = 8  # ... at a limit of 24 connections, a share of 6
PLACES_EACH = 64  # slow downloads of each, a session's share of the places to send
PLACES_ASSET = 256 * 1024  # the large file another session asks for meanwhile
SLOW_PIPELINERS = ((LIMITED_CONNECTIONS, 40), (1024, 1200))
# Sessions admitted after the first, past the 4,096 the front remembers.
LATER_SESSIONS = 4200
# One session's full verifications, held at a test hold for HELD_FOR at a
# time and then let go for a moment, keep every handler thread busy while
# LEAVERS threads send its GET /api/session and reset LEAVE_AFTER later,
# for LEFT_FOR: far more requests than the handler line has places come and
# go while no thread is free.
VERIFIERS = 40
LEAVERS = 40
LEAVE_AFTER = 0.05
HELD_FOR = 6.0
LEFT_FOR = 30
# The largest segment of an Ethernet path. Loopback's is 64 KiB, and a
# receiver opens its window again only once a segment's worth is free: a
# reader that takes less at a time would stay shut, as over no network.
NETWORK_SEGMENT = 1460
# How soon an answer must come while others hold the service busy: a
# liveness probe's few seconds, which a small busy machine keeps.
ANSWER_WITHIN = 5.0
FLOOD_GROWTH = 32 * MiB  # what the heads of tiny fields may add to the service
SIGNIN_BODIES = 1000  # connections each sending most of a large sign-in form
SIGNIN_BODY = 999999  # bytes each sends of it
SIGNIN_GROWTH = 32 * MiB  # what they may add to the service
SIGNIN_CLIENTS = 1000  # h2load clients posting the sign-in form
SIGNIN_SECONDS = 20  # how long they post
# How soon a signed-in user's pages must answer meanwhile: generous, the
# measured figure is printed.
SIGNIN_WITHIN = 5.0
# How long past its time h2load is given to end by itself.
FLOOD_ENDS_WITHIN = 20.0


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


def chunked_until_answered(port, chunk, count):
    """Posts count copies of chunk as a chunked body to a route that reads
    none, stopping once the service answers; (the answer, chunks sent)."""
    s = connect(port, timeout=60)
    answer = [b""]

    def reader():
        answer[0], _ = read_all(s)

    r = threading.Thread(target=reader, daemon=True)
    r.start()
    n = 0
    try:
        s.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        while n < count and not answer[0]:
            s.sendall(chunk)
            n += 1
        if n == count:
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # the server stopped reading: that is allowed
    r.join(60)
    s.close()
    return answer[0], n


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return int(m.group(1)) if m else None


class IdleConnections:
    """n connections that send nothing (or only the beginning of a head, like
    slowloris), opened again as the service closes them (at its head
    deadline, or to make room), until close()."""

    def __init__(self, port, n, head=b""):
        self.port = port
        self.head = head
        self.reopened = 0
        self.socks = [self._open() for _ in range(n)]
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
                        self.socks[i] = self._open()
                        self.reopened += 1
                    except OSError:
                        pass  # again in the next round

    def _open(self):
        s = connect(self.port)
        if self.head:
            s.sendall(self.head)
        return s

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


class PacedDownload:
    """One GET read on a thread of its own at the reader's pace: step bytes,
    then a pause, for slow_for seconds; then the rest as fast as it comes.
    Over a segment like a real network's, unless segment is None."""

    def __init__(self, port, request, step, pause, slow_for=float("inf"), rcvbuf=None, segment=NETWORK_SEGMENT):
        self.port, self.request, self.step, self.pause, self.slow_for = port, request, step, pause, slow_for
        self.rcvbuf = rcvbuf
        self.segment = segment
        self.status = None
        self.length = None
        self.got = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        s = socket.socket()
        if self.segment:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, self.segment)
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.settimeout(120)
        started = time.monotonic()
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.request)
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    self.error = "closed without an answer" if not buf else "closed in the head"
                    return
                buf += chunk
            head, _, body = buf.partition(b"\r\n\r\n")
            self.status = status_of(head)
            m = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", head, re.I)
            self.length = int(m.group(1)) if m else 0
            self.got = len(body)
            while self.got < self.length:
                slow = time.monotonic() - started < self.slow_for
                want = min(self.length - self.got, self.step if slow else 1 << 20)
                taken = 0
                while taken < want:
                    chunk = s.recv(want - taken)
                    if not chunk:
                        self.error = "cut after %.1f s" % (time.monotonic() - started)
                        return
                    taken += len(chunk)
                self.got += taken
                if slow:
                    time.sleep(self.pause)
        except OSError as e:
            self.error = "%s after %.1f s" % (errno.errorcode.get(e.errno, repr(e)), time.monotonic() - started)
        finally:
            s.close()

    def join(self, timeout):
        self.thread.join(timeout)
        if self.thread.is_alive():
            self.error = self.error or "still running"

    def outcome(self):
        """200 or another status when the answer came whole, else what went wrong."""
        if self.error or self.thread.is_alive():
            return "%s at %d of %s bytes" % (self.error or "still running", self.got, self.length)
        return self.status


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


def first_bytes(port, data, length, timeout=10):
    """(200 when the answer came whole with a body of length bytes, else its
    status or what went wrong; seconds until its first byte) of one request
    on a fresh connection."""
    t = time.monotonic()
    try:
        s = connect(port, timeout)
        try:
            s.sendall(data)
            first = s.recv(65536)
            took = time.monotonic() - t
            rest, _ = read_all(s)
        finally:
            s.close()
    except OSError as e:
        return errno.errorcode.get(e.errno, repr(e)), time.monotonic() - t
    answer = first + rest
    status = status_of(answer) or "no answer: %r" % answer[:80]
    if status == 200 and len(answer.partition(b"\r\n\r\n")[2]) != length:
        status = "%d of %d bytes" % (len(answer.partition(b"\r\n\r\n")[2]), length)
    return status, took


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
        answer, n = chunked_until_answered(self.port, b"%x\r\n%s\r\n" % (64 * 1024, b"x" * (64 * 1024)),
                                           200 * MiB // (64 * 1024))
        sent = n * 64 * 1024
        grown = memory.growth()
        print("  sent %d MiB, resident memory grew by %.1f MiB" % (sent // MiB, grown / MiB))
        check(status_of(answer) == 413, "200 MiB chunked: want 413", answer[:300])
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

    def limited_stack(self, name):
        """A second service with its own sample data, started with only
        LIMITED_NOFILE descriptors (not started yet)."""
        root = os.path.join(self.stack.log_dir, name)
        os.makedirs(root)
        subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant",
                        TENANT], check=True, stdout=subprocess.DEVNULL)
        limited = harness.Stack(self.stack.server, root, tenant=TENANT, log_dir=root,
                                nofile=(LIMITED_NOFILE, LIMITED_NOFILE))
        limited.issuer = self.stack.issuer
        return limited

    def pipeliners_at_limit(self):
        limited = self.limited_stack("limited")
        pipe = None
        try:
            limited.start_service()
            port = limited.service_port
            pipe = Pipeliners(b"GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n")
            for _ in range(LIMITED_CONNECTIONS):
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
                same = len(now) == LIMITED_CONNECTIONS and now == seen
                seen = now
                return same
            harness.wait_until(stuck, 60, "the service's answers to stop moving", interval=0.5)
            time.sleep(WRITE_STALL + 0.5)
            print("  %d connections that never read, %d closed by the service so far" %
                  (LIMITED_CONNECTIONS, pipe.closed()))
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

    def slow_downloads(self):
        path = os.path.join(self.stack.root, "web/assets/slow.bin")
        with open(path, "wb") as f:
            f.truncate(LARGE_FILE)
        request = b"GET /assets/slow.bin HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n"
        try:
            # Loopback's own segment for these: each takes one within the
            # write time, and its large send buffer is where a service that
            # counts its own writes rather than what the client took goes
            # wrong.
            readers = [("%d KB/s" % (rate // 1000),
                        PacedDownload(self.port, request, rate // 10, 0.1, SLOW_FOR, segment=None))
                       for rate in SLOW_RATES]
            readers.append(("64 KiB per 20 s", PacedDownload(self.port, request, 64 * 1024, 20.0, SLOW_FOR)))
            for _, r in readers:
                r.join(SLOW_FOR + 120)
        finally:
            os.remove(path)
        outcomes = ["%s: %s" % (what, r.outcome()) for what, r in readers]
        print("  " + "; ".join(outcomes))
        check(all(r.outcome() == 200 and r.got == LARGE_FILE for _, r in readers),
              "downloads read slowly for %.0f s, then to their end: want each complete" % SLOW_FOR, outcomes)

    def downloads_during_slowloris(self):
        path = os.path.join(self.stack.root, "web/assets/flood.bin")
        with open(path, "wb") as f:
            f.truncate(4 * MiB)
        request = b"GET /assets/flood.bin HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n"
        flood = None
        try:
            readers = [PacedDownload(self.port, request, FLOOD_RATE // 10, 0.1) for _ in range(FLOOD_DOWNLOADS)]
            time.sleep(1)
            flood = IdleConnections(self.port, SLOWLORIS, head=b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            for r in readers:
                r.join(180)
        finally:
            if flood:
                flood.close()
            os.remove(path)
        outcomes = collections.Counter(r.outcome() for r in readers)
        print("  %d downloads: %s; slowloris connections closed by the service and opened again: %d" %
              (FLOOD_DOWNLOADS, dict(outcomes), flood.reopened))
        check(outcomes[200] == FLOOD_DOWNLOADS and all(r.got == r.length for r in readers),
              "downloads at 100 KB/s among %d slowloris connections: want all complete" % SLOWLORIS, outcomes)
        check(flood.reopened > 0, "the slowloris connections passed the open-connection limit")

    def downloads_within_descriptors(self):
        failures = []
        for nofile, n in LIMITED_DOWNLOADS:
            root = os.path.join(self.stack.log_dir, "descriptors-%d" % nofile)
            os.makedirs(root)
            subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant",
                            TENANT], check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(root, "web/assets/large.bin"), "wb") as f:
                f.truncate(8 * MiB)
            limited = harness.Stack(self.stack.server, root, tenant=TENANT, log_dir=root, nofile=(nofile, nofile))
            limited.issuer = self.stack.issuer
            try:
                limited.start_service()
                c = limited.direct()
                harness.sign_in(c, login="mallory")
                c.post("/api/applications/sync")
                harness.wait_until(lambda: c.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60,
                                   "sync")
                request = (b"GET /assets/large.bin HTTP/1.1\r\nHost: x\r\n" + self.signed_in(cookie_of(c)) +
                           b"Connection: close\r\n\r\n")
                readers = [PacedDownload(limited.service_port, request, 64 * 1024, 0.02, rcvbuf=65536)
                           for _ in range(n)]
                time.sleep(0.5)
                deadline = time.monotonic() + 60
                while True:
                    started = c.post("/api/instances/notes-main/backup", headers={"Connection": "close"})
                    if started.status != 409 or time.monotonic() > deadline:
                        break
                    time.sleep(0.5)
                for r in readers:
                    r.join(300)
                record = {}
                if started.status == 202:
                    job = started.json()["job"]["id"]
                    harness.wait_until(lambda: c.get("/api/backup-jobs/" + job).json().get("status") in
                                       ("SUCCEEDED", "FAILED"), 120, "the backup", interval=0.5)
                    record = c.get("/api/backup-jobs/" + job).json()
                outcomes = collections.Counter(r.outcome() for r in readers)
                whole = all(r.got == r.length for r in readers if r.outcome() == 200)
                print("  %d descriptors, %d downloads: %s; backup %s" %
                      (nofile, n, dict(outcomes), record.get("status") or started))
                if set(outcomes) - {200, 503} or not whole:
                    failures.append("%d descriptors: downloads %s" % (nofile, dict(outcomes)))
                if record.get("status") != "SUCCEEDED":
                    failures.append("%d descriptors: backup %s" % (nofile, record or started))
            except Exception:
                print(limited.logs())
                raise
            finally:
                limited.stop()
        check(not failures, "downloads of a service with few descriptors: want 200 in full or 503, and the backup",
              failures)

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

    def signin_bodies(self):
        form = (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: http\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n")
        announced = form + b"Content-Length: %d\r\n\r\n" % (SIGNIN_BODY + 1)
        chunked_head = form + b"Transfer-Encoding: chunked\r\n\r\n"
        memory = PeakMemory(self.pid)
        t = time.monotonic()
        runs = (BodySenders(self.port, announced, SIGNIN_BODY, SIGNIN_BODIES // 2),
                BodySenders(self.port, chunked_head, SIGNIN_BODY, SIGNIN_BODIES - SIGNIN_BODIES // 2,
                            framing=lambda data: b"%x\r\n%s\r\n" % (len(data), data)))
        grown = memory.growth()
        answers = runs[0].answers + runs[1].answers
        print("  %d connections sent %.0f MiB of sign-in forms in %.1f s: answers %s" %
              (SIGNIN_BODIES, sum(r.sent for r in runs) / MiB, time.monotonic() - t, dict(answers)))
        print("  resident memory grew by %.1f MiB (from %.0f MiB)" % (grown / MiB, memory.before / MiB))
        # A burst past the anonymous share of the handlers' line is refused
        # 503 instead: either way nothing of the form is kept.
        check(answers[400] + answers[503] == SIGNIN_BODIES and answers[400] > 0,
              "sign-in forms past their limit: want 400 (or 503) for each", dict(answers))
        check(grown < SIGNIN_GROWTH, "sign-in forms past their limit: memory grew by %.1f MiB" % (grown / MiB))

    def api_bodies_without_session(self):
        head = (b"POST /api/plans HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Cookie: vorrel_backup_session=" + os.urandom(32).hex().encode() + b"\r\n"
                b"Content-Length: 65536\r\n\r\n")
        memory = PeakMemory(self.pid)
        # They stay until the body time; what counts is what they cost meanwhile.
        run = BodySenders(self.port, head, 65535, SIGNIN_BODIES, timeout=10)
        grown = memory.growth()
        print("  %d connections sent %.0f MiB of plans: %s; resident memory grew by %.1f MiB" %
              (SIGNIN_BODIES, run.sent / MiB, dict(run.answers), grown / MiB))
        check(grown < SIGNIN_GROWTH, "plans without a session: memory grew by %.1f MiB" % (grown / MiB))

    def probe_newcomers(self, port, rounds, kept, headers=None, interval=1.0, more=(), together=False):
        """A fresh /api/health, a signed-in user's new connection and its
        kept-alive one, and the (what, probe) pairs of more, each asked rounds
        times (together: each on a thread of its own, so that one kept waiting
        does not spare the others the load); the list of those not answered
        200 within ANSWER_WITHIN, and the slowest of each."""
        signed = headers or self.signed_in()
        probes = (("a fresh /api/health", lambda: timed_exchange(port, HEALTH, timeout=4 * ANSWER_WITHIN)),
                  ("a signed-in user's new connection",
                   lambda: timed_exchange(port, b"GET /api/tasks HTTP/1.1\r\nHost: x\r\n" + signed +
                                          b"Connection: close\r\n\r\n", timeout=4 * ANSWER_WITHIN)),
                  ("its kept-alive connection", lambda: kept.ask(4 * ANSWER_WITHIN))) + tuple(more)
        late = []
        worst = collections.Counter()
        lock = threading.Lock()

        def ask(what, probe):
            status, took = probe()
            with lock:
                worst[what] = max(worst[what], took)
                if status != 200 or took >= ANSWER_WITHIN:
                    late.append((what, status, "%.2f s" % took))

        def each_alone(what, probe):
            for _ in range(rounds):
                ask(what, probe)
                time.sleep(interval)
        if together:
            threads = [threading.Thread(target=each_alone, args=p) for p in probes]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return late, worst
        for _ in range(rounds):
            for what, probe in probes:
                ask(what, probe)
            time.sleep(interval)
        return late, worst

    def keepalive_flood_at_limit(self):
        body = os.path.join(self.stack.log_dir, "keepalive-signin-form")
        with open(body, "wb") as f:
            f.write(b"return_to=%2F")
        base = "http://127.0.0.1:%d" % self.port
        floods = (("/api/health", ["h2load", "--h1", "-t", "2", "-c", str(KEEPALIVE_CLIENTS), "-D",
                                   str(KEEPALIVE_SECONDS), base + "/api/health"]),
                  ("sign-in posts", ["h2load", "--h1", "-t", "2", "-c", str(KEEPALIVE_CLIENTS), "-D",
                                     str(KEEPALIVE_SECONDS), "-d", body, "-H",
                                     "Content-Type: application/x-www-form-urlencoded", "-H",
                                     "X-Forwarded-Proto: http", base + "/auth/login"]))
        kept = KeptAlive(self.port, b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n")
        failures = []
        try:
            check(kept.ask(ANSWER_WITHIN)[0] == 200, "the kept-alive connection is answered before the flood")
            for what, argv in floods:
                flood = Flood(argv, KEEPALIVE_SECONDS)
                try:
                    time.sleep(3)  # the flood holds the limit
                    late, worst = self.probe_newcomers(self.port, int(KEEPALIVE_SECONDS - 6) // 2, kept,
                                                       interval=1.0)
                finally:
                    summary = flood.finish()
                print("  %d keep-alive clients, %s: %s" % (KEEPALIVE_CLIENTS, what, summary))
                print("  slowest: " + ", ".join("%s %.0f ms" % (w, t * 1000) for w, t in worst.items()))
                failures += [(what,) + row for row in late]
        finally:
            kept.close()
        check(not failures, "keep-alive clients without a session at the connection limit: want each newcomer "
              "and the kept-alive session answered 200 within %.0f s" % ANSWER_WITHIN, failures[:10])

    def session_floods(self, stack, cookies, clients):
        """h2load on /api/session from the session of each of cookies, with
        clients keep-alive connections each, for KEEPALIVE_SECONDS; meanwhile
        (probe_newcomers, together) a fresh /api/health, a signed-in user's
        new connection and its kept-alive one, the sign-in page without a
        session and a sign-in. (late, worst, h2load's summaries, the
        service's descriptors while the floods hold the limit)."""
        port = stack.service_port
        argvs = []
        for cookie in cookies:
            # Known to the service before the flood, as a signed-in browser's.
            status, _ = timed_exchange(port, b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + self.signed_in(cookie) +
                                       b"Connection: close\r\n\r\n")
            check(status == 200, "a flooding session is served before its flood", status)
            headers = [arg for line in self.signed_in(cookie).decode().split("\r\n") if line
                       for arg in ("-H", line)]
            argvs.append(["h2load", "--h1", "-t", "2" if len(cookies) == 1 else "1", "-c", str(clients), "-D",
                          str(KEEPALIVE_SECONDS)] + headers + ["http://127.0.0.1:%d/api/session" % port])

        def sign_in():
            t = time.monotonic()
            try:
                harness.sign_in(stack.direct(), login="eve")
                status = 200
            except Exception as e:  # a time-out, or a page the sign-in did not expect
                status = repr(e)[:200]
            return status, time.monotonic() - t
        more = (("the sign-in page without a session",
                 lambda: timed_exchange(port, b"GET /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                        timeout=4 * ANSWER_WITHIN)),
                ("a sign-in", sign_in))
        kept = KeptAlive(port, b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n")
        try:
            check(kept.ask(ANSWER_WITHIN)[0] == 200, "the kept-alive connection is answered before the flood")
            floods = [Flood(argv, KEEPALIVE_SECONDS) for argv in argvs]
            try:
                time.sleep(3)  # the floods hold the limit
                held = len(os.listdir("/proc/%d/fd" % stack.service.pid))
                late, worst = self.probe_newcomers(port, int(KEEPALIVE_SECONDS - 6) // 2, kept, more=more,
                                                   together=True)
            finally:
                summaries = [flood.finish() for flood in floods]
        finally:
            kept.close()
        print("  %d session(s) with %d keep-alive clients each: %s; %d descriptors of the service" %
              (len(cookies), clients, " | ".join(summaries), held))
        print("  slowest: " + ", ".join("%s %.0f ms" % (w, t * 1000) for w, t in worst.items()))
        return late, held

    def one_session_flood(self):
        flooder = self.stack.direct()
        harness.sign_in(flooder, login="eve")
        flood_cookie = cookie_of(flooder)
        check(flood_cookie != self.cookie, "a second sign-in gives a second session")
        late, held = self.session_floods(self.stack, [flood_cookie], KEEPALIVE_CLIENTS)
        check(held >= 1000, "the flood holds the connection limit: %d descriptors of the service" % held)
        check(not late, "one session's keep-alive clients at the connection limit: want the others answered 200 "
              "within %.0f s" % ANSWER_WITHIN, late[:10])

    def sessions_flood(self):
        tokens = [os.urandom(24).hex() for _ in range(SESSION_FLOODS)]
        copy_session(os.path.join(self.stack.root, "var/backup.sqlite"), self.cookie, tokens)
        late, held = self.session_floods(self.stack, ["vorrel_backup_session=" + t for t in tokens],
                                         SESSION_FLOOD_CLIENTS)
        check(held >= 1000, "the floods hold the connection limit: %d descriptors of the service" % held)
        check(not late, "%d sessions' keep-alive clients, each within its share, at the connection limit: want the "
              "others answered 200 within %.0f s" % (SESSION_FLOODS, ANSWER_WITHIN), late[:10])

    def sessions_flood_few_descriptors(self):
        limited = self.limited_stack("limited-sessions")
        try:
            limited.start_service()
            db = os.path.join(limited.root, "var/backup.sqlite")
            source = os.path.join(self.stack.root, "var/backup.sqlite")
            # The signed-in user of the main service, known to the limited one
            # too; and the flooding sessions.
            copy_session(db, self.cookie, [self.cookie.split("=", 1)[1]], source_db=source, later=0)
            tokens = [os.urandom(24).hex() for _ in range(SESSION_FLOODS)]
            copy_session(db, self.cookie, tokens, source_db=source)
            late, held = self.session_floods(limited, ["vorrel_backup_session=" + t for t in tokens],
                                             FEW_DESCRIPTORS_CLIENTS)
        except Exception:
            print(limited.logs())
            raise
        finally:
            limited.stop()
        check(held >= LIMITED_CONNECTIONS, "the floods hold the connection limit: %d descriptors of the service" % held)
        check(not late, "%d sessions with %d keep-alive clients each at a limit of %d connections: want the others "
              "answered 200 within %.0f s" % (SESSION_FLOODS, FEW_DESCRIPTORS_CLIENTS, LIMITED_CONNECTIONS,
                                               ANSWER_WITHIN), late[:10])

    def places_of_sessions(self):
        large = os.path.join(self.stack.root, "web/assets/places-large.bin")
        asset = os.path.join(self.stack.root, "web/assets/places-asset.bin")
        with open(large, "wb") as f:
            f.truncate(LARGE_FILE)
        with open(asset, "wb") as f:
            f.write(os.urandom(PLACES_ASSET))
        tokens = [os.urandom(24).hex() for _ in range(SESSION_FLOODS + 1)]
        copy_session(os.path.join(self.stack.root, "var/backup.sqlite"), self.cookie, tokens)
        cookies = ["vorrel_backup_session=" + t for t in tokens]
        # About 3 KB a second each: far from stalled, far from done.
        held = Holders(interval=1 / 3, slow_bytes=1024)
        try:
            for cookie in cookies[:-1]:
                held.open(self.port, b"GET /assets/places-large.bin HTTP/1.1\r\nHost: x\r\n" +
                          self.signed_in(cookie) + b"\r\n", PLACES_EACH, "slow", rcvbuf=4096)
            held.thread.start()
            harness.wait_until(lambda: held.statuses().get("slow", {}).get(200) == SESSION_FLOODS * PLACES_EACH, 60,
                               "the slow downloads to hold every place")
            request = (b"GET /assets/places-asset.bin HTTP/1.1\r\nHost: x\r\n" + self.signed_in(cookies[-1]) +
                       b"Connection: close\r\n\r\n")
            results = []
            for _ in range(5):
                results.append(first_bytes(self.port, request, PLACES_ASSET, timeout=4 * ANSWER_WITHIN))
                time.sleep(0.3)
            shown = ["%s in %.2f s" % r for r in results]
            print("  %d sessions with %d slow downloads each; the fifth session's asset: %s; the downloads: %s" %
                  (SESSION_FLOODS, PLACES_EACH, ", ".join(shown), held.statuses()))
            late = [r for r in results if r[0] != 200 or r[1] >= ANSWER_WITHIN]
            check(not late, "%d sessions holding every place to send: want another session's %d KiB asset begun "
                  "within %.0f s and whole" % (SESSION_FLOODS, PLACES_ASSET // 1024, ANSWER_WITHIN), shown)
        finally:
            held.close()
            os.remove(large)
            os.remove(asset)

    def slow_pipeliners_without_session(self):
        limited = self.limited_stack("limited-slow")
        root = limited.root
        large = os.path.join(self.stack.root, "web/assets/slow-pipelined.bin")
        with open(large, "wb") as f:
            f.truncate(8 * MiB)
        failures = []
        try:
            limited.start_service()
            # The signed-in user of the main service, known to the limited one too.
            copy_session(os.path.join(root, "var/backup.sqlite"), self.cookie, [self.cookie.split("=", 1)[1]],
                         source_db=os.path.join(self.stack.root, "var/backup.sqlite"), later=0)
            for stack, (limit, n) in ((limited, SLOW_PIPELINERS[0]), (self.stack, SLOW_PIPELINERS[1])):
                port = stack.service_port
                kept = KeptAlive(port, b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + self.signed_in() + b"\r\n")
                download = None
                slow = None
                try:
                    check(kept.ask(ANSWER_WITHIN)[0] == 200, "the session is served before the clients come")
                    if stack is self.stack:
                        download = PacedDownload(port, b"GET /assets/slow-pipelined.bin HTTP/1.1\r\nHost: x\r\n" +
                                                 self.signed_in() + b"\r\n", 20000, 0.1, 20.0, segment=None)
                    slow = SlowPipeliners(port, b"GET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n", n)
                    time.sleep(3)  # they hold the limit
                    late, worst = self.probe_newcomers(port, 5, kept)
                    print("  %d slow pipeliners at a limit of %d connections: %d closed by the service; slowest: %s" %
                          (n, limit, slow.closed, ", ".join("%s %.0f ms" % (w, t * 1000) for w, t in worst.items())))
                    failures += [("%d of %d" % (n, limit),) + row for row in late]
                finally:
                    if slow:
                        slow.close()
                    kept.close()
                if download:
                    download.join(120)
                    print("  the signed-in slow download meanwhile: %s, %d of %d bytes" %
                          (download.outcome(), download.got, 8 * MiB))
                    if download.outcome() != 200 or download.got != 8 * MiB:
                        failures.append(("the signed-in slow download", download.outcome(), download.got))
        except Exception:
            print(limited.logs())
            raise
        finally:
            limited.stop()
            os.remove(large)
        check(not failures, "clients without a session whose answers move slowly: want each newcomer and the "
              "kept-alive session answered 200 within %.0f s, and the session's download whole" % ANSWER_WITHIN,
              failures[:10])

    def chunk_extensions(self):
        chunk = b"1;e=" + b"v" * 60000 + b"\r\na\r\n"
        answer, n = chunked_until_answered(self.port, chunk, 3000)
        print("  sent %.1f MiB of chunk extensions before the answer" % (n * len(chunk) / MiB))
        check(status_of(answer) == 431, "3,000 chunks with 60,000 bytes of extensions each: want 431", answer[:300])

    def later_sessions(self):
        db = os.path.join(self.stack.root, "var/backup.sqlite")
        tokens = [os.urandom(24).hex() for _ in range(LATER_SESSIONS)]
        copy_session(db, self.cookie, tokens)
        # Each is admitted by a check, after the first one's.
        lock = threading.Lock()
        statuses = collections.Counter()

        def admit(part):
            s = connect(self.port)
            try:
                for t in part:
                    s.sendall(b"GET /api/session HTTP/1.1\r\nHost: x\r\n" +
                              self.signed_in("vorrel_backup_session=" + t) + b"\r\n")
                    status = read_answer(s, 30)
                    with lock:
                        statuses[status] += 1
            finally:
                s.close()
        workers = [threading.Thread(target=admit, args=(tokens[i::8],)) for i in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        print("  %d later sessions admitted: %s" % (LATER_SESSIONS, dict(statuses)))
        check(statuses[200] == LATER_SESSIONS, "the later sessions are admitted", dict(statuses))
        plan = json.dumps({"name": "after many sessions"}).encode()
        answers = []
        for _ in range(3):
            status, took = timed_exchange(self.port, b"POST /api/plans HTTP/1.1\r\nHost: x\r\n" + self.signed_in() +
                                          b"Content-Type: application/json\r\nContent-Length: %d\r\n"
                                          b"Connection: close\r\n\r\n" % len(plan) + plan, timeout=30)
            answers.append((status, "%.2f s" % took))
        print("  the first session's plan posts: %s" % answers)
        # The plan names no targets: the route's own 400, never the front's 503.
        check(all(a[0] == 400 for a in answers), "the first session after %d later ones: want its plan post served"
              % LATER_SESSIONS, answers)

    def requests_left_in_line(self):
        release = os.path.join(self.stack.log_dir, "left-in-line-release")
        open(release, "w").close()  # nothing is held until the attack
        root = os.path.join(self.stack.log_dir, "left-in-line")
        os.makedirs(root)
        subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant",
                        TENANT], check=True, stdout=subprocess.DEVNULL)
        held = harness.Stack(self.stack.server, root, tenant=TENANT, log_dir=root, nofile=self.stack.nofile,
                             env={"BACKUP_TEST_HOLD_AT": "verify.database-copied",
                                  "BACKUP_TEST_HOLD_RELEASE": release})
        held.issuer = self.stack.issuer
        stop = threading.Event()
        threads = []
        try:
            held.start_service()
            port = held.service_port
            flooder = held.direct()
            harness.sign_in(flooder, login="eve")
            other = held.direct()
            harness.sign_in(other, login="mallory")
            flooder.post("/api/applications/sync")
            harness.wait_until(lambda: flooder.get("/api/applications").json()["sync"]["state"] == "SUCCEEDED", 60,
                               "sync")
            job = flooder.post("/api/instances/notes-main/backup", headers={"Connection": "close"}).json()["job"]["id"]
            harness.wait_until(lambda: flooder.get("/api/backup-jobs/" + job).json().get("status") in
                               ("SUCCEEDED", "FAILED"), 120, "the backup", interval=0.5)
            snapshot = flooder.get("/api/backups").json()["items"][0]["id"]
            flood_headers = self.signed_in(cookie_of(flooder))
            verify = (b"POST /api/backups/%s/verify?mode=full HTTP/1.1\r\nHost: x\r\n" % snapshot.encode() +
                      flood_headers + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            leaving = b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + flood_headers + b"\r\n"
            mine = self.signed_in(cookie_of(other))
            lock = threading.Lock()
            tally = collections.Counter()

            def count(what):
                with lock:
                    tally[what] += 1

            def verifier():
                while not stop.is_set():
                    count("verification %s" % timed_exchange(port, verify, timeout=60)[0])

            def leaver():
                while not stop.is_set():
                    try:
                        s = connect(port)
                        s.sendall(leaving)
                        time.sleep(LEAVE_AFTER)
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s.close()
                        count("left")
                    except OSError as e:
                        count(errno.errorcode.get(e.errno, repr(e)))

            def holder():
                try:
                    while not stop.is_set():
                        os.remove(release)
                        stop.wait(HELD_FOR)
                        open(release, "w").close()
                        stop.wait(0.3)
                finally:
                    if not os.path.exists(release):
                        open(release, "w").close()
            threads = [threading.Thread(target=f) for f in [holder] + [verifier] * VERIFIERS + [leaver] * LEAVERS]
            for t in threads:
                t.start()
            time.sleep(HELD_FOR / 2)  # the first verifications are held

            def sign_in():
                t = time.monotonic()
                try:
                    harness.sign_in(held.direct(), login="mallory")
                    status = 200
                except Exception as e:  # a time-out, or a page the sign-in did not expect
                    status = repr(e)[:80]
                return status, time.monotonic() - t
            kept = KeptAlive(port, b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + mine + b"\r\n")
            probes = (("another session's new connection",
                       lambda: timed_exchange(port, b"GET /api/tasks HTTP/1.1\r\nHost: x\r\n" + mine +
                                              b"Connection: close\r\n\r\n", timeout=30)),
                      ("its kept-alive connection", lambda: kept.ask(30)),
                      ("a sign-in", sign_in))
            answers = {what: collections.Counter() for what, _ in probes}
            worst = collections.Counter()
            until = time.monotonic() + LEFT_FOR - HELD_FOR / 2

            def ask(what, probe):
                while time.monotonic() < until:
                    status, took = probe()
                    with lock:
                        answers[what][status] += 1
                        worst[what] = max(worst[what], took)
                    time.sleep(1.0 if what != "a sign-in" else 3.0)
            try:
                askers = [threading.Thread(target=ask, args=p) for p in probes]
                for t in askers:
                    t.start()
                for t in askers:
                    t.join()
            finally:
                kept.close()
        except Exception:
            print(held.logs())
            raise
        finally:
            stop.set()
            for t in threads:
                t.join(90)
            held.stop()
        with open(os.path.join(root, "service-1.log"), errors="replace") as f:
            holds = f.read().count("test hold reached")
        print("  the attack: %s; %d verifications held" % (dict(tally), holds))
        print("  answers: " + "; ".join("%s %s" % (what, dict(a)) for what, a in answers.items()))
        print("  slowest: " + ", ".join("%s %.1f s" % (w, t) for w, t in worst.items()))
        check(tally["left"] >= 2048 and holds >= 32, "the attack ran: more requests left than the line has places, "
              "while every thread was held", dict(tally), holds)
        refused = {what: dict(a) for what, a in answers.items() if set(a) != {200}}
        check(not refused, "requests whose clients left while every thread was held: want another session's "
              "answers 200, its kept-alive connection kept and every sign-in done", refused)

    def signin_flood(self):
        body = os.path.join(self.stack.log_dir, "signin-form")
        with open(body, "wb") as f:
            f.write(b"return_to=%2F")
        url = "http://127.0.0.1:%d/auth/login" % self.port
        common = ["h2load", "--h1", "-t", "2", "-D", str(SIGNIN_SECONDS), "-d", body,
                  "-H", "Content-Type: application/x-www-form-urlencoded", "-H", "X-Forwarded-Proto: http"]
        half = SIGNIN_CLIENTS // 2
        floods = [Flood(common + ["-c", str(half), url], SIGNIN_SECONDS),
                  # Cookies that look like a session's, and the right gateway user.
                  Flood(common + ["-c", str(SIGNIN_CLIENTS - half),
                                  "-H", "Cookie: vorrel_backup_session=" + os.urandom(32).hex(),
                                  "-H", "X-ZR-User-ID: " + TENANT, url], SIGNIN_SECONDS)]
        probes = (("/api/session", b"GET /api/session HTTP/1.1\r\nHost: x\r\n" + self.signed_in() +
                   b"Connection: close\r\n\r\n"),
                  ("/api/tasks", b"GET /api/tasks HTTP/1.1\r\nHost: x\r\n" + self.signed_in() +
                   b"Connection: close\r\n\r\n"),
                  ("the index page", b"GET / HTTP/1.1\r\nHost: x\r\n" + self.signed_in() +
                   b"Connection: close\r\n\r\n"))
        results = collections.defaultdict(list)
        try:
            time.sleep(3)  # the flood is under way
            end = time.monotonic() + SIGNIN_SECONDS - 6
            while time.monotonic() < end:
                for what, request in probes:
                    results[what].append(timed_exchange(self.port, request, timeout=30))
                time.sleep(0.2)
        finally:
            summaries = [flood.finish() for flood in floods]
        for name, summary in zip(("no cookie", "forged cookies"), summaries):
            print("  h2load, %s: %s" % (name, summary))
        late = []
        for what, got in results.items():
            times = [took for _, took in got]
            print("  %s: %d probes, %s, p50 %.0f ms, max %.0f ms" %
                  (what, len(got), dict(collections.Counter(status for status, _ in got)),
                   percentile(times, 50) * 1000, max(times) * 1000))
            late += [(what, status, "%.2f s" % took) for status, took in got
                     if status != 200 or took >= SIGNIN_WITHIN]
        check(results and not late, "a signed-in user during a flood of sign-in posts: want 200 within %.0f s" %
              SIGNIN_WITHIN, late[:10])


class SlowPipeliners:
    """n connections without a session that pipeline request and read what
    comes at about rate bytes a second through a small receive buffer, so
    that the service's answers to them move and never end; opened again as
    the service closes them, until close()."""

    def __init__(self, port, request, n, rate=1000, rcvbuf=2048):
        self.port = port
        self.blob = request * max(1, 4096 // len(request))
        self.rcvbuf = rcvbuf
        self.step = max(1, rate // 10)
        self.closed = 0  # by the service
        self.socks = [self._open() for _ in range(n)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = small_buffer_socket(self.rcvbuf)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        return s

    def _run(self):
        while not self.stop.wait(0.1):
            for i, s in enumerate(self.socks):
                try:
                    s.send(self.blob)
                except BlockingIOError:
                    pass
                except OSError:
                    pass  # not connected yet, or gone: the read tells
                try:
                    if s.recv(self.step) == b"":
                        raise ConnectionResetError()
                except BlockingIOError:
                    pass
                except OSError as e:
                    if getattr(e, "errno", None) in (errno.ENOTCONN, errno.EINPROGRESS):
                        continue
                    self.closed += 1
                    s.close()
                    try:
                        self.socks[i] = self._open()
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def copy_session(db, cookie, tokens, source_db=None, later=86400):
    """Stores a session for each of tokens, copied from the one whose cookie
    is given (in source_db, else in db) and expiring later by later seconds,
    straight into the control database of a running service."""
    import hashlib
    import sqlite3
    token = cookie.split("=", 1)[1]
    conn = sqlite3.connect(db, timeout=30)
    try:
        source = "main"
        if source_db:
            conn.execute("ATTACH DATABASE ? AS src", (source_db,))
            source = "src"
        digest = hashlib.sha256(token.encode()).hexdigest()
        row = conn.execute("SELECT * FROM %s.sessions WHERE session_hash = ?" % source, (digest,)).fetchone()
        check(row is not None, "the signed-in session is stored")
        names = [d[0] for d in conn.execute("SELECT * FROM %s.sessions LIMIT 0" % source).description]
        at = names.index("expires_at")
        rows = []
        for t in tokens:
            copy = list(row)
            copy[0] = hashlib.sha256(t.encode()).hexdigest()
            copy[at] = row[at] + later
            rows.append(copy)
        conn.executemany("INSERT INTO main.sessions (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names))),
                         rows)
        conn.commit()
    finally:
        conn.close()


class KeptAlive:
    """One signed-in connection kept alive between requests."""

    def __init__(self, port, request):
        self.port = port
        self.request = request
        self.s = connect(port)

    def ask(self, timeout):
        """(status or what went wrong, seconds) of the next request on it."""
        t = time.monotonic()
        try:
            self.s.sendall(self.request)
            status = read_answer(self.s, timeout)
        except OSError as e:
            status = errno.errorcode.get(e.errno, repr(e))
        if status != 200:
            self.s.close()
            self.s = connect(self.port)  # the next round asks again
        return status, time.monotonic() - t

    def close(self):
        self.s.close()


class BodySenders:
    """n connections that each send head and then up to total bytes of body
    (framed by framing(data) -> bytes) as fast as the service takes them, and
    read whatever answer comes; driven on one selector until each is
    answered and closed, or timeout passes."""

    def __init__(self, port, head, total, n, framing=lambda data: data, timeout=60):
        piece = framing(b"x" * 16384)
        self.answers = collections.Counter()
        self.sent = 0
        sel = selectors.DefaultSelector()
        live = 0
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            # [socket, what is left to send now, body bytes still to frame, what came back]
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [s, head, total, b""])
            live += 1
        deadline = time.monotonic() + timeout
        while live and time.monotonic() < deadline:
            for key, mask in sel.select(0.2):
                entry = key.data
                s = entry[0]
                done = False
                try:
                    if mask & selectors.EVENT_WRITE and (entry[1] or entry[2]):
                        if not entry[1]:
                            k = min(16384, entry[2])
                            entry[1] = piece if k == 16384 else framing(b"x" * k)
                            entry[2] -= k
                        n_ = s.send(entry[1])
                        entry[1] = entry[1][n_:]
                        self.sent += n_
                    if mask & selectors.EVENT_READ:
                        chunk = s.recv(65536)
                        if chunk:
                            entry[3] += chunk
                        else:
                            done = True
                except BlockingIOError:
                    pass
                except OSError:
                    done = True
                if done:
                    self.answers[status_of(entry[3])] += 1
                    sel.unregister(s)
                    s.close()
                    live -= 1
                else:
                    want = selectors.EVENT_READ | (selectors.EVENT_WRITE if entry[1] or entry[2] else 0)
                    sel.modify(s, want, entry)
        for key in list(sel.get_map().values()):
            self.answers["still open"] += 1
            key.fileobj.close()
        sel.close()


class Flood:
    """h2load, asking for seconds; its report goes to a file, so that what it
    printed is there to read even when it has to be stopped."""

    def __init__(self, argv, seconds):
        self.seconds = seconds
        self.report = tempfile.TemporaryFile("w+")
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdout=self.report, stderr=subprocess.STDOUT, text=True)

    def finish(self):
        """Waits for h2load to end; the lines of its report that say what it
        got. A client of h2load that was still connecting when its time ran
        out gets a fresh session once connected, and asks again after each
        answer for as long as it is answered: then h2load never ends by
        itself, and is stopped FLOOD_ENDS_WITHIN past its time."""
        left = self.started + self.seconds + FLOOD_ENDS_WITHIN - time.monotonic()
        stopped = False
        try:
            self.process.wait(timeout=max(left, 1.0))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            stopped = True
        self.report.seek(0)
        summary = h2load_summary(self.report.read())
        self.report.close()
        if stopped:
            summary += "%sstill asking %.0f s after its %d s, stopped" % ("; " if summary else "", FLOOD_ENDS_WITHIN,
                                                                          self.seconds)
        return summary


def h2load_summary(out):
    """The lines of h2load's report that say what it got."""
    keep = ("finished in", "requests:", "status codes:", "time for request:")
    return "; ".join(line.strip() for line in out.splitlines() if line.strip().startswith(keep))


CASES = ["chunked_200_mib", "many_headers", "slow_clients", "pipelined", "post_without_length", "conflicting_length",
         "simultaneous_connects", "stream_connection_close", "stream_start_id", "idle_connections", "second_process",
         "icon_load", "held_by_one_session", "pipeliners_at_limit", "tiny_fields_flood", "half_close", "signin_bodies",
         "api_bodies_without_session", "signin_flood", "slow_downloads", "downloads_during_slowloris",
         "downloads_within_descriptors", "keepalive_flood_at_limit", "one_session_flood", "sessions_flood",
         "sessions_flood_few_descriptors", "places_of_sessions",
         "slow_pipeliners_without_session", "chunk_extensions", "later_sessions", "requests_left_in_line"]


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
        global ANSWER_WITHIN, FLOOD_GROWTH, SIGNIN_WITHIN, SIGNIN_GROWTH
        ANSWER_WITHIN *= 2
        FLOOD_GROWTH *= 4
        SIGNIN_WITHIN *= 2
        SIGNIN_GROWTH *= 4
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
