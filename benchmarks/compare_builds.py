"""Wall time of the anomaly jobs at 50,000 x 10 rows (one also at 1,000) under two builds.

    python benchmarks/compare_builds.py --baseline OLD/.venv/bin/python \\
        --candidate .venv/bin/python [--rounds 3] [--jobs window relationship ...] \\
        [--quality FOLDER]

Each round runs every job once under each interpreter, alternating which build goes first, and
each run is a fresh process (``bench_series_outlier_runner.py --job NAME``), so that both builds
meet the same load.  Printed per job: the best time of each build and the ratio candidate /
baseline, with its target marked met or MISSED, and how many of the pipelines it explored a
search finished (a search stopped by its budget measures the budget, not the work).  The
IsolationForest reference (the same computation under both builds) is timed alike: its ratio
shows how far the load alone moves the figures.

With ``--quality FOLDER`` the quality benchmark (bench_anomaly_quality.py) also runs under both
builds, its outputs kept in FOLDER, and each family's mean AUCs per mode are compared: met where
none of the candidate's (every planted row, spikes, shifts) is below the baseline's.
"""
import argparse
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
RUNNER = HERE / "bench_series_outlier_runner.py"
QUALITY = HERE / "bench_anomaly_quality.py"
# The largest candidate / baseline wall-time ratio allowed per job (None: printed only).
TARGETS = {"window": 1.5, "relationship": 1.5, "deepad": 1.25, "predad": 1.25,
           "predad-1k": 1.25, "reconstruction": None, "reference": None}


def run_job(interpreter, job):
    """The job's measurements in a fresh process of `interpreter`, or its failure."""
    done = subprocess.run([interpreter, str(RUNNER), "--job", job], capture_output=True,
                          text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        return {"error": (done.stderr.strip().splitlines() or ["no output"])[-1]}
    return json.loads(lines[-1])


def best_runs(builds, jobs, rounds):
    """{job: {build: the fastest run's measurements, or a failed run's}} over `rounds`
    alternating rounds."""
    best = {job: {} for job in jobs}
    order = list(builds)
    for round_ in range(rounds):
        for job in jobs:
            for build in order if round_ % 2 == 0 else order[::-1]:
                found = run_job(builds[build], job)
                print(f"  round {round_ + 1} {job:<15} {build:<9} {describe(found)}",
                      file=sys.stderr, flush=True)
                kept = best[job].get(build)
                if kept is None or "error" in found or (
                        "error" not in kept and found["seconds"] < kept["seconds"]):
                    best[job][build] = found
    return best


def describe(found):
    if "error" in found:
        return f"failed: {found['error']}"
    text = f"{found['seconds']:8.2f} s"
    if "pipelines" in found:
        text += " ({} of {} pipelines finished)".format(*found["pipelines"])
    return text


def verdict_line(job, runs):
    baseline, candidate = runs["baseline"], runs["candidate"]
    if "error" in baseline or "error" in candidate:
        return f"{job:<15} baseline {describe(baseline)}; candidate {describe(candidate)}"
    ratio = candidate["seconds"] / baseline["seconds"]
    return (f"{job:<15} baseline {describe(baseline)}   candidate {describe(candidate)}   "
            f"x{ratio:5.2f}{target_mark(TARGETS[job], ratio)}")


def target_mark(target, ratio):
    if target is None:
        return ""
    return f"  target <= {target:g}x: {'met' if ratio <= target else 'MISSED'}"


def quality_aucs(interpreter, folder, build):
    """Runs the quality benchmark under `interpreter`, its output kept in `folder`; returns the
    families' mean AUCs per mode, or the run's failure."""
    aucs = folder / f"quality-{build}.json"
    with open(folder / f"quality-{build}.txt", "w") as log:
        done = subprocess.run([interpreter, str(QUALITY), "--aucs", str(aucs)], stdout=log,
                              stderr=subprocess.DEVNULL)
    if done.returncode != 0 or not aucs.exists():
        return f"the quality run failed (exit {done.returncode})"
    return json.loads(aucs.read_text())


def report_quality(builds, folder):
    """Each family's mean AUCs (every planted row, spikes, shifts) under both builds, marked met
    where the candidate's are none of them below the baseline's."""
    folder.mkdir(parents=True, exist_ok=True)
    found = {build: quality_aucs(interpreter, folder, build)
             for build, interpreter in builds.items()}
    print(f"mean AUC on the planted cases, baseline -> candidate (outputs in {folder}):")
    if any(isinstance(aucs, str) for aucs in found.values()):
        print("  " + "; ".join(f"{b}: {a}" for b, a in found.items() if isinstance(a, str)))
        return
    for mode, families in found["baseline"].items():
        for family, before in families.items():
            after = found["candidate"].get(mode, {}).get(family)
            print(f"  {mode:<10} {family:<15} " + quality_line(before, after))


def quality_line(before, after):
    if after is None:
        return "missing from the candidate's run: MISSED"
    cells = [f"{key} {before[key]:.3f} -> {after[key]:.3f}" for key in before]
    kept = all(round(after[key], 3) >= round(before[key], 3) for key in before)
    return ", ".join(cells) + f": {'met' if kept else 'MISSED'}"


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, help="interpreter of the earlier build")
    parser.add_argument("--candidate", required=True, help="interpreter of the build measured")
    parser.add_argument("--rounds", type=int, default=3, help="runs per job and build (best kept)")
    parser.add_argument("--jobs", nargs="*", choices=list(TARGETS), default=list(TARGETS),
                        help="the jobs timed (none: no timing)")
    parser.add_argument("--quality", type=pathlib.Path, metavar="FOLDER",
                        help="also run the quality benchmark under both builds, keep their "
                             "outputs in FOLDER and compare the families' mean AUCs")
    options = parser.parse_args(arguments)
    builds = {"baseline": options.baseline, "candidate": options.candidate}
    if options.jobs:
        best = best_runs(builds, options.jobs, options.rounds)
        print(f"best of {options.rounds} fresh-process runs per build, 50,000 x 10 rows "
              f"(predad-1k: 1,000), look-back 10; ratio = candidate / baseline")
        for job in options.jobs:
            print(verdict_line(job, best[job]), flush=True)
    if options.quality:
        report_quality(builds, options.quality)


if __name__ == "__main__":
    main(sys.argv[1:])
