"""Runs a command with file permission bits binding it as they bind an ordinary user.

Usage: python without_privileges.py PROGRAM [ARGUMENT ...]

Root keeps its user id but gives up every capability (the ones that override file permissions
among them), for itself and for every program it runs, and then runs the command in its place.
Any other user runs the command as it is.  Exits with status 77 when the capabilities cannot be
given up here.
"""
import ctypes
import os
import sys

PR_CAPBSET_DROP = 24
CANNOT = 77


def drop_every_capability():
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last = int(f.read())
    for capability in range(last + 1):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "cannot drop capability %d" % capability)


def main(argv):
    if os.geteuid() == 0:
        try:
            drop_every_capability()
        except OSError as error:
            print(f"without_privileges: {error}", file=sys.stderr)
            return CANNOT
    # The capabilities a program of root starts with are bounded by the set just emptied.
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
