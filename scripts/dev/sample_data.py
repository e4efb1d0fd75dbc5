#!/usr/bin/python3
"""Sample application data for trying the backup service on one machine.

    sample_data.py make ROOT --tenant UID
        Fills ROOT with what the service needs besides itself:
          ROOT/appvar/<app id>/     data directories of three applications
                                    (text, configuration, media, SQLite)
          ROOT/applications.json    the development catalog naming them
          ROOT/web/                 a placeholder web client
          ROOT/documents/<UID>/     the tenant's documents folder
          ROOT/cache/, ROOT/var/    working files and the control database
        Existing data is kept, so snapshots taken earlier still match.

    sample_data.py write DATABASE [--interval SECONDS]
        Keeps writing rows into an application's SQLite database, as a live
        application would, until it is stopped.
"""

import argparse
import base64
import json
import math
import os
import random
import signal
import sqlite3
import struct
import sys
import time
import zlib

APPS = [
    {
        "appid": "cloud.vorrel.app.notes",
        "name": "Notes",
        "version": "2.4.1",
        "deploy_id": "notes-main",
    },
    {
        "appid": "cloud.vorrel.app.photos",
        "name": "Photo album",
        "version": "1.9.0",
        "deploy_id": "photos-main",
    },
    {
        "appid": "cloud.vorrel.app.recorder",
        "name": "Voice recorder",
        "version": "0.7.3",
        "deploy_id": "recorder-main",
    },
]

NOTES_DB = "cloud.vorrel.app.notes/data/notes.sqlite"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def png(width, height, seed):
    """A small valid PNG of a colour gradient."""
    rnd = random.Random(seed)
    r0, g0, b0 = rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((r0 + x) % 256, (g0 + y) % 256, (b0 + x + y) % 256))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def wav(seconds, frequency):
    """A mono 16-bit WAV file with a sine tone."""
    rate = 16000
    frames = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * frequency * i / rate)))
                      for i in range(int(rate * seconds)))
    return (b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate,
                                                                                      rate * 2, 2, 16)
            + b"data" + struct.pack("<I", len(frames)) + frames)


def make_notes(root):
    base = os.path.join(root, "cloud.vorrel.app.notes")
    write(os.path.join(base, "config/settings.json"),
          json.dumps({"theme": "light", "autosave": True, "fontSize": 15}, indent=2) + "\n")
    notes = {
        "welcome.md": "# Welcome\n\nThese notes are sample data for the backup service.\n",
        "groceries.md": "- bread\n- apples\n- coffee\n",
        "journal/2026-01-03.md": "Quiet day. Started reading about ZIP64.\n",
        "journal/2026-01-04.md": "Backups are only real once restored.\n" * 20,
    }
    for name, text in notes.items():
        write(os.path.join(base, "data/notes", name), text)
    db = os.path.join(root, NOTES_DB)
    if not os.path.exists(db):
        con = sqlite3.connect(db)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, "
                    "updated_at INTEGER NOT NULL)")
        con.executemany("INSERT INTO notes (title, body, updated_at) VALUES (?, ?, ?)",
                        [("note %d" % i, "body of note %d " % i * 8, int(time.time())) for i in range(200)])
        con.commit()
        con.close()


def make_photos(root):
    base = os.path.join(root, "cloud.vorrel.app.photos")
    write(os.path.join(base, "config/album.yaml"), "albums:\n  - name: Holidays\n  - name: Garden\nthumbnails: 256\n")
    for album, count in (("Holidays", 4), ("Garden", 3)):
        for i in range(count):
            write(os.path.join(base, "media", album, "IMG_%04d.png" % (i + 1)), png(96, 64, album + str(i)))
    # Random bytes do not compress: the archive stores them as they are.
    write(os.path.join(base, "media/originals/raw-0001.bin"), random.Random(7).randbytes(256 * 1024))


def make_recorder(root):
    base = os.path.join(root, "cloud.vorrel.app.recorder")
    write(os.path.join(base, "recorder.conf"), "[audio]\nrate = 16000\nchannels = 1\n")
    for i, freq in enumerate((440, 523, 660)):
        write(os.path.join(base, "recordings", "memo-%d.wav" % (i + 1)), wav(0.5, freq))
    write(os.path.join(base, "recordings/README.txt"), "Voice memos, newest last.\n")


# A 1x1 icon for the login page, so that the page shows no broken image.
ICON = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

