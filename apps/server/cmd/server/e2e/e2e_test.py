#!/usr/bin/python3
"""End-to-end test of the real backup program.

Starts the built program with the local OpenID provider and the ingress
stand-in on free ports, signs in through the provider's development forms,
and walks through what a user does: sync the catalog, back up an instance
and follow the task on the event stream, list, verify and export the
snapshot (the export is compared with the source), let a plan's schedule
fire, cancel a queued task, read the overview, alerts and audit, and kill
the process mid-backup to see the task requeued and finished after the
restart.

    e2e_test.py SERVER_BINARY
"""

import filecmp
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TENANT = "e2e-user"
LEASE_SECONDS = 3
TERMINAL = {"SUCCEEDED", "SUCCEEDED_WITH_WARNINGS", "FAILED", "CANCELLED", "TIMED_OUT", "SKIPPED", "INTERRUPTED"}

# An application whose database a test can keep locked, to hold a backup in
# its SQLite copy step for as long as it likes.
LEDGER = {"appid": "cloud.vorrel.app.ledger", "name": "Ledger", "version": "1.0.0", "deploy_id": "ledger-main"}


def check(cond, what, *context):
    if not cond:
        raise AssertionError(what + "".join("\n  " + repr(c) for c in context))


def expect(res, status, what):
    check(res.status == status, "%s: want %d, got %d" % (what, status, res.status), res)
    return res.json() if res.body else None


def make_root(root):
    subprocess.run(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "make", root, "--tenant", TENANT],
                   check=True)
    ledger = os.path.join(root, "appvar", LEDGER["appid"])
    os.makedirs(ledger)
    con = sqlite3.connect(os.path.join(ledger, "ledger.sqlite"))
    con.execute("PRAGMA journal_mode=DELETE")
    con.execute("CREATE TABLE entries (id INTEGER PRIMARY KEY, amount INTEGER)")
    con.executemany("INSERT INTO entries (amount) VALUES (?)", [(i,) for i in range(100)])
    con.commit()
    con.close()
    with open(os.path.join(ledger, "README.txt"), "w") as f:
        f.write("the ledger\n")
    catalog_path = os.path.join(root, "applications.json")
    import json

    with open(catalog_path) as f:
        catalog = json.load(f)
    catalog["applications"].append(dict(LEDGER, icon="", owner_uid=TENANT, multi_instance=False))
    with open(catalog_path, "w") as f:
        json.dump(catalog, f)


