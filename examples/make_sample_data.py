"""Writes the sample table of the demo and the tests: examples/data/sample_sensors.csv.

Three sensors sampled every five minutes: smooth daily and hourly cycles with a little noise.
Sudden spikes are planted in `sensor_1` at the rows listed in SPIKE_ROWS; a good detector gives
them the highest anomaly scores.  Run `python examples/make_sample_data.py` to rewrite the file;
the output is the same on every run.
"""
from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd

ROWS = 480
SPIKE_ROWS = (170, 260, 350, 430)
SPIKE_SIZE = 4.0
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
OUTPUT = pathlib.Path(__file__).resolve().parent / "data" / "sample_sensors.csv"


def make_table(rows: int = ROWS, spike_rows=SPIKE_ROWS, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    step = np.arange(rows, dtype=float)
    day = 288.0  # five-minute steps per day
    sensor_1 = np.sin(2 * np.pi * step / 48.0) + 0.05 * rng.standard_normal(rows)
    sensor_2 = 0.5 * np.cos(2 * np.pi * step / day) + 0.05 * rng.standard_normal(rows)
    sensor_3 = 0.3 * np.sin(2 * np.pi * step / 24.0 + 1.0) + 0.05 * rng.standard_normal(rows)
    for row in spike_rows:
        sensor_1[row] += SPIKE_SIZE
    times = pd.date_range("2024-01-01 00:00:00", periods=rows, freq="5min")
    return pd.DataFrame({
        "Time": times.strftime(TIME_FORMAT),
        "sensor_1": sensor_1.round(6),
        "sensor_2": sensor_2.round(6),
        "sensor_3": sensor_3.round(6),
    })


def main() -> None:
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    make_table().to_csv(OUTPUT, index=False)
    print(f"wrote {OUTPUT} ({ROWS} rows, spikes in sensor_1 at rows {list(SPIKE_ROWS)})")


if __name__ == "__main__":
    main()