INDEX = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Backup service (development client)</title>
<style>
body { font: 15px/1.5 system-ui, sans-serif; margin: 2rem auto; max-width: 56rem; padding: 0 1rem; color: #1f2933; }
h1 { font-size: 1.4rem; }
button { margin: 0 .5rem .5rem 0; }
pre { background: #f5f7fa; padding: 1rem; overflow: auto; max-height: 24rem; }
</style>
</head>
<body>
<h1>Backup service</h1>
<p>This placeholder client stands in for the real web client, which is built elsewhere.
It calls the JSON interface of this service.</p>
<div>
<button data-get="/api/session">Session</button>
<button data-get="/api/applications">Applications</button>
<button data-post="/api/applications/sync">Sync catalog</button>
<button data-get="/api/backups">Snapshots</button>
<button data-get="/api/tasks">Tasks</button>
<button data-get="/api/plans">Plans</button>
<button data-get="/api/overview">Overview</button>
<button data-get="/api/alerts">Alerts</button>
<button data-get="/api/audit">Audit</button>
<button data-get="/api/storage">Storage</button>
</div>
<p>Back up an instance: <input id="deploy" value="notes-main"> <button id="backup">Start backup</button>
<button id="logout">Sign out</button></p>
<pre id="out">Choose an action.</pre>
<h2>Events</h2>
<pre id="events"></pre>
<script>
const out = document.getElementById("out");
async function call(method, path, body) {
  const res = await fetch(path, {method, headers: {"Content-Type": "application/json"},
                                 body: body === undefined ? undefined : JSON.stringify(body)});
  const text = await res.text();
  out.textContent = method + " " + path + " -> " + res.status + "\\n" + text;
}
document.querySelectorAll("[data-get]").forEach(b => b.onclick = () => call("GET", b.dataset.get));
document.querySelectorAll("[data-post]").forEach(b => b.onclick = () => call("POST", b.dataset.post));
document.getElementById("backup").onclick = () =>
  call("POST", "/api/instances/" + encodeURIComponent(document.getElementById("deploy").value) + "/backup",
       {sharedRiskAccepted: true});
document.getElementById("logout").onclick = async () => { await fetch("/auth/logout", {method: "POST"}); location.reload(); };
const events = document.getElementById("events");
const source = new EventSource("/api/events");
source.onmessage = e => { events.textContent = e.data + "\\n" + events.textContent; };
["stream.ready", "task.updated", "batch.updated", "audit.created", "alert.created", "storage.updated",
 "snapshot.updated", "session.expiring"].forEach(t =>
  source.addEventListener(t, e => { events.textContent = t + " " + e.data + "\\n" + events.textContent; }));
</script>
</body>
</html>
"""


def make(root, tenant):
    root = os.path.abspath(root)
    appvar = os.path.join(root, "appvar")
    make_notes(appvar)
    make_photos(appvar)
    make_recorder(appvar)
    apps = [dict(app, icon="", owner_uid=tenant, multi_instance=False) for app in APPS]
    write(os.path.join(root, "applications.json"), json.dumps({"applications": apps}, indent=2) + "\n")
    write(os.path.join(root, "web/index.html"), INDEX)
    write(os.path.join(root, "web/assets/vrl-icon.png"), ICON)
    for sub in ("documents/" + tenant, "cache", "var"):
        os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True)


def writer(database, interval):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    con = sqlite3.connect(database, timeout=5)
    con.execute("PRAGMA journal_mode=WAL")
    n = 0
    while not stop:
        n += 1
        try:
            with con:
                con.execute("INSERT INTO notes (title, body, updated_at) VALUES (?, ?, ?)",
                            ("live %d" % n, "written while the service runs " * 4, int(time.time())))
                # Keep the table from growing without bound.
                con.execute("DELETE FROM notes WHERE id IN (SELECT id FROM notes ORDER BY id DESC LIMIT -1 OFFSET 2000)")
        except sqlite3.OperationalError:
            pass  # busy while a copy is taken: try again next round
        time.sleep(interval)
    con.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("root")
    m.add_argument("--tenant", required=True)
    w = sub.add_parser("write")
    w.add_argument("database")
    w.add_argument("--interval", type=float, default=0.5)
    args = parser.parse_args()
    if args.command == "make":
        make(args.root, args.tenant)
    else:
        writer(args.database, args.interval)


if __name__ == "__main__":
    sys.exit(main())