class Locker:
    """Holds an exclusive lock on a SQLite file in a process of its own."""

    CODE = ("import sqlite3, sys\n"
            "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "con.execute('BEGIN EXCLUSIVE')\n"
            "con.execute('UPDATE entries SET amount = amount + 1')\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n"
            "con.execute('COMMIT')\n")

    def __init__(self, path):
        self.p = subprocess.Popen(["/usr/bin/python3", "-c", self.CODE, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        check(self.p.stdout.readline().strip() == "locked", "the locker did not take its lock")

    def release(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.p.wait(timeout=10)


def task_event(task_id=None, deploy_id=None, statuses=None):
    def match(ev):
        if ev["type"] != "task.updated" or not isinstance(ev["data"], dict):
            return False
        d = ev["data"]
        if task_id and d.get("taskId") != task_id:
            return False
        if deploy_id and d.get("deployId") != deploy_id:
            return False
        return statuses is None or d.get("status") in statuses

    return match


def task_of_job(client, deploy_id, job_id):
    page = expect(client.get("/api/tasks?deploy_id=" + deploy_id), 200, "task list")
    for t in page["items"] or []:
        if t["backupJobId"] == job_id:
            return t
    raise AssertionError("no task for job %s in %s" % (job_id, page))


def relative_files(top):
    out = set()
    for d, _, files in os.walk(top):
        for name in files:
            out.add(os.path.relpath(os.path.join(d, name), top))
    return out


def expect_notes_export(source, export_dir):
    """The export of a notes snapshot holds the notes' files as they are and
    an intact copy of their database."""
    exported_files = relative_files(export_dir)
    compared = 0
    for rel in relative_files(source):
        if "notes.sqlite" in rel:
            continue
        match = [e for e in exported_files if e == rel or e.endswith("/" + rel)]
        check(match, "exported: " + rel, sorted(exported_files))
        check(filecmp.cmp(os.path.join(source, rel), os.path.join(export_dir, match[0]), shallow=False),
              "export matches the source: " + rel)
        compared += 1
    check(compared >= 5, "compared the text and configuration files", compared)
    db_copy = [e for e in exported_files if e.endswith("notes.sqlite")]
    check(db_copy, "exported database", sorted(exported_files))
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(export_dir, db_copy[0]), uri=True)
    check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "exported database is intact")
    check(con.execute("SELECT count(*) FROM notes").fetchone()[0] >= 200, "exported database has the rows")
    con.close()


def run(server, work):
    root = os.path.join(work, "root")
    os.makedirs(root)
    make_root(root)
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    stack = harness.Stack(server, root, tenant=TENANT, log_dir=logs, env={
        # Test-only knobs of the program (see its configuration): a short
        # lease, so the task of the killed process is requeued at once after
        # the restart, and a one-second scheduler.
        "BACKUP_TEST_QUEUE_LEASE_SECONDS": str(LEASE_SECONDS),
        "BACKUP_TEST_SCHEDULER_INTERVAL_SECONDS": "1",
    })
    writer = subprocess.Popen(["/usr/bin/python3", os.path.join(harness.DEV, "sample_data.py"), "write",
                               os.path.join(root, "appvar/cloud.vorrel.app.notes/data/notes.sqlite"),
                               "--interval", "0.1"])
    locker = None
    try:
        stack.start_idp()
        stack.start_ingress()
        stack.start_service()
        c = stack.ingress()

        # ---- Signing in.
        expect(c.get("/api/session"), 401, "session before sign-in")
        res = c.get("/plans")
        check(res.status == 302 and res.header("Location").startswith("/auth/login?return_to="),
              "a page without a session goes to the login page", res, res.headers)
        page = harness.sign_in(c, login="alice")
        check(page.status == 200 and b"Backup service" in page.body, "signed in onto the web client", page)
        icon = c.get("/assets/vrl-icon.png")
        check(icon.status == 200 and icon.body.startswith(b"\x89PNG"), "the login icon", icon)
        session = expect(c.get("/api/session"), 200, "session")
        check(session["tenantUid"] == TENANT and session["uid"] == "alice" and session["role"] == "ADMIN",
              "session of the signed-in user", session)

        events = harness.EventStream(c)
        check(events.status == 200, "event stream opens", events.status)
        events.wait_for(lambda ev: ev["type"] == "stream.ready", 10, "stream.ready")

        # ---- Catalog.
        expect(c.post("/api/applications/sync"), 202, "sync start")

        def synced():
            body = expect(c.get("/api/applications"), 200, "application list")
            return body if body["sync"]["state"] == "SUCCEEDED" and len(body["items"] or []) == 4 else None

        apps = harness.wait_until(synced, 60, "the catalog sync", interval=0.2)
        by_deploy = {i["deployId"]: i for i in apps["items"]}
        for deploy in ("notes-main", "photos-main", "recorder-main", "ledger-main"):
            check(by_deploy[deploy]["capabilityStatus"] in ("BACKUPABLE", "BACKUPABLE_SHARED_WARNING"),
                  "instance is backupable", by_deploy[deploy])

        # ---- A plan due within the minute (every minute).
        plan_input = {
            "name": "every minute", "targetKind": "EXPLICIT",
            "targets": [{"deployId": "recorder-main", "sharedRiskAccepted": True,
                         "scope": {"mode": "FULL", "revision": 1}}],
            "sharedRiskAccepted": True, "scheduleType": "CRON", "executionTime": "", "cronExpression": "* * * * *",
            "timezone": "UTC", "enabled": True, "catchUp": False, "maxCatchUpSeconds": 0,
            "retry": {"maxRetries": 0, "backoffSeconds": 60},
            "retention": {"keepLast": 10, "keepDaily": 0, "keepWeekly": 0, "keepMonthly": 0, "trashGraceHours": 24},
        }
        plan = expect(c.post("/api/plans", body=plan_input), 201, "plan create")
        check(plan["nextRunAt"], "the new plan has a next run", plan)

        # ---- A manual backup, followed on the event stream.
        started = expect(c.post("/api/instances/notes-main/backup", body={"sharedRiskAccepted": True}), 202,
                         "backup start")
        job = started["job"]
        check(started["accepted"] is True and job["status"] == "QUEUED", "backup queued", started)
        task = task_of_job(c, "notes-main", job["id"])
        done = events.wait_for(task_event(task["id"], statuses=TERMINAL), 90, "the manual backup's end")
        check(done["data"]["status"] == "SUCCEEDED", "manual backup succeeded", done)
        events.wait_for(lambda ev: ev["type"] == "batch.updated" and ev["data"]["batchId"] == task["batchId"]
                        and ev["data"]["status"] == "SUCCEEDED", 10, "the manual batch's end")
        task = expect(c.get("/api/tasks/" + task["id"]), 200, "task")["task"]
        snapshot_id = task["snapshotId"]
        check(snapshot_id, "the task names its snapshot", task)
        job = expect(c.get("/api/backup-jobs/" + job["id"]), 200, "job")
        check(job["status"] == "SUCCEEDED" and job["snapshotId"] == snapshot_id, "job succeeded", job)
        expect(c.post("/api/instances/notes-main/backup", body={"unknown": 1}), 400, "backup start, bad body")

        # ---- The snapshot: files, verification, export.
        snap = expect(c.get("/api/backups/" + snapshot_id), 200, "snapshot")
        check(snap["deployId"] == "notes-main" and snap["fileCount"] >= 6, "snapshot record", snap)
        files = expect(c.get("/api/backups/%s/files" % snapshot_id), 200, "snapshot files")["items"]
        listed = {f["path"]: f for f in files}
        source = os.path.join(root, "appvar/cloud.vorrel.app.notes")
        for rel in relative_files(source):
            if rel.startswith("data/notes.sqlite-"):
                continue  # the live database's WAL files go into the consistent copy
            check(any(p == rel or p.endswith("/" + rel) for p in listed), "file listed: " + rel, sorted(listed))
        check(any(f["type"] == "sqlite" for f in files), "the database is listed as a SQLite copy", files)

        verified = expect(c.post("/api/backups/%s/verify" % snapshot_id), 200, "verify")
        check(verified["verificationStatus"] == "VERIFIED", "snapshot verified", verified)
        events.wait_for(lambda ev: ev["type"] == "snapshot.updated" and ev["data"]["snapshotId"] == snapshot_id,
                        10, "snapshot.updated")
        expect(c.post("/api/backups/snap-does-not-exist/verify"), 404, "verify of an unknown snapshot")

        exported = expect(c.post("/api/backups/%s/export" % snapshot_id), 202, "export")
        storage = os.path.join(root, "documents", TENANT, "ZuzoAppBakcup")
        export_dir = exported["exportPath"]
        if not os.path.isabs(export_dir):
            export_dir = os.path.join(storage, export_dir)
        check(os.path.isdir(export_dir), "export folder exists", export_dir)
        expect_notes_export(source, export_dir)

        # ---- The plan's schedule fires.
        ran = events.wait_for(lambda ev: ev["type"] == "task.updated" and ev["data"]["deployId"] == "recorder-main"
                              and ev["data"]["status"] in TERMINAL, 95, "the scheduled run")
        check(ran["data"]["status"] == "SUCCEEDED", "scheduled backup succeeded", ran)
        batches = expect(c.get("/api/batches"), 200, "batches")["items"]
        check(any(b["planId"] == plan["id"] and b["triggerType"] == "scheduled" for b in batches),
              "a scheduled batch of the plan", batches)
        expect(c.post("/api/plans/%s/pause" % plan["id"]), 200, "plan pause")

        # ---- A backup held in its SQLite copy; a second one waits behind it
        # and is cancelled; then the process is killed mid-backup.
        locker = Locker(os.path.join(root, "appvar", LEDGER["appid"], "ledger.sqlite"))
        held = expect(c.post("/api/instances/ledger-main/backup", body={"sharedRiskAccepted": True}), 202,
                      "ledger backup")["job"]
        held_task = task_of_job(c, "ledger-main", held["id"])
        events.wait_for(task_event(held_task["id"], statuses={"LEASED"}), 30, "the held backup claimed")
        harness.wait_until(lambda: expect(c.get("/api/backup-jobs/" + held["id"]), 200, "held job")["status"]
                           == "RUNNING", 30, "the held job running", interval=0.1)
        # Now inside the run, which waits on the locked database.
        time.sleep(0.5)
        check(expect(c.get("/api/backup-jobs/" + held["id"]), 200, "held job")["status"] == "RUNNING",
              "the held job is still running")
        waiting = expect(c.post("/api/instances/photos-main/backup", body={"sharedRiskAccepted": True}), 202,
                         "photos backup")["job"]
        waiting_task = task_of_job(c, "photos-main", waiting["id"])
        check(waiting_task["status"] == "QUEUED", "second task waits", waiting_task)
        cancelled = expect(c.post("/api/tasks/%s/cancel" % waiting_task["id"]), 200, "cancel")
        check(cancelled["status"] == "CANCELLED", "queued task cancelled", cancelled)
        expect(c.post("/api/tasks/%s/cancel" % waiting_task["id"]), 409, "cancel of an ended task")

        events.close()
        stack.kill_service()
        locker.release()
        # The lease of the killed worker must have run out before the first
        # signed-in request binds the tenant in the new process.
        time.sleep(LEASE_SECONDS + 1.5)
        stack.start_service()
        session = expect(c.get("/api/session"), 200, "session survives the restart")
        events = harness.EventStream(c)
        final = harness.wait_until(
            lambda: (lambda t: t if t["status"] in TERMINAL and t["attemptCount"] >= 2 else None)(
                expect(c.get("/api/tasks/" + held_task["id"]), 200, "held task")["task"]),
            90, "the requeued task to finish", interval=0.3)
        check(final["status"] == "SUCCEEDED", "requeued task finished", final)
        detail = expect(c.get("/api/tasks/" + held_task["id"]), 200, "held task")
        statuses = [a["status"] for a in detail["attempts"]]
        check("INTERRUPTED" in statuses and "SUCCEEDED" in statuses, "attempts of the requeued task", detail)

        # ---- Operator's reads.
        overview = expect(c.get("/api/overview"), 200, "overview")
        check(isinstance(overview, dict), "overview object", overview)
        alerts = expect(c.get("/api/alerts"), 200, "alerts")
        check(not any(a["referenceId"] == "snap-does-not-exist" for a in alerts["items"] or []),
              "no alert for verifying an unknown snapshot", alerts)
        audit = expect(c.get("/api/audit?limit=100"), 200, "audit")
        actions = {a["action"] for a in audit["items"] or []}
        for action in ("plan.created", "backup.manual_queued", "snapshot.verified", "snapshot.exported",
                       "plan.paused", "task.cancel_requested"):
            check(action in actions, "audit action " + action, sorted(actions))
        expect(c.get("/api/health"), 200, "health")
        events.close()
        expect(c.post("/auth/logout"), 204, "logout")
        expect(c.get("/api/session"), 401, "session after logout")

        # ---- Signing in again with the same cookies, as a browser does after
        # a sign-out: the provider, which still knows them as alice, asks for
        # the name every time, another one and the same one again.
        for login in ("bob", "bob"):
            harness.sign_in(c, login=login)
            session = expect(c.get("/api/session"), 200, "session after signing in again as " + login)
            check(session["uid"] == login, "signed in again as " + login, session)
            expect(c.post("/auth/logout"), 204, "logout of " + login)
    except Exception:
        traceback.print_exc()
        print(stack.logs())
        return 1
    finally:
        if locker:
            locker.release()
        writer.terminate()
        writer.wait()
        stack.stop()
    print("e2e: all steps passed")
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-e2e-")
    try:
        return run(server, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
