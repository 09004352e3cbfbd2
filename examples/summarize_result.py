"""Summarises the JSON result of an anomaly-detection job (`series-outlier-runner -output_df FILE`).

Prints the number of rows scored, the threshold, and every row labelled -1 with its time stamp
and score.  With `--data` (the job's input table) and `--plot`, it also saves a picture of the
series with the labelled rows marked, where matplotlib is installed.

    python examples/summarize_result.py result.json
    python examples/summarize_result.py result.json --data examples/data/sample_sensors.csv \\
        --column sensor_1 --plot result.png

Exits with status 1 when the file holds a failed job's result (an "error" key).
"""
from __future__ import annotations

import argparse
import json
import sys
from typing import Iterable


def labelled_rows(entries: Iterable[dict]) -> list[dict]:
    """The entries that carry the label -1 for at least one target."""
    return [e for e in entries if -1 in e["value"].get("anomaly_label", [])]


def summary_lines(result: dict) -> list[str]:
    """The summary of a job result, one line a list item."""
    entries = result["result"]
    lines = [f"rows scored: {len(entries)}",
             f"look-back window: {result['lookback_window']}",
             f"pipeline: {result['model_summary']}"]
    thresholds = sorted({t for e in entries for t in e["value"].get("anomaly_threshold", [])})
    if thresholds:
        lines.append("threshold: " + ", ".join(f"{t:g}" for t in thresholds))
    if entries and "anomaly_label" not in entries[0]["value"]:
        lines.append("rows labelled -1: none (this scoring method returns scores only)")
        return lines
    flagged = labelled_rows(entries)
    lines.append(f"rows labelled -1: {len(flagged)}")
    for entry in flagged:
        scores = ", ".join(f"{s:.4g}" for s in entry["value"]["anomaly_score"])
        lines.append(f"  {entry['timestamp']}  score {scores}")
    return lines


def marked_rows(result: dict, table, time_column: str):
    """A boolean mask of the rows of the input `table` that the job labelled -1.  Result time
    stamps are the text of the input's time stamps, so rows are looked up by that text."""
    flagged = set(e["timestamp"] for e in labelled_rows(result["result"]))
    return table[time_column].astype(str).isin(flagged).to_numpy()


def save_plot(result: dict, data_path: str, time_column: str, column: str, path: str) -> bool:
    """Saves the series `column` of the job's input with the labelled rows marked.  Returns
    False when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pandas as pd

    table = pd.read_csv(data_path)
    times = pd.to_datetime(table[time_column])
    marked = marked_rows(result, table, time_column)
    fig, ax = plt.subplots(figsize=(10, 3.5))
    ax.plot(times, table[column], linewidth=0.8, label=column)
    ax.scatter(times[marked], table.loc[marked, column], color="red", zorder=3,
               label="labelled -1")
    ax.set_xlabel(time_column)
    ax.legend(loc="upper right")
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def plotted_column(parser, data_path: str, names: list, time_column: str, column: str | None):
    """The column to plot among the `names` of the table's columns; a table without the time
    column or the column asked for ends the program with a message that says how to name it."""
    listed = ", ".join(map(repr, names))
    if time_column not in names:
        parser.error(f"{data_path} has no time column {time_column!r} (its columns: {listed}); "
                     "name its time column with --time-column")
    if column is None:
        column = next((c for c in names if c != time_column), None)
        if column is None:
            parser.error(f"{data_path} has no column to plot besides its time column")
    elif column not in names:
        parser.error(f"{data_path} has no column {column!r} (its columns: {listed}); "
                     "name the column to plot with --column")
    return column


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("result", help="the job's JSON output file")
    parser.add_argument("--data", help="the job's input table (.csv), for the plot")
    parser.add_argument("--time-column", default="Time", help="its time column (default: Time)")
    parser.add_argument("--column", help="the column to plot (default: the first after the time)")
    parser.add_argument("--plot", help="where to save the plot (.png)")
    args = parser.parse_args(argv)

    with open(args.result) as file:
        result = json.load(file)
    if "error" in result:
        print(f"the job failed: {result['error']}")
        return 1
    print("\n".join(summary_lines(result)))

    if args.plot and args.data:
        import pandas as pd

        names = list(pd.read_csv(args.data, nrows=0).columns)
        column = plotted_column(parser, args.data, names, args.time_column, args.column)
        if save_plot(result, args.data, args.time_column, column, args.plot):
            print(f"plot: {args.plot}")
        else:
            print("plot: skipped (matplotlib is not installed)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
