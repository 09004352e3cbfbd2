// Turning residual series (prediction errors, reconstruction errors or raw detector scores)
// into anomaly scores and thresholds.  Plain C++ over contiguous row-major float64 buffers.
//
// Every method works column by column on an (n x d) residual block.  Residuals are first
// standardised with a calibration centre and scale; the score is then
//   CHISQUARE        z^2, the chi-square(1) statistic of the point;
//   IID              -log10 of the Gaussian tail probability of z (errors taken as i.i.d.);
//   QSCORE           distance outside the calibration inter-quartile box, in box widths;
//   SLIDING_WINDOW   squared deviation from the mean of the previous `window` residuals, in
//                    units of their standard deviation (shrunk towards the calibration scale);
//   ADAPTIVE_SLIDING_WINDOW  squared deviation from an exponentially weighted level and scale
//                    (span `window`) that anomalous points cannot drag along;
//   CONTEXTUAL       squared deviation from the median of the `window` residuals on each side,
//                    in units of their spread (shrunk towards the calibration scale).
// One-sided residuals (detector scores, where only large values are anomalous) count only
// deviations upwards.  Every threshold equals the given level.
#pragma once

// The pipelines label their scores with label_scores from here.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "tessil/kernels/labelling.hpp"

namespace tessil::kernels {

enum class ScoringMethod {
    ChiSquare,
    IID,
    QScore,
    SlidingWindow,
    AdaptiveSlidingWindow,
    Contextual
};

struct ScoringCalibration {
    const double* center;  // d values
    const double* scale;   // d values, > 0
    const double* q1;      // d values
    const double* q3;      // d values
};

namespace detail {

inline double deviation(double z, bool one_sided) {
    return one_sided ? (z > 0 ? z : 0.0) : std::fabs(z);
}

// log(erfc(x)) without underflow for large x.
inline double log_erfc(double x) {
    if (x < 25.0) return std::log(std::erfc(x));
    const double x2 = x * x;
    return -x2 - std::log(x) - 0.5 * std::log(M_PI) + std::log1p(-0.5 / x2 + 0.75 / (x2 * x2));
}

// -log10 of the Gaussian tail probability of z (upper tail when one-sided, both tails otherwise).
inline double tail_surprise(double z, bool one_sided) {
    const double x = (one_sided ? z : std::fabs(z)) / std::sqrt(2.0);
    double log_p = log_erfc(x);  // two-sided p = erfc(|z|/sqrt2)
    if (one_sided) log_p += std::log(0.5);
    const double s = -log_p / std::log(10.0);
    return s > 0.0 ? s : 0.0;
}

inline double median_of(std::vector<double>& v) {
    const std::size_t m = v.size();
    std::nth_element(v.begin(), v.begin() + m / 2, v.end());
    double hi = v[m / 2];
    if (m % 2 == 1) return hi;
    double lo = *std::max_element(v.begin(), v.begin() + m / 2);
    return 0.5 * (lo + hi);
}

// The p-quantile of v (not empty), interpolated between order statistics as numpy does; v is
// reordered.
inline double quantile_of(std::vector<double>& v, double p) {
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    std::nth_element(v.begin(), v.begin() + lo, v.end());
    const double low = v[lo];
    if (lo + 1 >= v.size()) return low;
    const double high = *std::min_element(v.begin() + lo + 1, v.end());
    return low + (at - static_cast<double>(lo)) * (high - low);
}

}  // namespace detail

// Median and robust scale (1.4826 times the median absolute deviation) of the finite values;
// values that are almost all equal fall back on their standard deviation, then on a tiny scale
// relative to the median.  NaN and 1 when no value is finite.
inline std::pair<double, double> robust_location_scale(const double* values, std::ptrdiff_t n) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) v.push_back(values[i]);
    }
    if (v.empty()) return {std::nan(""), 1.0};
    double mean = 0.0;
    for (double x : v) mean += x / static_cast<double>(v.size());
    double var = 0.0;
    for (double x : v) var += (x - mean) * (x - mean) / static_cast<double>(v.size());
    const double center = detail::median_of(v);
    for (auto& x : v) x = std::fabs(x - center);
    double scale = 1.4826 * detail::median_of(v);
    if (!(scale > 0.0)) scale = std::sqrt(var);
    const double floor = 1e-9 * std::max(1.0, std::fabs(center));
    if (!(scale > floor)) scale = floor;
    return {center, scale};
}

// Median and scale of one-sided scores (only high ones are anomalous): the larger of the robust
// scale and the spread of the upper tail, (95th percentile - median) / 1.645, since detector
// scores are often skewed to the right, where a scale of the bulk alone would put many normal
// rows far out.  As robust_location_scale otherwise.
inline std::pair<double, double> upper_tail_location_scale(const double* values, std::ptrdiff_t n) {
    auto [center, scale] = robust_location_scale(values, n);
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) v.push_back(values[i]);
    }
    if (v.size() < 2) return {center, scale};
    const double q95 = detail::quantile_of(v, 0.95);
    return {center, std::max(scale, (q95 - center) / 1.6449)};
}

