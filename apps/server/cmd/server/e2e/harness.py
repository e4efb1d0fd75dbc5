"""Runs the real backup service with its neighbours on loopback and talks to it.

Used by the end-to-end test and the HTTP benchmark. Standard library only, for
/usr/bin/python3: the local OpenID provider (Node.js), the ingress stand-in,
the service itself, a small HTTP client that keeps cookies per host without
the browser's "Secure only over https" rule (everything here is loopback
HTTP), the provider's development sign-in, and an event-stream reader.
"""

import http.client
import json
import os
import queue
import resource
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "../../../../.."))
DEV = os.path.join(REPO, "scripts/dev")
IDP_DIR = os.path.join(REPO, "apps/server/internal/testutil/idp")

CLIENT_ID = "backup-dev"
CLIENT_SECRET = "backup-dev-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode() or "null")

    def __repr__(self):
        return "%d %s" % (self.status, self.body[:300])


class Client:
    """HTTP/1.1 client with a cookie store per host:port and no redirects."""

    def __init__(self, base):
        self.base = base.rstrip("/")
        self.cookies = {}  # netloc -> {name: value}
        self.headers = {}

    def request(self, method, url, body=None, headers=None, timeout=30):
        if url.startswith("/"):
            url = self.base + url
        u = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)
        h = dict(self.headers)
        h.update(headers or {})
        jar = self.cookies.get(u.netloc, {})
        if jar:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in jar.items())
        data = None
        if body is not None:
            if isinstance(body, (dict, list)):
                data = json.dumps(body).encode()
                h.setdefault("Content-Type", "application/json")
            elif isinstance(body, str):
                data = body.encode()
            else:
                data = body
        path = u.path or "/"
        if u.query:
            path += "?" + u.query
        conn.request(method, path, body=data, headers=h)
        res = conn.getresponse()
        payload = res.read()
        headers = res.getheaders()
        conn.close()
        for k, v in headers:
            if k.lower() == "set-cookie":
                self._store_cookie(u.netloc, v)
        return Response(res.status, headers, payload)

    def _store_cookie(self, netloc, text):
        first, *attrs = [p.strip() for p in text.split(";")]
        name, _, value = first.partition("=")
        expired = any(a.lower() == "max-age=0" or a.lower().startswith("max-age=-") for a in attrs)
        jar = self.cookies.setdefault(netloc, {})
        if expired or value == "":
            jar.pop(name, None)
        else:
            jar[name] = value

    def get(self, url, **kw):
        return self.request("GET", url, **kw)

    def post(self, url, body=None, **kw):
        return self.request("POST", url, body=body, **kw)

    def put(self, url, body=None, **kw):
        return self.request("PUT", url, body=body, **kw)

    def follow(self, method, url, body=None, headers=None, limit=20):
        """Follows redirects; returns the last answer and its absolute address."""
        for _ in range(limit):
            if url.startswith("/"):
                url = self.base + url
            res = self.request(method, url, body=body, headers=headers)
            if res.status not in (301, 302, 303, 307, 308):
                return res, url
            url = urllib.parse.urljoin(url, res.header("Location"))
            if res.status in (301, 302, 303):
                method, body, headers = "GET", None, None
        raise RuntimeError("too many redirects")


FORM_RE = re.compile(r"<form\b[^>]*>.*?</form>", re.S | re.I)
ATTR_RE = re.compile(r'([\w-]+)\s*=\s*"([^"]*)"')


def forms(html):
    """The forms of a page: (action, method, {name: value}) of each."""
    out = []
    for m in FORM_RE.finditer(html):
        block = m.group(0)
        head = dict(ATTR_RE.findall(block[: block.index(">")]))
        fields = {}
        for inp in re.finditer(r"<(?:input|button)\b[^>]*>", block, re.I):
            attrs = dict(ATTR_RE.findall(inp.group(0)))
            if "name" in attrs:
                fields[attrs["name"]] = attrs.get("value", "")
        out.append((head.get("action", ""), head.get("method", "get").upper(), fields))
    return out


def html_unescape(s):
    import html

    return html.unescape(s)


