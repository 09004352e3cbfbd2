"""Side-by-side timing of the project's functions against a peer implementation.

Each benchmark module defines ``run(report)``; it calls ``report.compare(...)`` once per case.
``python benchmarks/run.py`` runs every ``bench_*.py`` file (or those named on the command line)
and prints one line per case with both best times and their ratio.  Where the peer a user would
first reach for is a slow form, a case also names the best vectorised form of the same result
(``best=``), and the ratio against it is printed beside the first one.
"""
from __future__ import annotations

import gc
import os
import time
from dataclasses import dataclass, field
from typing import Callable


def best_time(fn: Callable[[], object], repeat: int = 5, min_time: float = 0.2) -> float:
    """Best wall time of one call over ``repeat`` rounds (more rounds for very short calls)."""
    fn()  # warm-up: imports, caches, first-touch allocations
    best = float("inf")
    rounds, spent = 0, 0.0
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        while rounds < repeat or (spent < min_time and rounds < 1000):
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            best = min(best, elapsed)
            spent += elapsed
            rounds += 1
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def threads_in_use() -> str:
    """The cores and the thread pools of the numeric libraries loaded in this process."""
    from threadpoolctl import threadpool_info

    pools = [f"{p['internal_api']} ({p.get('prefix', '?')}) {p['num_threads']} threads"
             for p in threadpool_info()]
    return f"{os.cpu_count()} cores; library pools: {', '.join(pools) or 'none loaded'}"


def resident_memory() -> tuple[float, float]:
    """(current, peak) resident memory of this process in MiB, from /proc (Linux)."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    as_mib = lambda key: int(fields[key].split()[0]) / 1024  # noqa: E731  (kB)
    return as_mib("VmRSS"), as_mib("VmHWM")


@dataclass
class Report:
    rows: list = field(default_factory=list)

    def compare(self, case: str, ours: Callable[[], object], peer: Callable[[], object],
                peer_name: str, repeat: int = 5, target: float | None = None,
                best: Callable[[], object] | None = None, best_name: str = "",
                best_target: float | None = None) -> float:
        """Times ``ours`` and ``peer`` (and ``best``, the best vectorised form, when given);
        prints and returns the speed-up ``peer / ours``."""
        t_ours = best_time(ours, repeat)
        t_peer = best_time(peer, repeat)
        ratio = t_peer / t_ours
        line = (f"{case:<58} ours {t_ours * 1e3:10.3f} ms   {peer_name:<22} "
                f"{t_peer * 1e3:10.3f} ms   x{ratio:8.2f}{_verdict(ratio, target)}")
        print(line, flush=True)
        self.rows.append((case, t_ours, peer_name, t_peer, ratio, target))
        if best is not None:
            t_best = best_time(best, repeat)
            best_ratio = t_best / t_ours
            print(f"{'':<58} {'best vectorised form:':<22} {best_name:<22} "
                  f"{t_best * 1e3:10.3f} ms   x{best_ratio:8.2f}"
                  f"{_verdict(best_ratio, best_target)}", flush=True)
            self.rows.append((case, t_ours, best_name, t_best, best_ratio, best_target))
        return ratio

    def note(self, text: str) -> None:
        print(f"  {text}", flush=True)


def _verdict(ratio: float, target: float | None) -> str:
    if target is None:
        return ""
    return f"  target {target:g}x: {'met' if ratio >= target else 'MISSED'}"
