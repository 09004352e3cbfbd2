"""Side-by-side timing of the project's functions against a peer implementation.

Each benchmark module defines ``run(report)``; it calls ``report.compare(...)`` once per case.
``python benchmarks/run.py`` runs every ``bench_*.py`` file (or those named on the command line)
and prints one line per case with both best times and their ratio.
"""
from __future__ import annotations

import gc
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


@dataclass
class Report:
    rows: list = field(default_factory=list)

    def compare(self, case: str, ours: Callable[[], object], peer: Callable[[], object],
                peer_name: str, repeat: int = 5, target: float | None = None) -> float:
        """Times ``ours`` and ``peer``; prints and returns the speed-up ``peer / ours``."""
        t_ours = best_time(ours, repeat)
        t_peer = best_time(peer, repeat)
        ratio = t_peer / t_ours
        verdict = ""
        if target is not None:
            verdict = f"  target {target:g}x: {'met' if ratio >= target else 'MISSED'}"
        line = (f"{case:<58} ours {t_ours * 1e3:10.3f} ms   {peer_name:<22} "
                f"{t_peer * 1e3:10.3f} ms   x{ratio:8.2f}{verdict}")
        print(line, flush=True)
        self.rows.append((case, t_ours, peer_name, t_peer, ratio, target))
        return ratio

    def note(self, text: str) -> None:
        print(f"  {text}", flush=True)
