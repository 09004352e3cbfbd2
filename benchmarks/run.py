"""Runs the benchmark files: ``python benchmarks/run.py [bench_name ...]``."""
from __future__ import annotations

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import Report, threads_in_use  # noqa: E402


def main(names: list[str]) -> None:
    files = sorted(HERE.glob("bench_*.py"))
    if names:
        files = [f for f in files if any(n in f.stem for n in names)]
    report = Report()
    for path in files:
        print(f"== {path.stem}", flush=True)
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        # Registered by name, so that worker processes can import the functions they run.
        sys.modules[path.stem] = module
        spec.loader.exec_module(module)
        module.run(report)
        print(f"  threads: {threads_in_use()}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
