// Otsu's threshold: the cut of a set of values that maximises the between-class variance of
// the two groups it makes, searched over a histogram of the finite values.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessil::kernels {

// NaN when no value is finite; the single value when all finite values are equal.  Values
// above the returned cut form the upper class.
inline double otsu_threshold(const double* values, std::ptrdiff_t n, std::ptrdiff_t bins = 256) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    std::ptrdiff_t finite = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        ++finite;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (finite == 0) return std::numeric_limits<double>::quiet_NaN();
    if (!(hi > lo)) return lo;
    const double width = (hi - lo) / static_cast<double>(bins);
    std::vector<double> count(static_cast<std::size_t>(bins), 0.0);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        auto b = static_cast<std::ptrdiff_t>((v - lo) / width);
        if (b >= bins) b = bins - 1;
        count[static_cast<std::size_t>(b)] += 1.0;
    }
    double total_sum = 0.0;
    for (std::ptrdiff_t b = 0; b < bins; ++b) {
        total_sum += count[static_cast<std::size_t>(b)] * (lo + (b + 0.5) * width);
    }
    const double total = static_cast<double>(finite);
    double below = 0.0, below_sum = 0.0, best = -1.0;
    std::ptrdiff_t cut = 0;
    for (std::ptrdiff_t b = 0; b + 1 < bins; ++b) {
        below += count[static_cast<std::size_t>(b)];
        below_sum += count[static_cast<std::size_t>(b)] * (lo + (b + 0.5) * width);
        const double above = total - below;
        if (below == 0.0 || above == 0.0) continue;
        const double diff = below_sum / below - (total_sum - below_sum) / above;
        const double between = below * above * diff * diff;
        if (between > best) {
            best = between;
            cut = b;
        }
    }
    return lo + static_cast<double>(cut + 1) * width;
}

// Otsu's cut of non-negative, heavy-tailed scores, searched on log(1 + score) so that a few very
// large scores do not squeeze every other score into the lowest bin; negative scores count as 0.
inline double otsu_threshold_log(const double* values, std::ptrdiff_t n,
                                 std::ptrdiff_t bins = 256) {
    std::vector<double> logs(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = values[i];
        logs[static_cast<std::size_t>(i)] = std::isnan(v) ? v : std::log1p(v > 0.0 ? v : 0.0);
    }
    return std::expm1(otsu_threshold(logs.data(), n, bins));
}

}  // namespace tessil::kernels
