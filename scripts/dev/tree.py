#!/usr/bin/python3
"""Runs a command that starts children of its own (cmake starts ninja, and
ninja the compilers) so that all of it can be stopped at once, for
scripts/run.

The command runs in a session of its own. SIGTERM stops all of it, as
SIGINT and SIGHUP do (Ctrl-C on the terminal, the terminal closed, which
reach this program but not the command's session): the command and its
session get SIGTERM, and this program ends once every process of it has
ended (each one that is left of it comes to this program when its parent
ends); what is left after the grace gets SIGKILL. Else it ends when the
command ends, with its status.

    tree.py [--grace SECONDS] COMMAND [ARGUMENT...]
"""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


class Stop(Exception):
    pass


def main():
    args = sys.argv[1:]
    grace = 5.0
    if args[:1] == ["--grace"]:
        grace = float(args[1])
        args = args[2:]
    if not args:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    # What the command leaves behind when its parent ends comes here, so
    # that it is waited for (and not for init to find).
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("tree.py: cannot wait for what the command leaves: %s" % os.strerror(ctypes.get_errno()),
              file=sys.stderr)
        return 1

    asked = []

    def stop(*_):
        # Once: a second stop (Ctrl-C, then the run's own SIGTERM) finds
        # this one under way.
        if not asked:
            asked.append(True)
            raise Stop

    # A stop before the command is in a session of its own waits until it
    # is, so that it reaches all of it.
    stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    ignored = {sig for sig in stops if signal.getsignal(sig) == signal.SIG_IGN}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    for sig in stops - ignored:
        signal.signal(sig, stop)
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            # As the command would have started without this program.
            for sig in (stops - ignored) | {signal.SIGPIPE, signal.SIGXFSZ}:
                signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
            os.execvp(args[0], args)
        except OSError as e:
            print("tree.py: cannot run %s: %s" % (args[0], e.strerror), file=sys.stderr)
        os._exit(127)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        return code if code >= 0 else 128 - code
    except Stop:
        pass
    for target in (pid, -pid):
        try:
            os.kill(target, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] != 0:
                continue
        except ChildProcessError:
            return 128 + signal.SIGTERM
        if time.monotonic() > deadline:
            for child in children():
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        time.sleep(0.05)


def children():
    """This process's children, those it took in included."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                    found.append(int(name))
        except (OSError, IndexError, ValueError):
            pass
    return found


if __name__ == "__main__":
    sys.exit(main())
