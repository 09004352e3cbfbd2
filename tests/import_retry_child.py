"""Fails one extension module's body at each of its imports in turn, then imports it for real (run
as a script in a child interpreter by test_import_retry.py).

Usage: python import_retry_child.py [--keep-failed] [--spare <import> ...] <module name>
       python import_retry_child.py --first-try <module name>

Attempt k makes the body's import of the k-th name it imports raise, at the first time the body
asks for that name (a body asks for some names again and again; imports made while an import runs
are not counted, nor are the spared names).  After each failure the garbage collector runs outside
the `except` block, so that the failed module is freed before the next attempt, as it would be at
an arbitrary later point in a real program; with --keep-failed every failure is kept instead (its
traceback keeps the failed module alive), as a caller that holds on to the exception does.  The
first attempt whose body reaches its end is the real import.

A body may survive a failed import: it treats that library as optional and goes on without it.
The module is then initialised without what the library would have given it, and cannot be
imported again in this process, so the script starts itself afresh with that import spared.

--first-try imports the module without failures: what it binds is what the retried import must
bind.

Before each attempt it prints "ATTEMPT <k>" (flushed), so that when the interpreter dies the
parent knows which attempt killed it, and "SPARED <import>" before it starts afresh.  The run ends
with "FAILED <count>", the number of attempts that failed as planned, and "NAMES <json>": the names
and type names the imported module binds.
"""
import argparse
import builtins
import faulthandler
import gc
import importlib
import json
import os
import sys
import types

# A body that imports more names than this is not screened beyond them.
MAX_ATTEMPTS = 200


class PlannedFailure(Exception):
    """The failure put in place of one import."""


def failing_import(fail_at, spared, state):
    """An `__import__` that raises at the first import of the `fail_at`-th name asked for at the
    outermost level, not counting the `spared` names; the name it failed goes to
    `state["failed"]`."""
    original = builtins.__import__

    def hook(*args, **kwargs):
        if state["depth"] == 0 and args[0] not in spared and args[0] not in state["seen"]:
            state["seen"].add(args[0])
            if len(state["seen"]) == fail_at:
                state["failed"] = args[0]
                raise PlannedFailure(f"import {fail_at} ({args[0]}) fails")
        state["depth"] += 1
        try:
            return original(*args, **kwargs)
        finally:
            state["depth"] -= 1

    return original, hook


def attempt(name, fail_at, spared):
    """Imports `name` with the import of its `fail_at`-th name failing.

    Returns the module (None when its body failed), the import that failed (None when the body
    asked for fewer names) and the failure (None when the import went through)."""
    state = {"depth": 0, "seen": set(), "failed": None}
    original, hook = failing_import(fail_at, spared, state)
    builtins.__import__ = hook
    try:
        return importlib.import_module(name), state["failed"], None
    except PlannedFailure as exc:
        return None, state["failed"], exc
    finally:
        builtins.__import__ = original


def bound_names(module):
    """Each name the module binds, with the type name of its value (modules as "module": a
    library may hand out a lazily loaded module or the module itself)."""
    return {key: "module" if isinstance(value, types.ModuleType) else type(value).__name__
            for key, value in vars(module).items()
            if not (key.startswith("__") and key.endswith("__"))}


def print_names(module):
    print("NAMES " + json.dumps(bound_names(module), sort_keys=True), flush=True)


def start_afresh(options, spared_import):
    print(f"SPARED {spared_import}", flush=True)
    argv = [sys.executable, __file__, *(["--keep-failed"] if options.keep_failed else [])]
    for spared in [*options.spare, spared_import]:
        argv += ["--spare", spared]
    os.execv(sys.executable, [*argv, options.module])


def screen(options):
    name = options.module
    # The packages around the module are plain markers; importing them first keeps them out of
    # the count.
    importlib.import_module(name.rpartition(".")[0])
    failed, kept = 0, []
    for fail_at in range(1, MAX_ATTEMPTS + 1):
        print(f"ATTEMPT {fail_at}", flush=True)
        module, failed_import, failure = attempt(name, fail_at, set(options.spare))
        if module is not None and failed_import is not None:
            start_afresh(options, failed_import)
        if module is not None:
            break
        assert name not in sys.modules
        failed += 1
        if options.keep_failed:
            kept.append(failure)
        else:
            failure = None  # and with it the traceback that holds the failed module
            gc.collect()
    else:
        module = importlib.import_module(name)
    print(f"FAILED {failed}", flush=True)
    print_names(module)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("--first-try", action="store_true")
    parser.add_argument("--keep-failed", action="store_true")
    parser.add_argument("--spare", action="append", default=[])
    options = parser.parse_args()
    if options.first_try:
        print_names(importlib.import_module(options.module))
    else:
        screen(options)


if __name__ == "__main__":
    faulthandler.enable()
    main()