def fresh_stack(server, template, work, **kwargs):
    """A Stack of server on a fresh copy of the data in template: the data
    in work/root, the logs in work/logs, both emptied first. Nothing is
    started yet."""
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(template, root, symlinks=True)
    logs = os.path.join(work, "logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    return Stack(server, root, log_dir=logs, **kwargs)


class Stack:
    """The provider, the ingress stand-in and the service on free ports."""

    def __init__(self, server, root, tenant="e2e-user", env=None, log_dir=None, nofile=None):
        self.server = server
        # (soft, hard) descriptor limits the service starts with; None keeps ours.
        self.nofile = nofile
        self.root = root
        self.tenant = tenant
        self.extra_env = env or {}
        self.log_dir = log_dir or root
        self.idp_port = free_port()
        self.ingress_port = free_port()
        self.service_port = free_port()
        self.issuer = "http://127.0.0.1:%d" % self.idp_port
        self.procs = {}
        self.service = None
        self.service_runs = 0

    # ---- processes

    def _spawn(self, name, argv, env=None, cwd=None, nofile=None):
        log = open(os.path.join(self.log_dir, name + ".log"), "ab")
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                             start_new_session=True, preexec_fn=limit)
        self.procs[name] = p
        return p

    def start_idp(self):
        argv = idp_command(self.idp_port, self.issuer,
                           "http://127.0.0.1:%d/auth/oidc/callback" % self.ingress_port)
        self._spawn("idp", argv, cwd=IDP_DIR)
        wait_until(lambda: self._discovery_ok(), 30, "the OpenID provider")

    def _discovery_ok(self):
        if self.procs["idp"].poll() is not None:
            raise RuntimeError("the OpenID provider exited; see idp.log")
        try:
            c = Client(self.issuer)
            return c.get("/.well-known/openid-configuration", timeout=2).status == 200
        except OSError:
            return False

    def start_ingress(self):
        self._spawn("ingress", ["/usr/bin/python3", os.path.join(DEV, "ingress.py"), "--listen",
                                str(self.ingress_port), "--upstream", str(self.service_port), "--user", self.tenant])
        wait_until(lambda: port_open(self.ingress_port), 10, "the ingress stand-in")

    def service_env(self):
        env = dict(os.environ)
        env.update({
            "BACKUP_APP_DEPLOY_UID": self.tenant,
            "BACKUP_CONTROL_DB": os.path.join(self.root, "var/backup.sqlite"),
            "BACKUP_WEB_ROOT": os.path.join(self.root, "web"),
            "BACKUP_APPVAR_ROOT": os.path.join(self.root, "appvar"),
            "BACKUP_DOCUMENT_ROOT": os.path.join(self.root, "documents"),
            "BACKUP_CACHE_ROOT": os.path.join(self.root, "cache"),
            "BACKUP_APPLICATIONS_FILE": os.path.join(self.root, "applications.json"),
            "DEV_MODE": "1",
            "OIDC_CLIENT_ID": CLIENT_ID,
            "OIDC_CLIENT_SECRET": CLIENT_SECRET,
            "OIDC_ISSUER_URI": self.issuer,
            # Test-only knob of the start-up program: the listening port.
            "BACKUP_TEST_HTTP_PORT": str(self.service_port),
        })
        env.update(self.extra_env)
        return env

    def start_service(self):
        self.service_runs += 1
        self.service = self._spawn("service-%d" % self.service_runs, [self.server], env=self.service_env(),
                                   nofile=self.nofile)
        wait_until(lambda: self._health_ok(), 60, "the backup service")

    def _health_ok(self):
        if self.service.poll() is not None:
            raise RuntimeError("the backup service exited with %s; see service-%d.log" %
                               (self.service.returncode, self.service_runs))
        if not port_open(self.service_port):
            return False
        try:
            return Client("http://127.0.0.1:%d" % self.service_port).get("/api/health", timeout=2).status == 200
        except OSError:
            return False

    def kill_service(self):
        self.service.send_signal(signal.SIGKILL)
        self.service.wait()

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.log_dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.log_dir, name), "rb") as f:
                    out.append("---- %s\n%s" % (name, f.read()[-6000:].decode(errors="replace")))
        return "\n".join(out)

    # ---- clients

    def ingress(self):
        return Client("http://127.0.0.1:%d" % self.ingress_port)

    def direct(self):
        """A client of the service itself, carrying the gateway headers the ingress would add."""
        c = Client("http://127.0.0.1:%d" % self.service_port)
        c.headers = {"X-ZR-User-ID": self.tenant, "X-Forwarded-Proto": "http"}
        return c


