#!/usr/bin/python3
"""Start-up failures of the real program: each stops with one ERROR line and
exit code 1, in the order of the start-up steps.

    startup_test.py SERVER_BINARY
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR (.*)$")


def start(server, env):
    """Runs the program to its end with only env of our variables; returns
    the process and the messages (with pairs) of its ERROR lines."""
    base = {k: v for k, v in os.environ.items() if not k.startswith(("BACKUP_", "VORREL_", "OIDC_", "DEV_MODE"))}
    base.update(env)
    t = time.monotonic()
    p = subprocess.run([server], env=base, capture_output=True, text=True, timeout=60)
    print("%.1fs %s" % (time.monotonic() - t, p.stderr.strip().splitlines()[-1:]))
    return p, [m.group(1) for m in map(LINE.match, p.stderr.splitlines()) if m]


def run_case(server, env, want):
    """want is the whole ERROR line after the level, or its start when it
    ends with "=" (the text of a cause is not ours to fix)."""
    p, errors = start(server, env)
    matched = len(errors) == 1 and (errors[0].startswith(want) if want.endswith("=") else errors[0] == want)
    if p.returncode != 1 or not matched:
        raise AssertionError("want exit 1 and ERROR %r; got exit %s, stderr:\n%s" % (want, p.returncode, p.stderr))
    return p


def main():
    server = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="backup-startup-")
    idp = None
    try:
        db = os.path.join(work, "var/backup.sqlite")
        dead = harness.free_port()
        ok = {
            "BACKUP_APP_DEPLOY_UID": "alice",
            "BACKUP_CONTROL_DB": db,
            "BACKUP_DOCUMENT_ROOT": work,
            "BACKUP_CACHE_ROOT": os.path.join(work, "cache"),
            "BACKUP_WEB_ROOT": work,
            "OIDC_CLIENT_ID": harness.CLIENT_ID,
            "OIDC_CLIENT_SECRET": harness.CLIENT_SECRET,
            "OIDC_ISSUER_URI": "http://127.0.0.1:%d" % dead,
        }
        os.makedirs(os.path.join(work, "alice"))  # the tenant's documents folder
        blocker = os.path.join(work, "a-file")
        open(blocker, "w").close()
        cases = [
            ({}, "backup tenant identity is not configured"),
            ({"BACKUP_APP_DEPLOY_UID": "  ", "VORREL_APP_DEPLOY_UID": "${VORREL_APP_DEPLOY_UID}"},
             "backup tenant identity is not configured"),
            ({"BACKUP_APP_DEPLOY_UID": ".."}, "backup deployment identity is not a safe document segment"),
            ({"BACKUP_APP_DEPLOY_UID": "a\\b"}, "backup deployment identity is not a safe document segment"),
            (dict(ok, BACKUP_APPVAR_LAYOUT="APPID"), "unsupported appvar layout layout=APPID"),
            (dict(ok, BACKUP_CONTROL_DB=os.path.join(blocker, "x.sqlite")), "open control database error="),
            # The provider is not there: the start ends before any service.
            (ok, "configure OIDC error="),
        ]
        for env, want in cases:
            run_case(server, env, want)

        # With a reachable provider the start gets further.
        idp_port = harness.free_port()
        issuer = "http://127.0.0.1:%d" % idp_port
        idp = subprocess.Popen(harness.idp_command(idp_port, issuer, "http://127.0.0.1/auth/oidc/callback"),
                               cwd=harness.IDP_DIR, stdout=subprocess.PIPE, text=True)
        line = idp.stdout.readline()
        if not line.startswith("ready"):
            raise AssertionError("provider did not start: %r" % line)
        live = dict(ok, OIDC_ISSUER_URI=issuer)
        run_case(server, dict(live, BACKUP_APPLICATIONS_FILE=os.path.join(work, "apps.json"), DEV_MODE="true"),
                 "fixture catalog requires DEV_MODE=1")
        # A port that is taken: serving fails at once. The fixture catalog is
        # accepted this time, with DEV_MODE the digit between blanks.
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            s.listen(1)
            taken = s.getsockname()[1]
            p = run_case(server, dict(live, BACKUP_TEST_HTTP_PORT=str(taken), DEV_MODE=" 1 ",
                                        BACKUP_APPLICATIONS_FILE=os.path.join(work, "apps.json")), "server stopped error=")
            if "INFO starting backup V1 server address=:%d" % taken not in p.stderr:
                raise AssertionError("no start line:\n" + p.stderr)
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if idp:
            idp.kill()
            idp.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("startup: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
