// Putting scores of different scoring methods on one scale.  Plain C++: no Python types.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// The inter-quartile range of normal residuals in standard deviations.
constexpr double kNormalIqr = 1.349;

// Q-scores (distance outside the inter-quartile box, in box widths) as squared distances in
// robust standard deviations (box width / 1.349), the scale of the chi-square score: a threshold
// of 10 then means about 3.2 standard deviations beyond the box, whatever the residuals' spread.
inline void qscore_as_squared_deviation(double* scores, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!std::isfinite(scores[i])) continue;
        const double deviation = kNormalIqr * scores[i];
        scores[i] = deviation * deviation;
    }
}

// One-sided residuals (detector scores: only high ones are anomalous) are scored 0 wherever
// they are not above the calibration centre (chi-square) or the upper quartile (q-score): a
// floor shared by most rows.  Those rows get minus their squared deviation instead, so that
// every score keeps its row's rank and the scores above the floor stay as they are.
// r, scores: (n x d) row-major; center, scale, q1, q3: d values each.
inline void signed_one_sided_scores(bool qscore, const double* r, std::ptrdiff_t n,
                                    std::ptrdiff_t d, const double* center, const double* scale,
                                    const double* q1, const double* q3, double* scores) {
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        double iqr = q3[j] - q1[j];
        if (!(iqr > 0.0)) iqr = kNormalIqr * scale[j];
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double x = r[i * d + j];
            if (!std::isfinite(x)) continue;
            const double deviation =
                qscore ? kNormalIqr * (x - q3[j]) / iqr : (x - center[j]) / scale[j];
            if (deviation < 0.0) scores[i * d + j] = -deviation * deviation;
        }
    }
}

}  // namespace tessil::kernels