def idp_command(port, issuer, redirect_uri, groups="ADMIN"):
    """The command line of the local OpenID provider."""
    argv = ["node", os.path.join(IDP_DIR, "idp.mjs"), "--port", str(port), "--issuer", issuer,
            "--client-id", CLIENT_ID, "--client-secret", CLIENT_SECRET, "--redirect-uri", redirect_uri]
    if groups:
        argv += ["--groups", groups]
    return argv


def sign_in(client, login="alice", password="alice", return_to="/"):
    """Signs in through the login page and the provider's development forms.
    Returns the final answer (the web client's page)."""
    res = client.get("/auth/login?return_to=" + urllib.parse.quote(return_to, safe=""))
    assert res.status == 200, res
    res, url = client.follow("POST", "/auth/login", body="return_to=" + urllib.parse.quote(return_to, safe=""),
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
    # Now at the provider: fill in whatever forms it shows (login, consent)
    # until it sends the browser back to the service.
    for _ in range(5):
        if urllib.parse.urlsplit(url).netloc == urllib.parse.urlsplit(client.base).netloc:
            return res
        page = res.body.decode(errors="replace")
        found = forms(page)
        if not found:
            raise RuntimeError("no form at %s: %s" % (url, page[:500]))
        action, method, fields = found[0]
        action = urllib.parse.urljoin(url, html_unescape(action))
        if "login" in fields or "password" in fields:
            fields["login"] = login
            fields["password"] = password
        body = urllib.parse.urlencode(fields)
        res, url = client.follow(method, action, body=body,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    raise RuntimeError("sign-in did not come back to the service")


class EventStream:
    """Reads /api/events on a thread of its own; events land in a queue.
    Like a browser's event source it reconnects when the service ends the
    stream, sending the last id it saw as "Last-Event-ID"."""

    def __init__(self, client, last_event_id=None, reconnect=True):
        self.client = client
        self.events = queue.Queue()
        self.seen = []
        self.last_id = last_event_id
        self.reconnect = reconnect
        self.closed = False
        self.error = None
        self.connects = 0
        self._open()
        self.status = self.response.status
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        u = urllib.parse.urlsplit(self.client.base)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
        h = dict(self.client.headers)
        jar = self.client.cookies.get(u.netloc, {})
        if jar:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in jar.items())
        h["Accept"] = "text/event-stream"
        if self.last_id is not None:
            h["Last-Event-ID"] = str(self.last_id)
        self.conn.request("GET", "/api/events", headers=h)
        self.response = self.conn.getresponse()
        self.connects += 1

    def _read(self):
        event = {}
        while True:
            line = self.response.readline()
            if not line:
                return
            line = line.decode().rstrip("\r\n")
            if line == "":
                if "data" in event or "event" in event:
                    if "id" in event:
                        self.last_id = event["id"]
                    self.events.put(event)
                event = {}
                continue
            if line.startswith(":"):
                continue
            key, _, val = line.partition(":")
            val = val[1:] if val.startswith(" ") else val
            if key == "data" and "data" in event:
                event["data"] += "\n" + val
            else:
                event[key] = val

    def _run(self):
        try:
            while True:
                if self.response.status == 200:
                    self._read()
                if self.closed or not self.reconnect:
                    break
                time.sleep(0.2)
                self._open()
        except Exception as e:  # the stream was closed under us
            self.error = e
        self.events.put(None)

    def wait_for(self, predicate, timeout, what):
        """The first event (type, decoded data, id) for which predicate holds."""
        for ev in self.seen:
            if predicate(ev):
                return ev
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event for %s; saw %s" % (what, [(e["type"], e.get("data")) for e in self.seen][-20:]))
            try:
                raw = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if raw is None:
                raise RuntimeError("event stream ended while waiting for %s" % what)
            data = raw.get("data", "")
            try:
                decoded = json.loads(data) if data else None
            except ValueError:
                decoded = data
            ev = {"type": raw.get("event", "message"), "data": decoded, "id": raw.get("id")}
            self.seen.append(ev)
            if predicate(ev):
                return ev

    def close(self):
        self.closed = True
        try:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        self.conn.close()
