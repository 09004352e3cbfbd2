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

}  // namespace tessil::kernels
