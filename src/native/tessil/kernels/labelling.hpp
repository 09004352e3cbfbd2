// Labelling rules: how the detectors and the anomaly pipelines turn scores into labels, -1.0 for
// an anomaly and 1.0 for a normal point.  Each detector keeps its own comparison and its own
// treatment of NaN scores, written down here side by side.  Plain C++; no Python types.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// In place: -1 when the score reaches `limit`, +1 when it stays below it; a NaN score compares
// false both ways and is left as it is.  (Principal-component detector, against its control
// limit.)
inline void label_by_limit(double* scores, std::ptrdiff_t n, double limit) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (scores[i] >= limit) {
            scores[i] = -1.0;
        } else if (scores[i] < limit) {
            scores[i] = 1.0;
        }
    }
}

// In place: scores above the threshold become -1; then everything that is not -1 becomes 1 (so
// a score of exactly -1 stays an anomaly and a NaN score becomes 1).  (Out-of-bag detector.)
inline void label_above_threshold(double* scores, std::ptrdiff_t n, double threshold) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (scores[i] > threshold) scores[i] = -1.0;
        if (scores[i] != -1.0) scores[i] = 1.0;
    }
}

// In place, four replacements in this order: below the threshold -> 0, above 0 -> 1, equal to
// 1 -> -1, equal to 0 -> 1.  A score at or above the threshold and above 0 becomes -1, other
// scores in [0, 1] become 1, and a NaN score stays NaN.  (Negative-sample detector, whose
// scores are probabilities.)
inline void label_reaching_threshold(double* scores, std::ptrdiff_t n, double threshold) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double s = scores[i];
        if (s < threshold) s = 0.0;
        if (s > 0.0) s = 1.0;
        if (s == 1.0) s = -1.0;
        if (s == 0.0) s = 1.0;
        scores[i] = s;
    }
}

// Labels from scores and one threshold per score: -1 above the threshold, +1 otherwise; NaN
// scores give NaN labels.  (Anomaly pipelines.)
inline void label_scores(const double* scores, const double* thresholds, std::ptrdiff_t n,
                         double* labels) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isnan(scores[i])) {
            labels[i] = std::nan("");
        } else {
            labels[i] = scores[i] > thresholds[i] ? -1.0 : 1.0;
        }
    }
}

}  // namespace tessil::kernels
