#!/usr/bin/python3
"""What a killed program leaves behind, and what its next start makes of it.

Runs the built program with its neighbours (as e2e_test.py does) and kills
it with SIGKILL at named moments of its work. The program's test-only knob
BACKUP_TEST_HOLD_AT stops the thread that reaches the moment for ever, with
a log line, so that the kill lands exactly there:

| moment                   | killed during                  | after the restart                               |
|--------------------------|--------------------------------|-------------------------------------------------|
| export.file-written      | an export, one file written    | no half export anywhere; the export succeeds    |
| verify.database-copied   | a full verification            | no scratch folder; the verification succeeds    |
| backup.manifest-written  | a backup, cancelled once       | the unrecorded snapshot, partial and cache      |
|                          | requeued                       | folders go with the cancel; a backup succeeds   |
| backup.manifest-written  | a backup whose job an older    | the first pass after sign-in removes them       |
|                          | build ended without cleaning   |                                                 |
| storage.snapshot-folder- | that first pass, between the   | no snapshot folder is left; the next first pass |
| moved                    | move of the folder out of the  | finishes the removal                            |
|                          | snapshot tree and its removal  |                                                 |
| start.stale-work-found   | the start's removal of a       | /api/health and reads are answered meanwhile;   |
| (released later)         | killed export of 8,000 files   | an export and a full verification asked then    |
|                          |                                | wait for it, and succeed once it has ended      |

Beside them a person copies and renames folders in the storage area, as
people do in their documents: a recorded snapshot copied ("... (copy)"),
another one renamed ("...-keep"), copies of the killed runs' folders, and
folders that hold nothing but a copy of a manifest. All of them survive
every sweep (the first pass after each restart and sign-in, the cancel of
a queued task, a plan update that changes targets, a plan paused for its
scope), and the renamed snapshot reads MISSING until it is renamed back,
then AVAILABLE and verified. The person also makes links there (to a
snapshot folder, to a deploy folder, to an archive, to nothing): the
summary and the scan answer as they do without them, follow none, and the
log tells each link once.

Each time the disk, the records and GET /api/storage are checked.

    crash_cleanup_test.py SERVER_BINARY
"""

import hashlib
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from e2e_test import (LEDGER, Locker, check, expect, expect_notes_export, make_root, relative_files,  # noqa: E402
                      task_of_job)

TENANT = "e2e-user"
LEASE_SECONDS = 3
ENDED_REASON = 'reason="a run of the ended job was killed after its commit"'
# The files of the killed export that the start removes, and how soon
# /api/health must answer meanwhile (a platform's liveness probe waits a few
# seconds before it restarts the service).
LEFTOVER_FILES = 8000
LIVENESS = 5.0
TERMINAL = {"SUCCEEDED", "SUCCEEDED_WITH_WARNINGS", "FAILED", "CANCELLED", "TIMED_OUT", "SKIPPED", "INTERRUPTED"}


def ledger_plan(name, scope):
    """The body of a plan of the ledger alone, never due by itself."""
    return {
        "name": name, "targetKind": "EXPLICIT",
        "targets": [{"deployId": LEDGER["deploy_id"], "sharedRiskAccepted": True, "scope": scope}],
        "sharedRiskAccepted": True, "scheduleType": "DAILY", "executionTime": "03:00", "cronExpression": "",
        "timezone": "UTC", "enabled": False, "catchUp": False, "maxCatchUpSeconds": 0,
        "retry": {"maxRetries": 0, "backoffSeconds": 60},
        "retention": {"keepLast": 10, "keepDaily": 0, "keepWeekly": 0, "keepMonthly": 0, "trashGraceHours": 24},
    }


def digests(top):
    """Every file below top (relative path) with the SHA-256 of its bytes."""
    out = {}
    for rel in relative_files(top):
        with open(os.path.join(top, rel), "rb") as f:
            out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


