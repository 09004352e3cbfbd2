"""A short example: train the principal-component detector on normal rows, label new ones."""
import numpy as np

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.axis_spread_watch import (
    AnomalyAxisSpreadWatch,
)

rng = np.random.default_rng(0)
mixing = rng.normal(size=(5, 5))
train = rng.normal(size=(2000, 5)) @ mixing
new = rng.normal(size=(10, 5)) @ mixing
new[[2, 7]] += 30 * mixing[0]  # two planted anomalies

model = AnomalyAxisSpreadWatch(alpha=0.01).fit(train)
print(f"control limit (ucl): {model.ucl:.3f}")
for i, (score, label) in enumerate(zip(model.anomaly_score(new), model.predict(new))):
    print(f"row {i}: score {score:10.3f}  label {label:+.0f}")