// scores and thresholds are (n x d) outputs.  `window` >= 1.
inline void score_residuals(ScoringMethod method, const double* r, std::ptrdiff_t n,
                            std::ptrdiff_t d, const ScoringCalibration& cal, std::ptrdiff_t window,
                            double threshold, bool one_sided, double* scores, double* thresholds) {
    using detail::deviation;
    const double nan = std::nan("");
    if (window < 1) window = 1;
    std::vector<double> scratch;
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        const double c = cal.center[j], s = cal.scale[j];
        auto at = [&](std::ptrdiff_t i) { return r[i * d + j]; };
        auto put = [&](std::ptrdiff_t i, double v) {
            scores[i * d + j] = v;
            thresholds[i * d + j] = threshold;
        };
        switch (method) {
            case ScoringMethod::ChiSquare:
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    if (!std::isfinite(x)) {
                        put(i, nan);
                        continue;
                    }
                    const double dev = deviation((x - c) / s, one_sided);
                    put(i, dev * dev);
                }
                break;
            case ScoringMethod::IID:
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    put(i, std::isfinite(x) ? detail::tail_surprise((x - c) / s, one_sided) : nan);
                }
                break;
            case ScoringMethod::QScore: {
                double iqr = cal.q3[j] - cal.q1[j];
                if (!(iqr > 0.0)) iqr = 1.349 * s;
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    if (!std::isfinite(x)) {
                        put(i, nan);
                        continue;
                    }
                    double q = (x - cal.q3[j]) / iqr;
                    if (!one_sided) q = std::max(q, (cal.q1[j] - x) / iqr);
                    put(i, q > 0.0 ? q : 0.0);
                }
                break;
            }
            case ScoringMethod::SlidingWindow:
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    if (!std::isfinite(x)) {
                        put(i, nan);
                        continue;
                    }
                    double sum = 0.0, m = 0.0;
                    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, i - window); k < i; ++k) {
                        if (std::isfinite(at(k))) {
                            sum += at(k) - c;
                            m += 1.0;
                        }
                    }
                    double level = c, var = s * s;
                    if (m >= 1.0) {
                        const double mean = sum / m;
                        double ss = 0.0;
                        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, i - window); k < i;
                             ++k) {
                            if (std::isfinite(at(k))) {
                                const double e = at(k) - c - mean;
                                ss += e * e;
                            }
                        }
                        level = c + mean;
                        // Few points give a poor spread: shrink towards the calibration scale.
                        var = (ss + static_cast<double>(window) * s * s) /
                              (m + static_cast<double>(window));
                    }
                    const double dev = deviation((x - level) / std::sqrt(var), one_sided);
                    put(i, dev * dev);
                }
                break;
            case ScoringMethod::AdaptiveSlidingWindow: {
                const double alpha = 2.0 / (static_cast<double>(window) + 1.0);
                const double clip = std::sqrt(threshold > 1.0 ? threshold : 1.0);
                const double floor_var = 1e-6 * s * s;
                double level = c, var = s * s;
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    if (!std::isfinite(x)) {
                        put(i, nan);
                        continue;
                    }
                    const double sd = std::sqrt(var);
                    // The running scale comes from few points: shrink it towards the calibration.
                    const double dev =
                        deviation((x - level) / std::sqrt(0.5 * (var + s * s)), one_sided);
                    put(i, dev * dev);
                    // An anomalous point moves the level and scale only as far as the threshold.
                    const double xu = std::min(std::max(x, level - clip * sd), level + clip * sd);
                    const double diff = xu - level;
                    const double incr = alpha * diff;
                    level += incr;
                    var = std::max((1.0 - alpha) * (var + diff * incr), floor_var);
                }
                break;
            }
            case ScoringMethod::Contextual:
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double x = at(i);
                    if (!std::isfinite(x)) {
                        put(i, nan);
                        continue;
                    }
                    scratch.clear();
                    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, i - window);
                    const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(n - 1, i + window);
                    for (std::ptrdiff_t k = lo; k <= hi; ++k) {
                        if (k != i && std::isfinite(at(k))) scratch.push_back(at(k));
                    }
                    double level = c, var = s * s;
                    if (!scratch.empty()) {
                        const double m = static_cast<double>(scratch.size());
                        level = detail::median_of(scratch);
                        for (auto& v : scratch) v = std::fabs(v - level);
                        const double spread = 1.4826 * detail::median_of(scratch);
                        var = (m * spread * spread + static_cast<double>(window) * s * s) /
                              (m + static_cast<double>(window));
                    }
                    const double dev = deviation((x - level) / std::sqrt(var), one_sided);
                    put(i, dev * dev);
                }
                break;
        }
    }
}

}  // namespace tessil::kernels