class Run:
    def __init__(self, server, work):
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        make_root(self.root)
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs)
        self.storage = os.path.join(self.root, "documents", TENANT, "ZuzoAppBakcup")
        self.cache = os.path.join(self.root, "cache")
        self.stack = harness.Stack(server, self.root, tenant=TENANT, log_dir=self.logs, env={
            "BACKUP_TEST_QUEUE_LEASE_SECONDS": str(LEASE_SECONDS),
        })
        self.c = None
        # The folders a person made in the storage area: path -> the digest
        # of every file in it, which no sweep may change.
        self.persons = {}
        # The snapshots whose folder a person renamed away.
        self.moved_away = set()

    # ---- the program

    def start(self, hold=None, release=None):
        """release: a file whose creation lets the held threads go on."""
        self.stack.extra_env.pop("BACKUP_TEST_HOLD_AT", None)
        self.stack.extra_env.pop("BACKUP_TEST_HOLD_RELEASE", None)
        if hold:
            self.stack.extra_env["BACKUP_TEST_HOLD_AT"] = hold
        if release:
            self.stack.extra_env["BACKUP_TEST_HOLD_RELEASE"] = release
        self.stack.start_service()

    def kill(self):
        self.stack.kill_service()

    def wait_hold(self, moment, timeout=60):
        log = os.path.join(self.logs, "service-%d.log" % self.stack.service_runs)
        want = "test hold reached moment=" + moment

        def reached():
            with open(log, errors="replace") as f:
                return want in f.read()

        harness.wait_until(reached, timeout, "the hold at " + moment, interval=0.05)

    def expect_logged(self, text, times=1):
        """The service's log of its current run holds text that many times,
        and no snapshot folder failed to go."""
        with open(os.path.join(self.logs, "service-%d.log" % self.stack.service_runs), errors="replace") as f:
            log = f.read()
        check(log.count(text) == times, "the log names the removed folder and why: " + text, log[-3000:])
        check("snapshot folder not removed" not in log, "no failed removal in the log", log[-3000:])

    def in_background(self, method, path):
        """Sends a request that never gets its answer (it is held), on a thread."""
        def send():
            try:
                self.c.request(method, path, timeout=120)
            except Exception:
                pass  # the program was killed under it

        t = threading.Thread(target=send, daemon=True)
        t.start()
        return t

    # ---- reads

    def storage_figures(self):
        return expect(self.c.get("/api/storage"), 200, "storage")

    def snapshots(self):
        return expect(self.c.get("/api/backups?limit=100"), 200, "snapshots")["items"] or []

    def job(self, job_id):
        return expect(self.c.get("/api/backup-jobs/" + job_id), 200, "job")

    def task(self, task_id):
        return expect(self.c.get("/api/tasks/" + task_id), 200, "task")["task"]

    def partial(self):
        path = os.path.join(self.storage, "_partial")
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def folders_of(self, deploy_id):
        path = os.path.join(self.storage, deploy_id)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def backup(self, deploy_id):
        """A manual backup; returns its job and task."""
        job = expect(self.c.post("/api/instances/%s/backup" % deploy_id, body={"sharedRiskAccepted": True}), 202,
                     "backup of " + deploy_id)["job"]
        return job, task_of_job(self.c, deploy_id, job["id"])

    def wait_task(self, task_id, statuses=TERMINAL, timeout=90):
        return harness.wait_until(lambda: (lambda t: t if t["status"] in statuses else None)(self.task(task_id)),
                                  timeout, "task %s to reach %s" % (task_id, sorted(statuses)), interval=0.2)

    def expect_consistent(self, what, partial_count=0):
        """The disk holds exactly the recorded snapshot folders and the
        person's own, each of those as the person left it, and the storage
        figures count exactly their archives."""
        snaps = self.snapshots()
        by_deploy = {}
        for s in snaps:
            status = "MISSING" if s["id"] in self.moved_away else "AVAILABLE"
            check(s.get("storageStatus") == status, "%s: %s reads %s" % (what, s["id"], status), s)
            if s["id"] not in self.moved_away:
                by_deploy.setdefault(s["deployId"], set()).add(s["storagePath"].split("/", 1)[1])
        persons_bytes = 0
        for path, files in sorted(self.persons.items()):
            deploy, name = os.path.relpath(path, self.storage).split("/")
            by_deploy.setdefault(deploy, set()).add(name)
            check(digests(path) == files, "%s: the person's folder %s is as they left it" % (what, name),
                  sorted(digests(path)), sorted(files))
            if os.path.isfile(os.path.join(path, "snapshot.zip")):
                persons_bytes += os.path.getsize(os.path.join(path, "snapshot.zip"))
        for deploy in ("notes-main", "photos-main", "recorder-main", "ledger-main"):
            check(set(self.folders_of(deploy)) == by_deploy.get(deploy, set()),
                  "%s: the folders of %s are the recorded ones and the person's" % (what, deploy),
                  self.folders_of(deploy), sorted(by_deploy.get(deploy, set())))
        present = [s["archiveSize"] for s in snaps if s["id"] not in self.moved_away]
        figures = self.storage_figures()
        check(figures["archiveBytes"] == sum(present) + persons_bytes,
              what + ": the archive bytes are the recorded archives' and the person's copies'", figures, present,
              persons_bytes)
        check(figures["partialCount"] == partial_count, what + ": partial folders", figures, self.partial())
        check(figures["snapshotCount"] == len(snaps) and figures["missingCount"] == len(self.moved_away),
              what + ": snapshot counts", figures)
        return snaps

    # ---- what a person does in the storage folder

    def person_keeps(self, path):
        self.persons[path] = digests(path)

    def person_copies(self, folder, name):
        target = os.path.join(os.path.dirname(folder), name)
        shutil.copytree(folder, target)
        self.person_keeps(target)
        return target

    def person_renames(self, folder, name):
        target = os.path.join(os.path.dirname(folder), name)
        os.rename(folder, target)
        self.person_keeps(target)
        return target

    def person_copies_manifest(self, folder, name):
        target = os.path.join(os.path.dirname(folder), name)
        os.makedirs(target)
        shutil.copy(os.path.join(folder, "manifest.json"), target)
        self.person_keeps(target)
        return target

    # ---- the scenarios

    def begin(self):
        self.start(hold="export.file-written")
        self.c = self.stack.ingress()
        harness.sign_in(self.c, login="alice")
        expect(self.c.post("/api/applications/sync"), 202, "sync start")

        def synced():
            body = expect(self.c.get("/api/applications"), 200, "application list")
            return body if body["sync"]["state"] == "SUCCEEDED" and len(body["items"] or []) == 4 else None

        harness.wait_until(synced, 60, "the catalog sync", interval=0.2)
        job, task = self.backup("notes-main")
        done = self.wait_task(task["id"])
        check(done["status"] == "SUCCEEDED", "the first backup", done)
        self.snapshot_id = done["snapshotId"]
        self.expect_consistent("after the first backup")

    def persons_folders(self):
        """A second snapshot of the instance; the person copies the first
        one's folder, renames the second one's, and keeps a copy of the
        first one's manifest in a folder of its own."""
        job, task = self.backup("notes-main")
        done = self.wait_task(task["id"])
        check(done["status"] == "SUCCEEDED", "the second backup", done)
        by_id = {s["id"]: s for s in self.snapshots()}
        first = os.path.join(self.storage, by_id[self.snapshot_id]["storagePath"])
        second = os.path.join(self.storage, by_id[done["snapshotId"]]["storagePath"])
        self.person_copies(first, os.path.basename(first) + " (copy)")
        self.person_copies_manifest(first, "notes-manifest")
        self.renamed = (second, self.person_renames(second, os.path.basename(second) + "-keep"))
        self.renamed_id = done["snapshotId"]
        self.moved_away.add(self.renamed_id)
        self.expect_consistent("after the person's copy and rename")

    def persons_links(self):
        """Links a person makes in the storage folder: at its top, beside the
        snapshot folders and deeper. The figures are those without them."""
        by_id = {s["id"]: s for s in self.snapshots()}
        folder = os.path.join(self.storage, by_id[self.snapshot_id]["storagePath"])
        deploy = os.path.dirname(folder)
        mine = os.path.join(deploy, "my-links")
        os.makedirs(mine)
        links = {
            os.path.join(deploy, "latest"): folder,
            os.path.join(self.storage, "notes"): deploy,
            os.path.join(mine, "snapshot.zip"): os.path.join(folder, "snapshot.zip"),
            os.path.join(mine, "dangling"): os.path.join(self.storage, "gone"),
        }
        keys = ("archiveBytes", "partialCount", "trashCount", "snapshotCount", "missingCount")
        want = {k: self.storage_figures()[k] for k in keys}
        for link, target in links.items():
            os.symlink(target, link)
        for method, path in (("GET", "/api/storage"), ("POST", "/api/storage/scan"), ("GET", "/api/storage")):
            figures = expect(self.c.request(method, path), 200, "%s %s with the links" % (method, path))
            check({k: figures[k] for k in keys} == want, "%s %s: the figures without the links" % (method, path),
                  figures, want)
        with open(os.path.join(self.logs, "service-%d.log" % self.stack.service_runs), errors="replace") as f:
            log = f.read()
        for link in links:
            told = log.count("WARN storage figures leave out a symbolic link path=%s\n" % link)
            check(told == 1, "the log tells the link once: " + link, told, log[-3000:])
        for link in links:
            os.unlink(link)
        os.rmdir(mine)
        self.expect_consistent("after the person's links")

    def export_killed(self):
        sid = self.snapshot_id
        working = os.path.join(self.storage, "_partial", "export-" + sid)
        final = os.path.join(self.storage, "_restore_exports", "export-" + sid)
        self.in_background("POST", "/api/backups/%s/export" % sid)
        self.wait_hold("export.file-written")
        check(len(relative_files(working)) == 1, "the held export wrote one file into its working folder",
              relative_files(working))
        exports = os.path.join(self.storage, "_restore_exports")
        check(os.listdir(exports) == [], "nothing under _restore_exports while the export runs", os.listdir(exports))
        check(self.storage_figures()["partialCount"] == 1, "the running export counts as partial")
        self.kill()
        check(os.path.isdir(working) and not os.path.exists(final), "the kill left the working folder only")

        self.start(hold="verify.database-copied")
        # The start removes it beside serving; what the export needs waits for that.
        harness.wait_until(lambda: not os.path.exists(working), 30, "the start to remove the killed export's folder")
        check(os.listdir(exports) == [], "no half export under _restore_exports", os.listdir(exports))
        self.expect_consistent("after the killed export")
        exported = expect(self.c.post("/api/backups/%s/export" % sid), 202, "export after the restart")
        check(exported["exportPath"] == "_restore_exports/export-" + sid, "the export's folder", exported)
        expect_notes_export(os.path.join(self.root, "appvar/cloud.vorrel.app.notes"), final)
        again = self.c.post("/api/backups/%s/export" % sid)
        check(again.status == 500 and again.json()["code"] == "PHASE4_OPERATION_FAILED",
              "a completed export is not made twice", again)
        self.expect_consistent("after the export")

    def verification_killed(self):
        sid = self.snapshot_id
        self.in_background("POST", "/api/backups/%s/verify?mode=full" % sid)
        self.wait_hold("verify.database-copied")
        scratch = [p for p in self.partial() if p.startswith("verify-")]
        check(len(scratch) == 1, "the held verification has its scratch folder", self.partial())
        check(os.listdir(os.path.join(self.storage, "_partial", scratch[0])), "with the database copy in it")
        check(self.storage_figures()["partialCount"] == 1, "the running verification counts as partial")
        self.kill()

        self.start(hold="backup.manifest-written")
        harness.wait_until(lambda: self.partial() == [], 30, "the start to remove the killed verification's folder")
        self.expect_consistent("after the killed verification")
        verified = expect(self.c.post("/api/backups/%s/verify?mode=full" % sid), 200, "full verification")
        check(verified["verificationStatus"] == "VERIFIED", "the snapshot passes full verification", verified)
        check(self.partial() == [], "the verification removed its scratch folder", self.partial())

    def killed_after_manifest(self, deploy_id):
        """A backup held right after its manifest.json, then the kill; what it
        left: its snapshot folder (no record), partial and working folders."""
        before = set(self.folders_of(deploy_id))
        job, task = self.backup(deploy_id)
        self.wait_hold("backup.manifest-written")
        return job, task, before

    def expect_left(self, deploy_id, job, before):
        new = sorted(set(self.folders_of(deploy_id)) - before)
        check(len(new) == 1, "the killed run's snapshot folder", self.folders_of(deploy_id))
        folder = os.path.join(self.storage, deploy_id, new[0])
        check(os.path.isfile(os.path.join(folder, "manifest.json")) and
              os.path.isfile(os.path.join(folder, "snapshot.zip")), "a whole snapshot", os.listdir(folder))
        check(os.path.isdir(os.path.join(self.storage, "_partial", job["id"])), "its partial folder", self.partial())
        check(os.path.isdir(os.path.join(self.cache, job["id"])), "its working folder", os.listdir(self.cache))
        return folder

    def expect_gone(self, what, job, folder):
        check(not os.path.exists(folder), what + ": the unrecorded snapshot folder is gone", folder)
        check(not os.path.exists(os.path.join(self.storage, "_partial", job["id"])),
              what + ": the partial folder is gone", self.partial())
        check(not os.path.exists(os.path.join(self.cache, job["id"])), what + ": the working folder is gone",
              os.listdir(self.cache))

    def ended_by_an_older_build(self):
        """Killed after its manifest; then ended the way a build without the
        clean-up ended it (the requeued task cancelled), leaving the folders."""
        job, task, before = self.killed_after_manifest("photos-main")
        self.kill()
        folder = self.expect_left("photos-main", job, before)
        con = sqlite3.connect(os.path.join(self.root, "var/backup.sqlite"))
        con.execute("UPDATE backup_tasks SET status = 'CANCELLED', error_code = 'TASK_CANCELLED', "
                    "finished_at = strftime('%s', 'now'), lease_token = '', worker_id = '', lease_expires_at = NULL, "
                    "heartbeat_at = NULL WHERE id = ?", (task["id"],))
        con.execute("UPDATE backup_jobs SET status = 'FAILED', error_code = 'BACKUP_CANCELLED', "
                    "finished_at = strftime('%s', 'now') WHERE id = ?", (job["id"],))
        con.commit()
        con.close()
        # The person copies the leftover, and keeps a copy of its manifest.
        self.person_copies(folder, os.path.basename(folder) + " (copy)")
        self.person_copies_manifest(folder, "photos-manifest")

        # The first pass is killed once it has moved the leftover out of the
        # snapshot tree, before the removal there. The name it moves the
        # folder to says which folder it judged.
        judged = os.stat(folder)
        self.start(hold="storage.snapshot-folder-moved")
        check(os.path.exists(folder), "nothing of a job is judged before a user is signed in")
        expect(self.c.get("/api/session"), 200, "session after the restart")
        self.wait_hold("storage.snapshot-folder-moved")
        moved = os.path.join(self.storage, "_partial", job["id"], "removed-%s@%d-%d" % (
            os.path.basename(folder), judged.st_dev, judged.st_ino))
        check(not os.path.exists(folder) and os.path.isfile(os.path.join(moved, "snapshot.zip")),
              "the held removal moved the leftover out of the snapshot tree whole", self.partial())
        self.expect_logged("removing snapshot folder folder=photos-main/%s job_id=%s %s" % (
            os.path.basename(folder), job["id"], ENDED_REASON))
        self.kill()
        check(not os.path.exists(folder), "the kill left no snapshot folder", self.folders_of("photos-main"))

        self.start(hold="backup.manifest-written")
        expect(self.c.get("/api/session"), 200, "session after the restart")
        # The pass removes the folders one after the other.
        leftovers = (folder, os.path.join(self.storage, "_partial", job["id"]), os.path.join(self.cache, job["id"]))
        harness.wait_until(lambda: not any(map(os.path.exists, leftovers)), 20, "the first pass to finish the removal")
        self.expect_gone("after the first pass", job, folder)
        check(not self.job(job["id"]).get("snapshotId"), "the job has no snapshot", self.job(job["id"]))
        self.expect_consistent("after the first pass")
        self.swept_deploy = "photos-main"

    def cancelled_after_manifest(self):
        """Killed after its manifest; the task comes back to the queue while
        the worker is busy with a plan's backup (held on a locked database),
        and is cancelled there."""
        plan = expect(self.c.post("/api/plans", body=ledger_plan("ledger", {"mode": "FULL", "revision": 1})), 201,
                      "plan create")
        job, task, before = self.killed_after_manifest("notes-main")
        # Planned work is claimed first: it will keep the worker busy.
        expect(self.c.post("/api/plans/%s/run" % plan["id"]), 202, "plan run")
        ledger_task = [t for t in expect(self.c.get("/api/tasks?deploy_id=" + LEDGER["deploy_id"]), 200,
                                         "ledger tasks")["items"] if t["status"] == "QUEUED"]
        check(len(ledger_task) == 1, "the plan's task waits", ledger_task)
        ledger_task = ledger_task[0]
        self.kill()
        folder = self.expect_left("notes-main", job, before)
        locker = Locker(os.path.join(self.root, "appvar", LEDGER["appid"], "ledger.sqlite"))
        try:
            # The killed worker's lease must have run out before the first
            # signed-in request binds the tenant in the new process.
            time.sleep(LEASE_SECONDS + 1.5)
            self.start()
            expect(self.c.get("/api/session"), 200, "session after the restart")
            harness.wait_until(lambda: self.job(ledger_task["backupJobId"])["status"] == "RUNNING", 30,
                               "the plan's backup running", interval=0.1)
            requeued = self.task(task["id"])
            check(requeued["status"] == "QUEUED" and requeued["errorCode"] == "WORKER_INTERRUPTED",
                  "the killed backup's task is back in the queue", requeued)
            check(os.path.isfile(os.path.join(folder, "snapshot.zip")), "a queued job's folders are not touched")
            # The person copies the leftover twice, renames one copy, and
            # keeps a copy of its manifest.
            self.person_copies(folder, os.path.basename(folder) + " (copy)")
            self.person_renames(self.person_copies(folder, "copied"), os.path.basename(folder) + "-keep")
            del self.persons[os.path.join(os.path.dirname(folder), "copied")]
            self.person_copies_manifest(folder, "notes-manifest-2")
            cancelled = expect(self.c.post("/api/tasks/%s/cancel" % task["id"]), 200, "cancel")
            check(cancelled["status"] == "CANCELLED", "the requeued task is cancelled", cancelled)
            self.expect_gone("after the cancel", job, folder)
            self.expect_logged("removing snapshot folder folder=notes-main/%s job_id=%s %s" % (
                os.path.basename(folder), job["id"], ENDED_REASON))
            check(self.job(job["id"])["status"] == "FAILED", "the job ended", self.job(job["id"]))
            # The plan's backup still runs: its partial folder is the only one.
            self.expect_consistent("after the cancel", partial_count=1)
        finally:
            locker.release()
        ran = self.wait_task(ledger_task["id"])
        check(ran["status"] == "SUCCEEDED", "the plan's backup ends after the lock", ran)
        self.expect_consistent("after the plan's backup")
        self.ledger_plan = plan

    def plan_sweeps(self):
        """A plan update that changes a target, and a plan paused for its
        scope: each sweeps every ended job of the tenant."""
        readme_only = {"mode": "CUSTOM", "files": ["README.txt"], "revision": 1}
        updated = expect(self.c.put("/api/plans/" + self.ledger_plan["id"], body=ledger_plan("ledger", readme_only)),
                         200, "plan update")
        check(updated["targets"][0]["scope"]["revision"] == 2, "the update changed the target", updated)
        self.expect_consistent("after the plan update")

        readme = os.path.join(self.root, "appvar", LEDGER["appid"], "README.txt")
        scoped = expect(self.c.post("/api/plans", body=ledger_plan("ledger readme", readme_only)), 201,
                        "scoped plan create")
        os.rename(readme, readme + ".away")
        try:
            self.c.post("/api/plans/%s/run" % scoped["id"])
            paused = expect(self.c.get("/api/plans/" + scoped["id"]), 200, "scoped plan")
            check(paused.get("pauseReason"), "the plan paused for its scope", paused)
        finally:
            os.rename(readme + ".away", readme)
        self.expect_consistent("after the scope pause")

    def later_backups(self):
        for deploy in ("notes-main", self.swept_deploy):
            count = len([s for s in self.snapshots() if s["deployId"] == deploy])
            job, task = self.backup(deploy)
            done = self.wait_task(task["id"])
            check(done["status"] == "SUCCEEDED", "a later backup of " + deploy, done)
            check(len([s for s in self.snapshots() if s["deployId"] == deploy]) == count + 1,
                  "one snapshot more of " + deploy)
            verified = expect(self.c.post("/api/backups/%s/verify?mode=full" % done["snapshotId"]), 200, "verify")
            check(verified["verificationStatus"] == "VERIFIED", "the later snapshot verifies", verified)
        self.expect_consistent("at the end")

    def renamed_back(self):
        """After one more restart and sign-in, the person renames the
        snapshot's folder back: the record reads AVAILABLE and verifies."""
        self.kill()
        self.start()
        expect(self.c.get("/api/session"), 200, "session after the restart")
        time.sleep(2)  # the first pass has had its chance
        self.expect_consistent("after the last restart")
        original, renamed = self.renamed
        del self.persons[renamed]
        os.rename(renamed, original)
        self.moved_away.discard(self.renamed_id)
        self.expect_consistent("after the rename back")
        verified = expect(self.c.post("/api/backups/%s/verify?mode=full" % self.renamed_id), 200, "verify")
        check(verified["verificationStatus"] == "VERIFIED", "the renamed-back snapshot verifies", verified)

    def large_leftover_at_start(self):
        """A killed export of many files, removed by the next start while
        that start already serves: the removal is held half way (released by
        a file) so that what is asked during it can be seen."""
        exported = set(os.listdir(os.path.join(self.storage, "_restore_exports")))
        sid = next(s["id"] for s in self.snapshots()
                   if s["deployId"] == "notes-main" and "export-" + s["id"] not in exported)
        self.kill()
        working = os.path.join(self.storage, "_partial", "export-" + sid)
        for i in range(LEFTOVER_FILES):
            folder = os.path.join(working, "data", "d%02d" % (i % 40))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
                f.write(b"half an export\n" * 64)
        release = os.path.join(self.logs, "release-start-sweep")
        self.start(hold="start.stale-work-found", release=release)
        self.wait_hold("start.stale-work-found")

        health = self.stack.direct()
        took = []
        for _ in range(20):
            t = time.monotonic()
            answer = health.get("/api/health", timeout=LIVENESS)
            took.append(time.monotonic() - t)
            check(answer.status == 200, "/api/health during the start's removal", answer)
        print("  /api/health during the removal: 20 answers, slowest %.0f ms" % (max(took) * 1000))
        check(max(took) < LIVENESS, "/api/health answers within a liveness probe's time", took)
        self.storage_figures()
        check(len(self.snapshots()) > 0, "the snapshot list is served during the removal")

        answers = {}

        def ask(name, path):
            try:
                answers[name] = self.c.post(path, timeout=120)
            except Exception as e:  # noqa: BLE001 - reported by the checks below
                answers[name] = e

        asked = [threading.Thread(target=ask, args=("export", "/api/backups/%s/export" % sid), daemon=True),
                 threading.Thread(target=ask, args=("verify", "/api/backups/%s/verify?mode=full" % sid), daemon=True)]
        for t in asked:
            t.start()
        time.sleep(1.5)
        check(not answers, "the export and the full verification wait for the removal", answers)
        check(len(relative_files(working)) == LEFTOVER_FILES, "the held removal has not begun")
        final = os.path.join(self.storage, "_restore_exports", "export-" + sid)
        check(not os.path.exists(final), "no export while the removal runs")

        open(release, "w").close()
        for t in asked:
            t.join(120)
        exported = answers.get("export")
        check(getattr(exported, "status", None) == 202, "the export once the removal has ended", exported)
        check(exported.json()["exportPath"] == "_restore_exports/export-" + sid, "the export's folder", exported)
        expect_notes_export(os.path.join(self.root, "appvar/cloud.vorrel.app.notes"), final)
        verified = answers.get("verify")
        check(getattr(verified, "status", None) == 200 and verified.json()["verificationStatus"] == "VERIFIED",
              "the full verification once the removal has ended", verified)
        check(not os.path.exists(working), "the killed export's working folder is gone", self.partial())
        self.expect_consistent("after the start's removal")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-crash-")
    run = Run(server, work)
    try:
        run.stack.start_idp()
        run.stack.start_ingress()
        started = time.monotonic()
        for step in (run.begin, run.persons_links, run.persons_folders, run.export_killed, run.verification_killed,
                     run.ended_by_an_older_build, run.cancelled_after_manifest, run.plan_sweeps, run.later_backups,
                     run.renamed_back, run.large_leftover_at_start):
            t = time.monotonic()
            step()
            print("  %s: %.1f s" % (step.__name__, time.monotonic() - t))
        print("crash clean-up: all steps passed in %.1f s" % (time.monotonic() - started))
        return 0
    except Exception:
        traceback.print_exc()
        print(run.stack.logs())
        return 1
    finally:
        run.stack.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
