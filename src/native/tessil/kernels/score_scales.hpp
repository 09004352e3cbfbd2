// Putting scores of different scoring methods on one scale.  Plain C++: no Python types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tessil/kernels/residual_scoring.hpp"
#include "tessil/kernels/series_stats.hpp"

namespace tessil::kernels {

// The inter-quartile range of normal residuals in standard deviations.
constexpr double kNormalIqr = 1.349;

// The 95th percentile of the absolute value of a standard normal.
constexpr double kNormalAbs95 = 1.959964;

// Residuals further than this many robust standard deviations from the centre are out of line
// (the forecasts repair their windows past the same limit): anomalies of their own, not the tail
// of the residuals' spread.
constexpr double kInLineDeviations = 4.0;

// Fewer in-line rows than this have no row above their 95th percentile: too few to tell how
// heavy their tail is.
constexpr std::size_t kTailRows = 20;

// How much wider than a normal's the tail of the in-line calibration residuals is: the 95th
// percentile of their absolute deviations from `center`, in units of `scale` (the robust scale
// of the bulk), over a normal's, and at least 1.  Forecast and reconstruction errors are often
// heavier-tailed than normal, so that a scale of the bulk alone puts several clean rows of a
// long series beyond the threshold.  The rows out of line are left out, so that a level shift
// or spikes among the calibration rows do not widen the scale they are scored on.  1 when
// fewer than kTailRows rows are in line.
// Column j of r: (n x d) row-major.
inline double tail_factor(const double* r, std::ptrdiff_t n, std::ptrdiff_t d, std::ptrdiff_t j,
                          double center, double scale) {
    std::vector<double> in_line;
    in_line.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double z = std::fabs(r[i * d + j] - center) / scale;
        if (z <= kInLineDeviations) in_line.push_back(z);  // NaN is left out too
    }
    if (in_line.size() < kTailRows) return 1.0;
    return std::max(1.0, detail::quantile_of(in_line, 0.95) / kNormalAbs95);
}

// Per column j of the residuals r (n x d, row-major): their centre, and their robust scale widened
// by their tail factor (see tail_factor), in center and scale (d values each).  Whether the tail
// widened the scale of any column.
inline bool tail_covering_scales(const double* r, std::ptrdiff_t n, std::ptrdiff_t d,
                                 double* center, double* scale) {
    std::vector<double> column(static_cast<std::size_t>(n));
    bool widened = false;
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        copy_column(r, n, d, j, column.data());
        const auto [c, s] = robust_location_scale(column.data(), n);
        const double k = tail_factor(r, n, d, j, c, s);
        center[j] = c;
        scale[j] = s * k;
        widened = widened || k > 1.0;
    }
    return widened;
}

// Held-out forecast errors may be measured twice (see pipeline_calibration.cpp): from windows
// as observed, and from windows where rows out of line were repaired.  The repaired ones are
// taken only when their robust scale is under the observed ones' by this factor: the echoes of
// a few anomalies through the windows after them widen the observed scale several times over
// (4.7 times on the airline passengers with four spikes among its last 30 rows), while the
// robust scale of a few dozen held-out rows varies by tens of percent with the rows a repair
// moves.
constexpr double kEchoWidening = 2.0;

// Per column j of two (n x d) row-major sets of residuals of the same rows, observed and
// repaired, the repaired set where its robust scale is under the observed one's by more than
// kEchoWidening, and the observed set otherwise, copied to out.
inline void echo_free_columns(const double* observed, const double* repaired, std::ptrdiff_t n,
                              std::ptrdiff_t d, double* out) {
    std::vector<double> co(static_cast<std::size_t>(n)), cr(static_cast<std::size_t>(n));
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        copy_column(observed, n, d, j, co.data());
        copy_column(repaired, n, d, j, cr.data());
        const double observed_scale = robust_location_scale(co.data(), n).second;
        const double repaired_scale = robust_location_scale(cr.data(), n).second;
        const std::vector<double>& kept = repaired_scale * kEchoWidening < observed_scale ? cr : co;
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i * d + j] = kept[i];
    }
}

// Widens a calibration by the tail factors k (d values each): the scale k times as large, and
// the quartiles k times as far from the centre, so that every scoring method measures the
// deviation (r - center) / k as it would measure r - center with the plain calibration.
inline void widen_calibration(const double* k, std::ptrdiff_t d, const double* center,
                              double* scale, double* q1, double* q3) {
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        scale[j] *= k[j];
        q1[j] = center[j] - k[j] * (center[j] - q1[j]);
        q3[j] = center[j] + k[j] * (q3[j] - center[j]);
    }
}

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
