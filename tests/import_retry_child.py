"""Fails one extension module's body at each of its imports in turn, then imports it for real (run
as a script in a child interpreter by test_import_retry.py).

Usage: python import_retry_child.py <module name> [<spared import> ...]
       python import_retry_child.py --first-try <module name>

The second form imports the module without failures: what it binds is what the retried import
must bind.

Attempt k makes the body's import of the k-th name it imports raise, at the first time the body
asks for that name (a body asks for some names again and again; imports made while an import runs
are not counted, nor are the spared names).  After each failure the garbage
collector runs outside the `except` block, so that the failed module is freed before the next
attempt, as it would be at an arbitrary later point in a real program.  The first attempt whose
body reaches its end is the real import.

A body may survive a failed import: it treats that library as optional and goes on without it.
The module is then initialised without what the library would have given it, and cannot be
imported again in this process, so the script starts itself afresh with that import spared.

Before each attempt it prints "ATTEMPT <k>" (flushed), so that when the interpreter dies the
parent knows which attempt killed it, and "SPARED <import>" before it starts afresh.  The run ends
with "FAILED <count>", the number of attempts that failed as planned, and "NAMES <json>": the names
and type names the imported module binds.
"""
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

    Returns the module (None when its body failed) and the import that failed (None when the
    body asked for fewer names)."""
    state = {"depth": 0, "seen": set(), "failed": None}
    original, hook = failing_import(fail_at, spared, state)
    builtins.__import__ = hook
    try:
        return importlib.import_module(name), state["failed"]
    except PlannedFailure:
        return None, state["failed"]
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


def main(name, spared):
    # The packages around the module are plain markers; importing them first keeps them out of
    # the count.
    importlib.import_module(name.rpartition(".")[0])
    failed = 0
    for fail_at in range(1, MAX_ATTEMPTS + 1):
        print(f"ATTEMPT {fail_at}", flush=True)
        module, failed_import = attempt(name, fail_at, spared)
        if module is not None and failed_import is not None:
            print(f"SPARED {failed_import}", flush=True)
            os.execv(sys.executable, [sys.executable, __file__, name, *spared, failed_import])
        if module is not None:
            break
        failed += 1
        assert name not in sys.modules
        gc.collect()
    else:
        module = importlib.import_module(name)
    print(f"FAILED {failed}", flush=True)
    print_names(module)


if __name__ == "__main__":
    faulthandler.enable()
    if sys.argv[1] == "--first-try":
        print_names(importlib.import_module(sys.argv[2]))
    else:
        main(sys.argv[1], sys.argv[2:])
